// Block acceptance: the header and shape checks of StoreBlock, the stored block, and the canonical
// connection of a block on top of the head.
#include "chain/accept.h"

#include <algorithm>
#include <unordered_set>

#include "base/checked.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "base/salted_hash.h"
#include "chain/chain.h"
#include "chain/genesis_guard.h"
#include "dbkeys/dbkeys.h"
#include "merkle/merkle.h"
#include "pow/pow.h"
#include "wire/proto/proto.h"
#include "wire/tlv.h"
#include "wire/varint.h"

namespace kwo::chain {

namespace {


}  // namespace

// --- pure checks of a block's transparent transactions ----------------------------------------

Result<std::vector<Hash32>> collectRingKeyImagesFromWitnessExt(ByteSpan blob) {
  if (blob.size() > kMaxRingExtBytes) return Fail(wire::ErrTLVTooLarge);
  std::vector<Hash32> out;
  std::vector<uint16_t> seen;
  size_t off = 0;
  while (off < blob.size()) {
    if (seen.size() == kMaxRingExtRecords) return Fail(ErrTooManyTLVs);
    if (blob.size() - off < 2) return Fail(ErrKeyImageMalformed);
    const uint16_t type = GetU16LE(blob.data() + off);
    off += 2;
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) return Fail(ErrDuplicateTLVType);
    seen.push_back(type);
    const auto len = KWO_TRY(wire::ReadVarInt(blob.subspan(off)));
    off += len.used;
    if (len.value > blob.size() - off) return Fail(ErrKeyImageMalformed);
    const ByteSpan value = blob.subspan(off, size_t(len.value));
    off += size_t(len.value);
    if (type != wire::TLVTypeRing) continue;
    KWO_TRY(wire::CheapCheckHybridRing(value));
    out.push_back(KWO_TRY(wire::ExtractRingKeyImage(value)));
  }
  return out;
}

Result<std::vector<Hash32>> collectRingKeyImages(const std::vector<wire::TxV1>& txs) {
  std::vector<Hash32> out;
  for (size_t ti = 0; ti < txs.size(); ++ti) {
    if (txs[ti].IsCoinbase()) continue;
    for (size_t ii = 0; ii < txs[ti].TxIn.size(); ++ii) {
      const Bytes& ext = txs[ti].TxIn[ii].WitnessExt;
      if (ext.empty()) continue;
      auto kis = collectRingKeyImagesFromWitnessExt(ext);
      if (!kis) {
        return Refuse(RefusalKind::Malformed, Errorf("ring ext invalid (tx=%d in=%d): %w", ti, ii, kis.error()));
      }
      out.insert(out.end(), kis->begin(), kis->end());
    }
  }
  std::unordered_set<Hash32, SaltedHasher> seen;
  seen.reserve(64);
  for (const Hash32& ki : out) {
    if (!seen.insert(ki).second) return Refuse(RefusalKind::ConsensusInvalid, ErrKeyImageBlockDup);
  }
  return out;
}

Status RejectCoinbaseWitness(const std::vector<wire::TxV1>& txs) {
  for (const wire::TxV1& tx : txs) {
    if (tx.IsCoinbase() && tx.HasWitness()) return Refuse(RefusalKind::Malformed, ErrCoinbaseWitnessNotEmpty);
  }
  return Ok();
}

Status RejectArchivedTransparentNonCoinbase(int32_t version, bool coinbase) {
  if (coinbase) return Ok();
  return Refuse(RefusalKind::ConsensusInvalid, Errorf("%w: transparent tx version=%d; use Xolun-v3 native payload",
                                                     Error(ErrTransparentNonCoinbaseRejected), version));
}

Status RejectArchivedTransparentBlock(const std::vector<wire::TxV1>& txs) {
  for (size_t i = 0; i < txs.size(); ++i) {
    const bool coinbase = i == 0 && txs[i].IsCoinbase();
    if (auto st = RejectArchivedTransparentNonCoinbase(txs[i].Version, coinbase); !st) {
      return Fail(Errorf("transparent tx[%d]: %w", i, st.error()));
    }
  }
  return Ok();
}

Bytes encodeHeightVar(uint64_t height) {
  Bytes out;
  return wire::protoAppendVarint(out, height);
}

Bytes encodeTxLocation(const Hash32& block, uint32_t pos, int64_t height) {
  Bytes loc(block.begin(), block.end());
  PutU32LE(loc, pos);
  PutU64BE(loc, uint64_t(height));
  return loc;
}

int64_t transparentFeeRate(int64_t fees, uint32_t weight) {
  const int64_t vbytes = std::max<int64_t>((int64_t(weight) + 3) / 4, 1);
  const auto scaled = CheckedMul<int64_t>(fees, 1024);
  return (scaled ? *scaled : (fees < 0 ? INT64_MIN : INT64_MAX)) / vbytes;
}

// --- header rules ---------------------------------------------------------------------------

Status Chain::verifyCheckpoint(int64_t height, const Hash32& hash) const {
  if (!Params || !Params->Checkpoints) return Ok();
  const auto it = Params->Checkpoints->find(height);
  if (it == Params->Checkpoints->end() || it->second == hash) return Ok();
  return Refuse(RefusalKind::ConsensusInvalid,
                Error(ErrCheckpointMismatch, Sprintf("checkpoint mismatch at height %d", height)));
}

Result<uint32_t> Chain::expectedBitsASERT(const BlockIndex& parent, int64_t height, uint32_t t) const {
  if (!Params) return Fail(ErrNilChain);
  if (height <= 0) return Params->GenesisBits;
  return pow::ASERT(parent.Bits, parent.Time, parent.Height, t, height, Params->TargetSpacing,
                    Params->ASERTHalfLife, Params->PowLimitBits);
}

Result<uint32_t> Chain::medianTimePast(const BlockIndex& parent) const {
  std::vector<uint32_t> times{parent.Time};
  BlockIndex cur = parent;
  while (times.size() < kMedianTimeSpan && cur.Height > 0) {
    const auto prev = KWO_TRY(GetBI(cur.Prev));
    if (!prev) return Fail(ErrBrokenPrevMTP);
    cur = *prev;
    times.push_back(cur.Time);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

Status Chain::checkAndStageNullifiers(store::Batch& batch, int64_t height, const std::vector<Hash32>& keyImages) const {
  for (const Hash32& ki : keyImages) {
    const std::string key = dbkeys::KeyImage(ki);
    // Spent on the block's own branch: the block can never connect there.
    if (KWO_TRY(DB->Get(key))) return Refuse(RefusalKind::ConsensusInvalid, ErrKeyImageSpent);
    batch.Put(key, encodeHeightVar(uint64_t(height)));
  }
  return Ok();
}

// --- StoreBlock -----------------------------------------------------------------------------

namespace {

// The parameters' own genesis values failing to decode are this node's fault; a block that differs
// from them is the sender's.
Status checkGenesis(const params::ChainParams& p, const wire::BlockV1& b) {
  using enum RefusalKind;
  if (p.GenesisHashHex.empty() || p.GenesisMerkleRootHex.empty()) return Fail(ErrGenesisNotConfigured);
  const Hash32 wantHash = KWO_TRY(decodeHashLEHex(p.GenesisHashHex));
  const Hash32 wantRoot = KWO_TRY(decodeHashLEHex(p.GenesisMerkleRootHex));
  const pow::HeaderV1& h = b.Header;
  if (h.Time != p.GenesisTime || h.Bits != p.GenesisBits || h.Nonce != p.GenesisNonce) {
    return Refuse(ConsensusInvalid, ErrGenesisHeaderMismatch);
  }
  if (h.MerkleRoot != wantRoot) return Refuse(ConsensusInvalid, ErrGenesisMerkleMismatch);
  if (h.HashLE() != wantHash) return Refuse(ConsensusInvalid, ErrGenesisHashMismatch);
  if (!p.GenesisCoinbaseTxHex.empty()) {
    const Bytes want = KWO_TRY(HexDecode(p.GenesisCoinbaseTxHex));
    if (b.Txns.empty()) return Refuse(ConsensusInvalid, ErrEmptyGenesis);
    if (b.Txns[0].Serialize(true) != want) return Refuse(ConsensusInvalid, ErrGenesisCoinbaseMismatch);
  }
  return Ok();
}

}  // namespace

Result<Hash32> Chain::StoreBlock(const wire::BlockV1& b) { return StoreBlock(b, nullptr); }

// Refusals carry their category; a failed store read or write is left unclassified (Internal).
Result<Hash32> Chain::StoreBlock(const wire::BlockV1& b, const RingPayload* payload) {
  using enum RefusalKind;
  if (!Params) return Fail(ErrNilChain);
  KWO_TRY(ensureMeta());
  if (b.Weight() > Params->MaxBlockWeight) return Refuse(Malformed, ErrBlockOverweight);

  BlockIndex parent;
  int64_t height = 0;
  if (b.Header.PrevHash != Hash32{}) {
    const auto p = KWO_TRY(GetBI(b.Header.PrevHash));
    // Not held here (yet): the sender may know a chain this node has not seen.
    if (!p) return Refuse(ConflictChain, ErrUnknownPrev);
    parent = *p;
    height = p->Height + 1;
  }
  if (KWO_TRY(Head()) == Hash32{} && height == 0) KWO_TRY(checkGenesis(*Params, b));
  if (height > 0) {
    const uint32_t mtp = KWO_TRY(medianTimePast(parent));
    if (b.Header.Time <= mtp) return Refuse(ConsensusInvalid, ErrTimeTooOld);
  }
  if (Params->ASERTHalfLife != 0) {
    const uint32_t want = KWO_TRY(expectedBitsASERT(parent, height, b.Header.Time));
    if (want != b.Header.Bits) return Refuse(ConsensusInvalid, ErrUnexpectedBits);
  }
  if (auto pow = pow::ValidateHeaderPoW(b.Header, *Params); !pow) return Refuse(ConsensusInvalid, pow.error());

  std::vector<Hash32> txids;
  txids.reserve(b.Txns.size());
  for (const auto& tx : b.Txns) txids.push_back(tx.TxID());
  // A body that is not the one its header commits to is malformed, not an invalid block: the block
  // with that hash may well be valid.
  if (merkle::Root(txids) != b.Header.MerkleRoot) return Refuse(Malformed, ErrMerkleMismatch);
  {
    std::unordered_set<Hash32, SaltedHasher> seen;
    seen.reserve(txids.size());
    for (const Hash32& id : txids) {
      if (!seen.insert(id).second) return Refuse(Malformed, ErrDuplicateTxInBlock);
    }
  }
  // The stored bytes are the first body seen and are never rewritten, so whatever the header does
  // not cover must be refused before they are written.
  KWO_TRY(RejectCoinbaseWitness(b.Txns));

  const Hash32 hash = b.Header.HashLE();
  std::optional<BlockIndex> bi = KWO_TRY(GetBI(hash));
  // A block already stored (index record and raw bytes) is not written again.
  std::optional<store::Batch> records;
  if (!bi || !KWO_TRY(RawBlockBytes(hash))) {
    BlockIndex rec;
    rec.Hash = hash;
    rec.Prev = b.Header.PrevHash;
    rec.Height = height;
    rec.Bits = b.Header.Bits;
    rec.Time = b.Header.Time;
    rec.CumWork = KWO_TRY(CumWorkFromPrev(*DB, b.Header.PrevHash, b.Header.Bits));
    store::Batch batch;
    batch.Put(dbkeys::BlockRawByHeight(height, hash), b.Serialize());
    for (size_t i = 0; i < txids.size(); ++i) {
      batch.Put(dbkeys::TxIndex(txids[i]), encodeTxLocation(hash, uint32_t(i), height));
    }
    batch.Put(dbkeys::BlockIndex(hash), EncodeBI(rec));
    records = std::move(batch);
    bi = rec;
  }

  // What stays whatever the connection does: the block's records and the payload that came with it
  // (a payload the coinbase does not commit to is left out; the sender is asked again later).
  auto storeOwn = [&]() REQUIRES(engineMu) -> Status {
    if (records) KWO_TRY(DB->WriteBatch(*records));
    if (payload == nullptr || payload->empty()) return Ok();
    const auto raw = KWO_TRY(LoadXolunNativeBlockPayloadRaw(DB, hash));
    if (raw && !raw->empty()) return Ok();
    if (auto st = StoreXolunNativeBlockPayload(hash, *payload); !st && KindOf(st.error()) == RefusalKind::Internal) {
      return st;
    }
    return Ok();
  };
  auto connect = [&]() REQUIRES(engineMu) -> Status {
    const Hash32 head = KWO_TRY(Head());
    if (head == Hash32{}) return applyAsCanonical(*bi, b);
    const auto headBI = KWO_TRY(GetBI(head));
    if (!headBI) return Fail(ErrMissingHeadBI);
    if (bi->Work() > headBI->Work()) return reorgTo(*bi);
    return Ok();
  };
  // One commit for the block, its payload, its connection and the payload's application. A failed
  // connection takes back only what the connection wrote: the block stays stored as a side block.
  const bool nested = DB->Staging();
  Status connected = inOneBatch([&]() REQUIRES(engineMu) -> Status {
    KWO_TRY(storeOwn());
    return connect();
  });
  if (!connected && !nested) KWO_TRY(inOneCommit(storeOwn));
  headers_.Put(hash, b.Header.Serialize());
  KWO_TRY(std::move(connected));
  return hash;
}

// --- canonical connection -------------------------------------------------------------------

Status Chain::applyAsCanonical(const BlockIndex& bi, const wire::BlockV1& b) {
  if (!DB || !Params) return Fail(ErrNilChain);
  KWO_TRY(verifyCheckpoint(bi.Height, bi.Hash));
  const std::vector<Hash32> keyImages = KWO_TRY(collectRingKeyImages(b.Txns));
  KWO_TRY(RejectArchivedTransparentBlock(b.Txns));
  utxo::ConnectBatch cb = KWO_TRY(CS->BuildConnectBatch(bi.Height, bi.Hash, b.Txns));
  KWO_TRY(checkAndStageNullifiers(cb.Batch, bi.Height, keyImages));

  cb.Batch.Put(dbkeys::CanonHeight(bi.Height), bi.Hash);
  cb.Batch.Put(dbkeys::MetaHead(), bi.Hash);
  Bytes rateBytes;
  PutU64LE(rateBytes, uint64_t(transparentFeeRate(cb.Fees, b.Weight())));
  cb.Batch.Put(dbkeys::FeeRateHeight(bi.Height), std::move(rateBytes));
  KWO_TRY(DB->WriteBatch(cb.Batch));

  KWO_TRY(MaybeApplyStoredXolunNativeForCanonicalBlock(bi));
  updateRollingAfterCanonicalApply(bi.Height, b);
  return Ok();
}

}  // namespace kwo::chain
