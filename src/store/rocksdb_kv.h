// The ordered-store backend over RocksDB: the node's default store for real data sets.
#pragma once

#include <memory>
#include <string>

#include "store/store.h"

namespace kwo::store {

// Lock file of the ordered store, inside its directory.
inline constexpr std::string_view kRocksDBLockName = "KWO_WRITER_LOCK";

// Opens RocksDB in dir (options.Backend is not read). Writing: takes the lock file, sync mode
// "safe" (WAL on, synced commits), "normal" (WAL on, unsynced) or "fast" (no WAL, unsynced),
// trimmed and case-insensitive, empty meaning "safe". Read-only: no lock, writes refused by
// RocksDB, sync mode ignored. A block cache of CacheMB MiB is made when CacheMB > 0. The backend
// also deletes and compacts ranges.
Result<std::unique_ptr<KvBackend>> OpenRocksDB(const std::string& dir, const OpenOptions& options, bool read_only);

}  // namespace kwo::store
