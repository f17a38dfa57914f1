// A merchant engine on the scripted node and ring wallet, with one merchant and its server-held
// wallet "till" holding one note of ten coins: the common start of the engine's benchmarks.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "product/support/fake_node.h"
#include "product/support/fake_ring_wallet.h"

namespace kwo::product::testing {

struct ScriptedEngine {
  std::unique_ptr<service::Service> svc;
  std::string merchant;
  store::WalletRecord wallet;
};

// A new directory under the system's temporary directory, or an empty path.
inline std::filesystem::path ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kwo-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return std::filesystem::path(tmpl);
}

// The engine's database and wallet records lie under dir.
inline Result<ScriptedEngine> OpenScriptedEngine(const std::filesystem::path& dir, const FakeNode& node,
                                                 FakeRingWallet& ring) {
  service::Config cfg;
  cfg.DBPath = (dir / "merchantd.sqlite").string();
  cfg.WalletsRoot = (dir / "wallets").string();
  cfg.RPCURL = node.URL();
  cfg.ringWallet = &ring;
  ScriptedEngine e;
  e.svc = KWO_TRY(service::NewService(cfg));
  e.merchant = e.svc->RegisterMerchant({"Shop", ""}).value().Merchant.ID;
  const store::Time now = std::chrono::system_clock::now();
  e.wallet = store::WalletRecord{store::newID("wal"), e.merchant, "till",
                                 (dir / "wallets" / e.merchant / "till").string(), "", "payment_intent",
                                 "waiting_for_unlock", now, now};
  e.wallet.Address = ring.AddWallet(e.wallet.WalletDir);
  (void)e.svc->Store().CreateWallet(e.wallet);
  ring.AddOutputs(e.wallet.WalletDir, {FakeRingWallet::NoteOutput(1, 1, 1000000000)});
  return e;
}

}  // namespace kwo::product::testing
