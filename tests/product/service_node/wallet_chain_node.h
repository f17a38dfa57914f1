// Set-up shared by the merchant engine's tests over a real `kwo node` serving a copy of the shared
// wallet chain (64 blocks paying wallet A).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "p2p/netns_rig.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "support/tempdir.h"

namespace kwo::product::testing {

inline std::string KwoBinary() {
  const char* dir = std::getenv("KWO_BIN_DIR");
  return (dir && *dir ? std::string(dir) : ::kwo::testing::BinDir()) + "/kwo";
}

// A node on the chain copied to dir/data, alone, with its RPC on the default loopback address.
inline std::vector<std::string> WalletChainNodeArgs(const std::filesystem::path& dir) {
  return {KwoBinary(), "node", "-datadir", (dir / "data").string(), "-nat-map=false", "-dnsseeds=,", "-seeds=127.0.0.1", "-rpc",
          "127.0.0.1:33555"};
}

// An engine with its database and wallet records under dir, talking to that node.
inline service::Config WalletChainEngineConfig(const std::filesystem::path& dir) {
  service::Config cfg;
  cfg.DBPath = (dir / "merchantd.sqlite").string();
  cfg.WalletsRoot = (dir / "wallets").string();
  cfg.RPCURL = "http://127.0.0.1:33555";
  return cfg;
}

struct HeldWallet {
  std::string id;
  std::filesystem::path dir;
};

// A server-held wallet of merchant m: wallet A's files copied into a new record's directory.
inline void AddWalletA(service::Service& svc, const service::Config& cfg, const std::string& m, HeldWallet* out) {
  namespace fs = std::filesystem;
  const fs::path tpl = ::kwo::testing::BuildDir() + "/fixtures/wallet-chain";
  out->id = store::newID("wal");
  out->dir = fs::path(cfg.WalletsRoot) / m / out->id;
  fs::create_directories(out->dir);
  for (const auto& e : fs::directory_iterator(tpl / "A")) fs::copy(e.path(), out->dir / e.path().filename());
  const store::Time now = std::chrono::system_clock::now();
  ASSERT_TRUE(svc.Store().CreateWallet(
      {out->id, m, "till", out->dir.string(), "", "payment_intent", "waiting_for_unlock", now, now}));
}

// A node serving a fresh copy of the chain, and an engine talking to it with merchant "Shop"
// holding wallet A. Start under ASSERT_NO_FATAL_FAILURE; the engine goes before the node and the
// directory last, as the members are declared.
struct NodeWithWalletA {
  kwo::testing::TempDir dir;
  std::unique_ptr<p2p::testing::RigProcess> node;
  service::Config cfg;
  std::unique_ptr<service::Service> svc;
  std::string merchant;
  HeldWallet held;

  // wallet: the engine's wallet operations (the library's when null); token: the node's RPC token
  // and the engine's (with none the node's RPC is read-only: nothing can be broadcast).
  void Start(service::RingWalletOps* wallet = nullptr, const std::string& token = "") {
    namespace fs = std::filesystem;
    const fs::path tpl = ::kwo::testing::BuildDir() + "/fixtures/wallet-chain";
    fs::copy(tpl / "data", fs::path(dir / "data"), fs::copy_options::recursive);
    std::vector<std::string> env;
    if (!token.empty()) env.push_back("KWO_RPC_TOKEN=" + token);
    node = std::make_unique<p2p::testing::RigProcess>("", WalletChainNodeArgs(dir.path()), dir / "node.log", env);
    ASSERT_TRUE(node->Started());
    ASSERT_TRUE(node->WaitForLine("rpc started addr=127.0.0.1:33555"));
    cfg = WalletChainEngineConfig(dir.path());
    cfg.ringWallet = wallet;
    cfg.RPCToken = token;
    svc = service::NewService(cfg).value();
    merchant = svc->RegisterMerchant({"Shop", ""}).value().Merchant.ID;
    ASSERT_NO_FATAL_FAILURE(AddWalletA(*svc, cfg, merchant, &held));
  }
};

}  // namespace kwo::product::testing
