// Rebuilding the transparent canonical state from the stored canonical blocks.
#include <chrono>

#include "base/gofmt.h"
#include "chain/accept.h"
#include "chain/chain.h"
#include "chain/prune.h"
#include "dbkeys/dbkeys.h"
#include "log/log.h"

namespace kwo::chain {

namespace {

// The families the rebuild writes from scratch, wiped in this order. The height-keyed undo logs
// are rewritten by the connect batches instead; only the older hash-keyed form is wiped.
constexpr std::string_view kReindexWipedFamilies[] = {
    dbkeys::kUTXOPrefix, dbkeys::kUndoPrefix,    dbkeys::kKeyImagePrefix,
    dbkeys::kTxIndexPrefix, dbkeys::kFeeRatePrefix, dbkeys::kCanonPrefix,
};

constexpr auto kReindexProgressEvery = std::chrono::seconds(2);
// Longest stretch of the rebuild's commits without a durable point.
constexpr auto kReindexDurableEvery = std::chrono::milliseconds(250);

// The rebuild's commits skip their own sync while this lives; its end is a durable point, on every
// way out of the rebuild.
class groupedSyncs {
 public:
  explicit groupedSyncs(store::DB& db) : db_(db) { (void)db_.DeferSyncs(true); }
  ~groupedSyncs() { (void)db_.DeferSyncs(false); }
  groupedSyncs(const groupedSyncs&) = delete;
  groupedSyncs& operator=(const groupedSyncs&) = delete;
  Status End() { return db_.DeferSyncs(false); }

 private:
  store::DB& db_;
  store::DeferrableCommits own_;  // the rebuild runs on this thread
};

}  // namespace

Status Chain::ReindexCanonicalState() {
  if (!DB || !Params) return Fail(ErrNilChain);
  const auto tip = KWO_TRY(Tip());
  if (!tip) return Fail(ErrNoTip);
  if (tip->Height < 0) return Fail(ErrInvalidTip);
  log::Printf("[REINDEX] Tip height=%d hash=%x", tip->Height, tip->Hash);

  // Everything the rebuild reads is checked before anything is wiped: a missing canonical hash or
  // a canonical block that is gone (pruned) or unreadable would otherwise stop the rebuild after
  // the families are deleted, leaving a store that no second run could repair. The pure block
  // checks run here too for the same reason.
  // Grown as hashes are found: the tip height comes from a stored record and is not trusted for
  // a reservation.
  std::vector<Hash32> canon;
  for (int64_t h = 0; h <= tip->Height; ++h) {
    const auto hash = KWO_TRY(CanonHash(h));
    if (!hash) return Fail(Error(ErrMissingCanonicalHash, Sprintf("missing canonical hash at height %d", h)));
    canon.push_back(*hash);
  }
  for (int64_t h = 0; h <= tip->Height; ++h) {
    const Hash32& hash = canon[size_t(h)];
    auto blk = loadBlock(hash);
    if (!blk) return Fail(Errorf("load block %x at height %d: %w", hash, h, blk.error()));
    if (auto ki = collectRingKeyImages(blk->Txns); !ki) {
      return Fail(Errorf("collect keyimages height %d: %w", h, ki.error()));
    }
    if (auto st = RejectArchivedTransparentBlock(blk->Txns); !st) {
      return Fail(Errorf("transparent gate height %d: %w", h, st.error()));
    }
  }

  for (std::string_view prefix : kReindexWipedFamilies) {
    auto r = deleteByPrefix(*DB, prefix);
    if (!r.Err) return Fail(r.Err.error());
    log::Printf("[REINDEX] wiped %d keys for prefix %q", r.Deleted, prefix);
  }

  // A killed process loses none of the commits (each reaches the operating system whole and in
  // order), so the rebuild leaves after a crash what it left with a sync per block.
  groupedSyncs syncs(*DB);
  const auto start = std::chrono::steady_clock::now();
  auto lastProgress = start;
  auto lastDurable = start;
  Hash32 last{};
  for (int64_t h = 0; h <= tip->Height; ++h) {
    const Hash32& hash = canon[size_t(h)];
    auto blk = loadBlock(hash);
    if (!blk) return Fail(Errorf("load block %x at height %d: %w", hash, h, blk.error()));
    std::vector<Hash32> txids;
    txids.reserve(blk->Txns.size());
    for (const wire::TxV1& tx : blk->Txns) txids.push_back(tx.TxID());

    auto keyImages = collectRingKeyImages(blk->Txns);
    if (!keyImages) return Fail(Errorf("collect keyimages height %d: %w", h, keyImages.error()));
    if (auto st = RejectArchivedTransparentBlock(blk->Txns); !st) {
      return Fail(Errorf("transparent gate height %d: %w", h, st.error()));
    }
    auto cb = CS->BuildConnectBatch(h, hash, blk->Txns);
    if (!cb) return Fail(Errorf("utxo connect height %d: %w", h, cb.error()));
    if (auto st = checkAndStageNullifiers(cb->Batch, h, *keyImages); !st) {
      return Fail(Errorf("nullifier stage height %d: %w", h, st.error()));
    }

    cb->Batch.Put(dbkeys::CanonHeight(h), hash);
    cb->Batch.Put(dbkeys::MetaHead(), hash);
    Bytes rate;
    PutU64LE(rate, uint64_t(transparentFeeRate(cb->Fees, blk->Weight())));
    cb->Batch.Put(dbkeys::FeeRateHeight(h), std::move(rate));
    for (size_t i = 0; i < txids.size(); ++i) {
      cb->Batch.Put(dbkeys::TxIndex(txids[i]), encodeTxLocation(hash, uint32_t(i), h));
    }
    if (auto st = DB->WriteBatch(cb->Batch); !st) return Fail(Errorf("write batch height %d: %w", h, st.error()));
    last = hash;

    const auto now = std::chrono::steady_clock::now();
    if (now - lastDurable >= kReindexDurableEvery) {
      if (auto st = DB->SyncNow(); !st) return Fail(Errorf("sync at height %d: %w", h, st.error()));
      lastDurable = now;
    }
    if (now - lastProgress > kReindexProgressEvery) {
      log::Printf("[REINDEX] progressed height=%d/%d", h, tip->Height);
      lastProgress = now;
    }
  }
  if (auto st = syncs.End(); !st) return Fail(Errorf("final sync: %w", st.error()));
  log::Printf("[REINDEX] done. head=%x height=%d elapsed=%s", last, tip->Height,
              std::chrono::steady_clock::now() - start);
  return Ok();
}

}  // namespace kwo::chain
