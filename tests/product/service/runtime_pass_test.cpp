// The background runtime pass through the real service on a real store file, with the scripted
// ring wallet and the scriptable node: what it visits, what it counts, the first error it keeps,
// and the hourly pruning of rows that would otherwise grow without bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "product/service/engine_rig.h"
#include "product/service/preparation.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "product/support/schema_list.h"

namespace kwo::product::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using product::testing::QueryInt;

class RuntimePass : public ::testing::Test, protected EngineRig {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(open()); }

  RuntimeState pass() {
    svc_->processCommercialRuntimePass(Context::Background());
    return svc_->snapshotRuntime();
  }
  size_t syncs() const {
    size_t n = 0;
    for (const std::string& c : wallet_.Calls()) n += c == "SyncRingWalletFromSource";
    return n;
  }
  size_t statusCalls() const {
    size_t n = 0;
    for (const auto& r : node_.Requests()) n += r.method == "gettxstatus";
    return n;
  }
  int64_t count(sqlite::Sql sql) {
    auto n = QueryInt(dbPath(), sql);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  }

  std::string merchant(const std::string& name = "Shop") {
    return svc_->RegisterMerchant({name, ""}).value().Merchant.ID;
  }
  // A wallet whose directory holds a (scripted) wallet file, or a client-held one without.
  store::WalletRecord addWallet(const std::string& merchantID, const std::string& kind, bool serverHeld) {
    const std::string id = store::newID("wal");
    store::WalletRecord w{id, merchantID, kind, (fs::path(dir_ / "wallets") / merchantID / id).string(), "",
                          kind, "waiting_for_unlock", clock_.Now(), clock_.Now()};
    w.Address = serverHeld ? wallet_.AddWallet(w.WalletDir) : "kwo1client" + id;
    EXPECT_TRUE(db().CreateWallet(w));
    clock_.Advance(1s);  // lists come newest first; one second apart keeps their order known
    return w;
  }
  std::string addIntent(const std::string& merchantID, const std::string& walletID, const std::string& state) {
    store::PaymentIntent pi;
    pi.ID = store::newID("pi");
    pi.MerchantID = merchantID;
    pi.WalletID = walletID;
    pi.Address = "kwo1intent" + pi.ID;
    pi.Amount = 1000;
    pi.Currency = "KWO";
    pi.State = "awaiting_payment";
    pi.CreatedAt = pi.UpdatedAt = clock_.Now();
    EXPECT_TRUE(db().AllocateAddressAndCreatePaymentIntent(pi));
    if (state != pi.State) {
      EXPECT_TRUE(db().UpdatePaymentIntentState(pi.ID, state, 0, store::Time{}));
    }
    return pi.ID;
  }
  store::Transfer addTransfer(const std::string& merchantID, const std::string& walletID, const std::string& state,
                              const std::string& txid = "") {
    store::Transfer t;
    t.ID = store::newID("tr");
    t.MerchantID = merchantID;
    t.WalletID = walletID;
    t.ToAddress = "kwo1recipient";
    t.Amount = 5000;
    t.FeeMode = "auto";
    t.TxID = txid;
    t.State = state;
    t.CreatedAt = t.UpdatedAt = clock_.Now();
    EXPECT_TRUE(db().CreateTransfer(t));
    return t;
  }

};

TEST_F(RuntimePass, NoMerchants) {
  const RuntimeState rt = pass();
  EXPECT_EQ(rt.LastPassAt, clock_.Now());
  EXPECT_EQ(rt.LastError, "");
  EXPECT_EQ(rt.WalletsSynced, 0);
  EXPECT_EQ(rt.IntentsRefreshed, 0);
  EXPECT_EQ(rt.TransfersRefreshed, 0);
  EXPECT_EQ(rt.EventsEmitted, 0);
}

TEST_F(RuntimePass, FailingMerchantListingEndsThePass) {
  addWallet(merchant(), "payment_intent", true);
  ASSERT_TRUE(db().Close());
  const std::string listing = db().ListMerchants().error().message();
  const RuntimeState rt = pass();
  EXPECT_EQ(rt.LastError, listing);
  EXPECT_EQ(rt.LastPassAt, clock_.Now());
  EXPECT_EQ(rt.WalletsSynced + rt.IntentsRefreshed + rt.TransfersRefreshed, 0);
}

// Errors never stop the pass: the first one is kept, every other object is still visited.
TEST_F(RuntimePass, FirstErrorKeptEveryWalletVisited) {
  const std::string m1 = merchant("First");
  clock_.Advance(1s);
  const std::string m2 = merchant("Second");  // listed first (newest first)
  addWallet(m1, "payment_intent", true);
  addWallet(m1, "payment_intent", true);
  addWallet(m2, "payment_intent", true);
  addWallet(m2, "non_custodial", false);
  wallet_.FailNext("SyncRingWalletFromSource", Error("scan failed: first"));
  wallet_.FailNext("SyncRingWalletFromSource", Error("scan failed: second"));

  const RuntimeState rt = pass();
  EXPECT_EQ(rt.LastError, "scan failed: first");
  // Four wallets: the client-held one syncs without a scan; of the three scans two fail.
  EXPECT_EQ(rt.WalletsSynced, 2);
  EXPECT_EQ(rt.EventsEmitted, 0);

  const RuntimeState clean = pass();
  EXPECT_EQ(clean.LastError, "");
  EXPECT_EQ(clean.WalletsSynced, 4);
}

TEST_F(RuntimePass, OpenIntentsRefreshedSettledOnesSkipped) {
  const std::string m = merchant();
  const store::WalletRecord w = addWallet(m, "non_custodial", false);
  addIntent(m, w.ID, "expired");
  addIntent(m, w.ID, "confirmed");
  addIntent(m, w.ID, "awaiting_payment");
  addIntent(m, "wal_gone", "awaiting_payment");  // its refresh fails; the pass goes on

  const RuntimeState rt = pass();
  EXPECT_EQ(rt.IntentsRefreshed, 1);
  EXPECT_EQ(rt.LastError, "wallet not found");
}

TEST_F(RuntimePass, PreparingAdvancedUnderTheRuntimeLease) {
  const std::string m = merchant();
  const store::WalletRecord w = addWallet(m, "payment_intent", true);
  const store::Transfer preparing = addTransfer(m, w.ID, "preparing");
  // Its stage went out just now: the advance step finds it still inside the grace and waits.
  autoPreparationWorkflow wf;
  wf.Version = "auto-prepare-send-v2";
  wf.FinalToAddress = preparing.ToAddress;
  wf.FinalAmount = preparing.Amount;
  wf.FeeMode = "auto";
  wf.MaxAutoFee = 500000;
  wf.Stage = 1;
  wf.LastPreparationTxID = std::string(64, 'c');
  wf.LastPreparationInputs = 2;
  wf.LastPreparationSentAt = kStart;
  db().RecordPreparationJob(m, w.ID, preparing.ID, "preparing", wf.FinalAmount, 2, 0, wf.LastPreparationTxID,
                            marshalPreparationWorkflow(wf));
  addTransfer(m, w.ID, "canceled");
  addTransfer(m, w.ID, "confirmed", std::string(64, 'a'));

  const RuntimeState rt = pass();
  EXPECT_EQ(rt.LastError, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_jobs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wallet_jobs WHERE kind = 'runtime-prepare-advance' AND state = 'done'"), 1);
  EXPECT_EQ(QueryText(dbPath(), "SELECT transfer_id FROM wallet_jobs").value(), preparing.ID);
}

TEST_F(RuntimePass, FailedTransfersFollowedOnlyWhileTheyCanChange) {
  const std::string m = merchant();
  const store::WalletRecord w = addWallet(m, "payment_intent", true);
  const store::Time now = clock_.Now();

  store::Transfer dropped;
  dropped.State = "failed";
  dropped.LastStatus = "expired_dropped";
  dropped.TxID = std::string(64, 'b');
  dropped.CreatedAt = now - 7 * 24h;
  store::Transfer droppedLong = dropped;
  droppedLong.CreatedAt = now - 7 * 24h - 1s;
  store::Transfer rejected = dropped;
  rejected.LastStatus = "rejected";
  store::Transfer sending;
  sending.State = "sending";
  store::Transfer done;
  done.State = "confirmed";
  EXPECT_TRUE(svc_->runtimeFollowsTransfer(dropped, now));
  EXPECT_FALSE(svc_->runtimeFollowsTransfer(droppedLong, now));
  EXPECT_FALSE(svc_->runtimeFollowsTransfer(rejected, now));
  EXPECT_TRUE(svc_->runtimeFollowsTransfer(sending, now));
  EXPECT_FALSE(svc_->runtimeFollowsTransfer(done, now));

  // A failed split parent is followed while a broadcast child is not final.
  store::Transfer parent = addTransfer(m, w.ID, "failed");
  const std::vector<uint64_t> parts = {3000, 2000};
  const std::string group = db().RecordTransferSplitPlan(m, parent.ID, 5000, parts);
  ASSERT_FALSE(group.empty());
  EXPECT_FALSE(svc_->runtimeFollowsTransfer(parent, now));  // no child broadcast
  ASSERT_TRUE(db().UpdateSplitChildBySequence(group, 1, std::string(64, 'c'), "pending", "", 10));
  ASSERT_TRUE(db().UpdateSplitChildBySequence(group, 2, "", "failed", "build failed", 0));
  EXPECT_TRUE(svc_->runtimeFollowsTransfer(parent, now));
  ASSERT_TRUE(db().UpdateSplitChildBySequence(group, 1, "", "confirmed", "", 0));
  EXPECT_FALSE(svc_->runtimeFollowsTransfer(parent, now));
}

// A transfer the pass finds mined has its wallet rescanned in the same pass.
TEST_F(RuntimePass, ConfirmedTransferRescansItsWallet) {
  const std::string m = merchant();
  const store::WalletRecord w = addWallet(m, "payment_intent", true);
  addTransfer(m, w.ID, "pending", std::string(64, 'a'));
  node_.Script("gettxstatus", {FakeNodeReply::Result({{"state", "confirmed"}, {"location", "chain"},
                                                      {"txid", std::string(64, 'a')}, {"height", 10}})});
  const size_t before = syncs();
  const RuntimeState rt = pass();
  EXPECT_EQ(rt.LastError, "");
  EXPECT_EQ(rt.TransfersRefreshed, 1);
  EXPECT_EQ(db().ListTransfers(m).value().at(0).State, "confirmed");
  EXPECT_EQ(syncs() - before, 2u);  // the wallet sweep, then again after the confirmation

  const size_t settled = syncs();
  pass();  // a confirmed transfer is no longer visited
  EXPECT_EQ(syncs() - settled, 1u);
}

// A transfer given up as dropped is still asked about for a week after its creation.
TEST_F(RuntimePass, DroppedTransferFollowedForAWeek) {
  const std::string m = merchant();
  const store::WalletRecord w = addWallet(m, "non_custodial", false);
  store::Transfer t = addTransfer(m, w.ID, "pending", std::string(64, 'b'));
  ASSERT_TRUE(db().UpdateTransferStatus(t.ID, "failed", "expired_dropped", "gone", "", 0, 0, store::Time{}));
  node_.Script("gettxstatus", {FakeNodeReply::Result({{"state", "accepted"}, {"location", "not_found"}})});

  clock_.Advance(7 * 24h - 1h);
  pass();
  EXPECT_EQ(statusCalls(), 1u);
  clock_.Advance(2h);
  pass();
  EXPECT_EQ(statusCalls(), 1u);  // past the week: left alone
}

// Nine days of one key used every minute and of unknown-path traffic: once an hour the pass
// prunes, so no bucket stays long past its window and no usage counter past a week.
TEST_F(RuntimePass, PruningKeepsRowsBounded) {
  const auto boot = svc_->RegisterMerchant({"Shop", ""}).value();
  const std::string key = boot.APIKey.Plaintext;
  for (int minute = 0; minute < 9 * 24 * 60; ++minute) {
    auto auth = db().AuthenticateAPIKeyRequest(key, "127.0.0.1", "wallet.read");
    ASSERT_TRUE(auth && *auth);
    (void)db().TakeRateLimitToken("ip:127.0.0.1:/nowhere/" + std::to_string(minute), 10, 1min);
    if (minute % 10 == 0) pass();
    clock_.Advance(1min);
  }
  const int64_t nowUnix = store::toUnix(clock_.Now());
  // Buckets get an hour of slack past their window, and the pass runs at most an hour apart.
  EXPECT_GE(count("SELECT MIN(reset_at) FROM rate_limit_buckets"), nowUnix - 2 * 3600);
  EXPECT_GE(count("SELECT MIN(window_start) FROM api_key_usage_counters"), nowUnix - 7 * 86400 - 2 * 3600);
  EXPECT_GT(count("SELECT COUNT(*) FROM api_key_usage_counters"), 6 * 24 * 60);  // the last week stays
}

}  // namespace
}  // namespace kwo::product::service
