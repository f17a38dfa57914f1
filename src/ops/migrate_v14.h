// Moving raw blocks and undo records from the hash-keyed layout ("b2:blk:", "b2:undo:") to the
// height-ordered one ("b2:rb:", "b2:ud:"), in atomic batches that carry their own progress so an
// interrupted run resumes where its last batch ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "chain/chain.h"
#include "store/store.h"

namespace kwo::ops {

struct MigrateV14Options {
  int64_t LimitBlocks = 0;  // at most this many heights; 0 or less: no limit
  int64_t BatchSize = 2000;  // heights per batch; below 1 means 2000
  bool Resume = true;
  bool CanonicalOnly = true;  // carried; the walk is over canonical heights in every case
  bool RequestCompact = false;
  std::chrono::nanoseconds ProgressEvery = std::chrono::seconds(5);
  int64_t LogEvery = 2000;
  bool StrictCanonGate = true;
};

struct MigrateV14Result {
  int64_t StartHeight = 0;
  int64_t EndHeight = 0;
  int64_t MigratedRaw = 0;
  int64_t MigratedUndo = 0;
  int64_t SkippedNoCanon = 0;
  int64_t SkippedNoOldRaw = 0;
  int64_t SkippedNoOldUd = 0;
};

// The stored next height, or nothing when the record is absent, unreadable, not 8 bytes or has
// its top bit set.
std::optional<int64_t> readProgress(const store::DB& db);

// Returns the counts reached, also together with an error (the error is in err).
MigrateV14Result MigrateV14Schema(store::DB& db, chain::Chain& ch, const MigrateV14Options& opts,
                                  std::optional<Error>& err) REQUIRES(ch.engineMu);

}  // namespace kwo::ops
