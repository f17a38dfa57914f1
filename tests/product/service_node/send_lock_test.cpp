// The engine's send and a `kwo ringwallet-sync` of the same wallet directory: the sync releases
// inputs that are frozen with no sent record, which between the engine's build and its record are
// the inputs about to be broadcast. The engine holds the wallet's send lock over that step, as
// ringwallet-send does. Real node, real wallet library, the real sync command as a child process.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "cmd/kwo/run_kwo.h"
#include "p2p/netns_rig.h"
#include "product/service/preparation.h"
#include "product/service/service.h"
#include "product/service_node/wallet_chain_node.h"
#include "support/build_paths.h"
#include "wallet/ringwallet.h"

namespace kwo::product::service {
namespace {

constexpr const char* kToken = "lock-token";

// The wallet library, except that a ringwallet-sync of the wallet runs just before each sent
// record is written: the moment between the engine's build and its record.
class SyncBeforeRecord final : public RingWalletOps {
 public:
  std::vector<std::string> syncOutputs;

  Result<wallet::RingWalletConfig> GenerateRingWalletConfig(const params::ChainParams* p) override {
    return real_->GenerateRingWalletConfig(p);
  }
  Result<wallet::RingWalletConfig> RingWalletConfigFromMnemonic(const params::ChainParams* p,
                                                                std::string_view mnemonic) override {
    return real_->RingWalletConfigFromMnemonic(p, mnemonic);
  }
  bool HasRingWallet(const std::string& dir) override { return real_->HasRingWallet(dir); }
  wallet::SyncOutcome SyncRingWalletFromSource(rpcclient::Client* client, const std::string& dir, uint64_t limit,
                                               uint64_t batch) override {
    return real_->SyncRingWalletFromSource(client, dir, limit, batch);
  }
  Result<int64_t> RefreshRingWalletTxStatuses(rpcclient::Client* client, const std::string& dir,
                                              int64_t limit) override {
    return real_->RefreshRingWalletTxStatuses(client, dir, limit);
  }
  Result<json::Value> RingWalletStatus(const std::string& dir) override { return real_->RingWalletStatus(dir); }
  Result<std::vector<wallet::store::OwnedOutput>> ListRecentOutputs(const std::string& dir, int64_t limit) override {
    return real_->ListRecentOutputs(dir, limit);
  }
  Status RecordSentXolunNative(const std::string& dir, const wallet::store::SentTransaction& rec) override {
    const cmdtest::RunResult r =
        cmdtest::RunKwo({"ringwallet-sync", "-walletdir", dir, "-rpc", "http://127.0.0.1:33555", "-progress=false"},
                        {std::string("KWO_RPC_TOKEN=") + kToken});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    syncOutputs.push_back(r.out);
    return real_->RecordSentXolunNative(dir, rec);
  }
  Result<std::optional<wallet::store::SentTransaction>> FindSentXolunNativeByIdempotencyKey(
      const std::string& dir, std::string_view key) override {
    return real_->FindSentXolunNativeByIdempotencyKey(dir, key);
  }
  Status UpdateSentXolunNativeState(const std::string& dir, const Hash32& txid, std::string_view state,
                                    std::string_view lastStatus, std::string_view lastError) override {
    return real_->UpdateSentXolunNativeState(dir, txid, state, lastStatus, lastError);
  }
  Status ClearRingWalletFrozenForTx(const std::string& dir, const Hash32& txid) override {
    return real_->ClearRingWalletFrozenForTx(dir, txid);
  }
  Result<std::vector<wallet::store::OwnedOutput>> ListRingWalletSentInputsForTx(const std::string& dir,
                                                                               const Hash32& txid) override {
    return real_->ListRingWalletSentInputsForTx(dir, txid);
  }
  Result<int64_t> ClearTrackedInputsFrozen(const std::string& dir, const Hash32& txid) override {
    return real_->ClearTrackedInputsFrozen(dir, txid);
  }
  Status DeleteTrackedInputs(const std::string& dir, const Hash32& txid) override {
    return real_->DeleteTrackedInputs(dir, txid);
  }
  Result<WalletSendHold> HoldWalletSends(const std::string& dir, const Context& ctx) override {
    return real_->HoldWalletSends(dir, ctx);
  }
  Result<wallet::RingSendQuote> QuoteXolunNativeFromWalletRPC(rpcclient::Client* client, const std::string& dir,
                                                              const std::string& to, uint64_t amount,
                                                              uint64_t manualFee, double safety, uint64_t maxAutoFee,
                                                              const std::string& memo) override {
    return real_->QuoteXolunNativeFromWalletRPC(client, dir, to, amount, manualFee, safety, maxAutoFee, memo);
  }
  wallet::BuiltSend BuildXolunNativeFromWalletRPCWithMemo(rpcclient::Client* client, const std::string& dir,
                                                          const std::string& to, uint64_t amount, uint64_t fee,
                                                          const std::string& memo) override {
    return real_->BuildXolunNativeFromWalletRPCWithMemo(client, dir, to, amount, fee, memo);
  }
  Result<wallet::AutoFeeDiagnostics> EstimateAutoFeeForTxDetailed(rpcclient::Client* client,
                                                                  const wire::XolunNativeTxV1* tx,
                                                                  double safety) override {
    return real_->EstimateAutoFeeForTxDetailed(client, tx, safety);
  }
  Result<wallet::PreparedSelfSend> PlanAutoPreparationRPC(rpcclient::Client* client, const std::string& dir,
                                                          uint64_t targetAmount, double safety, uint64_t maxAutoFee,
                                                          int inputCapHint, int selectionSkip,
                                                          const json::Value* recentFeeStats) override {
    return real_->PlanAutoPreparationRPC(client, dir, targetAmount, safety, maxAutoFee, inputCapHint, selectionSkip,
                                         recentFeeStats);
  }
  Result<wallet::PreparationPlan> CanPrepareWalletRPC(rpcclient::Client* client, const std::string& dir,
                                                      uint64_t targetAmount, double safety, uint64_t maxAutoFee,
                                                      int inputCapHint, const json::Value* recentFeeStats) override {
    return real_->CanPrepareWalletRPC(client, dir, targetAmount, safety, maxAutoFee, inputCapHint, recentFeeStats);
  }

 private:
  std::unique_ptr<RingWalletOps> real_ = NewRingWalletAdapter();
};

// The engine on a node serving the wallet chain, with wallet A held and synced through the wallet
// operations given.
void StartSynced(product::testing::NodeWithWalletA& rig, SyncBeforeRecord& wallet) {
  ASSERT_NO_FATAL_FAILURE(rig.Start(&wallet, kToken));
  ASSERT_TRUE(rig.svc->SyncWallet(rig.merchant, rig.held.id));
}

// Wallet B's address, the recipient of the sends.
std::string AddressOfB() {
  const std::string init = cmdtest::ReadAll(::kwo::testing::BuildDir() + "/fixtures/wallet-chain/B.init");
  const size_t at = init.find("address: ");
  return init.substr(at + 9, init.find('\n', at) - at - 9);
}

// A transfer whose build is followed by a wallet sync before its record: the transfer goes out and
// its input stays frozen and tracked under its txid until the transaction settles, so the next
// build cannot pick it again.
TEST(MerchantSendLock, SyncBetweenBuildAndRecordReleasesNothingOfTheSend) {
  if (const std::string why = p2p::testing::NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  SyncBeforeRecord wallet;
  product::testing::NodeWithWalletA rig;
  ASSERT_NO_FATAL_FAILURE(StartSynced(rig, wallet));
  CreateTransferRequest req;
  req.WalletID = rig.held.id;
  req.ToAddress = AddressOfB();
  req.Amount = 100000000;
  req.IdempotencyKey = "order-1";
  store::WorkflowOutcome out = rig.svc->CreateTransfer(rig.merchant, req);
  ASSERT_FALSE(out.error) << out.error->message();
  ASSERT_TRUE(out.transfer);
  EXPECT_EQ(out.transfer->State, "pending");
  ASSERT_EQ(wallet.syncOutputs.size(), 1u);
  EXPECT_EQ(wallet.syncOutputs[0].find("released_stopped_sends"), std::string::npos) << wallet.syncOutputs[0];

  const Hash32 txid = rpcclient::ParseHex32(out.transfer->TxID).value();
  const auto tracked = wallet.ListRingWalletSentInputsForTx(rig.held.dir.string(), txid).value();
  EXPECT_EQ(tracked.size(), 1u);
  const json::Value status = wallet.RingWalletStatus(rig.held.dir.string()).value();
  EXPECT_EQ(status.at("frozen_outputs"), 1) << status.dump();
}

// The final send of a preparation workflow is a send like any other: a sync between its build and
// its record releases nothing, a sync after it finds its sent record and keeps its input frozen, and
// the record carries the transfer's idempotency key and the node's answer.
TEST(MerchantSendLock, PreparationFinalSendIsRecordedUnderTheLock) {
  if (const std::string why = p2p::testing::NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  SyncBeforeRecord wallet;
  product::testing::NodeWithWalletA rig;
  ASSERT_NO_FATAL_FAILURE(StartSynced(rig, wallet));
  // A workflow whose last stage is settled (no stage txid to ask about): the next step is the final send.
  autoPreparationWorkflow wf;
  wf.Version = std::string(kPrepareSendVersion);
  wf.FinalToAddress = AddressOfB();
  wf.FinalAmount = 100000000;
  wf.FeeMode = "auto";
  wf.FeeSafety = 1;
  wf.MaxAutoFee = 5000000;
  wf.Stage = 1;
  store::Transfer t;
  t.ID = store::newID("tr");
  t.MerchantID = rig.merchant;
  t.WalletID = rig.held.id;
  t.ToAddress = wf.FinalToAddress;
  t.Amount = wf.FinalAmount;
  t.FeeMode = wf.FeeMode;
  t.FeeSafety = 1;
  t.MaxAutoFee = wf.MaxAutoFee;
  t.IdempotencyKey = "order-prepared";
  t.State = "preparing";
  t.LastStatus = "preparation-stage-sent";
  t.CreatedAt = t.UpdatedAt = std::chrono::system_clock::now();
  ASSERT_TRUE(rig.svc->Store().CreateTransfer(t));
  rig.svc->Store().RecordPreparationJob(rig.merchant, rig.held.id, t.ID, "preparing", wf.FinalAmount, 0, 0, "",
                                        marshalPreparationWorkflow(wf));

  ASSERT_TRUE(rig.svc->advancePreparingTransfer(t));
  const store::Transfer sent = rig.svc->Store().GetTransfer(t.ID).value().value();
  ASSERT_EQ(sent.State, "pending") << sent.LastStatus << ": " << sent.LastError;
  EXPECT_EQ(wallet.syncOutputs.size(), 1u);
  for (const std::string& out : wallet.syncOutputs) EXPECT_EQ(out.find("released_stopped_sends"), std::string::npos) << out;

  const std::string dir = rig.held.dir.string();
  const cmdtest::RunResult later =
      cmdtest::RunKwo({"ringwallet-sync", "-walletdir", dir, "-rpc", "http://127.0.0.1:33555", "-progress=false"},
                      {std::string("KWO_RPC_TOKEN=") + kToken});
  ASSERT_EQ(later.status, 0) << later.out << later.err;
  EXPECT_EQ(later.out.find("released_stopped_sends"), std::string::npos) << later.out;
  const json::Value status = wallet.RingWalletStatus(dir).value();
  EXPECT_EQ(status.at("frozen_outputs"), 1) << status.dump();

  const auto rec = wallet.FindSentXolunNativeByIdempotencyKey(dir, t.IdempotencyKey).value();
  ASSERT_TRUE(rec);
  EXPECT_EQ(HexEncode(rec->TxID), sent.TxID);
  EXPECT_EQ(rec->State, "pending");
  EXPECT_EQ(rec->RecipientAddress, wf.FinalToAddress);
  EXPECT_EQ(rec->SentAmount, wf.FinalAmount);
}

}  // namespace
}  // namespace kwo::product::service
