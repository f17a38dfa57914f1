// Opening a data directory's chain database and building the chain object on it, for the
// commands that work on the node database, and the reports they print when that fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chain/chain.h"
#include "params/params.h"
#include "store/store.h"

namespace kwo::cmd {

// What openChain hands back. On failure only Path and err are set. Members are destroyed in
// reverse order, so the chain goes before the store it reads and the parameters it points to;
// close the store explicitly (DB->Close()) to see its close error.
struct OpenedChain {
  std::unique_ptr<params::ChainParams> Params;
  std::unique_ptr<store::DB> DB;
  std::unique_ptr<chain::Chain> Chain;
  std::string Path;  // the database path used, also on failure
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};

// The database path: the override when it is not blank (used untrimmed), else
// <datadir>/<network name>/db.
std::string chainDBPath(const params::ChainParams& p, std::string_view datadir, std::string_view dbPathOverride);

// A command that works on an existing chain found none at the path.
inline const ErrorId ErrNoChainDB{"no chain database"};

// Whether a database of the backend exists at path (the ordered store's directory with its
// manifest, or the single-file map). An unknown backend counts as present: opening it names it.
bool chainDBExists(std::string_view path, std::string_view backend);

// Opens the database for writing (taking the data-directory lock) and builds the chain object.
OpenedChain openChain(std::string_view netw, std::string_view datadir, std::string_view dbBackend, int64_t dbCacheMB,
                      std::string_view dbSync, std::string_view dbPathOverride);
// openChain for the commands that work on an existing chain (maintenance, snapshots): with no
// database at the path it fails with ErrNoChainDB and creates nothing, no data directory either.
OpenedChain openExistingChain(std::string_view netw, std::string_view datadir, std::string_view dbBackend,
                              int64_t dbCacheMB, std::string_view dbSync, std::string_view dbPathOverride);
// The same, read-only and without the lock.
OpenedChain openChainReadOnly(std::string_view netw, std::string_view datadir, std::string_view dbBackend,
                              int64_t dbCacheMB, std::string_view dbSync, std::string_view dbPathOverride);

// Whether the error's text, lower-cased, mentions "lock".
bool isDatadirLockError(const Error& err);

// The openChain failure report for standard output: the lock report (with its hints) when
// isDatadirLockError holds, else "openChain error: %v (db=%s)\n".
std::string openChainFailureReport(std::string_view datadir, const Error& err, std::string_view dbPath);

}  // namespace kwo::cmd
