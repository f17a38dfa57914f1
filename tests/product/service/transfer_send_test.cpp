// Server-side sends through the real service on a real store file: the scripted ring wallet holds
// the wallet's outputs and the scripted loopback node answers submissions and status reads.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "consensus/consensus.h"
#include "params/params.h"
#include "product/service/send_rig.h"
#include "product/service/send_steps.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "product/support/fake_node.h"
#include "product/support/fake_ring_wallet.h"
#include "product/support/schema_list.h"
#include "support/child_process.h"
#include "support/tempdir.h"
#include "wallet/ringwallet.h"

namespace kwo::product::service {
namespace {

// Runs transfers from request to stored outcome and compares what they leave in the transfer row,
// the input reservations, the wallet's frozen inputs and the node's request log. Replies and fee
// diagnoses are scripted before the call under test, because the service uses them up while it
// quotes, builds, broadcasts and reads the status back. The fixture keeps one rig for a whole test
// body, while the outcome tables create a SendRig per case so that counts and rows start from
// nothing. The crash tests kill a child process that works on the same store file, then reopen the
// store and check what the next caller finds.
class TransferSend : public ::testing::Test, protected SendRig {};

TEST(TransferNodeMaps, StatusMapStateAndConflictWords) {
  // The initialiser is positional and its numbers all differ, so two swapped fields would show: 9
  // must come back as the height, 2 as the confirmations and 70 as the weight.
  rpcclient::TxStatus st{"confirmed", "chain", "ab", "", 9, 2, "bh", 100, 70, 80};
  json::Value m = txStatusToMap(st);
  EXPECT_EQ(m["accepted"], true);
  EXPECT_EQ(m["height"], 9u);
  EXPECT_EQ(m["confirmations"], 2);
  EXPECT_EQ(m["weight"], 70u);
  EXPECT_EQ(m["miner_inclusion_diagnostics"], minerInclusionDiagnosticsR1C22G(st));
  EXPECT_EQ(m["r1c22g_activity_miner_inclusion_telemetry_marker"], "KWO_R1C22G_ACTIVITY_MINER_INCLUSION_TELEMETRY=1");
  st.State = "rejected";
  st.Location = "rejected";
  EXPECT_FALSE(txStatusToMap(st).contains("accepted"));  // left out, never false

  // A known location outweighs the accepted flag: "rejected" with accepted true is failed, and
  // "mempool_v21" with accepted false is pending. With an unknown or non-string location the flag
  // decides, and only a real boolean counts, so the string "true" still gives "sending".
  struct StateCase {
    json::Value map;
    const char* state;
  } states[] = {
      {{{"location", "chain"}}, "confirmed"},
      {{{"location", "chain_xolunnative"}}, "confirmed"},
      {{{"location", "mempool_v21"}, {"accepted", false}}, "pending"},
      {{{"location", "rejected"}, {"accepted", true}}, "failed"},
      {{{"location", "Chain"}, {"accepted", true}}, "pending"},  // compared exactly
      {{{"location", "elsewhere"}}, "sending"},
      {{{"location", 7}, {"accepted", true}}, "pending"},
      {{{"accepted", "true"}}, "sending"},
      {json::Value::object(), "sending"},
  };
  for (const StateCase& c : states) EXPECT_EQ(deriveTransferState(c.map), c.state) << c.map.dump();

  EXPECT_FALSE(isDuplicateKeyImageConflict(nullptr));
  // Only a conflict with a spend already on the chain is worth a rebuild from other inputs; the
  // pool conflict is not, however close its wording. "linking tag seen" gives false here although
  // sendAndCheck reports linking tag refusals under the same root cause as duplicate key images,
  // so the two decisions must be kept apart.
  struct ConflictCase {
    const char* text;
    bool rebuild;
  } conflicts[] = {{"tx refused: Duplicate Key Image", true}, {"KEY_IMAGE_CHAIN_CONFLICT", true},
                   {"key_image_mempool_conflict", false}, {"duplicate xolun nullifier", false},
                   {"linking tag seen", false}, {"connection refused", false}};
  for (const ConflictCase& c : conflicts) {
    const Error e(c.text);
    EXPECT_EQ(isDuplicateKeyImageConflict(&e), c.rebuild) << c.text;
  }
}

// sendAndCheck strips blanks and a lower-case 0x, parses the transaction locally, submits it and
// then asks for its status. The test follows that order: a full pass, a local parse failure,
// refusals by the node, and a failed status read.
TEST_F(TransferSend, SendAndCheckParsesFirstAndClassifiesRefusals) {
  const std::string hex = rawHex();
  // Two hex digits make one byte; the error texts below quote this size.
  const size_t bytes = hex.size() / 2;

  auto full = svc_->sendAndCheck("  0x" + hex + " ");
  ASSERT_TRUE(full) << full.error().message();
  // The last request is the status read, so the submission is the one before it. Its parameter
  // must be the bare hex, without the prefix and blanks passed in.
  EXPECT_EQ(node_.Requests().at(node_.Requests().size() - 2).params[0], hex);
  EXPECT_EQ((*full)["accepted"], true);
  EXPECT_EQ((*full)["state"], "accepted");
  // The location and the vweight come from the status read: the map at the end of this test, where
  // that read fails, has neither.
  EXPECT_EQ((*full)["location"], "mempool_v21");
  EXPECT_EQ((*full)["txid"], "node-txid");
  EXPECT_EQ((*full)["wtxid"], "wt");
  EXPECT_EQ((*full)["vweight"], 5000u);

  // The capital prefix is not ours to strip: the local parse refuses it before any node call.
  const size_t before = submissions();
  auto upper = svc_->sendAndCheck("0X" + hex);
  ASSERT_FALSE(upper);
  // The size in the message is half the length of the text as given. The unstripped "0X" adds two
  // characters, which is why one byte more than the transaction's own size is expected.
  EXPECT_TRUE(upper.error().message().starts_with("client-signed raw_tx_hex local parse failed before node RPC: "));
  EXPECT_TRUE(upper.error().message().ends_with("; raw_tx_hex_bytes=" + std::to_string(bytes + 1) +
                                                "; marker=KWO_NODE_RPC_LARGE_RAWTX_JSON_CA=1"))
      << upper.error().message();
  EXPECT_EQ(submissions(), before);

  // The hint is chosen by words in the node's message, in either case of letters for the linking
  // tag. The last row matches no known cause and gets the general text about reaching the node.
  struct Refusal {
    const char* node;
    const char* rootCause;
  } refusals[] = {
      {"tx rejected: Duplicate Key Image", "root_cause=selected_output_already_spent_key_image_conflict"},
      {"LINKING TAG already seen", "root_cause=selected_output_already_spent_key_image_conflict"},
      {"ring member commitment missing from output set", "root_cause=chain_preserving_ring_member_commitment"},
      {"verify_xolun_ring_members: bad", "root_cause=chain_preserving_ring_member_commitment"},
      {"fee too low", "node_rpc_body_limit_removed=true; if error is connect refused, KWO R1 mainnet RPC "
                      "127.0.0.1:33555 is not reachable from merchantd"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.node);
    node_.Script(kSend, {FakeNodeReply::Error(-26, r.node)});
    auto refused = svc_->sendAndCheck(hex);
    ASSERT_FALSE(refused);
    const std::string msg = refused.error().message();
    EXPECT_TRUE(msg.starts_with("node RPC sendrawxolunnativetransaction failed: ")) << msg;
    EXPECT_NE(msg.find(r.node), std::string::npos) << msg;
    // The hint follows the node's own message instead of replacing it, and the size is now the
    // exact one because this hex parsed.
    EXPECT_NE(msg.find("; raw_tx_hex_bytes=" + std::to_string(bytes) + "; " + r.rootCause), std::string::npos) << msg;
  }

  // Without a read-back: the submission's own four members, its txid untrimmed.
  node_.Script(kSend, {accepted()});
  node_.Script("gettxstatus", {FakeNodeReply::Error(-5, "no such tx")});
  auto shortMap = svc_->sendAndCheck(hex);
  // A failed status read does not fail the send, since the node has already taken the transaction
  // by then.
  ASSERT_TRUE(shortMap);
  // Comparing the whole dump also catches an extra member, which checks on single members would
  // miss.
  EXPECT_EQ(shortMap->dump(), R"({"accepted":true,"state":"accepted","txid":" sub ","wtxid":"wt"})");
}

// With an automatic fee, each trial is diagnosed and the suggestion becomes the fee of the next
// trial, until a trial pays at least what its own diagnosis asks. A trial freezes its inputs, so
// the ones not returned have to be released.
TEST_F(TransferSend, BuildConvergesWithinFiveBuildsAndReleasesTrials) {
  struct Case {
    const char* name;
    uint64_t manualFee, maxAutoFee;
    // One diagnosis per build, in order. For 1200 then 1100, the first trial pays less than 1200,
    // the second is built at 1200, and 1100 is covered by that, so the fee is 1200 after two
    // builds. For 100 to 500, the fifth trial is built at 400 and returned, although its diagnosis
    // asks for 500.
    std::vector<AutoFeeDiagnostics> diagnoses;
    uint64_t fee;  // of the returned build
    size_t builds;
    // An empty text means the build succeeds. The two policy rows show that a manual fee skips the
    // search for a fee but not the check of the weight limit.
    std::string error;
  } cases[] = {
      {"manual fee: one build", 50000, 0, {diagnosis(999999)}, 50000, 1, ""},
      {"second trial meets its fee", 0, 0, {diagnosis(1200), diagnosis(1100)}, 1200, 2, ""},
      {"five builds at most",
       0,
       0,
       {diagnosis(100), diagnosis(200), diagnosis(300), diagnosis(400), diagnosis(500)},
       400,
       5,
       ""},
      {"zero suggestion", 0, 0, {diagnosis(0)}, 0, 1, "node returned zero auto-fee suggestion"},
      {"above the cap", 0, 1000, {diagnosis(1200)}, 0, 1, "auto fee 1200 exceeds max-auto-fee 1000"},
      {"policy, automatic", 0, 0, {diagnosis(1200, 90000, 75000)}, 0, 1,
       "policy_vweight: tx vweight too high (vweight=90000 max=75000 inputs=1 strategy=smallest)"},
      {"policy, manual", 3000, 0, {diagnosis(1200, 90000, 75000)}, 0, 1,
       "policy_vweight: tx vweight too high (vweight=90000 max=75000 inputs=1 strategy=smallest)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wallet_.ScriptDiagnoses(c.diagnoses);
    // The counter runs on across the cases, so each case looks at the difference.
    const size_t before = builds();
    auto b = svc_->buildRingSend(w_.WalletDir, to_, kCoin / 2, c.manualFee, 1.1, c.maxAutoFee, "", nullptr);
    EXPECT_EQ(builds() - before, c.builds);
    if (!c.error.empty()) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), c.error);
      // A refused trial has already frozen its input, and leaving it frozen would block that
      // output for later sends.
      EXPECT_EQ(frozen(), 0);
      continue;
    }
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->Fee, c.fee);
    // Parsing the returned bytes again proves that the reported txid and fee describe the
    // transaction that would be broadcast, not an earlier trial.
    const wire::XolunNativeTxV1 tx = rpcclient::ParseRingTx(b->RawTxHex).value();
    EXPECT_EQ(tx.TxID(), b->TxID);
    EXPECT_EQ(tx.Fee, c.fee);
    EXPECT_EQ(frozen(), 1);  // only the returned trial's input
    EXPECT_EQ(wallet_.ListRingWalletSentInputsForTx(w_.WalletDir, b->TxID).value().size(), 1u);
    // Releases the input by hand, so that the next case can spend it and its own frozen count
    // starts at zero.
    ASSERT_TRUE(wallet_.ClearRingWalletFrozenForTx(w_.WalletDir, b->TxID));
  }
}

TEST_F(TransferSend, ReservationNamesWhatItCouldNotReserve) {
  // The wallet has no inputs recorded for this txid yet, so the third call below finds nothing to
  // reserve. It must refuse, because a broadcast without reservations would leave the outputs open
  // to another transfer.
  const Hash32 txid = Hash32{7};
  // A transfer id made of blanks counts as missing.
  EXPECT_EQ(svc_->reserveTransferInputs(&w_, " ", "att", txid, kTransferReservationTTL).Err->message(),
            "reservation requires wallet and transfer id");
  EXPECT_EQ(svc_->reserveTransferInputs(nullptr, "tr_1", "att", txid, kTransferReservationTTL).Err->message(),
            "reservation requires wallet and transfer id");
  EXPECT_EQ(svc_->reserveTransferInputs(&w_, "tr_1", "att", txid, kTransferReservationTTL).Err->message(),
            "selected inputs unavailable; refusing broadcast without output-level reservation");
  EXPECT_EQ(db().MetricsSnapshot()["kwo_input_reservation_missing_inputs_total"], 1);

  wallet_.TrackInputs(w_.WalletDir, txid, {10, 11, 12});
  wallet::store::OwnedOutput taken;
  // Output 11 is one of the three inputs just tracked, and holding it for another transfer leaves
  // 10 and 12 to reserve.
  taken.GIDX = 11;
  ASSERT_EQ(db().CreateOutputReservations(w_.ID, "tr_other", "", "aa", {&taken, 1}, kTransferReservationTTL).size(),
            1u);
  InputReservation r = svc_->reserveTransferInputs(&w_, "tr_1", "att", txid, kTransferReservationTTL);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "input reservation conflict: reserved 2 of 3 selected inputs");
  // The ids of the rows that were reserved come back together with the error, so the caller can
  // release exactly those.
  EXPECT_EQ(r.IDs.size(), 2u);
  EXPECT_EQ(db().MetricsSnapshot()["kwo_input_reservation_conflict_total"], 1);
  // Row 11 belongs to tr_other. Rows 10 and 12 stay reserved after the conflict, because releasing
  // them is left to the caller.
  EXPECT_EQ(reservations(), "10:reserved 11:reserved 12:reserved");
}

// The submission is accepted in each case, and the status read that follows settles the state.
// That is why a later "rejected" gives a failed transfer with released inputs, yet CreateTransfer
// returns no error and the event is still "transfer.created".
TEST(TransferSendOutcomes, OutcomeFollowsTheNodesWord) {
  struct Case {
    const char* name;
    FakeNodeReply readBack;
    const char* state;
    // When the status read fails, the word from the submission itself, "accepted", is kept and the
    // transfer stays pending.
    const char* lastStatus;
    const char* lastError;
    std::vector<std::string> events;
    const char* reservation;
  } cases[] = {
      {"in the pool", status("accepted", "mempool_v21"), "pending", "mempool_v21", "", {"transfer.created"},
       "broadcasted"},
      {"refused after all", status("rejected", "rejected", "fee below floor"), "failed", "rejected",
       "fee below floor", {"transfer.created"}, "released"},
      {"already mined", status("confirmed", "chain"), "confirmed", "chain", "",
       {"transfer.confirmed", "transfer.created"}, "broadcasted"},
      {"no read-back", FakeNodeReply::Error(-5, "busy"), "pending", "accepted", "", {"transfer.created"},
       "broadcasted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendRig r;  // a fresh service, store and wallet per case
    // Must be scripted before CreateTransfer, which reads the status within the same call.
    r.node_.Script("gettxstatus", {c.readBack});
    store::WorkflowOutcome out = r.svc_->CreateTransfer(r.m_, r.request(kCoin / 2));
    ASSERT_FALSE(out.error) << out.error->message();
    ASSERT_TRUE(out.transfer && out.answer);
    const Transfer t = r.stored(out.transfer->ID);
    EXPECT_EQ(t.State, c.state);
    EXPECT_EQ(t.LastStatus, c.lastStatus);
    EXPECT_EQ(t.LastError, c.lastError);
    EXPECT_EQ(t.TxID.size(), 64u);
    EXPECT_EQ(t.Fee, 2000u);
    // The confirmation time stays at its zero value unless the node reported the transaction on
    // the chain.
    EXPECT_EQ(t.ConfirmedAt != store::Time{}, std::string(c.state) == "confirmed");
    EXPECT_EQ(r.eventTypes(), c.events);
    EXPECT_EQ(r.attempts(), std::string(c.state) + "|" + c.lastError);
    EXPECT_EQ(r.reservations(), "10:" + std::string(c.reservation));
    const auto sent = r.wallet_.FindSentXolunNativeByIdempotencyKey(r.w_.WalletDir, "").value();
    EXPECT_FALSE(sent);  // a blank key finds none; the row is read by txid below
    EXPECT_EQ(r.wallet_.ListRingWalletSentInputsForTx(r.w_.WalletDir, HexDecode32(t.TxID).value()).value().size(), 1u);
  }
}

// A duplicate key image refusal earns one rebuild and one more submission. Other refusals, and a
// second conflict, end the transfer as failed.
TEST(TransferSendOutcomes, BroadcastRefusalsAndTheOneRebuild) {
  const std::string conflict = "tx rejected: Duplicate Key Image";
  struct Case {
    const char* name;
    // One reply per submission, in order. With a conflict followed by an acceptance, the first
    // build is refused and the second goes through, hence two submissions and two builds.
    std::vector<FakeNodeReply> sends;
    const char* state;
    const char* lastStatus;
    size_t submissions, builds;
  } cases[] = {
      {"pool conflict fails at once", {FakeNodeReply::Error(-26, "key_image_mempool_conflict")}, "failed",
       "broadcast-failed", 1, 1},
      {"rebuild goes through", {FakeNodeReply::Error(-26, conflict), accepted()}, "pending", "mempool_v21", 2, 2},
      {"no second rebuild", {FakeNodeReply::Error(-26, conflict), FakeNodeReply::Error(-26, "DUPLICATE KEY IMAGE")},
       "failed", "broadcast-failed", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendRig r;
    r.node_.Script(kSend, c.sends);
    // The key is also stored with the wallet's own record of the send, which is how that record is
    // found below.
    store::WorkflowOutcome out = r.svc_->CreateTransfer(r.m_, r.request(kCoin / 2, "k-1"));
    // The transfer is returned even when the send fails, so the caller can point at the failed
    // row.
    ASSERT_TRUE(out.transfer);
    const Transfer t = r.stored(out.transfer->ID);
    EXPECT_EQ(t.State, c.state);
    EXPECT_EQ(t.LastStatus, c.lastStatus);
    EXPECT_EQ(r.submissions(), c.submissions);
    EXPECT_EQ(r.sendBuilds(true), c.builds);
    const auto sent = r.wallet_.FindSentXolunNativeByIdempotencyKey(r.w_.WalletDir, "k-1").value();
    ASSERT_TRUE(sent);
    if (std::string(c.state) == "failed") {
      ASSERT_TRUE(out.error);
      EXPECT_FALSE(out.answer);
      EXPECT_EQ(t.LastError, out.error->message());
      EXPECT_TRUE(t.LastError.starts_with("node RPC sendrawxolunnativetransaction failed: ")) << t.LastError;
      // A failed send reports one event, whether it was submitted once or twice; the refused first
      // attempt is not announced separately.
      EXPECT_EQ(r.eventTypes(), std::vector<std::string>{"transfer.failed"});
      EXPECT_EQ(sent->State, "rejected");
      EXPECT_EQ(sent->LastStatus, "broadcast-failed");
    } else {
      EXPECT_FALSE(out.error);
      EXPECT_EQ(r.eventTypes(), std::vector<std::string>{"transfer.created"});
      EXPECT_EQ(sent->State, "pending");
    }
    // Two builds mean the rebuild path ran. The sync count is one when the rebuild succeeds and
    // two when it is refused as well: the second conflict brings another sync but no third build.
    if (c.builds == 2) {
      // The rebuild came from a re-synced wallet, and the first transaction's rows were released.
      EXPECT_EQ(r.sinceQuote("SyncRingWalletFromSource"), std::string(c.state) == "failed" ? 2u : 1u);
      // Keeps the earliest submission, the refused one. The wallet's record and the stored
      // transfer must both name a different transaction, the rebuilt one.
      std::string firstRaw;
      for (const auto& req : r.node_.Requests())
        if (req.method == kSend && firstRaw.empty()) firstRaw = req.params[0].get<std::string>();
      EXPECT_NE(HexEncode(sent->TxID), HexEncode(rpcclient::ParseRingTx(firstRaw).value().TxID()));
      EXPECT_EQ(t.TxID, HexEncode(sent->TxID));
    }
    // Both builds may have left rows here. After a success the first build's rows are released and
    // the second's are broadcasted; after a failure no row may still hold an output.
    const std::string rs = r.reservations();
    if (std::string(c.state) == "failed") {
      EXPECT_EQ(rs.find("broadcasted"), std::string::npos) << rs;
      EXPECT_EQ(rs.find("reserved"), std::string::npos) << rs;
    } else {
      EXPECT_NE(rs.find("released"), std::string::npos) << rs;
      EXPECT_NE(rs.find("broadcasted"), std::string::npos) << rs;
    }
  }
}

// While the node holds the rebuilt transaction's submission, the row already names it: "sending"
// with the new txid and the rebuild's status, so a crash there leaves a transaction the refresh
// can follow.
TEST_F(TransferSend, TheRebuildIsStoredBeforeItsBroadcast) {
  // The delayed reply keeps the second submission open for two seconds, which gives the polling
  // loop below time to see the row in between.
  FakeNodeReply slow = accepted();
  slow.delay = std::chrono::seconds(2);
  node_.Script(kSend, {FakeNodeReply::Error(-26, "Duplicate Key Image"), slow});
  std::atomic<bool> done = false;
  store::WorkflowOutcome out;
  // The send blocks until the node answers, so it needs its own thread. Its outcome is read only
  // after the join.
  std::thread send([&] {
    out = svc_->CreateTransfer(m_, request(kCoin / 2));
    done = true;
  });
  std::string row;
  // Also stops when the send finishes, so a missing intermediate row fails the comparison below
  // instead of hanging the test.
  while (!done && row != "sending|local-build-retry-after-conflict|64") {
    // The length stands for the txid: 32 bytes in hex are 64 characters, and an empty txid would
    // give 0.
    row = text("SELECT state || '|' || last_status || '|' || length(txid) FROM transfers");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  send.join();
  EXPECT_EQ(row, "sending|local-build-retry-after-conflict|64");
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(stored(out.transfer->ID).State, "pending");
  EXPECT_EQ(submissions(), 2u);
}

// The conflict has to be found before the broadcast. By then the build has frozen its inputs and
// two rows are reserved, and both must be undone when the send fails.
TEST_F(TransferSend, ReservationConflictFailsTheSendAndReleasesEveryRow) {
  wallet_.ScriptNextBuildInputs({10, 11, 12});  // the quote's trial, released again
  wallet_.ScriptNextBuildInputs({10, 11, 12});  // the send's build
  wallet::store::OwnedOutput taken;
  // Output 12 is the last of the three scripted inputs, so 10 and 11 are reserved and then have to
  // be given back.
  taken.GIDX = 12;
  ASSERT_EQ(db().CreateOutputReservations(w_.ID, "tr_other", "", "aa", {&taken, 1}, kTransferReservationTTL).size(),
            1u);
  store::WorkflowOutcome out = svc_->CreateTransfer(m_, request(kCoin / 2));
  ASSERT_TRUE(out.error && out.transfer);
  EXPECT_EQ(out.error->message(), "input reservation conflict: reserved 2 of 3 selected inputs");
  const Transfer t = stored(out.transfer->ID);
  EXPECT_EQ(t.State, "failed");
  EXPECT_EQ(t.LastStatus, "reservation-failed");
  EXPECT_EQ(submissions(), 0u);
  EXPECT_EQ(frozen(), 0);
  // The other transfer's row is untouched; this send's two are released by its exit step.
  EXPECT_EQ(reservations(), "10:released 11:released 12:reserved");
  EXPECT_EQ(eventTypes(), std::vector<std::string>{"transfer.failed"});
}

// The mode is stored trimmed and in lower case, and a blank mode becomes "auto". In the last row
// the manual fee of 50000 is ignored: the send builds once, is told 1200, and builds again at that
// fee.
TEST_F(TransferSend, FeeModes) {
  struct Case {
    const char* mode;
    uint64_t manualFee;
    // In the first row the send starts from the quoted 50000 and the diagnosis asks for the same
    // amount, so one build is enough.
    uint64_t suggestion;  // of every diagnosis, the quote's and the send's
    const char* stored;
    size_t builds;  // of the send, after the quote's
    uint64_t fee;
  } cases[] = {
      {"", 0, 50000, "auto", 1, 50000},            // once, at the quote's fee
      {" Manual ", 50000, 1200, "manual", 1, 50000},
      {"Fast", 50000, 1200, "fast", 2, 1200},      // converges; the manual fee counts in manual mode only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    wallet_.ScriptDiagnosis(diagnosis(c.suggestion));
    CreateTransferRequest req = request(kCoin / 2);
    req.FeeMode = c.mode;
    req.ManualFee = c.manualFee;
    store::WorkflowOutcome out = svc_->CreateTransfer(m_, req);
    ASSERT_FALSE(out.error) << out.error->message();
    const Transfer t = stored(out.transfer->ID);
    EXPECT_EQ(t.FeeMode, c.stored);
    EXPECT_EQ(t.Fee, c.fee);
    // Converting to std::string compares the text; two plain pointers would compare addresses.
    EXPECT_EQ(sendBuilds(c.stored == std::string("manual")), c.builds);
    // The send's input stays held by its pending transaction: the next case spends another.
  }
}

// The key alone identifies the transfer. A repeat is answered with the first transfer even if its
// amount, recipient or wallet differs, and it causes no build attempt, row or submission.
TEST_F(TransferSend, OneKeyOneTransfer) {
  store::WorkflowOutcome first = svc_->CreateTransfer(m_, request(kCoin / 2, "order-7"));
  ASSERT_FALSE(first.error);
  const std::string firstAttempts = attempts();
  const store::WalletRecord other = serverWallet("other");

  // The largest amount would be refused as above maximum money if it were checked first, so its
  // success here shows that the key is looked up before the amount is validated.
  struct Case {
    const char* name;
    CreateTransferRequest req;
  } cases[] = {
      {"same request", request(kCoin / 2, "order-7")},
      {"blanks around the key", request(kCoin / 2, "  order-7\t")},
      {"another amount", request(kCoin, "order-7")},
      {"another recipient and wallet", sendRequest(other.ID, w_.Address, 7, "order-7")},
      {"an amount no send can carry", request(std::numeric_limits<uint64_t>::max(), "order-7")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::WorkflowOutcome again = svc_->CreateTransfer(m_, c.req);
    ASSERT_FALSE(again.error) << again.error->message();
    ASSERT_TRUE(again.transfer && again.answer);
    EXPECT_EQ(again.transfer->ID, first.transfer->ID);
    EXPECT_EQ(again.answer->map.at("idempotent_reuse").json, true);
    EXPECT_EQ(again.answer->map.at("transfer").transfers.at(0).ID, first.transfer->ID);
    // The repeated answer still carries a transaction status, so the caller learns where the first
    // transfer stands.
    EXPECT_EQ(again.answer->map.at("tx_status").json["location"], "mempool_v21");
  }
  EXPECT_EQ(attempts(), firstAttempts);
  EXPECT_EQ(submissions(), 1u);
  EXPECT_EQ(transferRows(), "1");

  // A blank key claims nothing: each request is a transfer of its own.
  ASSERT_FALSE(svc_->CreateTransfer(m_, request(kCoin / 2, "  ")).error);
  ASSERT_FALSE(svc_->CreateTransfer(m_, request(kCoin / 2, "")).error);
  EXPECT_EQ(transferRows(), "3");
  // One submission for the keyed transfer and one for each of the two blank-key requests.
  EXPECT_EQ(submissions(), 3u);
}

// Amounts are checked first against maximum money, then against the wallet balance. What passes
// goes out as a single transaction up to 300000000000 and as a split plan above that.
TEST_F(TransferSend, SplitThresholdAndAmountLimits) {
  wallet_.AddOutputs(w_.WalletDir, {FakeRingWallet::NoteOutput(20, 5, 400000000000)});
  // Read after the large output is added, so that balance + 1 is exactly one unit too much.
  const uint64_t balance = wallet_.RingWalletStatus(w_.WalletDir).value().at("balance").get<uint64_t>();
  const params::ChainParams p = params::Active("mainnet");
  const uint64_t maxMoney = static_cast<uint64_t>(consensus::MaxMoney(p));

  // Refused before anything is stored.
  struct Refusal {
    uint64_t amount;
    std::string error;
  } refusals[] = {
      {std::numeric_limits<uint64_t>::max(),
       "amount 18446744073709551615 exceeds maximum money " + std::to_string(maxMoney)},
      {maxMoney + 1, "amount " + std::to_string(maxMoney + 1) + " exceeds maximum money " + std::to_string(maxMoney)},
      {balance + 1, "amount " + std::to_string(balance + 1) + " exceeds wallet balance " + std::to_string(balance)},
  };
  for (const Refusal& r : refusals) {
    // The three refusals share one key on purpose. Had the first of them claimed it, the next call
    // would return that transfer instead of its own error.
    store::WorkflowOutcome out = svc_->CreateTransfer(m_, request(r.amount, "big"));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), r.error);
    EXPECT_FALSE(out.transfer);
  }
  EXPECT_EQ(transferRows(), "0");
  EXPECT_EQ(attempts(), "");
  EXPECT_EQ(text("SELECT count(*) || '' FROM transfer_groups"), "0");

  // Exactly one part is one transaction.
  store::WorkflowOutcome one = svc_->CreateTransfer(m_, request(300000000000));
  ASSERT_FALSE(one.error) << one.error->message();
  EXPECT_EQ(stored(one.transfer->ID).State, "pending");
  EXPECT_FALSE(db().SplitGroupByParent(one.transfer->ID));

  // One unit more is a split plan: the parent is stored before its children go out.
  wallet_.AddOutputs(w_.WalletDir, {FakeRingWallet::NoteOutput(21, 5, 400000000000)});
  // 300000000001 splits into 300000000000 and 1. The second large output was added because the
  // single send above still holds its input.
  store::WorkflowOutcome split = svc_->CreateTransfer(m_, request(300000000001));
  ASSERT_FALSE(split.error) << split.error->message();
  const std::string group = db().SplitGroupByParent(split.transfer->ID).value();
  std::vector<uint64_t> parts;
  const std::vector<store::SplitPaymentChild> children = db().ListSplitChildren(group).value();
  for (const auto& child : children) parts.push_back(child.Amount);
  EXPECT_EQ(parts, (std::vector<uint64_t>{300000000000, 1}));
  const Transfer parent = stored(split.transfer->ID);
  EXPECT_EQ(parent.State, "pending");
  // The parent has no transaction of its own; the children carry them.
  EXPECT_TRUE(parent.TxID.empty());
  // One submission for the single send and one for each of the two children.
  EXPECT_EQ(submissions(), 3u);
}

// A quote that blocks the send, with no preparation to offer, fails the claimed transfer with its
// reason; nothing is built for the send.
TEST_F(TransferSend, QuoteThatBlocksFailsTheTransfer) {
  // The amount has to stay within the balance. Above it, the limit check would refuse the request
  // before anything is stored, and there would be no claimed transfer to fail.
  store::WorkflowOutcome out = svc_->CreateTransfer(m_, request(5 * kCoin + kCoin / 2, "big-one"));
  ASSERT_TRUE(out.error && out.transfer);
  EXPECT_TRUE(out.error->message().starts_with("insufficient funds: need=")) << out.error->message();
  const Transfer t = stored(out.transfer->ID);
  EXPECT_EQ(t.State, "failed");
  EXPECT_EQ(t.LastError, out.error->message());
  // The failed row keeps its key, so a repeat with the same key finds this row.
  EXPECT_EQ(t.IdempotencyKey, "big-one");
  EXPECT_EQ(sinceQuote("BuildXolunNativeFromWalletRPCWithMemo"), 1u);  // the quote's own trial
  EXPECT_EQ(frozen(), 0);
  EXPECT_EQ(attempts(), "failed|" + t.LastError);
  EXPECT_EQ(eventTypes(), std::vector<std::string>{"transfer.failed"});
  EXPECT_EQ(submissions(), 0u);
}

TEST_F(TransferSend, PolicyWeightWithoutPreparationFailsTheTransfer) {
  // The scripted weight of 90000 is above the limit of 75000, so the transaction is refused by
  // policy before the node sees it.
  wallet_.ScriptDiagnosis(diagnosis(1200, 90000, 75000));
  store::WorkflowOutcome out = svc_->CreateTransfer(m_, request(kCoin / 2));
  ASSERT_TRUE(out.error && out.transfer);
  const std::string policy = "policy_vweight: tx vweight too high (vweight=90000 max=75000 inputs=1 strategy=smallest)";
  EXPECT_EQ(out.error->message(), policy);
  const Transfer t = stored(out.transfer->ID);
  EXPECT_EQ(t.State, "failed");
  EXPECT_EQ(t.LastError, policy);
  // The trial had a txid, but a refused trial must not leave one in the row, or the row would name
  // a transaction that was not sent.
  EXPECT_TRUE(t.TxID.empty());
  EXPECT_EQ(frozen(), 0);
  EXPECT_EQ(attempts(), "failed|" + policy);
  EXPECT_EQ(submissions(), 0u);
}

TEST_F(TransferSend, OneKeyOnTwoWalletsAtOnceSendsOnce) {
  const store::WalletRecord other = serverWallet("other");
  CreateTransferRequest a = request(kCoin / 2, "race-1");
  // The two requests differ only in the wallet, so holding a lock on one wallet cannot keep them
  // apart; the claim on the key has to.
  CreateTransferRequest b = a;
  b.WalletID = other.ID;
  // Each thread writes its own outcome, and both are read after the joins.
  store::WorkflowOutcome outA, outB;
  std::thread ta([&] { outA = svc_->CreateTransfer(m_, a); });
  std::thread tb([&] { outB = svc_->CreateTransfer(m_, b); });
  ta.join();
  tb.join();
  ASSERT_FALSE(outA.error) << outA.error->message();
  ASSERT_FALSE(outB.error) << outB.error->message();
  EXPECT_EQ(outA.transfer->ID, outB.transfer->ID);
  EXPECT_EQ(submissions(), 1u);
  EXPECT_EQ(transferRows(), "1");
  EXPECT_EQ(frozen(w_) + frozen(other), 1);  // the side that lost the key built nothing
}

// The child half of the crash test: sends one transfer on the store file the parent prepared,
// and is killed by the parent once the node has the submission.
TEST(TransferSendCrashChild, Run) {
  const char* db = std::getenv("KWO_TRANSFER_CRASH_DB");
  // An ordinary run of all tests reaches this one too, and without the variables there is nothing
  // for it to work on.
  if (db == nullptr) GTEST_SKIP() << "started by TransferSendCrash only";
  // The scripted wallet lives in the memory of its process, so the child sets up its own with the
  // same directory name. The store file and the node are what it shares with the parent.
  FakeRingWallet wallet;
  const std::string dir = std::getenv("KWO_TRANSFER_CRASH_WALLET_DIR");
  wallet.AddWallet(dir);
  wallet.AddOutputs(dir, {FakeRingWallet::NoteOutput(10, 5, kCoin)});
  wallet.ScriptDiagnosis(diagnosis(1000));
  Config cfg;
  cfg.DBPath = db;
  cfg.WalletsRoot = fs::path(db).parent_path() / "wallets";
  cfg.RPCURL = std::getenv("KWO_TRANSFER_CRASH_NODE");
  cfg.ringWallet = &wallet;
  // Starts at the rig's start time, so that leases and timestamps written here fit the parent's
  // clock. It is declared before the service and so is destroyed after it.
  ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(SendRig::kStart))};
  cfg.clock = &clock;
  std::unique_ptr<Service> svc = NewService(cfg).value();
  // A named step ends this process there, as a crash would.
  if (std::getenv("KWO_TRANSFER_CRASH_AT") != nullptr) {
    // SIGKILL cannot be caught, so no destructor or cleanup runs and the store keeps what was
    // written up to this step.
    SetSendStepHookForTesting([](std::string_view step) {
      if (step == std::getenv("KWO_TRANSFER_CRASH_AT")) ::raise(SIGKILL);
    });
  }
  // The fallback key is the one the broadcast crash test retries with; the claim crash test passes
  // its own.
  const char* key = std::getenv("KWO_TRANSFER_CRASH_KEY");
  const CreateTransferRequest req =
      sendRequest(std::getenv("KWO_TRANSFER_CRASH_WALLET"), std::getenv("KWO_TRANSFER_CRASH_TO"), kCoin / 2,
                  key != nullptr ? key : "crash-1", "manual", 2000);
  (void)svc->CreateTransfer(std::getenv("KWO_TRANSFER_CRASH_MERCHANT"), req);
}

TEST_F(TransferSend, KilledAfterTheBroadcastTheKeyStillHoldsTheTransfer) {
  // The read-back is held back, so the child is still inside the send when it is killed.
  node_.Script("gettxstatus", {{status("accepted", "mempool_v21").result, std::nullopt, std::chrono::seconds(5)},
                               status("accepted", "mempool_v21")});
  // Closes the parent's service before the child opens the same store file.
  svc_.reset();
  setenv("KWO_TRANSFER_CRASH_DB", (dir_ / "merchantd.sqlite").c_str(), 1);
  setenv("KWO_TRANSFER_CRASH_WALLET_DIR", w_.WalletDir.c_str(), 1);
  setenv("KWO_TRANSFER_CRASH_NODE", node_.URL().c_str(), 1);
  setenv("KWO_TRANSFER_CRASH_WALLET", w_.ID.c_str(), 1);
  setenv("KWO_TRANSFER_CRASH_TO", to_.c_str(), 1);
  setenv("KWO_TRANSFER_CRASH_MERCHANT", m_.c_str(), 1);
  {
    kwo::testing::ChildProcess child("test_product_service", {"--gtest_filter=TransferSendCrashChild.Run"});
    // The child got its copy of the variables when it started. Removing them here keeps later
    // tests in this process from picking them up.
    for (const char* v : {"KWO_TRANSFER_CRASH_DB", "KWO_TRANSFER_CRASH_WALLET_DIR", "KWO_TRANSFER_CRASH_NODE",
                          "KWO_TRANSFER_CRASH_WALLET", "KWO_TRANSFER_CRASH_TO", "KWO_TRANSFER_CRASH_MERCHANT"}) {
      unsetenv(v);
    }
    ASSERT_TRUE(child.started());
    // The status is asked for only after the submission was answered, so seeing that request
    // proves the broadcast is done while the child is still waiting inside the send.
    bool readBackAsked = false;
    while (!readBackAsked) {
      for (const auto& r : node_.Requests()) readBackAsked |= r.method == "gettxstatus";
      if (!readBackAsked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
  }
  ASSERT_EQ(submissions(), 1u);

  // The dead sender's lease holds the wallet until it expires; the retry comes after that.
  clock_.Advance(std::chrono::seconds(901));
  open();
  const std::string rows = text("SELECT state || '|' || length(txid) || '|' || last_status FROM transfers");
  // The txid is stored before the broadcast and the state still says "sending", so the row names
  // the transaction although its sender died before recording the node's answer.
  EXPECT_EQ(rows, "sending|64|local-build");
  store::WorkflowOutcome retry = svc_->CreateTransfer(m_, request(kCoin / 2, "crash-1"));
  ASSERT_FALSE(retry.error) << retry.error->message();
  EXPECT_EQ(retry.answer->map.at("idempotent_reuse").json, true);
  EXPECT_EQ(submissions(), 1u);
  // The child's build happened in the child's own wallet, so any build counted here would come
  // from the retry.
  EXPECT_EQ(builds(), 0u);
}

// A send killed right after its claim, before anything is built, leaves a "queued" row without a
// transaction and its wallet's lease row behind. The killed sender was a process of this host, so
// the lease is taken over at once, and the claim is failed with its reason by whichever comes
// first, the retry with the same key or the runtime pass; nothing is built or sent for it.
TEST_F(TransferSend, ClaimCutOffBeforeItsBuildIsFailedByTheRetryOrTheRuntimePass) {
  svc_.reset();
  for (const std::string by : {"retry", "runtime pass"}) {
    SCOPED_TRACE(by);
    // A key per round, because the first round's failed row keeps its key and a shared one would
    // be answered with that row.
    const std::string key = "cut-" + by;
    const std::vector<std::pair<const char*, std::string>> env = {
        {"KWO_TRANSFER_CRASH_DB", dbPath()},       {"KWO_TRANSFER_CRASH_WALLET_DIR", w_.WalletDir},
        {"KWO_TRANSFER_CRASH_NODE", node_.URL()},  {"KWO_TRANSFER_CRASH_WALLET", w_.ID},
        {"KWO_TRANSFER_CRASH_TO", to_},            {"KWO_TRANSFER_CRASH_MERCHANT", m_},
        {"KWO_TRANSFER_CRASH_AT", "claimed"},      {"KWO_TRANSFER_CRASH_KEY", key},
    };
    for (const auto& [name, value] : env) setenv(name, value.c_str(), 1);
    {
      kwo::testing::ChildProcess child("test_product_service", {"--gtest_filter=TransferSendCrashChild.Run"});
      for (const auto& [name, value] : env) unsetenv(name);
      ASSERT_TRUE(child.started());
      // Checks that the child died from the signal at the named step. A child that skipped or
      // finished normally would leave a different store and make the checks below meaningless.
      const int status = child.Wait();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    // A fatal assertion inside open() returns only from open(); this wrapper stops the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(open());
    auto claimed = db().FindTransferByIdempotency(m_, key);
    ASSERT_TRUE(claimed && *claimed);
    const std::string id = (*claimed)->ID;
    EXPECT_EQ((*claimed)->State, "queued");
    EXPECT_EQ((*claimed)->TxID, "");
    EXPECT_EQ(text("SELECT count(*) || '' FROM wallet_locks"), "1");  // the dead sender's

    // In this round the pass has already failed the claim, so the retry below merely finds it. In
    // the other round the retry itself has to fail it.
    if (by == "runtime pass") {
      svc_->processCommercialRuntimePass(Context::Background());
      EXPECT_EQ(stored(id).State, "failed");
      EXPECT_EQ(stored(id).LastError, "interrupted before build");
    }
    store::WorkflowOutcome retry = svc_->CreateTransfer(m_, request(kCoin / 2, key));
    // The call succeeds although the transfer it returns has failed: a repeat reports the state of
    // the stored transfer and does not start a new send.
    ASSERT_FALSE(retry.error) << retry.error->message();
    ASSERT_TRUE(retry.transfer && retry.answer);
    EXPECT_EQ(retry.transfer->ID, id);
    EXPECT_EQ(retry.answer->map.at("idempotent_reuse").json, true);
    EXPECT_EQ(retry.transfer->State, "failed");
    EXPECT_EQ(retry.transfer->LastError, "interrupted before build");
    EXPECT_EQ(stored(id).State, "failed");
    EXPECT_EQ(text("SELECT count(*) || '' FROM wallet_locks"), "0");
    // Closes the store again before the next round's child opens it.
    svc_.reset();
  }
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(submissions(), 0u);
  EXPECT_EQ(builds(), 0u);
  // One event per claim: in the second round the retry does not report the failure again after the
  // runtime pass has done so.
  EXPECT_EQ(eventTypes(), (std::vector<std::string>{"transfer.failed", "transfer.failed"}));
  // A later pass leaves the failed claims as they are.
  svc_->processCommercialRuntimePass(Context::Background());
  EXPECT_EQ(text("SELECT group_concat(state, ' ') FROM transfers"), "failed failed");
  EXPECT_EQ(submissions(), 0u);
}

}  // namespace
}  // namespace kwo::product::service
