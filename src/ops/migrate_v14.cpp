/*
 * Walks the heights from the stored progress towards the chain tip, looks up each canonical hash
 * and queues the move of that block's raw bytes and undo data to height-ordered keys. A batch
 * holds each put with its matching delete and, when resuming is on, the next height to visit, so a
 * stopped run picks up after its last commit. Compaction, if requested, comes after the last
 * write.
 */
#include "ops/migrate_v14.h"

#include "base/gofmt.h"
#include "dbkeys/dbkeys.h"

namespace kwo::ops {
namespace {

// Big-endian, the order readProgress reads back: 300 becomes six zero bytes, then 1 and 44.
Bytes be64(uint64_t v) {
  Bytes b(8);
  for (int i = 7; i >= 0; --i, v >>= 8) b[size_t(i)] = uint8_t(v);
  return b;
}

}  // namespace

std::optional<int64_t> readProgress(const store::DB& db) {
  auto v = db.Get(dbkeys::MetaSchemaMigrationProgress());
  // A set top bit would turn negative as int64_t, so it counts as no record.
  if (!v || !v->has_value() || (*v)->size() != 8 || ((**v)[0] & 0x80) != 0) return std::nullopt;
  uint64_t n = 0;
  for (uint8_t b : **v) n = (n << 8) | b;
  return int64_t(n);
}

MigrateV14Result MigrateV14Schema(store::DB& db, chain::Chain& ch, const MigrateV14Options& opts,
                                  std::optional<Error>& err) {
  MigrateV14Result r;
  auto tip = ch.TipHeight();
  if (!tip) {
    err = Wrap("tip height", tip.error());
    return r;
  }
  const int64_t T = *tip;
  int64_t S = 0;
  if (opts.Resume) S = readProgress(db).value_or(0);
  if (S < 0) S = 0;
  r.StartHeight = S;
  int64_t E = T;
  // With S = 100 and a limit of 50 the walk ends at 149, or at T when the tip is lower.
  if (opts.LimitBlocks > 0 && S + opts.LimitBlocks - 1 < T) E = S + opts.LimitBlocks - 1;
  // Progress holds the next height, so after a full run S is T + 1 and nothing is left to do.
  if (T < S) {
    r.EndHeight = T;
    return r;
  }
  r.EndHeight = E;
  const int64_t batchSize = opts.BatchSize < 1 ? 2000 : opts.BatchSize;
  const auto every = opts.ProgressEvery < std::chrono::nanoseconds(1) ? std::chrono::seconds(5) : opts.ProgressEvery;
  auto lastProgress = std::chrono::steady_clock::now();

  store::Batch batch;
  int64_t pending = 0;
  // The progress record rides in the batch with the keys it accounts for, so it never runs ahead.
  auto commit = [&](int64_t next) -> Status {
    if (opts.Resume) batch.Put(dbkeys::MetaSchemaMigrationProgress(), be64(uint64_t(next)));
    KWO_TRY(db.WriteBatch(batch));
    batch = store::Batch{};
    pending = 0;
    return {};
  };
  for (int64_t h = S; h <= E; ++h) {
    auto canon = ch.CanonHash(h);
    if (!canon) {
      err = Error(Sprintf("canonhash height=%d: %s", h, canon.error().message()), canon.error());
      return r;
    }
    if (!canon->has_value()) {
      ++r.SkippedNoCanon;
      // Stopping here drops the moves queued since the last commit; a resumed run meets those
      // heights again.
      if (opts.StrictCanonGate) {
        err = Error(Sprintf("missing canonical mapping at height=%d (run 'kwo reindex' first)", h));
        return r;
      }
      continue;
    }
    const Hash32& H = **canon;
    auto raw = db.Get(dbkeys::BlockRaw(H));
    if (raw && raw->has_value() && !(*raw)->empty()) {
      batch.Put(dbkeys::BlockRawByHeight(h, H), std::move(**raw));
      batch.Del(dbkeys::BlockRaw(H));
      ++r.MigratedRaw;
    } else {
      ++r.SkippedNoOldRaw;
    }
    auto ud = db.Get(dbkeys::Undo(H));
    if (ud && ud->has_value() && !(*ud)->empty()) {
      batch.Put(dbkeys::UndoByHeight(h, H), std::move(**ud));
      batch.Del(dbkeys::Undo(H));
      ++r.MigratedUndo;
    } else {
      ++r.SkippedNoOldUd;
    }
    ++pending;
    if (opts.Resume && std::chrono::steady_clock::now() - lastProgress >= every) {
      // Only queued: it reaches the store with the next commit, which adds its own height after
      // it.
      batch.Put(dbkeys::MetaSchemaMigrationProgress(), be64(uint64_t(h + 1)));
      lastProgress = std::chrono::steady_clock::now();
    }
    if (pending >= batchSize) {
      if (auto st = commit(h + 1); !st) {
        err = Wrap(Sprintf("batch commit at height=%d", h), st.error());
        return r;
      }
    }
  }
  if (pending > 0) {
    if (auto st = commit(E + 1); !st) {
      err = Wrap("final batch commit", st.error());
      return r;
    }
  } else if (opts.Resume) {
    store::Batch only;
    only.Put(dbkeys::MetaSchemaMigrationProgress(), be64(uint64_t(E + 1)));
    (void)db.WriteBatch(only);  // best effort: the moved data is already committed with its progress
  }
  // Requested after the last write also when that write held only the progress record: the
  // ranges are the same and compaction is best effort either way.
  if (opts.RequestCompact) {
    (void)db.CompactRange(dbkeys::BlockRawRangeStart(0), dbkeys::BlockRawRangeStart(E + 1));  // best effort
    (void)db.CompactRange(dbkeys::UndoRangeStart(0), dbkeys::UndoRangeStart(E + 1));          // best effort
  }
  return r;
}

}  // namespace kwo::ops
