// Read-only questions about the stored chain: tip, canonical hashes, locators, fork points,
// headers and raw blocks.
#include <algorithm>

#include "chain/chain.h"
#include "dbkeys/dbkeys.h"
#include "hash/hash.h"

namespace kwo::chain {

// The exact length check is what makes the fixed-size first<> view valid; a longer input is
// refused too, not cut.
Result<pow::HeaderV1> ParseHeader80(ByteSpan b) {
  if (b.size() != pow::kHeaderSize) return Fail(ErrBadHeaderLen);
  return pow::HeaderV1::Deserialize(b.first<pow::kHeaderSize>());
}

// Empty when the head is all zeros, and also when the head has no index record.
Result<std::optional<BlockIndex>> Chain::Tip() const {
  const Hash32 head = KWO_TRY(Head());
  if (head == Hash32{}) return std::optional<BlockIndex>();
  return GetBI(head);
}

// Gives 0 both without a tip and with genesis as tip; Tip() tells the two apart.
Result<int64_t> Chain::TipHeight() const {
  const auto tip = KWO_TRY(Tip());
  return tip ? tip->Height : 0;
}

Result<std::optional<Hash32>> Chain::CanonHash(int64_t height) const {
  if (!DB) return Fail(store::ErrNilDB);
  const auto v = KWO_TRY(DB->Get(dbkeys::CanonHeight(height)));
  // A value of the wrong length counts as absent, which keeps the copy within h.
  if (!v || v->size() != 32) return std::optional<Hash32>();
  Hash32 h;
  std::copy(v->begin(), v->end(), h.begin());
  return std::optional<Hash32>(h);
}

Result<std::vector<Hash32>> Chain::Locator() const {
  const auto tip = KWO_TRY(Tip());
  // Without a tip the locator is the configured genesis hash alone.
  if (!tip) {
    if (!Params) return Fail(ErrNilChain);
    const Hash32 genesis = KWO_TRY(hash::ParseHex32LE(Params->GenesisHashHex));
    return std::vector<Hash32>{genesis};
  }
  std::vector<Hash32> out;
  BlockIndex cur = *tip;
  int64_t step = 1;
  while (out.size() < kMaxLocatorHashes) {
    out.push_back(cur.Hash);
    if (cur.Height == 0) break;
    // The height test stops a long stride at genesis. Strides stay 1 until eleven hashes are held,
    // then double: from height 100, cap permitting, the entries are 100 down to 89, then 87, 83,
    // 75, 59, 27 and 0.
    for (int64_t i = 0; i < step && cur.Height > 0; ++i) {
      const auto prev = KWO_TRY(GetBI(cur.Prev));
      if (!prev) return Fail(ErrBrokenPrevInLocator);
      cur = *prev;
    }
    if (out.size() > 10) step *= 2;
  }
  return out;
}

// The first indexed hash wins, so the locator must run from newest to oldest, as Locator() builds
// it.
Result<std::optional<Hash32>> Chain::FindFork(const std::vector<Hash32>& locator) const {
  for (const Hash32& h : locator) {
    const auto bi = KWO_TRY(GetBI(h));
    if (bi) return std::optional<Hash32>(h);
  }
  return std::optional<Hash32>();
}

Result<Bytes> Chain::HeaderBytes(const Hash32& hash) const {
  if (auto h = headers_.Get(hash)) return Bytes(h->begin(), h->end());
  const auto raw = KWO_TRY(RawBlockBytes(hash));
  if (!raw || raw->size() < pow::kHeaderSize) return Fail(ErrMissingBlockRaw);
  HeaderCache::Header h;
  std::copy_n(raw->begin(), pow::kHeaderSize, h.begin());
  // Only bytes that hash to the key are kept, so a damaged record is never served from memory.
  if (pow::HeaderV1::Deserialize(h).HashLE() == hash) headers_.Put(hash, h);
  return Bytes(h.begin(), h.end());
}

// Only the fork's height matters: fork 5, tip 8 and limit 2 give headers 6 and 7. An all-zero fork
// starts at genesis itself, and an unknown one gives an empty list.
Result<std::vector<Bytes>> Chain::HeadersAfter(const Hash32& fork, int64_t limit) const {
  std::vector<Bytes> out;
  if (limit <= 0) return out;
  int64_t start = 0;
  if (fork != Hash32{}) {
    const auto bi = KWO_TRY(GetBI(fork));
    if (!bi) return out;
    start = bi->Height + 1;
  }
  const int64_t tipHeight = KWO_TRY(TipHeight());
  for (int64_t h = start; h <= tipHeight && int64_t(out.size()) < limit; ++h) {
    const auto canon = KWO_TRY(CanonHash(h));
    // Stopping at a gap keeps the returned heights consecutive.
    if (!canon) break;
    out.push_back(KWO_TRY(HeaderBytes(*canon)));
  }
  return out;
}

Result<std::optional<Bytes>> Chain::RawBlockBytes(const Hash32& hash) const {
  if (!DB) return Fail(ErrNilChainDB);
  // Not wrapped in KWO_TRY: a failed or empty index lookup falls through to the record keyed by
  // hash alone.
  const auto bi = GetBI(hash);
  if (bi && *bi) {
    auto v = KWO_TRY(DB->Get(dbkeys::BlockRawByHeight((*bi)->Height, hash)));
    if (v) return v;
  }
  return DB->Get(dbkeys::BlockRaw(hash));
}

Result<wire::BlockV1> Chain::loadBlock(const Hash32& hash) const {
  const auto raw = KWO_TRY(RawBlockBytes(hash));
  // Absence becomes an error here, so callers handle missing and unparsable blocks alike.
  if (!raw) return Fail(ErrMissingBlockRaw);
  return wire::ParseBlockV1(*raw);
}

}  // namespace kwo::chain
