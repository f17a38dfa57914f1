// The transfer quote on a real `kwo node` over the shared wallet chain, with wallet A's files in a
// wallet record's directory and the real ring-wallet adapter making the trial builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "p2p/netns_rig.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "support/tempdir.h"
#include "wallet/ringwallet.h"

namespace kwo::product::service {
namespace {

namespace fs = std::filesystem;

std::string kwoBinaryPath() {
  const char* dir = std::getenv("KWO_BIN_DIR");
  return std::string(dir && *dir ? dir : KWO_BIN_DIR) + "/kwo";
}

TEST(MerchantQuote, OneCoinFromWalletAOnARealNode) {
  if (const std::string why = p2p::testing::NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  kwo::testing::TempDir dir;
  const fs::path tpl = KWO_WALLET_CHAIN_TEMPLATE;
  fs::copy(tpl / "data", fs::path(dir / "data"), fs::copy_options::recursive);
  p2p::testing::RigProcess node(
      "",
      {kwoBinaryPath(), "node", "-datadir", dir / "data", "-nat-map=false", "-dnsseeds=,", "-seeds=127.0.0.1", "-rpc",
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
  const std::string walletID = store::newID("wal");
  const fs::path walletDir = fs::path(cfg.WalletsRoot) / m / walletID;
  fs::create_directories(walletDir);
  for (const auto& e : fs::directory_iterator(tpl / "A")) fs::copy(e.path(), walletDir / e.path().filename());
  const store::Time now = std::chrono::system_clock::now();
  ASSERT_TRUE(svc->Store().CreateWallet(
      {walletID, m, "till", walletDir.string(), "", "payment_intent", "waiting_for_unlock", now, now}));

  CreateTransferRequest req;
  req.WalletID = walletID;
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
  const json::Value status = svc->ringWallet().RingWalletStatus(walletDir.string()).value();
  EXPECT_EQ(status["frozen_outputs"], 0);
  EXPECT_TRUE(svc->Store().ListTransfers(m).value().empty());

  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
}

}  // namespace
}  // namespace kwo::product::service
