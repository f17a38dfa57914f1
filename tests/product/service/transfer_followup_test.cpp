// Split payments and the follow-up of sent transfers (refresh, resend, cancel) through the real
// service on a real store file, with the scripted loopback node and ring wallet and a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/hex.h"
#include "product/service/send_rig.h"
#include "product/service/service.h"

namespace kwo::product::service {
namespace {

using namespace std::chrono_literals;

// Largest amount one child carries here, equal to 3000 KWO at 100000000 units each. A larger
// request is split: 700000000000 becomes 300000000000 + 300000000000 + 100000000000, and even
// kPart + 1 takes the split path.
constexpr uint64_t kPart = 300000000000;

// Builds one scripted answer to gettxstatus. Only the exact location "chain" carries the state
// "confirmed"; each other location, "rejected" and "not_found" included, goes out with state
// "unknown", so those tests depend on the location alone.
FakeNodeReply located(const std::string& location, const std::string& txid, const std::string& reason = "") {
  return FakeNodeReply::Result({{"state", location == "chain" ? "confirmed" : "unknown"},
                                {"location", location},
                                {"txid", txid},
                                {"reason", reason}});
}

class TransferFollowup : public ::testing::Test, protected SendRig {
 protected:
  // Renders the group as "sequence:amount:state " per child in the order the store lists them, so
  // one string comparison checks split sizes, order and states together. Each entry ends in a
  // space, which the expected strings must keep.
  std::string childrenText(const std::string& group) {
    std::string out;
    const std::vector<store::SplitPaymentChild> children = db().ListSplitChildren(group).value();
    for (const store::SplitPaymentChild& c : children) {
      out += std::to_string(c.SequenceNo) + ":" + std::to_string(c.Amount) + ":" + c.State + " ";
    }
    return out;
  }
  // Counts over the whole request log, including the reads made while a transfer was created.
  // Tests therefore compare it with a count taken earlier, not with a fixed number.
  size_t statusReads() {
    size_t n = 0;
    for (const auto& r : node_.Requests()) n += r.method == "gettxstatus";
    return n;
  }
  // A pending transfer sent through the service; its txid.
  Transfer sendPending(std::string key = "") {
    // The create path also asks for the status, so the node must already report the transaction in
    // its mempool for the transfer to end as "pending". A test that wants another answer scripts
    // it after this helper returns.
    node_.Script("gettxstatus", {located("mempool_v21", "")});
    store::WorkflowOutcome out = svc_->CreateTransfer(m_, request(kCoin / 2, std::move(key)));
    EXPECT_FALSE(out.error) << out.error->message();
    Transfer t = stored(out.transfer->ID);
    EXPECT_EQ(t.State, "pending");
    return t;
  }
  // A claimed transfer that has not reached its build: queued, with no transaction.
  void queued(Transfer* q) {
    q->ID = store::newID("tr");
    q->MerchantID = m_;
    q->WalletID = w_.ID;
    q->State = "queued";
    q->CreatedAt = q->UpdatedAt = clock_.Now();
    // ASSERT macros return from the enclosing function and so need it to be void, which is why the
    // row goes out through a pointer. Callers wrap the call in ASSERT_NO_FATAL_FAILURE, or they
    // would go on with a row that was not stored.
    ASSERT_TRUE(db().CreateTransfer(*q));
  }
  // Parses the resend record from the stored row, not from the transfer a call returned, so it
  // also proves that the record was written. The row must already hold JSON text, so call it only
  // after a refresh that recorded a resend decision.
  json::Value ledger(const std::string& id) { return json::Value::parse(stored(id).RebroadcastResult); }
  std::string sentState(const std::string& key) {
    auto rec = wallet_.FindSentXolunNativeByIdempotencyKey(w_.WalletDir, key).value();
    return rec ? rec->State : "<none>";
  }
};

TEST_F(TransferFollowup, SplitSendsEveryChildInOrderAndConfirmsTogether) {
  // One note per child, each with 10000 units on top for the fee: 300000010000 twice for the full
  // parts and 100000010000 for the remainder.
  wallet_.AddOutputs(w_.WalletDir, {FakeRingWallet::NoteOutput(20, 5, kPart + 10000),
                                    FakeRingWallet::NoteOutput(21, 5, kPart + 10000),
                                    FakeRingWallet::NoteOutput(22, 5, kPart / 3 + 10000)});
  store::WorkflowOutcome out = svc_->CreateTransfer(m_, request(700000000000, "big"));
  ASSERT_FALSE(out.error) << out.error->message();
  const Transfer parent = stored(out.transfer->ID);
  EXPECT_EQ(parent.State, "pending");
  EXPECT_EQ(parent.LastStatus, "split-payment-broadcasted");
  // The parent shows the fee for all three children together but has no txid, because the
  // transactions belong to the children.
  EXPECT_EQ(parent.Fee, 6000u);
  EXPECT_TRUE(parent.TxID.empty());
  const std::string group = db().SplitGroupByParent(parent.ID).value();
  EXPECT_EQ(childrenText(group), "1:300000000000:pending 2:300000000000:pending 3:100000000000:pending ");
  // Each child sends under a key derived from the parent's, "big" plus ":split:" and its sequence
  // number. The wallet record still says "sending" while the child row is already "pending".
  for (const char* key : {"big:split:1", "big:split:2", "big:split:3"}) EXPECT_EQ(sentState(key), "sending") << key;
  const auto& statuses = out.answer->map.at("split_child_statuses").list;
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[2].map.at("sequence_no").json, 3);
  EXPECT_EQ(attempts(), "pending| pending| pending| pending|");  // the parent's own row closed too
  // Three children went out, yet there is a single event: events are raised for the parent, not
  // per child.
  EXPECT_EQ(eventTypes(), std::vector<std::string>{"transfer.created"});

  // Every child in a block: the parent and its group are confirmed, once.
  node_.Script("gettxstatus", {located("chain", "")});
  store::WorkflowOutcome r = svc_->RefreshTransfer(m_, parent.ID);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.transfer->State, "confirmed");
  EXPECT_EQ(r.transfer->LastStatus, "split-payment-confirmed");
  EXPECT_EQ(text("SELECT state FROM transfer_groups"), "confirmed");
  EXPECT_EQ(r.answer->map.at("split_children").list.size(), 3u);
  // Confirming a child moves its note from reserved to spent. A plain transfer behaves
  // differently: its reservation stays "broadcasted" after confirmation, as
  // RefreshFollowsTheNodesWordExactly shows.
  EXPECT_EQ(reservations(), "20:spent 21:spent 22:spent");
  (void)svc_->RefreshTransfer(m_, parent.ID);
  // The list is not in order of emission: "transfer.confirmed" stands first although it came last.
  // The second refresh added no further event.
  EXPECT_EQ(eventTypes(), (std::vector<std::string>{"transfer.confirmed", "transfer.created"}));
}

TEST_F(TransferFollowup, SplitStoppedByABuildKeepsFollowingTheChildThatWentOut) {
  // No single note covers the second part of 300000000000.
  wallet_.AddOutputs(w_.WalletDir, {FakeRingWallet::NoteOutput(20, 5, kPart + 10000),
                                    FakeRingWallet::NoteOutput(21, 5, 250000000000),
                                    FakeRingWallet::NoteOutput(22, 5, 250000000000)});
  store::WorkflowOutcome out = svc_->CreateTransfer(m_, request(700000000000, "big"));
  // A split that fails midway returns both an error and the parent transfer, so the caller can
  // still find what was already sent.
  ASSERT_TRUE(out.error && out.transfer);
  const Transfer parent = stored(out.transfer->ID);
  EXPECT_EQ(parent.State, "failed");
  EXPECT_EQ(parent.LastStatus, "split-child-build-failed");
  // The message names the failing child, carries the underlying build error and states what
  // already left: one child of 300000000000 units, written as 3000 KWO.
  EXPECT_EQ(parent.LastError, "child 2/3 failed before broadcast: " + out.error->message() +
                                  "; already broadcast: 1 of 3 children, 3000 KWO");
  EXPECT_EQ(out.answer->map.at("split_sent_children").json, 1);
  EXPECT_EQ(out.answer->map.at("split_sent_total").json, kPart);
  const std::string group = db().SplitGroupByParent(parent.ID).value();
  const std::vector<store::SplitPaymentChild> children = db().ListSplitChildren(group).value();
  EXPECT_EQ(children[0].State, "pending");
  EXPECT_EQ(children[1].State, "failed");
  EXPECT_TRUE(children[1].ChildTransferID.starts_with("split_"));
  // A build failure ends the run, so child 3 was never tried and keeps its first state. A refusal
  // by the node is treated differently: there the run goes on to the next child.
  EXPECT_EQ(children[2].State, "queued");
  EXPECT_EQ(submissions(), 1u);

  // The failed parent's child that went out is still followed until it settles.
  const size_t before = statusReads();
  node_.Script("gettxstatus", {located("chain", "")});
  store::WorkflowOutcome r = svc_->RefreshTransfer(m_, parent.ID);
  ASSERT_FALSE(r.error) << r.error->message();
  // One read for three children: only child 1 was sent, so the failed and the queued child have
  // nothing to ask about.
  EXPECT_EQ(statusReads(), before + 1);
  // The child's confirmation does not lift the parent out of "failed", since the full amount never
  // went out.
  EXPECT_EQ(r.transfer->State, "failed");
  EXPECT_EQ(db().ListSplitChildren(group).value()[0].State, "confirmed");
  // Only note 20 appears, because the child that failed to build never reserved anything.
  EXPECT_EQ(reservations(), "20:spent");
  (void)svc_->RefreshTransfer(m_, parent.ID);
  EXPECT_EQ(statusReads(), before + 1);  // settled children are not asked about again
  EXPECT_EQ(eventTypes(), std::vector<std::string>{"transfer.failed"});
}

TEST_F(TransferFollowup, SplitRefreshDerivesTheParentFromItsChildren) {
  wallet_.AddOutputs(w_.WalletDir, {FakeRingWallet::NoteOutput(20, 5, kPart + 10000),
                                    FakeRingWallet::NoteOutput(21, 5, kPart + 10000),
                                    FakeRingWallet::NoteOutput(22, 5, kPart / 3 + 10000)});
  // The node refuses child 2 at once: the run goes on.
  node_.Script("gettxstatus", {located("mempool_v21", ""), located("rejected", "", "bad ring"),
                               located("mempool_v21", "")});
  store::WorkflowOutcome out = svc_->CreateTransfer(m_, request(700000000000));
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(submissions(), 3u);
  const std::string group = db().SplitGroupByParent(out.transfer->ID).value();
  EXPECT_EQ(childrenText(group), "1:300000000000:pending 2:300000000000:failed 3:100000000000:pending ");

  struct Case {
    std::vector<FakeNodeReply> replies;
    std::string lastStatus;
  } cases[] = {
      {{located("chain", ""), FakeNodeReply::Error(-5, "node busy"), located("chain", "")}, "split-payment-pending"},
      {{located("mempool_v21", ""), located("rejected", "", "bad ring"), located("mempool_v21", "")},
       "split-child-failed"},
  };
  // Both rounds refresh the same parent, so the second starts from the child states the first one
  // left. In the first, a node error on one child's read does not fail the refresh; the parent is
  // just reported as still pending.
  for (const Case& c : cases) {
    node_.Script("gettxstatus", c.replies);
    store::WorkflowOutcome r = svc_->RefreshTransfer(m_, out.transfer->ID);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.transfer->LastStatus, c.lastStatus);
  }
  // The node's reason for refusing a child becomes the parent's error, and the group fails with
  // the parent.
  EXPECT_EQ(stored(out.transfer->ID).LastError, "bad ring");
  EXPECT_EQ(text("SELECT state FROM transfer_groups"), "failed");

  // A transfer that was never split has no group: no map and no error.
  const Transfer plain = sendPending();
  store::WorkflowOutcome none = svc_->RefreshSplitTransfer(plain);
  EXPECT_FALSE(none.error);
  EXPECT_FALSE(none.answer);
  EXPECT_EQ(none.transfer->ID, plain.ID);
}

TEST_F(TransferFollowup, SplitReservationFailureReleasesWhatTheChildReserved) {
  wallet_.AddOutputs(w_.WalletDir, {FakeRingWallet::NoteOutput(20, 5, kPart), FakeRingWallet::NoteOutput(21, 5, kPart)});
  // Another transfer holds note 21; child 1 spends notes 20 and 21, so it reserves only 20.
  const std::vector<wallet::store::OwnedOutput> held = {FakeRingWallet::NoteOutput(21, 5, kPart)};
  // The foreign reservation must exist before the split starts. The size check proves that note 21
  // was really taken, without which the child's reservation would succeed.
  ASSERT_EQ(db().CreateOutputReservations(w_.ID, "tr_other", "", "aa", held, 1800s).size(), 1u);
  // Makes the fake wallet spend both notes in its next build even though 21 is held elsewhere, so
  // the conflict shows up at the reservation step and not during the build.
  wallet_.ScriptNextBuildInputs({20, 21});
  store::WorkflowOutcome out = svc_->CreateTransfer(m_, request(kPart + 1));
  ASSERT_TRUE(out.error && out.transfer);
  EXPECT_EQ(stored(out.transfer->ID).LastStatus, "split-child-reservation-failed");
  EXPECT_EQ(reservations(), "20:released 21:reserved");  // 21 is the other transfer's
  EXPECT_EQ(frozen(), 0);
  // Reservation comes before submission, so a conflict there means that nothing reached the node.
  EXPECT_EQ(submissions(), 0u);
}

TEST_F(TransferFollowup, UnseenPendingTransferIsResentWithinItsBoundsAndExpires) {
  const Transfer t = sendPending("k1");
  node_.Script("gettxstatus", {located("not_found", t.TxID)});

  // One hour unseen: resent once, still pending.
  clock_.Advance(1h);
  store::WorkflowOutcome r = svc_->RefreshTransfer(m_, t.ID);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.transfer->State, "pending");
  EXPECT_EQ(r.transfer->LastStatus, "not_found");
  EXPECT_EQ(r.transfer->RebroadcastAttempts, 1);
  // The node still answers "not_found" after the resend. The attempt is counted all the same, and
  // the transfer stays pending.
  EXPECT_EQ(ledger(t.ID).at("rebroadcast_result"), "not_visible_after_rebroadcast");
  EXPECT_EQ(ledger(t.ID).at("marker"), "KWO_R1C22G_REBROADCAST_TELEMETRY=1");
  EXPECT_EQ(r.transfer->MinerInclusionDiagnostics, ledger(t.ID));
  // The first submission is the original send, the second is the resend.
  EXPECT_EQ(submissions(), 2u);

  // 30 s later: no resend.
  clock_.Advance(30s);
  (void)svc_->RefreshTransfer(m_, t.ID);
  // A refused resend is written to the ledger too, so the latest entry explains why nothing was
  // sent. Thirty seconds is below the one-minute gap between attempts.
  EXPECT_EQ(ledger(t.ID).at("rebroadcast_result"), "rate_limited");
  EXPECT_EQ(submissions(), 2u);

  // Two hours after creation with nothing visible: failed as dropped, everything released.
  clock_.Advance(2h);
  // The clock now stands at 1 h + 30 s + 2 h = 3 h 30 s after creation, past the two-hour limit.
  // The refresh fails the transfer, and the wallet record, frozen notes and reservation are let go
  // with it.
  r = svc_->RefreshTransfer(m_, t.ID);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.transfer->State, "failed");
  EXPECT_EQ(r.transfer->LastStatus, "expired_dropped");
  EXPECT_TRUE(r.transfer->LastError.starts_with("pending tx not found in mempool or chain after R1S TTL"));
  EXPECT_EQ(sentState("k1"), "failed");
  EXPECT_EQ(frozen(), 0);
  EXPECT_EQ(reservations(), "10:released");
  EXPECT_EQ(eventTypes(), (std::vector<std::string>{"transfer.created", "transfer.failed"}));

  // Mined after all: the one step out of "failed" the store allows.
  node_.Script("gettxstatus", {located("chain", t.TxID)});
  r = svc_->RefreshTransfer(m_, t.ID);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.transfer->State, "confirmed");
  // The confirmation time is kept in whole seconds. The expression removes the part below one
  // second: a clock at 12:00:05.7 gives 12:00:05.
  EXPECT_EQ(r.transfer->ConfirmedAt, clock_.Now() - std::chrono::duration_cast<std::chrono::seconds>(
                                                        clock_.Now().time_since_epoch() % 1s));
  EXPECT_EQ(eventTypes(), (std::vector<std::string>{"transfer.confirmed", "transfer.created", "transfer.failed"}));
}

TEST_F(TransferFollowup, ResendStopsAfterTheLastAttempt) {
  const Transfer t = sendPending();
  // Puts the row at 24 attempts with the last one an hour ago. The one-minute gap is then long
  // over and the transfer itself is new, so only the attempt limit can stop the resend.
  ASSERT_TRUE(db().UpdateTransferRebroadcastR1C22G(t.ID, 24, clock_.Now() - 1h, "", ""));
  node_.Script("gettxstatus", {located("not_found", t.TxID)});
  (void)svc_->RefreshTransfer(m_, t.ID);
  EXPECT_EQ(ledger(t.ID).at("rebroadcast_result"), "max_attempts_reached");
  EXPECT_EQ(stored(t.ID).RebroadcastAttempts, 24);
  EXPECT_EQ(submissions(), 1u);
}

TEST_F(TransferFollowup, ResendTakesTheDurableRawTransactionInEitherForm) {
  const std::string hex = rawHex();
  const Hash32 txid = rpcclient::ParseRingTx(hex).value().TxID();
  // The first form has spaces around it and a 0x prefix, the second leaves the hex empty and
  // offers only base64. Both must reach the node as the same plain hex.
  struct Case {
    std::string rawHex, rawB64;
  } cases[] = {{"  0x" + hex + " ", ""}, {"", Base64Encode(HexDecode(hex).value())}};
  for (const Case& c : cases) {
    Transfer t;
    // The row is written straight to the store, so no wallet send stands behind it and the resend
    // has to take the transaction from the row itself.
    t.ID = store::newID("tr");
    t.MerchantID = m_;
    t.WalletID = w_.ID;
    t.Amount = 1000;
    t.TxID = HexEncode(txid);
    t.RawTxHex = c.rawHex;
    t.RawTxB64 = c.rawB64;
    t.State = "pending";
    t.CreatedAt = t.UpdatedAt = clock_.Now();
    ASSERT_TRUE(db().CreateTransfer(t));
    // The transaction stays unseen for the first two reads and appears on the third. The last
    // request being a status read shows that the service checks again after it has resent.
    node_.Script("gettxstatus", {located("not_found", t.TxID), located("not_found", t.TxID),
                                 located("mempool_v21", t.TxID)});
    store::WorkflowOutcome r = svc_->RefreshTransfer(m_, t.ID);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(node_.Requests().back().method, "gettxstatus");
    // The request log grows over both cases, so the loop overwrites until it holds the latest
    // send.
    std::string sent;
    for (const auto& q : node_.Requests())
      if (q.method == kSend) sent = q.params.at(0).get<std::string>();
    EXPECT_EQ(sent, hex);
    EXPECT_EQ(r.transfer->State, "pending");
    EXPECT_TRUE(r.transfer->LastError.starts_with("pending tx restored by R1C22G durable ledger rebroadcast"));
    EXPECT_EQ(ledger(t.ID).at("rebroadcast_result"), "mempool_v21");
  }
}

TEST_F(TransferFollowup, ResendAnsweredWithAnotherTxidCountsButIsNotVisible) {
  const Transfer t = sendPending();
  // A well-formed txid of 64 hex digits that differs from the transfer's own.
  const std::string other(64, 'b');
  // The second answer places a transaction in the mempool, but under the other txid. Being in the
  // mempool is not enough: the txid must match, or the resend is recorded as a mismatch with both
  // ids.
  node_.Script("gettxstatus", {located("not_found", t.TxID), located("mempool_v21", other)});
  clock_.Advance(1h);
  store::WorkflowOutcome r = svc_->RefreshTransfer(m_, t.ID);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.transfer->State, "pending");
  EXPECT_EQ(r.transfer->RebroadcastAttempts, 1);
  const json::Value l = ledger(t.ID);
  EXPECT_EQ(l.at("rebroadcast_result"), "txid_mismatch");
  EXPECT_EQ(l.at("accepted_txid"), other);
  EXPECT_EQ(l.at("expected_txid"), t.TxID);
  // Keys in lexical order, times in RFC 3339.
  EXPECT_EQ(stored(t.ID).RebroadcastResult.substr(0, 17), "{\"accepted_txid\":");
  EXPECT_TRUE(l.at("last_rebroadcast_at").get<std::string>().ends_with("Z"));
}

TEST_F(TransferFollowup, RefreshFollowsTheNodesWordExactly) {
  // A queued transfer without a transaction: unchanged, no node call.
  Transfer q;
  ASSERT_NO_FATAL_FAILURE(queued(&q));
  const size_t before = node_.Requests().size();
  store::WorkflowOutcome r = svc_->RefreshTransfer(m_, q.ID);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.transfer->State, "queued");
  EXPECT_EQ(node_.Requests().size(), before);
  // Ownership is checked before the refresh does its work, and a foreign transfer gives a
  // different message from an unknown id.
  EXPECT_EQ(svc_->RefreshTransfer("m_other", q.ID).error->message(), "transfer not owned by merchant");
  EXPECT_EQ(svc_->RefreshTransfer(m_, "tr_none").error->message(), "transfer not found");

  // A location in other letters is not one the refresh knows.
  const Transfer t = sendPending();
  node_.Script("gettxstatus", {located("CHAIN", t.TxID)});
  r = svc_->RefreshTransfer(m_, t.ID);
  EXPECT_EQ(r.transfer->State, "pending");
  // An unknown location is stored word for word as the last status, while the state stays as it
  // was.
  EXPECT_EQ(r.transfer->LastStatus, "CHAIN");

  // Confirmed once; a second refresh keeps the time and emits nothing more.
  node_.Script("gettxstatus", {located("chain", t.TxID)});
  r = svc_->RefreshTransfer(m_, t.ID);
  const store::Time confirmedAt = r.transfer->ConfirmedAt;
  clock_.Advance(1h);
  r = svc_->RefreshTransfer(m_, t.ID);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.transfer->ConfirmedAt, confirmedAt);
  EXPECT_EQ(eventTypes(), (std::vector<std::string>{"transfer.confirmed", "transfer.created"}));
  EXPECT_EQ(reservations(), "10:broadcasted");

  // A transfer the node rejected stays failed whatever comes later.
  const Transfer rejected = sendPending();
  node_.Script("gettxstatus", {located("rejected", rejected.TxID, "bad proof")});
  r = svc_->RefreshTransfer(m_, rejected.ID);
  EXPECT_EQ(r.transfer->State, "failed");
  EXPECT_EQ(eventTypes().back(), "transfer.failed");
  node_.Script("gettxstatus", {located("chain", rejected.TxID)});
  r = svc_->RefreshTransfer(m_, rejected.ID);
  ASSERT_TRUE(r.error);
  // The way from "failed" to "confirmed" is open to a transfer that expired as dropped, but not to
  // one the node rejected. The refused step also leaves the stored status at "rejected".
  EXPECT_EQ(r.error->message(), "illegal transfer transition failed -> confirmed");
  EXPECT_EQ(stored(rejected.ID).LastStatus, "rejected");
}

TEST_F(TransferFollowup, CutOffSendsAreSettledByTheRefresh) {
  // A send cut off after its build: "sending" with a txid the node never had.
  const Transfer t = sendPending("cut");
  // The step out of "failed" for dropped transfers must not serve as a shortcut: on a pending row
  // the store refuses it.
  ASSERT_TRUE(db().ConfirmDroppedTransfer(t.ID, "", "", "", 0, 0, clock_.Now()).error().message() ==
              "illegal transfer transition pending -> confirmed");
  // The update has no WHERE clause, which works because this is the only transfer in the store so
  // far. The row keeps its txid and raw transaction, as after a stop between build and send.
  ASSERT_TRUE(product::testing::RunRawSQL(dbPath(),
                                          {"UPDATE transfers SET state = 'sending', last_status = 'local-build'"}));
  node_.Script("gettxstatus", {located("not_found", t.TxID)});
  // Ten minutes is past the one-minute wait for a resend and well under the two-hour expiry, so
  // the transfer is sent again but not failed.
  clock_.Advance(10min);
  store::WorkflowOutcome r = svc_->RefreshTransfer(m_, t.ID);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(submissions(), 2u);
  EXPECT_EQ(r.transfer->State, "sending");
  clock_.Advance(2h);
  r = svc_->RefreshTransfer(m_, t.ID);
  EXPECT_EQ(r.transfer->State, "failed");
  EXPECT_EQ(r.transfer->LastStatus, "expired_dropped");
  EXPECT_EQ(frozen(), 0);
  EXPECT_EQ(reservations(), "10:released");

  // A claim cut off before its build: failed once it is 30 minutes old, nothing sent.
  Transfer q;
  ASSERT_NO_FATAL_FAILURE(queued(&q));
  // The row was created at the current clock, so its age starts at zero here. At 29 minutes it is
  // left alone; one minute later it is exactly 30 minutes old and fails, so the bound is
  // inclusive.
  clock_.Advance(29min);
  EXPECT_EQ(svc_->RefreshTransfer(m_, q.ID).transfer->State, "queued");
  clock_.Advance(1min);
  r = svc_->RefreshTransfer(m_, q.ID);
  EXPECT_EQ(r.transfer->State, "failed");
  EXPECT_EQ(r.transfer->LastError, "interrupted before build");
  EXPECT_EQ(eventTypes().back(), "transfer.failed");
}

// The runtime pass refreshes every few seconds: a cut-off send must still be resent once a minute
// has passed since its own last write, however often it was looked at meanwhile.
TEST_F(TransferFollowup, CutOffSendRefreshedOftenIsResentAfterItsMinute) {
  const Transfer t = sendPending("often");
  ASSERT_TRUE(product::testing::RunRawSQL(dbPath(),
                                          {"UPDATE transfers SET state = 'sending', last_status = 'local-build'"}));
  node_.Script("gettxstatus", {located("not_found", t.TxID)});
  // Looks at the transfer 25 s and 50 s after its last write. Neither refresh may resend it or
  // touch the row in a way that restarts the minute.
  for (int i = 0; i < 2; ++i) {
    clock_.Advance(25s);
    store::WorkflowOutcome r = svc_->RefreshTransfer(m_, t.ID);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.transfer->State, "sending");
    EXPECT_EQ(stored(t.ID).LastStatus, "local-build");
    EXPECT_EQ(submissions(), 1u);
  }
  // Now 65 s after the send's own write but only 15 s after the last refresh. If a refresh counted
  // as a write, nothing would be resent here.
  clock_.Advance(15s);
  ASSERT_FALSE(svc_->RefreshTransfer(m_, t.ID).error);
  EXPECT_EQ(submissions(), 2u);
}

TEST_F(TransferFollowup, CancelTakesOnlyTransfersNotSent) {
  const Transfer pending = sendPending();
  EXPECT_EQ(svc_->CancelTransfer(m_, pending.ID).error().message(), "only queued/preparing transfers can be canceled");

  Transfer p;
  p.ID = store::newID("tr");
  p.MerchantID = m_;
  p.WalletID = w_.ID;
  p.State = "preparing";
  p.CreatedAt = p.UpdatedAt = clock_.Now();
  ASSERT_TRUE(db().CreateTransfer(p));
  // Canceling must also close the preparation job of the transfer, so one is recorded with
  // metadata that can be checked afterwards.
  db().RecordPreparationJob(m_, w_.ID, p.ID, "preparing", 1000, 2, 500, "", "{\"stage\":1}");
  auto c = svc_->CancelTransfer(m_, p.ID);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->State, "canceled");
  EXPECT_EQ(c->LastStatus, "user-canceled");
  // The job follows the transfer to "canceled" and its metadata survives the change.
  EXPECT_EQ(text("SELECT state || '|' || metadata_json FROM wallet_preparation_jobs"), "canceled|{\"stage\":1}");
  EXPECT_EQ(svc_->CancelTransfer(m_, p.ID).error().message(), "only queued/preparing transfers can be canceled");
  std::vector<std::string> types = eventTypes();
  // The refused second cancel raised no event of its own.
  EXPECT_EQ(std::count(types.begin(), types.end(), "transfer.canceled"), 1);
}

TEST(TransferDiagnostics, MinerInclusionFollowsLocationAndState) {
  // The cases cover spaces around a location, which are ignored, and a longer chain name, which
  // counts as included. The last one has the state "confirmed" without a location: it counts as
  // included by its state alone, while the seen flag and the reason follow the location and still
  // say not visible.
  struct Case {
    std::string state, location, reason;
    bool seen, included;
  } cases[] = {
      {"", "not_found", "tx_not_visible_in_node_mempool_or_chain", false, false},
      {"accepted", " mempool_v21 ", "visible_in_mempool_waiting_for_candidate_block", true, false},
      {"", "chain_xolunnative", "included_or_confirmed", true, true},
      {"confirmed", "", "tx_not_visible_in_node_mempool_or_chain", false, true},
  };
  for (const Case& c : cases) {
    rpcclient::TxStatus st;
    st.State = c.state;
    st.Location = c.location;
    const json::Value m = minerInclusionDiagnosticsR1C22G(st);
    EXPECT_EQ(m.at("mempool_v21_seen"), c.seen) << c.location;
    EXPECT_EQ(m.at("miner_considered"), c.seen);
    EXPECT_EQ(m.at("miner_skipped_reason"), c.reason);
    EXPECT_EQ(m.at("included_in_candidate_block"), c.included);
    EXPECT_EQ(m.at("policy_hard_vweight"), 75000000);
  }
}

}  // namespace
}  // namespace kwo::product::service
