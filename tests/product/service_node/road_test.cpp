// The engine's wallet road on a real node: a `kwo node` serves a copy of the shared chain (64
// blocks paying wallet A), wallet A's files lie in a wallet record's directory, and the service
// scans them through the node's RPC like the runtime pass does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "consensus/consensus.h"
#include "p2p/netns_rig.h"
#include "params/params.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "support/tempdir.h"

namespace kwo::product::service {
namespace {

namespace fs = std::filesystem;

std::string kwoBinary() {
  const char* dir = std::getenv("KWO_BIN_DIR");
  return std::string(dir && *dir ? dir : KWO_BIN_DIR) + "/kwo";
}

TEST(MerchantRoad, SyncWalletOnARealNode) {
  // The node listens on its default ports, which only a namespace of the test's own makes safe.
  if (const std::string why = p2p::testing::NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  kwo::testing::TempDir dir;
  const fs::path tpl = KWO_WALLET_CHAIN_TEMPLATE;
  fs::copy(tpl / "data", fs::path(dir / "data"), fs::copy_options::recursive);

  p2p::testing::RigProcess node(
      "",
      {kwoBinary(), "node", "-datadir", dir / "data", "-nat-map=false", "-dnsseeds=,", "-seeds=127.0.0.1", "-rpc",
       "127.0.0.1:33555"},
      dir / "node.log");
  ASSERT_TRUE(node.Started());
  ASSERT_TRUE(node.WaitForLine("rpc started addr=127.0.0.1:33555"));

  Config cfg;
  cfg.DBPath = dir / "merchantd.sqlite";
  cfg.WalletsRoot = dir / "wallets";
  cfg.RPCURL = "http://127.0.0.1:33555";
  std::unique_ptr<Service> svc = NewService(cfg).value();
  const std::string m = svc->RegisterMerchant({"Shop", ""}).value().Merchant.ID;

  // A server-held wallet: wallet A's files copied into the record's directory.
  const std::string walletID = store::newID("wal");
  const fs::path walletDir = fs::path(cfg.WalletsRoot) / m / walletID;
  fs::create_directories(walletDir);
  for (const auto& e : fs::directory_iterator(tpl / "A")) fs::copy(e.path(), walletDir / e.path().filename());
  const store::Time now = std::chrono::system_clock::now();
  ASSERT_TRUE(svc->Store().CreateWallet(
      {walletID, m, "till", walletDir.string(), "", "payment_intent", "waiting_for_unlock", now, now}));

  auto status = svc->SyncWallet(m, walletID);
  ASSERT_TRUE(status) << status.error().message();
  const params::ChainParams p = params::Active("mainnet");
  uint64_t subsidies = 0;
  for (int64_t h = 1; h <= 64; ++h) subsidies += static_cast<uint64_t>(consensus::Subsidy(p, h));
  EXPECT_EQ((*status)["balance"], subsidies);
  EXPECT_EQ((*status)["spendable_outputs"], 64);
  EXPECT_EQ((*status)["checkpoint_height"], 64);

  auto events = svc->Store().ListEvents(m, 0).value();
  int synced = 0;
  for (const store::Event& e : events) {
    if (e.Type != "wallet.synced") continue;
    ++synced;
    EXPECT_NE(e.PayloadJSON.find(R"("discovered_outputs":64)"), std::string::npos) << e.PayloadJSON;
  }
  EXPECT_EQ(synced, 1);

  // A second scan finds nothing new and the status is unchanged, so no new announcement.
  ASSERT_TRUE(svc->SyncWallet(m, walletID));
  int changed = 0;
  events = svc->Store().ListEvents(m, 0).value();
  for (const store::Event& e : events) changed += e.Type == "wallet.status_changed";
  EXPECT_EQ(changed, 1);

  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
}

}  // namespace
}  // namespace kwo::product::service
