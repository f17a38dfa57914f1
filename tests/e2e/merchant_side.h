// The merchant's side of the process-level roads, in namespace B of a two-node scenario (A mines,
// B follows A): `kwo merchantd` on its default listener with its files, calls to it from inside B,
// the operator's steps for a merchant and its receiving wallet, the engine's sender program, and
// what a copy of a ring wallet finds synced through node B.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "e2e/scenario.h"
#include "product/service/ring_wallet.h"
#include "product/support/http_call.h"
#include "product/support/schema_list.h"
#include "product/support/webhook_receiver.h"

namespace kwo::e2e {

using product::testing::Headers;
using product::testing::HttpCall;
using product::testing::HttpReply;
using product::testing::QueryText;
using product::testing::WebhookReceiver;

constexpr int kA = 0, kB = 1;
// merchantd's default listener, inside B's namespace, which belongs to the test alone.
constexpr const char* kService = "http://127.0.0.1:8390";

// The address a `kwo ringwallet-init` printed.
inline std::string InitAddress(const std::string& out) {
  std::smatch m;
  return std::regex_search(out, m, std::regex("address: (\\S+)\n")) ? m[1].str() : std::string();
}

// The JSON object on the last line of a program's output that starts with '{'.
inline nlohmann::json LastObject(const std::string& out) {
  size_t end = out.size();
  while (end > 0) {
    const size_t start = out.rfind('\n', end - 1);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    if (from < out.size() && out[from] == '{') return nlohmann::json::parse(out.substr(from, end - from), nullptr, false);
    if (start == std::string::npos) break;
    end = start;
  }
  return nullptr;
}

inline void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// The two nodes of the roads: A mines on a copy of the shared chain on a wall clock days in the past
// running fast (every block more than one spacing after its parent, so the difficulty stays easy),
// paying wallet A; B follows A. Wallets A and B are copied to walletA/ and walletB/ of the
// scenario. Ready once B is past the template's blocks; `error` says what failed otherwise.
struct ChainPair {
  RigProcess* a = nullptr;
  RigProcess* b = nullptr;
  std::string addressA, addressB, error;
};
inline ChainPair StartChainPair(Scenario& s) {
  ChainPair p;
  const std::string tpl = WalletChainTemplate();
  std::filesystem::copy(tpl + "/data", s.Path("a"), std::filesystem::copy_options::recursive);
  std::filesystem::copy(tpl + "/A", s.Path("walletA"), std::filesystem::copy_options::recursive);
  std::filesystem::copy(tpl + "/B", s.Path("walletB"), std::filesystem::copy_options::recursive);
  p.addressA = InitAddress(cmdtest::ReadAll(tpl + "/A.init"));
  p.addressB = InitAddress(cmdtest::ReadAll(tpl + "/B.init"));
  if (p.addressA.empty() || p.addressB.empty()) return p.error = "no wallet addresses in the template", p;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const FakeClock clock{now - 3 * 86400, 400};
  p.a = &s.StartNode(kA, s.Path("a"),
                     {"-listen", s.ListenAddr(kA, 2), "-mine", "-mine-address", p.addressA, "-mine-every", "2s",
                      "-mine-startup-jitter", "0", "-mine-tick-jitter", "0"},
                     &clock);
  if (!p.a->WaitForLine("rpc started addr=127.0.0.1:33555")) return p.error = "node A did not start", p;
  p.b = &s.StartNode(kB, s.Path("b"), {"-listen", s.ListenAddr(kB, 2), "-connect", s.ListenAddr(kA, 2)});
  if (!p.b->WaitForLine("rpc started addr=127.0.0.1:33555")) return p.error = "node B did not start", p;
  if (!Scenario::Eventually([&] { return s.BlockCount(kB) > kTemplateBlocks; }, 180s))
    return p.error = "node B did not follow A", p;
  return p;
}

// Everything the road needs in namespace B besides the nodes: merchantd, its files, the sink and
// the sender program.
class MerchantSide {
 public:
  explicit MerchantSide(Scenario& s) : s_(s) {
    data_ = s.Path("merchantd");
    keyFile_ = s.Path("data.key");
    WriteFile(keyFile_, std::string(64, 'k'));
    WriteFile(s.Path("admin.token"), "road-admin-token\n");
    WriteFile(s.Path("scanner.token"), "road-scanner-token\n");
  }

  std::vector<std::string> StoreOptions() const {
    return {"-data-dir", data_, "-data-encryption-key-file", keyFile_};
  }
  std::string DB() const { return data_ + "/merchantd.sqlite"; }
  std::string WalletsRoot() const { return data_ + "/wallets"; }

  // extra options follow the road's own.
  RigProcess& Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{cmdtest::KwoBinary(), "merchantd"};
    for (const std::string& o : StoreOptions()) argv.push_back(o);
    argv.insert(argv.end(), {"-admin-token-file", s_.Path("admin.token"), "-scanner-token-file",
                             s_.Path("scanner.token"), "-webhook-allowed-nets", "127.0.0.0/8", "-webhook-interval",
                             "1s", "-background-sync-interval", "2s"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<RigProcess>(s_.Rig().Name(kB), argv, s_.Path("merchantd.log"),
                                         std::vector<std::string>{"KWO_RPC_TOKEN=" + s_.Token()});
    return *proc_;
  }

  // One HTTP exchange with merchantd from inside B.
  HttpReply Call(const std::string& method, const std::string& path, const Headers& h = {},
                 const std::string& body = "") {
    HttpReply r;
    EXPECT_TRUE(s_.Rig().RunIn(kB, [&] { r = HttpCall(method, std::string(kService) + path, h, body); }));
    return r;
  }

  // The sender program in B: its JSON line (null when it printed none) and its exit status.
  nlohmann::json Sender(const std::string& command, std::vector<std::string> args, int* status = nullptr) {
    std::vector<std::string> argv{::kwo::testing::BinDir() + "/merchant_sender", command, "-db", DB(),
                                  "-wallets-root", WalletsRoot(), "-data-key-file", keyFile_};
    argv.insert(argv.end(), args.begin(), args.end());
    RigProcess p(s_.Rig().Name(kB), argv, s_.Path("sender-" + std::to_string(senders_++) + ".log"),
                 {"KWO_RPC_TOKEN=" + s_.Token()});
    const int st = p.Wait(180s);
    if (status != nullptr) *status = st;
    return LastObject(p.Log());
  }

  // A merchant registered by the operator (admin token "road-admin-token"): its id and API key.
  struct Merchant {
    std::string id, key;
  };
  Merchant Register(const std::string& name) {
    const HttpReply reg = Call("POST", "/api/v1/admin/register", {{"Authorization", "Bearer road-admin-token"}},
                               nlohmann::json{{"name", name}}.dump());
    EXPECT_EQ(reg.status, 201) << reg.body;
    if (reg.status != 201) return {};
    return {reg.JSON()["merchant"]["id"].get<std::string>(), reg.JSON()["api_key"]["plaintext"].get<std::string>()};
  }

  // A receiving wallet of the merchant at the address of the ring wallet in walletFiles: the record
  // follows the address, the wallet's files go to the record's directory and the address into the
  // pool, as the operator does. The record's id and directory; empty on failure.
  std::pair<std::string, std::string> ReceivingWallet(const Merchant& m, const std::string& walletFiles,
                                                      const std::string& address) {
    const HttpReply made = Call("POST", "/api/v1/wallets", {{"X-API-Key", m.key}},
                                R"({"label":"till","mode":"client_address","address":")" + address + R"("})");
    EXPECT_EQ(made.status, 201) << made.body;
    if (made.status != 201) return {};
    const std::string walletID = made.JSON()["wallet"]["id"].get<std::string>();
    const std::string walletDir = made.JSON()["wallet"]["wallet_dir"].get<std::string>();
    std::filesystem::create_directories(walletDir);
    for (const auto& e : std::filesystem::directory_iterator(walletFiles))
      std::filesystem::copy(e.path(), walletDir + "/" + e.path().filename().string());
    WriteFile(s_.Path("pool.txt"), m.id + " " + walletID + " " + address + " 0\n");
    std::vector<std::string> import{"merchantd", "-address-pool-import", s_.Path("pool.txt")};
    for (const std::string& o : StoreOptions()) import.push_back(o);
    const CommandResult imported = s_.Kwo(kB, import);
    EXPECT_EQ(imported.status, 0) << imported.out;
    EXPECT_NE(imported.out.find("address pool rows added: 1"), std::string::npos) << imported.out;
    return {walletID, walletDir};
  }

  // The outbox and dead letters as the store holds them, to show why a delivery is missing.
  std::string Outbox() const {
    return "outbox: " +
           QueryText(DB(), "SELECT group_concat(state || ' ' || substr(payload_json, 1, 120), ' | ') FROM webhook_outbox")
               .value_or("?") +
           "\ndead letters: " +
           QueryText(DB(), "SELECT group_concat(reason, ' | ') FROM webhook_dead_letters").value_or("?");
  }

  std::unique_ptr<WebhookReceiver> sink;

 private:
  Scenario& s_;
  std::string data_, keyFile_;
  std::unique_ptr<RigProcess> proc_;
  int senders_ = 0;
};

// The outputs a copy of a wallet file finds, synced through node B.
inline std::vector<wallet::store::OwnedOutput> SyncedOutputs(Scenario& s, const std::string& walletFile,
                                                             const std::string& copy) {
  std::filesystem::create_directories(copy);
  std::filesystem::copy_file(walletFile, copy + "/ringwallet.json", std::filesystem::copy_options::overwrite_existing);
  std::vector<wallet::store::OwnedOutput> out;
  EXPECT_TRUE(s.Rig().RunIn(kB, [&] {
    auto ops = product::service::NewRingWalletAdapter();
    auto client = rpcclient::Client::New(kRPCURL, s.Token(), kwo::testing::Scaled(30s));
    const wallet::SyncOutcome synced = ops->SyncRingWalletFromSource(client.get(), copy, 0, 0);
    EXPECT_TRUE(synced.ok()) << synced.Err->message();
    out = ops->ListRecentOutputs(copy, 1000).value_or(std::vector<wallet::store::OwnedOutput>{});
  }));
  return out;
}

// Their amounts.
inline std::multiset<uint64_t> ReceivedAmounts(Scenario& s, const std::string& walletFile, const std::string& copy) {
  std::multiset<uint64_t> out;
  for (const auto& o : SyncedOutputs(s, walletFile, copy)) out.insert(o.Amount);
  return out;
}

}  // namespace kwo::e2e
