// The transfer quote on a real `kwo node` over the shared wallet chain, with wallet A's files in a
// wallet record's directory and the real ring-wallet adapter making the trial builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/build_paths.h"
#include "p2p/netns_rig.h"
#include "product/service/service.h"
#include "product/service_node/wallet_chain_node.h"
#include "wallet/ringwallet.h"

namespace kwo::product::service {
namespace {

namespace fs = std::filesystem;

TEST(MerchantQuote, OneCoinFromWalletAOnARealNode) {
  if (const std::string why = p2p::testing::NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  product::testing::NodeWithWalletA rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  const fs::path tpl = ::kwo::testing::BuildDir() + "/fixtures/wallet-chain";

  CreateTransferRequest req;
  req.WalletID = rig.held.id;
  req.ToAddress = wallet::LoadRingWallet(wallet::RingWalletPath((tpl / "B").string())).value().Address;
  req.Amount = 100000000;
  auto q = rig.svc->QuoteTransfer(rig.merchant, req);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_TRUE(q->CanSend) << q->BlockingReason;
  EXPECT_EQ(q->StatusCode, "sendable");
  EXPECT_GT(q->EstimatedFee, 0u);
  EXPECT_EQ(q->RingSize, 64);
  EXPECT_EQ(q->EstimatedTotal, req.Amount + q->EstimatedFee);
  const json::Value j = TransferQuoteJSON(*q);
  ASSERT_TRUE(j.contains("estimatefee_raw"));
  EXPECT_TRUE(j["estimatefee_raw"].contains("ring_policy"));

  // The trial builds left nothing frozen, and the quote wrote no transfer.
  const json::Value status = rig.svc->ringWallet().RingWalletStatus(rig.held.dir.string()).value();
  EXPECT_EQ(status["frozen_outputs"], 0);
  EXPECT_TRUE(rig.svc->Store().ListTransfers(rig.merchant).value().empty());

  rig.node->Signal(SIGTERM);
  EXPECT_EQ(rig.node->Wait(), 0);
}

}  // namespace
}  // namespace kwo::product::service
