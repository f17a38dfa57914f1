// Client-signed transfers through the real service on a real store file: the pre-approval and
// its hash, the checks of a submission against it, the one-shot claim under concurrency, and the
// ledger record of what the client reports (also by txid, from the scriptable node).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "product/service/engine_rig.h"
#include "product/service/service.h"
#include "product/store/ids.h"

namespace kwo::product::service {
namespace {

namespace fs = std::filesystem;

// Checks the path of a transfer that the payer's page signs itself, first as a bare hash and then
// through the service and its store. The fixture opens a service with one merchant and one wallet;
// intent() asks for a pre-approval and submission() turns it into the request a page would send,
// which a test then bends in one place. Verification reads an intent without using it up, a claim
// moves it from approved to used, and a release moves it back. Recording is a separate step that
// turns a node status into a transfer and its events. The manual clock decides expiry.
TEST(TransferIntentHash, GoldenAndEveryFieldCounts) {
  // The engine rig's start time 1767323045 plus 900 seconds, so the value matches what an intent
  // created at the rig's start would carry.
  const store::Time expiry{std::chrono::seconds(1767323945)};
  // As long as nonceAB, 48 characters, so the last changed case differs in content and not in
  // length.
  const std::string nonce(48, 'a');
  const std::string nonceAB = [] {
    std::string s;
    for (int i = 0; i < 24; ++i) s += "ab";
    return s;
  }();
  const std::string golden = transferIntentHash("mer_1", "wal_1", "kwo1recipient", 250000000, "coffee", 150000000,
                                                expiry, nonceAB);
  // A fixed digest pins the field order, the separators and the number format. A change to any of
  // them would still agree with itself in the other tests, which compute their expected hash with
  // the same function, and would show up here.
  EXPECT_EQ(golden, "ac61f0634a53f2e0358a5f96f9d6393f9c8bbe366f2a94b637b34b2cdc9344f9");
  // The texts are trimmed before hashing.
  EXPECT_EQ(transferIntentHash(" mer_1 ", "wal_1\t", " kwo1recipient", 250000000, " coffee ", 150000000, expiry,
                               nonceAB + " "),
            golden);

  // Each entry alters one argument of the golden call and leaves the other seven alone. A field
  // dropped from the hash would give the golden value back for its entry. The fee cap case uses 0,
  // so a missing cap has to be hashed as well.
  const std::string changed[] = {
      transferIntentHash("mer_2", "wal_1", "kwo1recipient", 250000000, "coffee", 150000000, expiry, nonceAB),
      transferIntentHash("mer_1", "wal_2", "kwo1recipient", 250000000, "coffee", 150000000, expiry, nonceAB),
      transferIntentHash("mer_1", "wal_1", "kwo1other", 250000000, "coffee", 150000000, expiry, nonceAB),
      transferIntentHash("mer_1", "wal_1", "kwo1recipient", 250000001, "coffee", 150000000, expiry, nonceAB),
      transferIntentHash("mer_1", "wal_1", "kwo1recipient", 250000000, "tea", 150000000, expiry, nonceAB),
      transferIntentHash("mer_1", "wal_1", "kwo1recipient", 250000000, "coffee", 0, expiry, nonceAB),
      transferIntentHash("mer_1", "wal_1", "kwo1recipient", 250000000, "coffee", 150000000,
                         expiry + std::chrono::seconds(1), nonceAB),
      transferIntentHash("mer_1", "wal_1", "kwo1recipient", 250000000, "coffee", 150000000, expiry, nonce),
  };
  for (const std::string& h : changed) EXPECT_NE(h, golden);
}

class ClientIntents : public ::testing::Test, protected EngineRig {
 protected:
  // The assertions inside open() end open() alone. Without the wrapper a failed start would carry
  // on here and dereference an empty svc_.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open());
    // Registration makes no wallet of its own, so the next step adds one, and it needs this
    // merchant's ID.
    merchant_ = svc_->RegisterMerchant({"Shop", ""}).value().Merchant.ID;
    wallet_id_ = addWallet(merchant_);
  }

  // Writes the record straight into the store. The service's own wallet creation decodes the
  // address it is given, and this short made-up one would not pass.
  std::string addWallet(const std::string& merchantID) {
    store::WalletRecord w{store::newID("wal"), merchantID, "client", (fs::path(dir_ / "wallets") / merchantID).string(),
                          "kwo1clientaddress", "non_custodial", "waiting_for_unlock", clock_.Now(), clock_.Now()};
    EXPECT_TRUE(db().CreateWallet(w));
    return w.ID;
  }

  // The recipient is padded with blanks, so every intent made here also goes through trimming. The
  // default cap of 1000 leaves room for the built fee of 400 that submission() sets.
  store::TransferIntent intent(uint64_t maxAutoFee = 1000, std::string memo = "order 7") {
    auto t = svc_->CreateClientTransferIntent(merchant_, {wallet_id_, " kwo1recipient ", 5000, memo, maxAutoFee});
    // ASSERT macros return without a value and cannot be used in a helper that returns one, hence
    // EXPECT.
    EXPECT_TRUE(t) << t.error().message();
    return *t;
  }

  // The submission a page makes for intent t.
  static ClientSignedTransferRecordRequest submission(const store::TransferIntent& t) {
    ClientSignedTransferRecordRequest r;
    r.WalletID = t.WalletID;
    r.ToAddress = t.ToAddress;
    r.Amount = t.Amount;
    r.Memo = t.Memo;
    // Equal to the approved cap, which is the highest client cap that still passes; one more is
    // refused in the verification cases.
    r.MaxAutoFee = t.FeeCap;
    // Below the usual cap of 1000, and also the fee a recorded transfer falls back to when the
    // node status names none.
    r.BuiltFee = 400;
    r.BuiltVWeight = 9000;
    r.BuiltTxID = std::string(64, 'c');
    r.RawTxHex = "00ff";
    r.IntentID = t.ID;
    r.IntentHash = t.IntentHash;
    return r;
  }

  std::vector<std::string> eventTypes() {
    std::vector<std::string> out;
    // Kept in a named variable because looping directly over the value of a temporary result could
    // leave the loop with a dangling reference.
    const std::vector<store::Event> events = db().ListEvents(merchant_, 0).value();
    for (const store::Event& e : events)
      if (e.Type.starts_with("transfer.")) out.push_back(e.Type);
    // Sorting frees the comparisons from the store's order and meets the precondition of
    // std::set_difference in the recording test.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string merchant_;
  std::string wallet_id_;
};

TEST_F(ClientIntents, CreationStoresTheHashedPreapproval) {
  // A cap of 0 in the request asks for the service default. That differs from a cap of 0 in a
  // stored intent, which means no cap at all.
  const store::TransferIntent t = intent(0, "  order 7 ");
  EXPECT_TRUE(t.ID.starts_with("txint_"));
  EXPECT_EQ(t.ToAddress, "kwo1recipient");
  EXPECT_EQ(t.Memo, "order 7");
  EXPECT_EQ(t.State, "approved");
  EXPECT_EQ(t.FeeCap, svc_->config().DefaultMaxAutoFee);  // the service default when none asked
  EXPECT_EQ(t.ExpiresAt, clock_.Now() + std::chrono::seconds(900));
  EXPECT_EQ(t.Nonce.size(), 48u);
  // Recomputed from the returned fields, so the hash has to cover the cap after defaulting and not
  // the 0 that was asked for.
  EXPECT_EQ(t.IntentHash, transferIntentHash(merchant_, wallet_id_, "kwo1recipient", 5000, "order 7", t.FeeCap,
                                             t.ExpiresAt, t.Nonce));
  const auto stored = db().GetTransferIntent(t.ID).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->IntentHash, t.IntentHash);

  const std::string other = svc_->RegisterMerchant({"Other", ""}).value().Merchant.ID;
  // Each case has one thing wrong. Blank text counts as missing, and a complete request still
  // fails when the wallet belongs to another merchant.
  struct Case {
    std::string merchant;
    CreateClientTransferIntentRequest req;
    std::string error;
  } cases[] = {
      {merchant_, {" ", "kwo1x", 1, "", 0}, "wallet_id, to_address and amount required for transfer intent"},
      {merchant_, {wallet_id_, " ", 1, "", 0}, "wallet_id, to_address and amount required for transfer intent"},
      {merchant_, {wallet_id_, "kwo1x", 0, "", 0}, "wallet_id, to_address and amount required for transfer intent"},
      {other, {wallet_id_, "kwo1x", 1, "", 0}, "wallet not owned by merchant"},
  };
  for (const Case& c : cases) {
    auto r = svc_->CreateClientTransferIntent(c.merchant, c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(ClientIntents, AllowListNeedsAnActiveBeneficiary) {
  store::MerchantPolicy p = svc_->getOrCreatePolicy(merchant_).value();
  p.RequireBeneficiaryAllowlist = true;
  ASSERT_TRUE(db().UpsertMerchantPolicy(p));
  store::Beneficiary b;
  b.ID = store::newID("ben");
  b.MerchantID = merchant_;
  b.Address = "kwo1recipient";
  b.Label = "supplier";
  b.State = "pending";  // waiting for its activation time
  // A day ahead of the manual clock, which does not move during this test.
  b.ActivationAt = clock_.Now() + std::chrono::hours(24);
  b.CreatedAt = b.UpdatedAt = clock_.Now();
  ASSERT_TRUE(db().CreateBeneficiary(b));

  // The address is on the list already, so this refusal shows that being listed is not enough
  // while the state is pending.
  auto refused = svc_->CreateClientTransferIntent(merchant_, {wallet_id_, "kwo1recipient", 5000, "", 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "recipient not active in beneficiary allowlist");

  // The clock still stands 24 hours before the activation time, yet the next creation passes: the
  // stored state decides, not the time.
  ASSERT_TRUE(db().UpdateBeneficiaryState(b.ID, "active", b.ActivationAt));
  EXPECT_TRUE(svc_->CreateClientTransferIntent(merchant_, {wallet_id_, "kwo1recipient", 5000, "", 0}));
}

TEST_F(ClientIntents, VerificationChecksInOrder) {
  // One intent serves all the cases because verification leaves it approved. If it claimed the
  // intent, the second passing case would be refused as already used.
  const store::TransferIntent t = intent();
  const std::string other = svc_->RegisterMerchant({"Other", ""}).value().Merchant.ID;
  struct Case {
    const char* name;
    // Applied to an otherwise good submission. The payload cases leave the issued hash in place,
    // so their refusal comes from comparing the fields and not from the hash. The hash case picks
    // a digit that surely differs from the current one. Both fee cases go one over the cap of
    // 1000.
    std::function<void(ClientSignedTransferRecordRequest&)> change;
    // The foreign case sends a correct submission under another merchant and gets the same text as
    // an unknown ID, so the answer does not reveal that the intent exists.
    std::string merchant;
    std::string error;  // empty: passes
  } cases[] = {
      {"as issued", [](auto&) {}, merchant_, ""},
      {"memo blanks", [](auto& r) { r.Memo = "  order 7\t"; }, merchant_, ""},
      {"blank id", [](auto& r) { r.IntentID = " "; }, merchant_, "transfer_intent_id and transfer_intent_hash required"},
      {"blank hash", [](auto& r) { r.IntentHash = ""; }, merchant_,
       "transfer_intent_id and transfer_intent_hash required"},
      {"unknown", [](auto& r) { r.IntentID = "txint_none"; }, merchant_, "transfer intent not found"},
      {"foreign", [](auto&) {}, other, "transfer intent not found"},
      {"hash", [](auto& r) { r.IntentHash[0] = r.IntentHash[0] == 'a' ? 'b' : 'a'; }, merchant_,
       "transfer intent hash mismatch"},
      {"amount", [](auto& r) { r.Amount = 5001; }, merchant_,
       "transfer submit payload does not match preapproved intent"},
      {"wallet", [](auto& r) { r.WalletID = "wal_other"; }, merchant_,
       "transfer submit payload does not match preapproved intent"},
      {"recipient", [](auto& r) { r.ToAddress = "kwo1elsewhere"; }, merchant_,
       "transfer submit payload does not match preapproved intent"},
      {"memo", [](auto& r) { r.Memo = "order 8"; }, merchant_,
       "transfer submit payload does not match preapproved intent"},
      // A client asking for a higher automatic fee than approved is refused even with a low built fee.
      {"client cap", [](auto& r) { r.MaxAutoFee = 1001; r.BuiltFee = 10; }, merchant_,
       "transfer fee cap exceeds preapproved intent"},
      {"built fee", [](auto& r) { r.BuiltFee = 1001; }, merchant_, "built fee exceeds preapproved intent fee cap"},
  };
  for (const Case& c : cases) {
    // Built anew each time, so one case's change cannot leak into the next.
    ClientSignedTransferRecordRequest r = submission(t);
    c.change(r);
    auto v = svc_->verifyClientTransferIntent(c.merchant, r);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.name << ": " << v.error().message();
      EXPECT_EQ(v->ID, t.ID);
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(ClientIntents, ExpiryAndFeeCapZero) {
  const store::TransferIntent capped = intent();
  // Fee cap 0 (no cap): any built fee and any client cap pass.
  store::TransferIntent open = capped;
  // The copy goes in as a second row and needs its own ID; the original stays for the expiry
  // checks below.
  open.ID = store::newID("txint");
  open.FeeCap = 0;
  // The cap is one of the hashed fields, so the hash copied from the intent with cap 1000 would
  // not fit this one.
  open.IntentHash = transferIntentHash(merchant_, open.WalletID, open.ToAddress, open.Amount, open.Memo, 0,
                                       open.ExpiresAt, open.Nonce);
  // Stored directly because the service would replace a requested cap of 0 with its default.
  ASSERT_TRUE(db().CreateTransferIntent(open));
  ClientSignedTransferRecordRequest any = submission(open);
  any.BuiltFee = 1'000'000'000;
  any.MaxAutoFee = 5'000'000'000;
  EXPECT_TRUE(svc_->verifyClientTransferIntent(merchant_, any));

  clock_.Set(capped.ExpiresAt);  // valid through its expiry instant
  EXPECT_TRUE(svc_->verifyClientTransferIntent(merchant_, submission(capped)));
  // The intent was issued at the start time and lives 900 seconds, so this is second 901.
  clock_.Advance(std::chrono::seconds(1));
  auto late = svc_->verifyClientTransferIntent(merchant_, submission(capped));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "transfer intent expired");
}

// Sixteen submissions of one intent race through verification and the claim: one wins; a
// failed broadcast gives the intent back, and a retry then wins.
TEST_F(ClientIntents, OneIntentPaysOnce) {
  const store::TransferIntent t = intent();
  const ClientSignedTransferRecordRequest req = submission(t);
  std::atomic<int> won{0};
  std::atomic<int> refusedUsed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The threads share the request and the counters by reference; all of them are joined before
    // those go out of scope.
    threads.emplace_back([&] {
      auto c = svc_->verifyAndClaimClientTransferIntent(merchant_, req);
      if (c) {
        ++won;
      } else if (c.error().message() == "transfer intent is not approved or already used") {
        // Any other error is counted nowhere, so 1 and 15 together also prove that none of the
        // sixteen failed for a different reason, such as a busy store.
        ++refusedUsed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refusedUsed.load(), 15);
  EXPECT_EQ(db().GetTransferIntent(t.ID).value()->State, "used");

  // The winner's broadcast failed: the claim is released and the page may retry.
  ASSERT_TRUE(svc_->releaseClientTransferIntentClaim(t));
  EXPECT_EQ(db().GetTransferIntent(t.ID).value()->State, "approved");
  // The same request works again, since a release changes the state and leaves the ID and hash as
  // they were.
  EXPECT_TRUE(svc_->verifyAndClaimClientTransferIntent(merchant_, req));
  // A release gives back a single use: once the retry has claimed the intent, the next attempt is
  // refused like the fifteen before.
  auto again = svc_->verifyAndClaimClientTransferIntent(merchant_, req);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "transfer intent is not approved or already used");
}

TEST_F(ClientIntents, RecordingStatesAndEvents) {
  struct Case {
    const char* name;
    // What the node reported. Every case has its own txid, because the transfer's idempotency key
    // is built from it and a repeated one would return the earlier transfer.
    json::Value status;
    std::string state;
    // The reported location where there is one, otherwise "accepted" for an accepted transaction,
    // and empty when neither applies.
    std::string lastStatus;
    // In sorted order, as eventTypes() returns them, which is why confirmed stands before created.
    // A transfer left in "sending" still emits transfer.pending.
    std::vector<std::string> events;
  } cases[] = {
      {"pool", {{"txid", std::string(64, '1')}, {"location", "mempool_v21"}, {"accepted", true}, {"fee", 450}},
       "pending", "mempool_v21", {"transfer.created", "transfer.pending"}},
      {"not accepted", {{"txid", std::string(64, '2')}, {"accepted", false}}, "sending", "",
       {"transfer.created", "transfer.pending"}},
      {"accepted only", {{"txid", std::string(64, '3')}, {"accepted", true}}, "pending", "accepted",
       {"transfer.created", "transfer.pending"}},
      {"mined", {{"txid", std::string(64, '4')}, {"location", "chain"}, {"state", "confirmed"}}, "confirmed", "chain",
       {"transfer.confirmed", "transfer.created"}},
      {"rejected", {{"txid", std::string(64, '5')}, {"location", "rejected"}, {"reason", "bad proof"}}, "failed",
       "rejected", {"transfer.created", "transfer.failed"}},
  };
  // All five recordings use this one intent, which works because recording does not claim it.
  const store::TransferIntent t = intent();
  for (const Case& c : cases) {
    const auto before = eventTypes();
    ClientSignedTransferRecordRequest req = submission(t);
    // With no txid in the request, the one in the status has to be used.
    req.BuiltTxID = "";
    auto tr = svc_->recordClientSignedTransferSubmit(merchant_, req, c.status);
    ASSERT_TRUE(tr) << c.name << ": " << tr.error().message();
    EXPECT_EQ(tr->State, c.state) << c.name;
    EXPECT_EQ(tr->LastStatus, c.lastStatus) << c.name;
    EXPECT_EQ(tr->TxID, c.status["txid"].get<std::string>());
    EXPECT_EQ(tr->IdempotencyKey, "client-submit:" + tr->TxID);
    // The amount is the client's word: it is kept as asserted, 5000, and not marked as verified on
    // the chain.
    EXPECT_FALSE(tr->ChainVerifiedRecipientAmount);
    EXPECT_EQ(tr->ClientAssertedAmount, 5000u);
    EXPECT_EQ(tr->PrivacyTxIntentBinding, "server_preapproved_intent_only");
    // The pool case alone reports a fee, 450; the others keep the built fee of 400.
    EXPECT_EQ(tr->Fee, c.status.contains("fee") ? 450u : 400u);
    auto after = eventTypes();
    std::vector<std::string> added;
    // Equal entries cancel one for one. In the second case two created and two pending less one of
    // each leave one of each, so repeated event types are not lost.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    // set_difference on multisets: what this record emitted.
    EXPECT_EQ(added, c.events) << c.name;
  }
}

TEST_F(ClientIntents, RecordingTwiceKeepsOneTransfer) {
  const store::TransferIntent t = intent();
  const json::Value status = {{"txid", std::string(64, 'd')}, {"location", "mempool_v21"}, {"accepted", true}};
  const auto first = svc_->recordClientSignedTransferSubmit(merchant_, submission(t), status).value();
  // The same txid gives the same idempotency key, so the first transfer comes back, with no second
  // row and no further events.
  const auto second = svc_->recordClientSignedTransferSubmit(merchant_, submission(t), status).value();
  EXPECT_EQ(first.ID, second.ID);
  EXPECT_EQ(db().ListTransfers(merchant_).value().size(), 1u);
  EXPECT_EQ(eventTypes(), (std::vector<std::string>{"transfer.created", "transfer.pending"}));

  ClientSignedTransferRecordRequest noTx = submission(t);
  // Neither the request nor the empty status below offers a txid, so there is nothing to key a
  // transfer on.
  noTx.BuiltTxID = " ";
  auto none = svc_->recordClientSignedTransferSubmit(merchant_, noTx, json::Value::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "accepted client-signed transfer did not return txid");
  // The status passed next does hold a txid, which leaves the wallet as the missing part.
  noTx.WalletID = "";
  EXPECT_EQ(svc_->recordClientSignedTransferSubmit(merchant_, noTx, status).error().message(),
            "wallet_id required to record client-signed transfer");
}

TEST_F(ClientIntents, RecordByTxIDAsksTheNode) {
  const store::TransferIntent t = intent();
  ClientSignedTransferRecordRequest req = submission(t);
  // The blanks must be gone by the time the node is asked; the parameters checked below hold the
  // bare 64 digits.
  req.BuiltTxID = " " + std::string(64, 'e') + " ";
  node_.Script("gettxstatus", {FakeNodeReply::Result({{"state", "accepted"}, {"location", "mempool_v21"}})});
  ClientRecordOutcome out = svc_->RecordClientSignedTransferByTxID(merchant_, req);
  ASSERT_FALSE(out.error) << out.error->message();
  ASSERT_TRUE(out.transfer);
  EXPECT_EQ(out.transfer->TxID, std::string(64, 'e'));  // the node left the txid out; the request's is used
  EXPECT_EQ(out.transfer->State, "pending");
  EXPECT_EQ(out.status["txid"], std::string(64, 'e'));
  const auto requests = node_.Requests();
  // back() on an empty vector is undefined, so the test has to stop here if the node was never
  // asked.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().params, nlohmann::json::array({std::string(64, 'e')}));

  req.BuiltTxID = "";
  EXPECT_EQ(svc_->RecordClientSignedTransferByTxID(merchant_, req).error->message(), "txid required");
  // Not empty, but not hex either, so it gets past the first check and fails in the second.
  req.BuiltTxID = "zz";
  EXPECT_EQ(svc_->RecordClientSignedTransferByTxID(merchant_, req).error->message(), "bad 32-byte hex");
}

}  // namespace
}  // namespace kwo::product::service
