/*
 * Packs block index records into their fixed-size stored form, unpacks them, and derives a block's
 * cumulative work by decoding its parent's record and adding to the total there.
 */
#include "chain/block_index.h"

#include "dbkeys/dbkeys.h"
#include "hash/hash.h"
#include "pow/pow.h"

namespace kwo::chain {

hash::U256 BlockIndex::Work() const { return WorkFromBytes(CumWork); }

Bytes EncodeBI(const BlockIndex& bi) {
  Bytes out;
  // The append order below fixes the offsets DecodeBI reads: 0, 32, 40, 44 and 48.
  out.reserve(kBlockIndexSize);
  Append(out, bi.Prev);
  PutU64LE(out, uint64_t(bi.Height));
  PutU32LE(out, bi.Bits);
  PutU32LE(out, bi.Time);
  Append(out, bi.CumWork);
  return out;
}

Result<BlockIndex> DecodeBI(const Hash32& hash, ByteSpan value) {
  // Keeps the fixed-offset reads below in bounds: the last one ends at 48 + 32 = 80.
  if (value.size() != kBlockIndexSize) return Fail(ErrBadBILength);
  BlockIndex bi;
  bi.Hash = hash;
  std::copy_n(value.data(), 32, bi.Prev.begin());
  bi.Height = int64_t(GetU64LE(value.data() + 32));
  bi.Bits = GetU32LE(value.data() + 40);
  bi.Time = GetU32LE(value.data() + 44);
  std::copy_n(value.data() + 48, 32, bi.CumWork.begin());
  return bi;
}

Hash32 WorkToBytes(const hash::U256& work) { return work.ToBE<32>(); }

hash::U256 WorkFromBytes(const Hash32& b) {
  hash::U256 w;
  hash::U256::FromBE(b, &w);  // 32 bytes always fit
  return w;
}

Result<Hash32> CumWorkFromPrev(const store::DB& db, const Hash32& prev, uint32_t bits) {
  if (prev == Hash32{}) return WorkToBytes(pow::WorkFromBits(bits));
  auto raw = KWO_TRY(db.Get(dbkeys::BlockIndex(prev)));
  if (!raw) return Fail(ErrMissingPrevBI);
  // One read is enough, since the parent's total already covers its ancestors; a wrong-sized
  // record fails here with ErrBadBILength.
  const BlockIndex parent = KWO_TRY(DecodeBI(prev, *raw));
  return WorkToBytes(pow::CumWorkAdd(parent.Work(), bits));
}

}  // namespace kwo::chain
