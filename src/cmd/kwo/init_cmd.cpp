// kwo init: writes the genesis block into an empty chain database, from options or the compiled
// values, searching a nonce when the fields were changed. It never writes genesis.json.
#include <cstdio>
#include <string>

#include "base/gofmt.h"
#include "base/strings.h"
#include "cli/flagset.h"
#include "cmd/kwo/commands.h"
#include "cmd/kwo/genesis_flow.h"
#include "cmd/kwo/open_chain.h"
#include "hash/hash.h"
#include "merkle/merkle.h"
#include "pow/pow.h"
#include "store/store.h"

namespace kwo::cmd {
namespace {

void Print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

Result<std::string> initOnChain(const params::ChainParams& p, chain::Chain& ch, std::string_view dbPath,
                                uint64_t optTime, uint64_t optBits, uint64_t optNonce, std::string_view optCoinbase) {
  Hash32 head{};
  {
    chain::ReaderLock lock(ch.engineMu);
    head = KWO_TRY(ch.Head());
    if (head != Hash32{}) {
      auto bi = ch.GetBI(head);
      if (bi && *bi) return Sprintf("db already initialized: head=%s height=%d\n", hash::Hex32LE(head), (*bi)->Height);
      return Sprintf("db already initialized: head=%s\n", hash::Hex32LE(head));
    }
  }

  uint32_t gTime = static_cast<uint32_t>(optTime);
  uint32_t gBits = static_cast<uint32_t>(optBits);
  uint32_t gNonce = static_cast<uint32_t>(optNonce);
  if (gTime == 0) gTime = p.GenesisTime;
  if (gBits == 0) gBits = p.GenesisBits;
  if (gNonce == 0) gNonce = p.GenesisNonce;
  std::string coinbaseHex(TrimSpace(optCoinbase));
  if (coinbaseHex.empty()) coinbaseHex = p.GenesisCoinbaseTxHex;
  if (TrimSpace(coinbaseHex).empty()) return Fail(Error("missing -coinbase and params.GenesisCoinbaseTxHex is empty"));

  wire::TxV1 cb = KWO_TRY(parseGenesisCoinbase(coinbaseHex));
  const Hash32 txid = cb.TxID();
  const Hash32 root = merkle::Root(std::span<const Hash32>(&txid, 1));
  wire::BlockV1 b;
  b.Header.Version = 1;
  b.Header.MerkleRoot = root;
  b.Header.Time = gTime;
  b.Header.Bits = gBits;
  b.Header.Nonce = gNonce;

  if (auto st = pow::ValidateHeaderPoW(b.Header, p); !st) {
    if (optNonce != 0 || !genesisFieldsChanged(p, gTime, gBits, coinbaseHex)) {
      return Fail(Errorf("genesis pow invalid: %w", st.error()));
    }
    b.Header.Nonce = KWO_TRY(searchGenesisNonce(b.Header, p));
  }
  b.Txns.push_back(std::move(cb));

  Hash32 stored{};
  {
    // init runs alone on its locked data directory; the install lock keeps the one rule anyway.
    MutexLock install(genesisInstallMu);
    chain::WriterLock lock(ch.engineMu);
    stored = KWO_TRY(ch.StoreBlock(b));
  }
  std::string out = "GENESIS INITIALIZED\n";
  out += Sprintf("net=%s db=%s\n", p.Net, dbPath);
  out += Sprintf("genesis_hash(le)=%s\n", hash::Hex32LE(stored));
  out += Sprintf("merkle_root(le)=%s\n", hash::Hex32LE(root));
  out += Sprintf("coinbase_txid(le)=%s\n", hash::Hex32LE(txid));
  out += Sprintf("time=%d bits=0x%08x nonce=%d\n", b.Header.Time, b.Header.Bits, b.Header.Nonce);
  return out;
}

int cmdInit(std::span<const std::string> args) {
  cli::FlagSet fs("init");
  std::string* netw = fs.String("net", "mainnet", "mainnet");
  std::string* datadir = fs.String("datadir", "./data", "data dir");
  std::string* dbBackend = fs.String("db-backend", std::string(store::kRocksDBBackend), "db backend: filekv|rocksdb");
  int64_t* dbCacheMB = fs.Int("db-cache-mb", 512, "rocksdb block cache size in MiB");
  std::string* dbSync = fs.String("db-sync", "safe", "rocksdb sync mode: safe|normal|fast");
  std::string* dbPath = fs.String("db-path", "", "override db path (advanced)");
  uint64_t* gTime = fs.Uint("time", 0, "genesis time (unix seconds)");
  uint64_t* gBits = fs.Uint("bits", 0, "genesis bits (compact)");
  uint64_t* gNonce = fs.Uint("nonce", 0, "genesis nonce");
  std::string* coinbase = fs.String("coinbase", "", "genesis coinbase tx hex (TxV1, includeWitness=true)");
  fs.ParseOrExit(args);

  OpenedChain oc = openChain(*netw, *datadir, *dbBackend, *dbCacheMB, *dbSync, *dbPath);
  if (!oc.ok()) {
    Print(openChainFailureReport(*datadir, *oc.err, oc.Path));
    return 1;  // a chain that cannot be opened is a failed run, whatever the cause
  }
  auto result = initOnChain(*oc.Params, *oc.Chain, oc.Path, *gTime, *gBits, *gNonce, *coinbase);
  // The database is closed before anything is reported, so a stopped run leaves it released.
  oc.Chain.reset();
  (void)oc.DB->Close();  // a close error changes nothing about what happened to the genesis block
  if (!result) {
    const std::string msg = result.error().message() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return 2;
  }
  Print(*result);
  return 0;
}

}  // namespace kwo::cmd
