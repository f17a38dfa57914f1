// kwo mine: mines a number of blocks straight into a local chain database, without peers or a
// transaction pool, at the network's real difficulty.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/gofmt.h"
#include "base/strings.h"
#include "cli/flagset.h"
#include "cmd/kwo/commands.h"
#include "cmd/kwo/hash_meter.h"
#include "cmd/kwo/mine.h"
#include "cmd/kwo/open_chain.h"
#include "hash/hash.h"
#include "store/store.h"

namespace kwo::cmd {

// Checks the options, opens the database, resolves the payout target and then mines the requested
// blocks one after another, each on the head the previous one left. The store's head is read
// before the first round, since without one there is nothing to build on. One hash meter spans all
// rounds, so the closing line gives totals for the run. Once the database is open, each return
// runs closeDB first. Status 2 means a refused option or a mining error.
int cmdMine(std::span<const std::string> args) {
  cli::FlagSet fs("mine");
  std::string* netw = fs.String("net", "mainnet", "mainnet");
  std::string* datadir = fs.String("datadir", "./data", "data dir");
  int64_t* n = fs.Int("n", 1, "number of blocks");
  std::string* address =
      fs.String("address", "", "payout address (preferred: xolunnative kwo1..., archived dev-only: bech32 p2wpkh)");
  std::string* msg = fs.String("msg", "mainnet", "coinbase message");
  std::string* dbBackend = fs.String("db-backend", std::string(store::kRocksDBBackend), "db backend: filekv|rocksdb");
  int64_t* dbCacheMB = fs.Int("db-cache-mb", 512, "rocksdb block cache size in MiB");
  std::string* dbSync = fs.String("db-sync", "safe", "rocksdb sync mode: safe|normal|fast");
  std::string* dbPath = fs.String("db-path", "", "override db path (advanced)");
  fs.ParseOrExit(args);

  auto stopWith = [](const std::string& text) {
    writeLine(stderr, text);
    return 2;
  };
  if (*n <= 0) return stopWith("-n must be > 0");

  // Mining needs the genesis block `kwo init` installs: without a database there is none, and none
  // is created for the refusal.
  constexpr std::string_view kNoHead = "chain db has no head (genesis not initialized). run: kwo init ...";
  if (!chainDBExists(chainDBPath(params::Active(*netw), *datadir, *dbPath), *dbBackend)) {
    writeLine(stdout, std::string(kNoHead));
    return 0;
  }
  OpenedChain oc = openChain(*netw, *datadir, *dbBackend, *dbCacheMB, *dbSync, *dbPath);
  if (!oc.ok()) {
    const std::string report = openChainFailureReport(*datadir, *oc.err, oc.Path);
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
    return 1;  // a chain that cannot be opened is a failed run, whatever the cause
  }
  // Drops the chain before closing the store under it. The pointer ch dangles afterwards, so this
  // must be the last step before a return.
  auto closeDB = [&oc] {
    oc.Chain.reset();
    (void)oc.DB->Close();  // a close error changes nothing about the blocks already stored
  };
  const params::ChainParams& p = *oc.Params;
  chain::Chain* ch = oc.Chain.get();

  // Stays zero when Head() gives nothing, and the test below takes zero to mean that no genesis is
  // installed.
  Hash32 head{};
  {
    chain::ReaderLock lock(ch->engineMu);
    auto h = ch->Head();
    if (h) head = *h;
  }
  if (head == Hash32{}) {
    writeLine(stdout, std::string(kNoHead));
    closeDB();
    return 0;
  }
  // This only prints a warning; whether an empty address is accepted is decided by parseMineTarget
  // below.
  if (TrimSpace(*address).empty()) {
    const char* v = std::getenv("KWO_ALLOW_ARCHIVED_MINE");
    if (v != nullptr && std::string_view(v) == "1") {
      writeLine(stdout, "WARNING: archived empty coinbase path enabled via KWO_ALLOW_ARCHIVED_MINE=1");
    }
  }
  auto target = parseMineTarget(p, *address);
  if (!target) {
    closeDB();
    return stopWith(target.error().message());
  }
  // The index entry and any error text are copied out under the lock, so that printing and closing
  // happen after it is released.
  chain::BlockIndex headBI;
  std::string headFailure;
  {
    chain::ReaderLock lock(ch->engineMu);
    auto bi = ch->GetBI(head);
    if (!bi) {
      headFailure = bi.error().message();
    } else if (!*bi) {
      headFailure = chain::ErrMissingHeadBlockIndex.text;
    } else {
      headBI = **bi;
    }
  }
  if (!headFailure.empty()) {
    closeDB();
    return stopWith(headFailure);
  }
  writeLine(stdout, Sprintf("mining: net=%s db=%s start_height=%d bits=0x%08x", p.Net, oc.Path, headBI.Height,
                            headBI.Bits));
  HashMeter meter("mining:", minerThreadCount(), kHashRateEvery, [](const std::string& l) { writeLine(stdout, l); });
  MineOptions opt;
  opt.Meter = &meter;
  for (int64_t i = 0; i < *n; ++i) {
    // The null pool keeps transactions out, leaving at most the mint in the payload. The first
    // failure ends the run, while blocks from earlier rounds stay stored.
    MinedBlock mb = mineNextBlock(ch, &p, nullptr, target->Script, target->RingAddress, *msg, opt);
    if (!mb.ok()) {
      closeDB();
      return stopWith(mb.err->message());
    }
    writeLine(stdout, Sprintf("mined height=%d hash(le)=%s nonce=%d", mb.Height, hash::Hex32LE(mb.Hash), mb.Nonce));
  }
  writeLine(stdout, meter.TotalLine(Sprintf("mining done: blocks=%d", *n)));
  closeDB();
  return 0;
}

}  // namespace kwo::cmd
