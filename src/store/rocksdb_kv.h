// The ordered-store backend over RocksDB: the node's default store for real data sets.
#pragma once

#include <memory>
#include <string>

#include "store/store.h"

namespace kwo::store {

// Lock file of the ordered store, inside its directory.
inline constexpr std::string_view kRocksDBLockName = "KWO_WRITER_LOCK";

// Opens RocksDB in dir. Writing: takes the lock file, sync mode "safe" (WAL on, synced commits),
// "normal" (WAL on, unsynced) or "fast" (no WAL, unsynced), trimmed and case-insensitive, empty
// meaning "safe". Read-only: no lock, writes refused by RocksDB, sync mode ignored. A block cache
// of cache_mb MiB is made when cache_mb > 0. The backend also deletes and compacts ranges.
Result<std::unique_ptr<KvBackend>> OpenRocksDB(const std::string& dir, int64_t cache_mb, std::string_view sync_mode,
                                               bool read_only);

}  // namespace kwo::store
