// The transfer quote on a real `kwo node` over the shared wallet chain, with wallet A's files in a
// wallet record's directory and the real ring-wallet adapter making the trial builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "p2p/netns_rig.h"
#include "product/service/service.h"
#include "product/service_node/wallet_chain_node.h"
#include "support/tempdir.h"
#include "wallet/ringwallet.h"

namespace kwo::product::service {
namespace {

namespace fs = std::filesystem;

TEST(MerchantQuote, OneCoinFromWalletAOnARealNode) {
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

  CreateTransferRequest req;
  req.WalletID = held.id;
  req.ToAddress = wallet::LoadRingWallet(wallet::RingWalletPath((tpl / "B").string())).value().Address;
  req.Amount = 100000000;
  auto q = svc->QuoteTransfer(m, req);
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
  const json::Value status = svc->ringWallet().RingWalletStatus(held.dir.string()).value();
  EXPECT_EQ(status["frozen_outputs"], 0);
  EXPECT_TRUE(svc->Store().ListTransfers(m).value().empty());

  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
}

}  // namespace
}  // namespace kwo::product::service
