// Pruning of old raw blocks and undo logs, wiping of key families, and the public-key sample.
#include "chain/prune.h"

#include <algorithm>

#include "base/gofmt.h"
#include "base/hex.h"
#include "base/rand.h"
#include "base/salted_hash.h"
#include "chain/chain.h"
#include "dbkeys/dbkeys.h"

namespace kwo::chain {

Result<int64_t> Chain::PruneNow(const PruneConfig& cfg) {
  if (!cfg.Enable) return 0;
  const int64_t tip = KWO_TRY(TipHeight());
  int64_t keep = cfg.KeepBlocks > 0 ? cfg.KeepBlocks : kDefaultPruneKeepBlocks;
  // A reorganisation may detach up to MaxReorgDepth blocks and needs their raw blocks and undo
  // logs to do so; a smaller window would let it fail half-way with the chain partly detached.
  if (Params) keep = std::max(keep, Params->MaxReorgDepth);
  if (keep >= tip) return 0;
  const int64_t pruneEnd = tip - keep;

  const std::string rbStart = dbkeys::BlockRawRangeStart(0), rbEnd = dbkeys::BlockRawRangeEnd(pruneEnd);
  // Cleared before and whatever the outcome: a partial deletion must not leave headers served for
  // blocks that are gone.
  headers_.Clear();
  if (auto st = DB->DeleteRange(rbStart, rbEnd); !st) return Fail(Errorf("prune raw blocks: %w", st.error()));
  const std::string udStart = dbkeys::UndoRangeStart(0), udEnd = dbkeys::UndoRangeEnd(pruneEnd);
  if (auto st = DB->DeleteRange(udStart, udEnd); !st) return Fail(Errorf("prune undo logs: %w", st.error()));
  // Compaction only reclaims space; the deletions above already hold.
  (void)DB->CompactRange(rbStart, rbEnd);
  (void)DB->CompactRange(udStart, udEnd);
  return pruneEnd;
}

DeleteByPrefixResult deleteByPrefix(store::DB& db, std::string_view prefix) {
  const bool keyImages = prefix == dbkeys::kKeyImagePrefix;
  std::vector<std::string> keys;
  auto st = db.IterPrefix(prefix, [&](const std::string& key, const Bytes& value) {
    if (!(keyImages && value.size() == kPrivacyKeyImageValueLen)) keys.push_back(key);
    return true;
  });
  if (!st) return {0, std::move(st)};

  DeleteByPrefixResult res;
  for (size_t i = 0; i < keys.size(); i += kDeleteByPrefixBatch) {
    const size_t end = std::min(keys.size(), i + kDeleteByPrefixBatch);
    store::Batch b;
    for (size_t k = i; k < end; ++k) b.Del(keys[k]);
    if (auto w = db.WriteBatch(b); !w) {
      res.Err = std::move(w);
      return res;
    }
    res.Deleted += int64_t(end - i);
  }
  return res;
}

void collectPubkeysFromBlock(const wire::BlockV1& b, std::unordered_set<std::string, SaltedHasher>& seen,
                             std::vector<std::string>& out) {
  for (const wire::TxV1& tx : b.Txns) {
    // A coinbase's witness is covered by nothing and may have come from whoever relayed the block
    // before acceptance refused such witnesses; it is never a key sample.
    if (tx.IsCoinbase()) continue;
    for (const wire::TxIn& in : tx.TxIn) {
      if (in.Witness.size() < 2 || in.Witness[1].size() != kCompressedPubkeyLen) continue;
      std::string key = HexEncode(in.Witness[1]);
      if (seen.insert(key).second) out.push_back(std::move(key));
    }
  }
}

Result<std::vector<std::string>> Chain::GetRandomPublicKeys(int count) const {
  std::vector<std::string> keys;
  const Hash32 head = KWO_TRY(Head());
  auto cur = KWO_TRY(GetBI(head));
  if (!cur) return keys;
  const int64_t want = kRandomPubkeyOversample * std::max<int64_t>(count, 1);
  const size_t keepCount = size_t(std::max(count, 1));

  std::unordered_set<std::string, SaltedHasher> seen;
  for (int64_t walked = 0; walked < kRandomPubkeyMaxBlocks; ++walked) {
    // A block whose raw bytes are gone (pruned) or unreadable adds nothing; the walk goes on.
    if (auto blk = loadBlock(cur->Hash); blk) collectPubkeysFromBlock(*blk, seen, keys);
    if (int64_t(keys.size()) >= want || cur->Height == 0 || cur->Prev == Hash32{}) break;
    auto prev = KWO_TRY(GetBI(cur->Prev));
    if (!prev) break;
    cur = std::move(prev);
  }
  // The sample may be handed out as decoy material, so its order comes from the secure source.
  SecureShuffle(keys);
  if (keys.size() > keepCount) keys.resize(keepCount);
  return keys;
}

}  // namespace kwo::chain
