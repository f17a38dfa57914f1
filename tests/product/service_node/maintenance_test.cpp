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

namespace kwo::product::service {
namespace {

TEST(MerchantMaintenance, DryRunRefusalOnWalletALeavesNothingBehind) {
  if (const std::string why = p2p::testing::NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  product::testing::NodeWithWalletA rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start());

  const store::WalletRecord w = rig.svc->Store().GetWallet(rig.held.id).value().value();
  const WalletSync sync = rig.svc->syncWalletRecord(&w, true);
  ASSERT_TRUE(sync.ok()) << sync.Err->message();
  ASSERT_GE(walletStatusCount(sync.Status, "spendable_outputs"), 6);  // far enough to reach the dry run

  // The stand-in builder spends one proof-spendable input per transfer, so no consolidation of two
  // or more builds: the offer ends quietly.
  EXPECT_TRUE(
      rig.svc->maybeStartWalletMaintenancePreparation(rig.merchant, &w, &sync.Status, 0, "runtime-receive-maintenance"));
  const json::Value after = rig.svc->ringWallet().RingWalletStatus(rig.held.dir.string()).value();
  EXPECT_EQ(after["frozen_outputs"], 0);
  EXPECT_EQ(after["pending_outgoing"], 0);
  auto jobs = product::testing::QueryText(rig.cfg.DBPath,
                                          "SELECT (SELECT count(*) FROM wallet_maintenance_jobs) || '|' || "
                                          "(SELECT count(*) FROM wallet_preparation_jobs)");
  ASSERT_TRUE(jobs);
  EXPECT_EQ(*jobs, "0|0");

  rig.node->Signal(SIGTERM);
  EXPECT_EQ(rig.node->Wait(), 0);
}

}  // namespace
}  // namespace kwo::product::service
