// Set-up shared by the merchant engine's tests over a real `kwo node` serving a copy of the shared
// wallet chain (64 blocks paying wallet A).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "product/service/service.h"
#include "product/store/ids.h"

namespace kwo::product::testing {

inline std::string KwoBinary() {
  const char* dir = std::getenv("KWO_BIN_DIR");
  return std::string(dir && *dir ? dir : KWO_BIN_DIR) + "/kwo";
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
  const fs::path tpl = KWO_WALLET_CHAIN_TEMPLATE;
  out->id = store::newID("wal");
  out->dir = fs::path(cfg.WalletsRoot) / m / out->id;
  fs::create_directories(out->dir);
  for (const auto& e : fs::directory_iterator(tpl / "A")) fs::copy(e.path(), out->dir / e.path().filename());
  const store::Time now = std::chrono::system_clock::now();
  ASSERT_TRUE(svc.Store().CreateWallet(
      {out->id, m, "till", out->dir.string(), "", "payment_intent", "waiting_for_unlock", now, now}));
}

}  // namespace kwo::product::testing
