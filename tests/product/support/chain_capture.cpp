/*
 * Produces the shared chain that product tests work from, and derives owned outputs, a transfer
 * and decoy records from it. CaptureSharedChain loads it once per process; underneath, a JSON file
 * in the build tree, guarded by a file lock, is reused while fresh or else filled by a short-lived
 * NodeProcess queried over RPC. The wallets are not in that file but come from the template's
 * mnemonics at load time. Errors travel as Result through the helpers and become test failures in
 * the functions that return plain values.
 */
#include "support/build_paths.h"
#include "product/support/chain_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/context.h"
#include "base/hex.h"
#include "base/rand.h"
#include "params/params.h"
#include "support/tempdir.h"
#include "wallet/decoy/decoy.h"
#include "wallet/scan/scan.h"
#include "wallet/store/sqlite_store.h"
#include "wallet/txbuilder/notes.h"
#include "wallet/txbuilder/txbuilder.h"

namespace kwo::product::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The node is asked for everything at once: the chain holds far fewer outputs than this.
constexpr uint64_t kMaxRange = 2048;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the mnemonic is taken from the file; the rest of the configuration is derived again from it
// under the mainnet parameters.
Result<wallet::RingWalletConfig> walletFromFile(const std::string& dir) {
  const params::ChainParams p = KWO_TRY(params::FromString("mainnet"));
  const wallet::RingWalletConfig file = KWO_TRY(wallet::LoadRingWallet(wallet::RingWalletPath(dir)));
  return wallet::RingWalletConfigFromMnemonic(&p, file.Mnemonic);
}

Status call(rpcclient::Client& c, const std::string& method, const json& params, json* out) {
  return c.Call(Context::Background(), method, params, out);
}

// Starts a node over a copy of the chain and asks it for what SharedChain holds.
Result<json> captureFromNode() {
  NodeProcess node;
  if (!node.WaitReady()) return Fail("kwo node did not start: " + node.Output());
  auto c = node.Client();
  json doc, range, blocks = json::array();
  KWO_TRY(call(*c, "getoutputsrange", json::array({0, kMaxRange}), &range));
  KWO_TRY(call(*c, "getwalletsynchint", json::array(), &doc["sync_hint"]));
  KWO_TRY(call(*c, "estimatefee", json::array(), &doc["estimate_fee"]));
  // A missing tip height reads as -1, so the loop asks for no block. Heights start at 0 and
  // include the tip: a tip of 64 gives 65 blocks.
  const int64_t tip = range.value("tip_height", int64_t(-1));
  for (int64_t h = 0; h <= tip; ++h) {
    json b, header;
    KWO_TRY(call(*c, "getblockbyheight", json::array({h}), &b));
    KWO_TRY(call(*c, "getblockheader", json::array({b["hash"]}), &header));
    blocks.push_back({{"height", h}, {"hash", b["hash"]}, {"raw", b["raw"]}, {"header80", header["header80"]}});
  }
  // If the node returned 2048 of 3000 outputs, the two numbers would differ and the capture would
  // fail instead of storing part of a chain.
  if (range["outputs"].size() != range.value("total_outs", uint64_t(0)))
    return Fail(std::string("the node's output range was cut short"));
  doc["records"] = range["outputs"];
  doc["blocks"] = std::move(blocks);
  if (node.Terminate() != 0) return Fail("kwo node did not stop cleanly: " + node.Output());
  return doc;
}

// The capture document of this test run: read when it is newer than the chain's template, else made
// and written (under a lock, so parallel test programs capture once). The template is a link to one
// of several versions (one per build of kwo and its scripts), and a link turned back to an older
// version is older than a capture of a newer one: each version has its capture of its own.
Result<json> captureDocument() {
  std::error_code ec;
  const fs::path version = fs::canonical(WalletChainTemplate(), ec);
  const fs::path stamp = version / "blocks";
  if (ec || !fs::exists(stamp)) return Fail(std::string("the wallet chain fixture did not run"));
  const fs::path file = ::kwo::testing::BuildDir() + "/fixtures/product-chain." + version.filename().string() + ".json";
  fs::create_directories(file.parent_path());
  const std::string lockPath = file.string() + ".lock";
  // The lock has a file of its own because the rename below replaces the capture file, and a lock
  // on the replaced file would no longer shut out others. O_CLOEXEC keeps the descriptor out of
  // the node started while the lock is held.
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    return Fail("cannot lock " + lockPath);
  }
  Result<json> doc = Fail(std::string("no capture"));
  // Tested with the lock held, so a program that waited for another's capture finds it here and
  // starts no node. Equal times count as fresh.
  if (fs::exists(file) && fs::last_write_time(file, ec) >= fs::last_write_time(stamp, ec)) {
    json j = json::parse(readFile(file), nullptr, false);
    if (!j.is_discarded()) doc = std::move(j);
  }
  if (!doc) {
    doc = captureFromNode();
    if (doc) {
      // Written beside the target and then renamed over it, so an interrupted write does not leave
      // half a document under the final name.
      const std::string tmp = file.string() + ".tmp";
      std::ofstream(tmp) << doc->dump();
      fs::rename(tmp, file, ec);
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return doc;
}

Result<SharedChain> loadSharedChain() {
  const json doc = KWO_TRY(captureDocument());
  SharedChain c;
  for (const auto& r : doc.at("records")) c.records.push_back(r);
  for (const auto& b : doc.at("blocks")) {
    c.blocks.push_back({b.at("height").get<int64_t>(), b.at("hash").get<std::string>(), b.at("raw").get<std::string>(),
                        b.at("header80").get<std::string>()});
  }
  c.syncHint = doc.at("sync_hint");
  c.estimateFee = doc.at("estimate_fee");
  c.walletA = KWO_TRY(walletFromFile(WalletChainTemplate() + "/A"));
  c.walletB = KWO_TRY(walletFromFile(WalletChainTemplate() + "/B"));
  return c;
}

// Ring members by global index from the captured records.
class RecordResolver final : public wire::XolunOutputByGidxResolver {
 public:
  explicit RecordResolver(const std::vector<rpcclient::OutputRecord>& recs) {
    for (const auto& r : recs) outs_[r.GIDX] = r.Output;
  }
  // An index that was not captured gives an empty optional, not an error, so the caller can tell
  // an unknown output from a failed lookup.
  Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) override {
    auto it = outs_.find(gidx);
    if (it == outs_.end()) return std::optional<wire::TxOutXolunNative>();
    return std::optional<wire::TxOutXolunNative>(it->second);
  }

 private:
  std::map<uint64_t, wire::TxOutXolunNative> outs_;
};

// Runs each decoded record through a scanner that is given just the wallet's ML-KEM private key.
// The scan call is not told the block height, so that is copied from the record afterwards.
Result<std::vector<wallet::store::OwnedOutput>> scanOwned(const SharedChain& c, const wallet::RingWalletConfig& w) {
  wallet::scan::Scanner s;
  s.MLKEMPriv = KWO_TRY(HexDecode(w.MLKEMPriv));
  std::vector<wallet::store::OwnedOutput> owned;
  for (const auto& r : c.Decoded()) {
    std::vector<wallet::store::OwnedOutput> mine = KWO_TRY(s.ScanXolunNativeOutputWithContext(r.Output, r.TxID32, r.GIDX, r.Vout));
    for (auto o : mine) {
      o.Height = r.Height;
      owned.push_back(std::move(o));
    }
  }
  return owned;
}

}  // namespace

std::string WalletChainTemplate() { return ::kwo::testing::BuildDir() + "/fixtures/wallet-chain"; }

// A record that fails to decode fails the test and is left out, so the result can be shorter than
// records: find outputs by GIDX, not by position.
std::vector<rpcclient::OutputRecord> SharedChain::Decoded() const {
  std::vector<rpcclient::OutputRecord> out;
  for (const auto& j : records) {
    rpcclient::OutputRecord r;
    from_json(j, r);
    if (auto st = rpcclient::decodeOutputRecord(r); !st) {
      ADD_FAILURE() << "captured record " << j.dump() << ": " << st.error().message();
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The function-local static runs its initialiser once, even when threads race for it. A failed
// load is kept as an empty chain and not tried again in this process.
const SharedChain& CaptureSharedChain() {
  static const SharedChain chain = [] {
    auto c = loadSharedChain();
    if (!c) {
      ADD_FAILURE() << "shared chain capture: " << c.error().message();
      return SharedChain{};
    }
    return std::move(*c);
  }();
  return chain;
}

std::vector<uint64_t> OwnedBy(const SharedChain& c, const wallet::RingWalletConfig& w) {
  auto owned = scanOwned(c, w);
  if (!owned) {
    ADD_FAILURE() << "scan: " << owned.error().message();
    return {};
  }
  std::vector<uint64_t> gidx;
  for (const auto& o : *owned) gidx.push_back(o.GIDX);
  return gidx;
}

// A's outputs are found by scanning and put in a temporary database, from which the builder takes
// what it spends. The default amount and fee add up to 1,236,567,890, which those outputs have to
// cover.
Result<TransferAToB> BuildTransferAToB(const SharedChain& c, uint64_t amount, uint64_t fee) {
  const std::vector<rpcclient::OutputRecord> recs = c.Decoded();
  // Declared before the store and so destroyed after it: the directory outlives the database
  // inside it.
  kwo::testing::TempDir dir;
  auto store = KWO_TRY(wallet::store::OpenSQLite(dir / "a.sqlite"));
  const std::vector<wallet::store::OwnedOutput> owned = KWO_TRY(scanOwned(c, c.walletA));
  KWO_TRY(store->PutDiscovered(owned));
  const Bytes changeKey = KWO_TRY(HexDecode(c.walletA.MLKEMPub));

  std::vector<wallet::decoy::DecoyRef> decoys;
  for (const auto& r : recs) decoys.push_back({r.GIDX, r.TxID32, r.Height});
  wallet::decoy::StaticSelector selector(decoys);
  RecordResolver resolver(recs);
  wallet::txbuilder::TxBuilder builder;
  // The builder is given plain pointers, so store, selector and resolver must stay alive until
  // CreatePrivacyTx returns.
  builder.Store = store.get();
  builder.Selector = &selector;
  builder.Resolver = &resolver;

  wallet::txbuilder::SendRequest req;
  wallet::txbuilder::Recipient to;
  to.Amount = amount;
  to.MLKEMPublicKey = KWO_TRY(HexDecode(c.walletB.MLKEMPub));
  req.Recipients.push_back(to);
  req.ManualFee = fee;
  req.ChangeAddress = c.walletA.Address;
  // Change goes to A's public key, captured by value; the address and the index passed in are
  // ignored.
  req.RecipientBuilder = [pk = changeKey](
                             const std::string&, uint64_t value, uint32_t) -> Result<wallet::txbuilder::Recipient> {
    wallet::txbuilder::Recipient change;
    change.Amount = value;
    change.MLKEMPublicKey = pk;
    return change;
  };
  TransferAToB t;
  t.tx = KWO_TRY(builder.CreatePrivacyTx(&req));
  t.rawHex = HexEncode(t.tx.SerializeFull());
  t.amount = amount;
  t.fee = fee;
  store->Close();
  return t;
}

NodeProcess::NodeProcess(std::vector<std::string> extraArgs, EnvList env) : KwoProcess("node", "node started ") {
  std::error_code ec;
  fs::copy(WalletChainTemplate() + "/data", dir() / "data", fs::copy_options::recursive, ec);
  if (ec) ADD_FAILURE() << "copy of the shared chain: " << ec.message();
  rpc_ = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  std::vector<std::string> args = {"-datadir", dir() / "data", "-listen", "127.0.0.1:" + std::to_string(FreeLoopbackPort()),
                                   "-rpc", rpc_, "-nat-map=false", "-dnsseeds=,", "-seeds=127.0.0.1",
                                   "-relay-auto=false"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // This must be the token that Client() sends. The list is a by-value parameter, so the caller's
  // own stays unchanged.
  env.emplace_back("KWO_RPC_TOKEN", kNodeToken);
  Start(args, env);
}

std::shared_ptr<rpcclient::Client> NodeProcess::Client(std::chrono::seconds timeout) const {
  return rpcclient::Client::New(RPCURL(), kNodeToken, timeout);
}

std::vector<nlohmann::json> DecoyRecords(const SharedChain& c) {
  std::vector<nlohmann::json> decoys;
  for (const nlohmann::json& r : c.records) {
    auto note = HexDecode(r.value("ecdh_info", ""));
    // Records whose note is not hex or does not parse are passed over, so the result may hold
    // fewer entries than the chain has records.
    if (!note) continue;
    auto parsed = wallet::txbuilder::ParseXolunEncryptedOutputNote(*note);
    if (!parsed) continue;
    // Has the length of the ciphertext it replaces, and the other parts of the note are put back
    // as parsed, so just the KEM bytes differ.
    const Bytes kem = RandomBytes(parsed->MLKEMCiphertext.size());
    nlohmann::json d = r;
    d["ecdh_info"] = HexEncode(wallet::txbuilder::buildEncryptedOutputNoteMLKEM(
        parsed->AssetID, parsed->RawCommitment, kem, parsed->CiphertextPayload, parsed->Context));
    decoys.push_back(std::move(d));
  }
  return decoys;
}

}  // namespace kwo::product::testing
