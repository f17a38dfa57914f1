// Wallet maintenance on a real `kwo node` over the shared wallet chain, with wallet A's files in a
// wallet record's directory and the real ring-wallet adapter making the dry run.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "p2p/netns_rig.h"
#include "product/service/service.h"
#include "product/service_node/wallet_chain_node.h"
#include "product/support/schema_list.h"
#include "support/tempdir.h"

namespace kwo::product::service {
namespace {

namespace fs = std::filesystem;

TEST(MerchantMaintenance, DryRunRefusalOnWalletALeavesNothingBehind) {
  if (const std::string why = p2p::testing::NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  kwo::testing::TempDir dir;
  const fs::path tpl = KWO_WALLET_CHAIN_TEMPLATE;
  fs::copy(tpl / "data", fs::path(dir / "data"), fs::copy_options::recursive);
  p2p::testing::RigProcess node("", product::testing::WalletChainNodeArgs(dir.path()), dir / "node.log");
  ASSERT_TRUE(node.Started());
  ASSERT_TRUE(node.WaitForLine("rpc started addr=127.0.0.1:33555"));

  Config cfg = product::testing::WalletChainEngineConfig(dir.path());
  std::unique_ptr<Service> svc = NewService(cfg).value();
  const std::string m = svc->RegisterMerchant({"Shop", ""}).value().Merchant.ID;
  product::testing::HeldWallet held;
  ASSERT_NO_FATAL_FAILURE(product::testing::AddWalletA(*svc, cfg, m, &held));
  const store::WalletRecord w = svc->Store().GetWallet(held.id).value().value();
  const WalletSync sync = svc->syncWalletRecord(&w, true);
  ASSERT_TRUE(sync.ok()) << sync.Err->message();
  ASSERT_GE(walletStatusCount(sync.Status, "spendable_outputs"), 6);  // far enough to reach the dry run

  // The stand-in builder spends one proof-spendable input per transfer, so no consolidation of two
  // or more builds: the offer ends quietly.
  EXPECT_TRUE(svc->maybeStartWalletMaintenancePreparation(m, &w, &sync.Status, 0, "runtime-receive-maintenance"));
  const json::Value after = svc->ringWallet().RingWalletStatus(held.dir.string()).value();
  EXPECT_EQ(after["frozen_outputs"], 0);
  EXPECT_EQ(after["pending_outgoing"], 0);
  auto jobs = product::testing::QueryText(cfg.DBPath,
                                          "SELECT (SELECT count(*) FROM wallet_maintenance_jobs) || '|' || "
                                          "(SELECT count(*) FROM wallet_preparation_jobs)");
  ASSERT_TRUE(jobs);
  EXPECT_EQ(*jobs, "0|0");

  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
}

}  // namespace
}  // namespace kwo::product::service
