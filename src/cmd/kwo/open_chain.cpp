/*
 * Works out where a network's chain database lives, opens it and builds the chain object on it,
 * handing all of it back in one OpenedChain. The writing and read-only entry points share one
 * helper and differ only in the store function they pass to it, while the variant for existing
 * chains probes the disk first and then takes the writing path. A failure travels in the result's
 * err with the path already filled in, and the report function turns such an error into text for
 * the operator.
 */
#include "cmd/kwo/open_chain.h"

#include <filesystem>

#include "base/gofmt.h"
#include "base/strings.h"
#include "store/filekv.h"

namespace kwo::cmd {
namespace {

using OpenFn = Result<store::DB> (*)(std::string_view, const store::OpenOptions&);

OpenedChain openWith(OpenFn open, std::string_view netw, std::string_view datadir, std::string_view dbBackend,
                     int64_t dbCacheMB, std::string_view dbSync, std::string_view dbPathOverride) {
  OpenedChain r;
  auto p = std::make_unique<params::ChainParams>(params::Active(std::string(netw)));
  r.Path = chainDBPath(*p, datadir, dbPathOverride);
  auto db = open(r.Path, store::OpenOptions{.Backend = std::string(dbBackend), .CacheMB = dbCacheMB,
                                           .SyncMode = std::string(dbSync)});
  if (!db) {
    r.err = db.error();
    return r;
  }
  // Handed over only once the open has succeeded, which is what keeps Params null on failure. The
  // chain is built from raw pointers to the parameters and the store, so both live on the heap:
  // moving an OpenedChain moves the owners and leaves those addresses valid.
  r.Params = std::move(p);
  r.DB = std::make_unique<store::DB>(std::move(*db));
  r.Chain = chain::NewChain(r.DB.get(), r.Params.get());
  return r;
}

}  // namespace

std::string chainDBPath(const params::ChainParams& p, std::string_view datadir, std::string_view dbPathOverride) {
  if (!TrimSpace(dbPathOverride).empty()) return std::string(dbPathOverride);
  // Joined and cleaned lexically ("./data" gives "data/mainnet/db").
  const std::filesystem::path joined = std::filesystem::path(datadir) / p.Net / "db";
  // Purely textual, so the directory need not exist yet and symbolic links stay unresolved. An
  // empty datadir gives a path relative to the working directory, such as "mainnet/db".
  std::string out = joined.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

OpenedChain openChain(std::string_view netw, std::string_view datadir, std::string_view dbBackend, int64_t dbCacheMB,
                      std::string_view dbSync, std::string_view dbPathOverride) {
  return openWith(&store::OpenWithBackend, netw, datadir, dbBackend, dbCacheMB, dbSync, dbPathOverride);
}

bool chainDBExists(std::string_view path, std::string_view backend) {
  namespace fs = std::filesystem;
  const std::string name = ToLowerASCII(TrimSpace(backend));
  // Selects the overloads that do not throw, so a failed lookup is answered through the return
  // value.
  std::error_code ec;
  // A blank backend means the single-file map here, the same default that openExistingChain names
  // in its message.
  if (name.empty() || name == store::kFileKVBackend) return fs::exists(fs::path(path) / store::kFileKVMapName, ec);
  // RocksDB keeps a file named CURRENT in a database directory, so a directory without one counts
  // as no database.
  if (name == store::kRocksDBBackend) return fs::exists(fs::path(path) / store::kRocksDBBackend / "CURRENT", ec);
  return true;
}

OpenedChain openExistingChain(std::string_view netw, std::string_view datadir, std::string_view dbBackend,
                              int64_t dbCacheMB, std::string_view dbSync, std::string_view dbPathOverride) {
  // Derived from the same inputs that openWith uses later, so the path probed is the path opened.
  const std::string path = chainDBPath(params::Active(std::string(netw)), datadir, dbPathOverride);
  if (!chainDBExists(path, dbBackend)) {
    OpenedChain r;
    r.Path = path;
    const std::string_view backend = TrimSpace(dbBackend).empty() ? store::kFileKVBackend : TrimSpace(dbBackend);
    r.err = Error(ErrNoChainDB, Sprintf("no chain database at %s (backend %s)", path, backend));
    return r;
  }
  return openChain(netw, datadir, dbBackend, dbCacheMB, dbSync, dbPathOverride);
}

OpenedChain openChainReadOnly(std::string_view netw, std::string_view datadir, std::string_view dbBackend,
                              int64_t dbCacheMB, std::string_view dbSync, std::string_view dbPathOverride) {
  return openWith(&store::OpenReadOnlyWithBackend, netw, datadir, dbBackend, dbCacheMB, dbSync, dbPathOverride);
}

// The match is on the message text, not on an error id: rewording a store's lock error so that the
// word disappears would switch the operator to the plain report without the hints.
bool isDatadirLockError(const Error& err) { return ToLowerASCII(err.message()).find("lock") != std::string::npos; }

std::string openChainFailureReport(std::string_view datadir, const Error& err, std::string_view dbPath) {
  if (!isDatadirLockError(err)) return Sprintf("openChain error: %v (db=%s)\n", err, dbPath);
  std::string out = Sprintf("datadir is locked: %s\n", datadir);
  out += Sprintf("error: %v\n", err);
  out += "HINT: another kwo process is using the same -datadir.\n";
  out += "- Close the other window or stop the other process.\n";
  out += "- Find the PID by checking the ports you use, e.g. `netstat -ano | findstr :33444`, then `taskkill /PID <PID> /F`.\n";
  out += "- Or run with a different -datadir.\n";
  return out;
}

}  // namespace kwo::cmd
