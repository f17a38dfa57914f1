// The automatic preparation workflow and wallet maintenance through the real service on a real
// store file: the scripted ring wallet plans stages and builds final sends, the scripted loopback
// node answers broadcasts and status reads, and a manual clock steps through the stage's grace.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "params/params.h"
#include "product/service/engine_rig.h"
#include "product/service/public.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "product/support/schema_list.h"
#include "wallet/ringwallet.h"

namespace kwo::product::service {
namespace {

namespace fs = std::filesystem;

// Checks how a transfer whose final build is too heavy is carried through consolidation stages to
// its send, and how idle wallets get the same consolidation without a transfer. Most workflow
// tests seed a preparing transfer and a job row holding its workflow as JSON, script the answers,
// set the clock and run one step at a time. Outcomes are largely read back from the store, so they
// show what would survive a restart. Node, wallet and clock are shared within a test: answers are
// scripted before the step that uses them, and frozen outputs stay frozen until released.
constexpr const char* kStatus = "gettxstatus";
// 64 hex digits parse as a 32-byte hash, so a workflow with this id gets as far as the node's
// status read.
const std::string kStageTx(64, 'a');  // shortTxid: "aaaaaaaaaaaa"

// The txid "sub" is not a hash. A test below parses the stored TxID of a sent transfer as 32
// bytes, so that id cannot be taken from this reply.
FakeNodeReply accepted() {
  return FakeNodeReply::Result({{"accepted", true}, {"state", "accepted"}, {"txid", "sub"}, {"wtxid", "wt"}});
}
// Only the location "rejected" changes the state. Every other location, even "not_found", is
// reported as accepted, so tests steer the outcome through location, reason and confirmations.
FakeNodeReply status(const std::string& location, const std::string& reason = "", int confirmations = 0) {
  return FakeNodeReply::Result({{"state", location == "rejected" ? "rejected" : "accepted"},
                                {"location", location},
                                {"txid", "node-txid"},
                                {"reason", reason},
                                {"fee", 2000},
                                {"weight", 700},
                                {"vweight", 5000},
                                {"confirmations", confirmations}});
}
// An RPC error leaves the stage's fate unknown, which is a different case from a node that answers
// "not_found".
FakeNodeReply lookupFails() { return FakeNodeReply::Error(-1, "node busy"); }
// The suggested fee equals the manual fee of 2000 in workflow(), so tests vary only the weight,
// the policy limit and the input count.
AutoFeeDiagnostics diagnosis(uint64_t vweight, uint64_t policyMax, int64_t inputs) {
  AutoFeeDiagnostics d;
  d.SuggestedFee = 2000;
  d.VWeight = vweight;
  d.PolicyMaxVWeight = policyMax;
  d.InputCount = inputs;
  d.SelectionHint = "smallest";
  return d;
}
// A final build the node's weight policy refuses: "vweight=90000000 max=75000000 inputs=10".
AutoFeeDiagnostics tooHeavy() { return diagnosis(90000000, 75000000, 10); }
// A vweight of 5000 is far under the limit of 75000000. The constructor installs this as the
// default, so a test that needs a weight refusal must script tooHeavy() itself.
AutoFeeDiagnostics fits() { return diagnosis(5000, 75000000, 1); }

// Gives each test one merchant, one wallet and three spendable notes. workflow() and seed() put a
// stored preparation in place, advance() runs one step on it, and the other helpers read the
// result from the store, the wallet or the node's request log.
class Preparation : public ::testing::Test, protected EngineRig {
 protected:
  // The order follows the data: the service must be open before it can register the merchant, the
  // merchant's ID goes into w_, and AddWallet supplies the address before the record is stored.
  Preparation() {
    node_.Script(kSend, {accepted()});
    node_.Script(kStatus, {status("mempool_v21")});
    wallet_.ScriptDiagnosis(fits());
    open();
    m_ = svc_->RegisterMerchant({"Shop", ""}).value().Merchant.ID;
    const params::ChainParams p = params::Active("mainnet");
    to_ = wallet::GenerateRingWalletConfig(&p).value().Address;
    w_ = store::WalletRecord{store::newID("wal"), m_, "till", (fs::path(dir_ / "wallets") / "till").string(), "",
                             "payment_intent", "active", clock_.Now(), clock_.Now()};
    w_.Address = wallet_.AddWallet(w_.WalletDir);
    // Two small outputs a stage consolidates, and one large enough for a final send.
    wallet_.AddOutputs(w_.WalletDir, {FakeRingWallet::NoteOutput(10, 5, kCoin), FakeRingWallet::NoteOutput(11, 5, kCoin),
                                      FakeRingWallet::NoteOutput(12, 5, 9 * kCoin)});
    EXPECT_TRUE(db().CreateWallet(w_));
  }

  // Also called in the middle of a test to replace the service with a new one on the same store.
  // The fee cap of 500000 set here is what a maintenance workflow later carries as MaxAutoFee.
  void open() {
    EngineRig::open([](Config& cfg) { cfg.DefaultMaxAutoFee = 500000; });
  }
  // Seconds count from kStart, which is also the sent time in workflow(), so at(46) makes a seeded
  // stage 46 seconds old. Fractions are kept because the age shown in messages is rounded.
  void at(double seconds) {
    clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(kStart)) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
  }

  // Describes a first stage already sent at kStart with two inputs, and a final send still to
  // come. Tests change single fields from here; clearing LastPreparationTxID, for instance, leaves
  // no stage to wait for.
  autoPreparationWorkflow workflow(uint64_t amount) {
    autoPreparationWorkflow wf;
    wf.Version = "auto-prepare-send-v2";
    wf.FinalToAddress = to_;
    wf.FinalAmount = amount;
    wf.FeeMode = "manual";
    wf.ManualFee = 2000;
    wf.FeeSafety = 1;
    wf.MaxAutoFee = 500000;
    wf.Stage = 1;
    wf.LastPreparationTxID = kStageTx;
    wf.LastPreparationFee = 1500;
    wf.LastPreparationVWeight = 4000;
    wf.LastPreparationInputs = 2;
    wf.LastPreparationSentAt = kStart;
    wf.MaxPreparationFee = 500000;
    wf.MaxWorkflowFee = 1000000;
    return wf;
  }
  // A stored preparing transfer whose preparation job row holds wf.
  std::string seed(const autoPreparationWorkflow& wf) {
    Transfer t;
    t.ID = store::newID("tr");
    t.MerchantID = m_;
    t.WalletID = w_.ID;
    t.ToAddress = wf.FinalToAddress;
    t.Amount = wf.FinalAmount;
    t.FeeMode = wf.FeeMode;
    t.FeeSafety = 1;
    t.MaxAutoFee = wf.MaxAutoFee;
    t.State = "preparing";
    t.LastStatus = "preparation-stage-sent";
    t.CreatedAt = t.UpdatedAt = clock_.Now();
    EXPECT_TRUE(db().CreateTransfer(t));
    // The workflow lives in the job row and not on the transfer. Without this call the seeded
    // transfer would have no plan to continue from.
    db().RecordPreparationJob(m_, w_.ID, t.ID, "preparing", wf.FinalAmount, wf.LastPreparationInputs,
                              wf.LastPreparationVWeight, wf.LastPreparationTxID, marshalPreparationWorkflow(wf));
    return t.ID;
  }
  // A missing row or a read error records a failure and yields an empty Transfer, so the checks
  // that follow fail cleanly instead of dereferencing nothing.
  Transfer stored(const std::string& id) {
    auto t = db().GetTransfer(id);
    EXPECT_TRUE(t && *t) << id;
    return t && *t ? **t : Transfer{};
  }
  // Reads the row again for each step, so consecutive calls see what the previous step stored. The
  // race test calls the service directly because it needs an older snapshot.
  Status advance(const std::string& id) { return svc_->advancePreparingTransfer(stored(id)); }
  std::string workflowText(const std::string& id) { return db().LatestPreparationWorkflow(id).value_or("<none>"); }
  autoPreparationWorkflow storedWorkflow(const std::string& id) {
    auto wf = unmarshalPreparationWorkflow(workflowText(id));
    EXPECT_TRUE(wf) << workflowText(id);
    return wf ? *wf : autoPreparationWorkflow{};
  }
  std::string text(sqlite::Sql sql) {
    auto t = QueryText(dbPath(), sql);
    return t ? *t : "<none>";
  }
  // Joins the matching types with single spaces in the order the store lists them. Comparing the
  // whole string therefore also proves that no further event of that prefix was recorded.
  std::string events(std::string_view prefix) {
    std::string out;
    const std::vector<store::Event> all = db().ListEvents(m_, 0).value();
    for (const store::Event& e : all)
      if (e.Type.starts_with(prefix)) out += (out.empty() ? "" : " ") + e.Type;
    return out;
  }
  // The count covers the whole test so far. To measure one step, take the count before it and
  // subtract.
  size_t calls(const std::string& op) {
    size_t n = 0;
    for (const std::string& c : wallet_.Calls()) n += c == op;
    return n;
  }
  // An unknown index also reads as not frozen, so a false answer means something only for an
  // output the wallet really lists, here 10, 11 and 12.
  bool isFrozen(uint64_t gidx) {
    const std::vector<wallet::store::OwnedOutput> outs = wallet_.ListRecentOutputs(w_.WalletDir, 0).value();
    for (const auto& o : outs)
      if (o.GIDX == gidx) return o.IsFrozen;
    return false;
  }
  // Counts requests that reached the node, both for the stage and for the read-back after a final
  // send, and keeps growing through the test.
  size_t statusReads() {
    size_t n = 0;
    for (const auto& r : node_.Requests()) n += r.method == kStatus;
    return n;
  }
  // The hash form of the id stored by workflow(), so a test can freeze inputs under the same
  // transaction the workflow waits for.
  Hash32 stageHash() { return rpcclient::ParseHex32(kStageTx).value(); }

  std::string m_, to_;
  store::WalletRecord w_;
};

// The table shows how an error text becomes the input limit of the next stage. A text without
// weights falls back to 8, and the results here stay between 2 and 16.
TEST(PreparationPlain, InputCapsAndSmallHelpers) {
  struct Cap {
    const char* error;
    int cap;
  } caps[] = {
      {"insufficient funds: need=5 have=3", 8},
      {"policy_vweight: tx vweight too high (vweight=90000000 max=75000000 inputs=10 strategy=x)", 7},
      {"vweight=1000 max=75000000 inputs=40", 16},
      {"vweight=600000000 max=75000000 inputs=10", 2},
      {"vweight=0 max=75000000 inputs=5", 5},
      {"vweight=0 max=75000000 inputs=12", 8},
      {"vweight=1 max=18446744073709551615 inputs=2147483647", 16},  // no undefined conversion
      {"vweight=5 max=7 inputs=0", 8},
  };
  // In the 600000000 case the build is 8 times over the limit of 75000000, so a proportional share
  // of its 10 inputs would be 1.25. The expected 2 is the floor, since a stage with one input
  // consolidates nothing.
  for (const Cap& c : caps) EXPECT_EQ(preparationInputCapFromError(c.error), c.cap) << c.error;
  EXPECT_EQ(suggestPreparationInputCap(3, 18446744073709551615ull, 1), 2);  // share near 0: floor of 2, K is 3

  // Case and outer blanks are ignored, but the whole word must match, so "prepared" is not a
  // preparation state.
  EXPECT_TRUE(isPreparationState("  PrEpArInG "));
  EXPECT_FALSE(isPreparationState("prepared"));
  // Blanks are removed before the cut to 12 characters; cutting first would lose two characters of
  // the id. Shorter ids come back whole.
  EXPECT_EQ(shortTxid("  0123456789abcdef "), "0123456789ab");
  EXPECT_EQ(shortTxid("abc"), "abc");
  // Counts are read leniently: an unsigned value above the int64 maximum is held at that maximum,
  // 2.9 is cut to 2, and a string, a missing member or a null document gives 0.
  const json::Value st = {{"i", -3}, {"u", 18446744073709551615ull}, {"d", 2.9}, {"s", "4"}};
  EXPECT_EQ(walletStatusCount(st, "i"), -3);
  EXPECT_EQ(walletStatusCount(st, "u"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(walletStatusCount(st, "d"), 2);
  EXPECT_EQ(walletStatusCount(st, "s"), 0);
  EXPECT_EQ(walletStatusCount(st, "missing"), 0);
  EXPECT_EQ(walletStatusCount(json::Value(), "i"), 0);
  EXPECT_EQ(defaultNonZeroUint64(0, 9), 9u);
  EXPECT_EQ(defaultNonZeroUint64(4, 9), 4u);

  // Targets come down to a fixed rung, so 75 coins gives 50 and 250 gives 200, and 9000 ends at
  // 5000. In these rows the result exceeds neither target nor balance: 12 coins with a target of
  // 25 gives 12.
  struct Bucket {
    uint64_t balance, target, want;
  } buckets[] = {{1000 * kCoin, 250 * kCoin, 200 * kCoin}, {30 * kCoin, 25 * kCoin, 20 * kCoin},
                 {12 * kCoin, 25 * kCoin, 12 * kCoin},     {1000 * kCoin, 75 * kCoin, 50 * kCoin},
                 {1000 * kCoin, 5 * kCoin, 5 * kCoin},     {100 * kCoin, 300 * kCoin, 100 * kCoin},
                 {9000 * kCoin, 9000 * kCoin, 5000 * kCoin}};
  for (const Bucket& b : buckets) EXPECT_EQ(bucketizeMaintenanceTarget(b.balance, b.target), b.want) << b.balance;
}

// This text is what the job rows hold, so names, order and omissions are compared byte for byte.
TEST(PreparationPlain, WorkflowTextMembersInOrderWithOmits) {
  autoPreparationWorkflow wf;
  wf.Version = "wallet-maintenance-v40";
  wf.FinalToAddress = "me";
  wf.FeeMode = "auto";
  wf.FeeSafety = 1;
  wf.Stage = 1;
  // Zero amounts for final_amount and max_auto_fee stay in the text, while an empty memo, a zero
  // manual fee and unset stage data are left out.
  EXPECT_EQ(marshalPreparationWorkflow(wf),
            R"({"version":"wallet-maintenance-v40","final_to_address":"me","final_amount":0,"fee_mode":"auto",)"
            R"("fee_safety":1,"max_auto_fee":0,"stage":1})");
  // The numbers from the manual fee on differ from field to field where they could be swapped, and
  // -5 shows that the sent time is signed. The angle brackets of the memo must come out as unicode
  // escapes.
  wf.FinalMemo = "<m>";
  wf.ManualFee = 1;
  wf.FeeSafety = 1.25;
  wf.LastPreparationTxID = "t";
  wf.LastPreparationFee = 2;
  wf.LastPreparationVWeight = 3;
  wf.LastPreparationInputs = 4;
  wf.LastPreparationSentAt = -5;
  wf.StageRetryCount = 6;
  wf.SelectionSkip = 7;
  wf.MaxPreparationFee = 8;
  wf.MaxWorkflowFee = 9;
  const std::string full = marshalPreparationWorkflow(wf);
  EXPECT_EQ(full,
            R"({"version":"wallet-maintenance-v40","final_to_address":"me","final_amount":0,"final_memo":"\u003cm\u003e",)"
            R"("fee_mode":"auto","manual_fee":1,"fee_safety":1.25,"max_auto_fee":0,"stage":1,)"
            R"("last_preparation_txid":"t","last_preparation_fee":2,"last_preparation_vweight":3,)"
            R"("last_preparation_inputs":4,"last_preparation_sent_at":-5,"stage_retry_count":6,"selection_skip":7,)"
            R"("max_preparation_fee":8,"max_workflow_fee":9})");
  // Decoding must restore an equal struct, and white space around the text must not matter.
  EXPECT_EQ(unmarshalPreparationWorkflow("  " + full + "\n").value(), wf);
  // An unknown member is skipped and a null one is accepted, so an extra field does not make a
  // stored workflow unreadable.
  EXPECT_EQ(unmarshalPreparationWorkflow(R"({"stage":2,"extra":[1],"final_memo":null})").value().Stage, 2);

  EXPECT_EQ(unmarshalPreparationWorkflow(" \n ").error().message(), "empty workflow");
  // Wrong types are refused instead of converted. The last number is one above the uint64 maximum
  // and must fail, not wrap round to 0.
  for (const char* bad : {"{", "[]", R"({"stage":"2"})", R"({"final_amount":-1})", R"({"stage":1.5})",
                          R"({"fee_safety":"x"})", R"({"final_amount":18446744073709551616})"}) {
    EXPECT_FALSE(unmarshalPreparationWorkflow(bad)) << bad;
  }
}

// Inside the grace a failing lookup counts as waiting: the step succeeds and leaves a message. The
// message rounds the age while the stored time is cut to whole seconds, so at 39.6 the text says
// 40s but updated_at is kStart + 39.
TEST_F(Preparation, StatusLookupWaitsInsideTheGraceAndRewritesOnlyANewAge) {
  const std::string id = seed(workflow(3 * kCoin));
  node_.Script(kStatus, {lookupFails()});
  at(39.6);
  ASSERT_TRUE(advance(id));
  Transfer t = stored(id);
  EXPECT_EQ(t.State, "preparing");
  EXPECT_EQ(t.LastStatus, "waiting-preparation-status");
  EXPECT_EQ(t.LastError, "waiting for preparation status (tx=aaaaaaaaaaaa, age=40s)");
  // The stored time serves as a write detector: a second write at 40.4 would move it to kStart +
  // 40.
  const std::string firstWrite = text("SELECT updated_at || '' FROM transfers");
  EXPECT_EQ(firstWrite, std::to_string(kStart + 39));

  at(40.4);  // same rounded age, a later second: nothing is written
  ASSERT_TRUE(advance(id));
  EXPECT_EQ(text("SELECT updated_at || '' FROM transfers"), firstWrite);
  at(41.0);
  ASSERT_TRUE(advance(id));
  EXPECT_EQ(stored(id).LastError, "waiting for preparation status (tx=aaaaaaaaaaaa, age=41s)");
  EXPECT_EQ(calls("SyncRingWalletFromSource"), 0u);  // waiting never touches the wallet
}

// At 41 seconds a stage is still waited for, as the test above shows; at 46 an unconfirmed one is
// given up. Its inputs are released, the retry is stored, and the same call goes on to the final
// send.
TEST_F(Preparation, StageStuckPastTheGraceIsReleasedAndTheFinalSendTriedAtOnce) {
  const std::string id = seed(workflow(3 * kCoin));
  // Freezes the two small outputs under the stage's id, as a sent stage would have left them, so
  // that the release has something to undo.
  wallet_.TrackInputs(w_.WalletDir, stageHash(), {10, 11});
  node_.Script(kStatus, {status("mempool_v21"), status("mempool_v21")});  // the stage, then the final send
  at(46);
  ASSERT_TRUE(advance(id));
  EXPECT_FALSE(isFrozen(10));
  EXPECT_FALSE(isFrozen(11));
  const autoPreparationWorkflow wf = storedWorkflow(id);
  EXPECT_EQ(wf.StageRetryCount, 1);
  // The sent time moves to the moment of the release. With the old time kept, the stage would
  // count as overdue again on the very next pass.
  EXPECT_EQ(wf.LastPreparationSentAt, kStart + 46);
  const Transfer t = stored(id);
  EXPECT_EQ(t.State, "pending");  // the final send went out in the same step
  EXPECT_EQ(t.LastStatus, "mempool_v21");
  EXPECT_EQ(t.Fee, 2000u);
  EXPECT_EQ(events("transfer."), "transfer.created");
}

// Three rejections are answered with a retry and the fourth ends the transfer. The single scripted
// rejection has to serve all four passes.
TEST_F(Preparation, FourthRejectionFailsTheTransfer) {
  autoPreparationWorkflow seeded = workflow(3 * kCoin);
  seeded.LastPreparationInputs = 3;
  const std::string id = seed(seeded);
  node_.Script(kStatus, {status("rejected", "bad ring")});
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    // The settle step's sync fails, so each pass ends right after deciding the retry.
    wallet_.FailNext("SyncRingWalletFromSource", Error("scan down"));
    wallet_.FailNext("SyncRingWalletFromSource", Error("scan down"));
    const Status s = advance(id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "scan down");
    // The step returned the scan error, yet the retry is already in the store. It has to be
    // written before the sync, or a wallet that cannot be scanned would be retried without the
    // count ever rising.
    const Transfer t = stored(id);
    EXPECT_EQ(t.State, "preparing");
    EXPECT_EQ(t.LastStatus, "preparation-stage-retrying");
    EXPECT_EQ(t.LastError,
              "automatic preparation tx aaaaaaaaaaaa was rejected (bad ring); wallet refreshed and stage will be "
              "replanned");
    // Each rejection moves the selection on by the 3 inputs of the rejected stage, giving 3, 6 and
    // 9, so a replan can start from other outputs.
    EXPECT_EQ(storedWorkflow(id).SelectionSkip, 3 * pass);
    EXPECT_EQ(storedWorkflow(id).StageRetryCount, pass);
  }
  const Status s = advance(id);
  ASSERT_FALSE(s);
  const std::string message = "automatic preparation tx aaaaaaaaaaaa was rejected repeatedly (bad ring)";
  EXPECT_EQ(s.error().message(), message);
  const Transfer t = stored(id);
  EXPECT_EQ(t.State, "failed");
  EXPECT_EQ(t.LastStatus, "preparation-stage-rejected");
  EXPECT_EQ(t.LastError, message);
  EXPECT_EQ(storedWorkflow(id).StageRetryCount, 3);  // the failure writes no workflow
  EXPECT_EQ(events("transfer."), "transfer.failed");
  EXPECT_TRUE(advance(id));  // a failed transfer is no longer advanced
}

// A stage that is confirmed, has no usable id, or is not found inside the grace must not hold up
// the final send, and none of these counts as a retry.
TEST_F(Preparation, StageWithoutTroubleGoesStraightToTheFinalSend) {
  struct Case {
    const char* txid;
    FakeNodeReply stageStatus;
    size_t statusReads;  // the stage's own read, if any, and the final send's read-back
  } cases[] = {
      {"", status("not_found"), 1},
      {"not-a-txid", status("not_found"), 1},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", status("not_found"), 1},
      {kStageTx.c_str(), status("not_found"), 2},  // unknown inside the grace
      {kStageTx.c_str(), status("chain", "", 1), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.txid);
    autoPreparationWorkflow wf = workflow(3 * kCoin);
    wf.LastPreparationTxID = c.txid;
    const std::string id = seed(wf);
    // With an unusable id the stage makes no read, so the first reply, not_found, goes to the
    // final send's read-back. The transfer must still end as pending.
    node_.Script(kStatus, {c.stageStatus, status("mempool_v21")});
    // All cases share one fixture and its request log, so the reads of a case are the difference
    // from this count.
    const size_t before = statusReads();
    at(10);
    ASSERT_TRUE(advance(id));
    EXPECT_EQ(statusReads() - before, c.statusReads);
    const Transfer t = stored(id);
    EXPECT_EQ(t.State, "pending");
    EXPECT_EQ(storedWorkflow(id).StageRetryCount, 0);
    // The next case starts from a wallet without the final send's frozen input.
    (void)wallet_.ClearRingWalletFrozenForTx(w_.WalletDir, rpcclient::ParseHex32(t.TxID).value());
  }
}

// The stage is confirmed but the final build is still over the policy limit, so the step sends
// stage 2 and the transfer stays in preparation instead of failing.
TEST_F(Preparation, TooHeavyFinalBuildSendsTheNextStage) {
  autoPreparationWorkflow seeded = workflow(3 * kCoin);
  seeded.StageRetryCount = 2;
  seeded.SelectionSkip = 1;
  const std::string id = seed(seeded);
  node_.Script(kStatus, {status("chain", "", 3), status("mempool_v21")});  // the stage, then the next one
  wallet_.ScriptDiagnosis(tooHeavy());
  wallet_.ScriptNextPreparation({10, 11}, 1500, 4000);
  at(20);
  ASSERT_TRUE(advance(id));
  // The pair is the input cap and the selection skip. The diagnosis of 90000000 against 75000000
  // with 10 inputs gives 7, as in the table of caps, and the seeded skip of 1 is passed on.
  EXPECT_EQ(wallet_.PreparationArgs(), (std::vector<std::pair<int, int>>{{7, 1}}));
  const Transfer t = stored(id);
  EXPECT_EQ(t.State, "preparing");
  EXPECT_EQ(t.LastStatus, "preparation-stage-sent");
  // Outputs 10 and 11 hold one coin each. At 100000000 units a coin, 200000000 less the fee of
  // 1500 is 199998500, shown as 1.999985 KWO.
  EXPECT_EQ(t.LastError,
            "automatic wallet preparation stage 2 sent: 2 inputs -> 1.999985 KWO, preparation fee 0.000015 KWO; "
            "final transfer will auto-send after confirmation");
  const std::string wfText = workflowText(id);
  // The seeded count of 2 must not carry over to a new stage. The raw text is searched because a
  // count of zero is left out of it altogether.
  EXPECT_EQ(wfText.find("stage_retry_count"), std::string::npos) << wfText;
  const autoPreparationWorkflow wf = storedWorkflow(id);
  EXPECT_EQ(wf.Stage, 2);
  EXPECT_NE(wf.LastPreparationTxID, kStageTx);
  EXPECT_EQ(wf.LastPreparationSentAt, kStart + 20);
  EXPECT_EQ(wf.LastPreparationInputs, 2);
  EXPECT_TRUE(isFrozen(10));  // the new stage holds its inputs
  EXPECT_EQ(events("transfer."), "transfer.preparing");
}

// Only a weight refusal calls for another stage. Consolidating cannot supply missing funds, so the
// transfer fails even though earlier stages went through.
TEST_F(Preparation, FinalBuildRefusedForAnotherReasonFailsEvenAfterStages) {
  autoPreparationWorkflow seeded = workflow(3 * kCoin);
  seeded.Stage = 3;
  const std::string id = seed(seeded);
  node_.Script(kStatus, {status("chain", "", 1)});
  // The build needs 3 coins plus the fee of 2000 and finds 1 coin, an error that carries no
  // weights to plan a stage from.
  wallet_.FailNext("BuildXolunNativeFromWalletRPCWithMemo", FakeRingWallet::ShortOfFunds(3 * kCoin + 2000, kCoin));
  const Status s = advance(id);
  ASSERT_FALSE(s);
  const Transfer t = stored(id);
  EXPECT_EQ(t.State, "failed");
  EXPECT_EQ(t.LastStatus, "final-send-failed");
  EXPECT_EQ(t.LastError, s.error().message());
  EXPECT_EQ(events("transfer."), "transfer.failed");
}

// The node says that an input is already spent, which points to a wallet view behind the chain.
// The step therefore syncs once more and returns success, leaving the transfer in preparation for
// a later pass.
TEST_F(Preparation, DuplicateKeyImageAtTheFinalBroadcastWaitsForTheNextPass) {
  const std::string id = seed(workflow(3 * kCoin));
  node_.Script(kStatus, {status("chain", "", 1)});
  node_.Script(kSend, {FakeNodeReply::Error(-26, "tx rejected: Duplicate Key Image")});
  const size_t syncsBefore = calls("SyncRingWalletFromSource");
  ASSERT_TRUE(advance(id));
  EXPECT_EQ(calls("SyncRingWalletFromSource") - syncsBefore, 2u);  // the settle step's and the forced one
  EXPECT_EQ(stored(id).State, "preparing");
  EXPECT_EQ(events("transfer."), "");
  EXPECT_FALSE(isFrozen(12));  // the refused final send gave its input back
}

// While another spend keeps an output frozen, a refused final send is not fatal: the step reports
// waiting and the transfer can be tried again.
TEST_F(Preparation, BusyWalletWaitsAndGivesARefusedFinalSendsInputsBack) {
  const std::string id = seed(workflow(3 * kCoin));
  node_.Script(kStatus, {status("chain", "", 1)});
  node_.Script(kSend, {FakeNodeReply::Error(-26, "fee too low")});
  const Hash32 other = rpcclient::ParseHex32(std::string(64, 'c')).value();
  wallet_.TrackInputs(w_.WalletDir, other, {10});  // another spend still in flight
  // A second pass is needed to show that the first left nothing behind that would change the
  // outcome.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(advance(id));
    const Transfer t = stored(id);
    EXPECT_EQ(t.State, "preparing");
    EXPECT_EQ(t.LastStatus, "waiting-preparation-confirmation");
    // The count of 1 is output 10 alone. If the refused send still held output 12 the count would
    // be 2, and the workflow would be waiting on its own leftovers.
    EXPECT_EQ(t.LastError, "waiting for preparation confirmation / wallet refresh (pending=0 frozen=1)");
    EXPECT_FALSE(isFrozen(12));  // every pass's refused final send released its input
  }
  EXPECT_EQ(events("transfer."), "");
}

// A maintenance workflow has amount 0 and the wallet's own address as destination. It is complete
// once its stage is confirmed and nothing is frozen, and the transfer then takes over the stage's
// txid and fee.
TEST_F(Preparation, MaintenanceWorkflowWaitsForASettledWalletThenCompletes) {
  autoPreparationWorkflow seeded = workflow(0);
  seeded.Version = "wallet-maintenance-v40";
  seeded.FinalToAddress = w_.Address;
  const std::string id = seed(seeded);
  node_.Script(kStatus, {status("chain", "", 2)});
  const Hash32 other = rpcclient::ParseHex32(std::string(64, 'c')).value();
  // Output 12 is held by an unrelated spend, so the confirmed stage alone is not enough to
  // complete the workflow.
  wallet_.TrackInputs(w_.WalletDir, other, {12});
  ASSERT_TRUE(advance(id));
  Transfer t = stored(id);
  EXPECT_EQ(t.State, "preparing");
  EXPECT_EQ(t.LastStatus, "waiting-maintenance-preparation");
  EXPECT_EQ(t.LastError, "waiting for wallet optimization / wallet refresh (pending=0 frozen=1)");

  ASSERT_TRUE(wallet_.ClearRingWalletFrozenForTx(w_.WalletDir, other));
  // Moving the clock makes ConfirmedAt differ from the creation time, so the check below cannot
  // pass on a copied timestamp.
  at(60);
  ASSERT_TRUE(advance(id));
  t = stored(id);
  EXPECT_EQ(t.State, "confirmed");
  EXPECT_EQ(t.LastStatus, "wallet-optimization-complete");
  EXPECT_EQ(t.LastError, "");
  EXPECT_EQ(t.TxID, kStageTx);
  EXPECT_EQ(t.Fee, 1500u);
  EXPECT_EQ(t.ConfirmedAt, clock_.Now());
  EXPECT_EQ(calls("BuildXolunNativeFromWalletRPCWithMemo"), 0u);  // no final send
  EXPECT_EQ(events("transfer."), "transfer.confirmed");
}

// Goes through CreateTransfer instead of seed(), so the transfer, the job row and the workflow
// text are the ones the service itself writes.
TEST_F(Preparation, BlockedSendStartsTheWorkflowAndARestartedServiceResumesIt) {
  wallet_.ScriptDiagnosis(tooHeavy());
  wallet_.ScriptNextPreparation({10, 11}, 1500, 4000);
  CreateTransferRequest req;
  req.WalletID = w_.ID;
  req.ToAddress = to_;
  req.Amount = 3 * kCoin;
  req.FeeMode = "manual";
  req.ManualFee = 2000;
  req.MaxAutoFee = 500000;
  req.IdempotencyKey = "k1";
  store::WorkflowOutcome out = svc_->CreateTransfer(m_, req);
  ASSERT_FALSE(out.error) << out.error->message();
  ASSERT_TRUE(out.transfer);
  const std::string id = out.transfer->ID;
  EXPECT_EQ(text("SELECT count(*) || '' FROM transfers"), "1");  // the claimed row, completed
  Transfer t = stored(id);
  EXPECT_EQ(t.State, "preparing");
  // The two caps are 500000 and 1000000 units, shown as 0.005 and 0.01 KWO. The first is the
  // request's MaxAutoFee and the second is twice that.
  EXPECT_EQ(t.LastError,
            "automatic wallet preparation stage 1 sent: 2 inputs -> 1.999985 KWO, preparation fee 0.000015 KWO; after "
            "confirmation the quote refreshes and the original transfer auto-sends; final fee cap 0.005 KWO, workflow "
            "fee cap 0.01 KWO");
  EXPECT_EQ(text("SELECT state || '|' || input_count || '|' || vweight FROM wallet_preparation_jobs"), "preparing|2|4000");
  autoPreparationWorkflow wf = storedWorkflow(id);
  EXPECT_EQ(wf.Version, "auto-prepare-send-v2");
  EXPECT_EQ(wf.ManualFee, 2000u);
  EXPECT_EQ(wf.MaxWorkflowFee, 1000000u);
  EXPECT_EQ(wf.LastPreparationSentAt, kStart);
  EXPECT_EQ(events("transfer."), "transfer.preparing");
  // The call succeeds although the payment itself has not been broadcast, so the answer has to
  // tell the caller that a preparation was started.
  const json::Value answer = publicForJSON(*out.answer);
  EXPECT_EQ(answer["auto_preparation"], true);
  EXPECT_EQ(answer["preparation_plan"]["selected_input_count"], 2);

  open();  // a new service on the same database: nothing of the workflow was held in memory
  node_.Script(kStatus, {status("mempool_v21", "", 0)});
  // The new service can show an age of 30s only by reading the stored sent time, kStart, back from
  // the job row.
  at(30);
  ASSERT_TRUE(advance(id));
  t = stored(id);
  EXPECT_EQ(t.LastStatus, "waiting-preparation-confirmation");
  EXPECT_EQ(t.LastError, "waiting for preparation confirmation (tx=" + shortTxid(wf.LastPreparationTxID) +
                             ", age=30s, confirmations=0)");
}

// A new send first finishes an older prepared transfer of the same wallet, and both must go out
// under one lease.
TEST_F(Preparation, RecoveryRunsInsideTheSendsLeaseAndTakesNoneWhenIdle) {
  // With nothing to recover, the call must return before it takes a lease, as a lease would leave
  // a row in wallet_jobs.
  ASSERT_FALSE(svc_->recoverPreparationIfNeeded(m_, w_.ID, ""));
  EXPECT_EQ(text("SELECT count(*) || '' FROM wallet_jobs"), "0");

  autoPreparationWorkflow seeded = workflow(3 * kCoin);
  seeded.LastPreparationTxID.clear();  // settled: the recovery sends the final transfer
  const std::string prepared = seed(seeded);
  CreateTransferRequest req;
  req.WalletID = w_.ID;
  req.ToAddress = to_;
  // The recovered send of 3 coins needs output 12, since 10 and 11 hold only 2 coins together.
  // Half a coin can still be paid from one of the small outputs afterwards.
  req.Amount = kCoin / 2;
  req.FeeMode = "manual";
  req.ManualFee = 2000;
  req.IdempotencyKey = "k2";
  // The store's lease wait is real time: a recovery waiting on the send's own lease would end
  // with the busy error after 45 s instead of sending.
  store::WorkflowOutcome out = svc_->CreateTransfer(m_, req);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(stored(prepared).State, "pending");
  EXPECT_EQ(out.transfer->State, "pending");
  // The inner query sorts by kind so that the joined text is stable. It shows both jobs finished,
  // and the empty lock table after it shows that the lease was given back.
  EXPECT_EQ(text("SELECT group_concat(kind || ':' || state, ' ') FROM (SELECT kind, state FROM wallet_jobs ORDER BY kind)"),
            "prepare-advance:done send:done");
  EXPECT_EQ(text("SELECT count(*) || '' FROM wallet_locks"), "0");
  EXPECT_EQ(clock_.Now(), std::chrono::system_clock::time_point(std::chrono::seconds(kStart)));
}

// The recovery looks only at the wallet's own rows in a preparation state: among a history of
// other wallets and states it still picks the newest such row, skipping the excluded one.
TEST_F(Preparation, ActivePreparationIsTheWalletsNewestPreparingTransfer) {
  struct Row {
    const char* name;
    const char* wallet;  // "" for the fixture's wallet
    const char* state;
    int64_t age;  // seconds before the clock's now
  };
  // The rows are laid out so that each filter counts: the wallet's newer rows are not preparing,
  // and the newer preparing row belongs to another wallet. Dropping either condition would select
  // the wrong one.
  const Row rows[] = {{"older", "", "preparing", 40}, {"newest", "", "preparing", 30},
                      {"pending", "", "pending", 20},  {"other-wallet", "wal_other", "preparing", 10},
                      {"confirmed", "", "confirmed", 0}};
  std::map<std::string, std::string> ids;
  for (const Row& r : rows) {
    Transfer t;
    t.ID = store::newID("tr");
    t.MerchantID = m_;
    t.WalletID = *r.wallet ? r.wallet : w_.ID;
    t.ToAddress = to_;
    t.Amount = kCoin;
    t.FeeMode = "auto";
    t.State = r.state;
    t.CreatedAt = t.UpdatedAt = clock_.Now() - std::chrono::seconds(r.age);
    ASSERT_TRUE(db().CreateTransfer(t)) << r.name;
    ids[r.name] = t.ID;
  }
  struct Case {
    const char* wallet;
    const char* exclude;  // a row name or ""
    const char* want;     // a row name or "" for none
  };
  // Excluding the newest row falls back to the one 10 seconds older. Excluding a wallet's only
  // candidate, or asking for an unknown wallet, gives an empty result and not an error.
  const Case cases[] = {{"", "", "newest"},
                        {"", "newest", "older"},
                        {"wal_other", "", "other-wallet"},
                        {"wal_other", "other-wallet", ""},
                        {"wal_none", "", ""}};
  for (const Case& c : cases) {
    const std::string wallet = *c.wallet ? c.wallet : w_.ID;
    const std::string exclude = *c.exclude ? ids[c.exclude] : "";
    auto got = svc_->activePreparingTransferForWallet(m_, wallet, exclude);
    ASSERT_TRUE(got) << wallet << " " << c.exclude;
    EXPECT_EQ(*got ? (*got)->ID : "", *c.want ? ids[c.want] : "") << wallet << " " << c.exclude;
  }
  // The merchant is part of the filter as well: the same wallet ID under another merchant finds
  // nothing.
  EXPECT_FALSE(svc_->activePreparingTransferForWallet("mer_other", w_.ID, "").value());
}

// The defaults describe an idle wallet, with nothing pending and nothing frozen, so a case names
// only what makes it differ.
json::Value walletStatus(uint64_t balance, int64_t spendable, int64_t pending = 0, int64_t frozen = 0) {
  return {{"balance", balance}, {"spendable_outputs", spendable}, {"pending_outgoing", pending},
          {"frozen_outputs", frozen}};
}

// An explicit target of 0 means one is derived from the balance, 200 for 1000 coins. A given
// target is still brought down to a rung, 75 to 50, and limited by the balance, 300 to 100. An
// empty wallet gives 0 whatever was asked.
TEST_F(Preparation, MaintenanceTargetFollowsTheLadder) {
  struct Case {
    uint64_t balance, explicitTarget, want;
  } cases[] = {{1000 * kCoin, 0, 200 * kCoin}, {30 * kCoin, 0, 20 * kCoin},         {12 * kCoin, 0, 12 * kCoin},
               {1000 * kCoin, 75 * kCoin, 50 * kCoin}, {1000 * kCoin, 5 * kCoin, 5 * kCoin},
               {100 * kCoin, 300 * kCoin, 100 * kCoin}, {0, 75 * kCoin, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(svc_->defaultMaintenanceTarget(walletStatus(c.balance, 6), c.explicitTarget), c.want) << c.balance;
  }
}

// An unsuitable wallet is no error: the call succeeds and simply writes no job row. Five outputs,
// a pending spend, a frozen output or a zero balance each prevent the start.
TEST_F(Preparation, MaintenanceStartsOnlyOnAnIdleWalletWithSixOutputs) {
  struct Case {
    json::Value status;
    bool runs;
  } cases[] = {
      {walletStatus(1000 * kCoin, 5), false},
      {walletStatus(1000 * kCoin, 6, 1, 0), false},
      {walletStatus(1000 * kCoin, 40, 0, 1), false},
      {walletStatus(0, 6), false},  // nothing to consolidate toward
      {walletStatus(1000 * kCoin, 6), true},
  };
  wallet_.ScriptNextPreparation({10, 11}, 1500, 4000);
  // The case that runs has to come last. Its row stays in the table, so a count of 0 could not be
  // expected after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.dump());
    ASSERT_TRUE(svc_->maybeStartWalletMaintenancePreparation(m_, &w_, &c.status, 0, ""));
    EXPECT_EQ(text("SELECT count(*) || '' FROM wallet_maintenance_jobs"), c.runs ? "1" : "0");
  }
  // A single entry shows that none of the refused cases reached the planner. The maintenance stage
  // asks for at most 4 inputs and skips none.
  EXPECT_EQ(wallet_.PreparationArgs(), (std::vector<std::pair<int, int>>{{4, 0}}));
  EXPECT_EQ(text("SELECT state || '|' || kind FROM wallet_maintenance_jobs"), "sent|wallet-optimization");
  const autoPreparationWorkflow wf =
      unmarshalPreparationWorkflow(text("SELECT metadata_json FROM wallet_maintenance_jobs")).value();
  EXPECT_EQ(wf.Version, "wallet-maintenance-v40");
  EXPECT_EQ(wf.FinalAmount, 0u);
  EXPECT_EQ(wf.FinalToAddress, w_.Address);
  EXPECT_EQ(wf.MaxAutoFee, 500000u);
  EXPECT_EQ(wf.MaxPreparationFee, 0u);
  // The leading empty field is transfer_id. Maintenance belongs to no transfer, so its job row
  // stands alone and carries the target of 200 coins itself.
  EXPECT_EQ(text("SELECT transfer_id || '|' || state || '|' || target_amount || '|' || last_txid FROM "
                 "wallet_preparation_jobs"),
            "|sent|" + std::to_string(200 * kCoin) + "|" + wf.LastPreparationTxID);
  EXPECT_EQ(text("SELECT count(*) || '' FROM transfers"), "0");  // maintenance stores no transfer
  const std::vector<store::Event> all = db().ListEvents(m_, 0).value();
  std::string payload;
  for (const store::Event& e : all)
    if (e.Type == "wallet.optimization.started") payload = e.PayloadJSON;
  // The trigger passed above was empty, so the name in the event is the service's default.
  EXPECT_NE(payload.find(R"("trigger":"wallet-receive")"), std::string::npos) << payload;
}

// Follows one job table through two runs: the metadata holds trigger and target while a job runs,
// and trigger and error once it has failed.
TEST_F(Preparation, MaintenanceJobRecordsItsTriggerWhileRunningAndWhenItFails) {
  // The broadcast is held back, so the running job can be read before the stage returns.
  node_.Script(kSend, {FakeNodeReply{accepted().result, std::nullopt, std::chrono::milliseconds(300)},
                       FakeNodeReply::Error(-26, "fee too low")});
  wallet_.ScriptNextPreparation({10, 11}, 1500, 4000);
  wallet_.ScriptNextPreparation({10, 11}, 1500, 4000);
  const json::Value st = walletStatus(1000 * kCoin, 6);
  // The thread works on st and the fixture by reference, so both must stay untouched until the
  // join.
  std::thread run([&] { EXPECT_TRUE(svc_->maybeStartWalletMaintenancePreparation(m_, &w_, &st, 0, "  ")); });
  std::string running = "<none>";
  // Reads every 5 ms while the broadcast is held for 300 ms, which leaves many chances to see the
  // row before its state changes from running.
  while (running == "<none>") {
    running = text("SELECT metadata_json FROM wallet_maintenance_jobs WHERE state = 'running'");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.join();
  // A trigger of blanks counts as none and becomes the default. The target is 200 coins at
  // 100000000 units each, the rung for a balance of 1000 coins.
  EXPECT_EQ(running, R"({"trigger":"wallet-receive","target":20000000000})");
  // The first stage still holds outputs 10 and 11. They are released so that the second run,
  // planned with the same two, starts from free inputs.
  ASSERT_TRUE(wallet_.ClearRingWalletFrozenForTx(
      w_.WalletDir, rpcclient::ParseHex32(text("SELECT last_txid FROM wallet_preparation_jobs")).value()));

  const Status s = svc_->maybeStartWalletMaintenancePreparation(m_, &w_, &st, 75 * kCoin, "payment_intent_confirmed");
  // Unlike an unsuitable wallet, a refused broadcast is returned to the caller, and the same text
  // is stored in the job row as a quoted JSON string.
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("fee too low"), std::string::npos);
  EXPECT_EQ(text("SELECT metadata_json FROM wallet_maintenance_jobs WHERE state = 'failed'"),
            R"({"trigger":"payment_intent_confirmed","error":)" + json::QuoteString(s.error().message()) + "}");
  EXPECT_EQ(text("SELECT count(*) || '' FROM wallet_preparation_jobs"), "1");  // only the first run's
}

// The status meets the conditions for a start, but no preparation is scripted, so the wallet has
// no stage to offer. The call must succeed all the same and stop before any job row, frozen output
// or planning call.
TEST_F(Preparation, MaintenanceDryRunRefusalLeavesNothingBehind) {
  const json::Value st = walletStatus(1000 * kCoin, 6);
  ASSERT_TRUE(svc_->maybeStartWalletMaintenancePreparation(m_, &w_, &st, 0, "runtime-receive-maintenance"));
  EXPECT_EQ(text("SELECT count(*) || '' FROM wallet_maintenance_jobs"), "0");
  EXPECT_EQ(text("SELECT count(*) || '' FROM wallet_preparation_jobs"), "0");
  EXPECT_FALSE(isFrozen(10) || isFrozen(11) || isFrozen(12));
  EXPECT_EQ(calls("PlanAutoPreparationRPC"), 0u);
}

// Cancel and advance both try to move the same preparing transfer. Which one wins is left open,
// and 100 rounds give both orders a chance; the checks demand that only one takes effect.
TEST_F(Preparation, CancelAndAdvanceRaceLeavesOneWinner) {
  autoPreparationWorkflow seeded = workflow(3 * kCoin);
  seeded.LastPreparationTxID.clear();  // settled: the advance goes straight to its final build
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const std::string id = seed(seeded);
    // Taken before either thread starts, so the advance works on a preparing row even if the
    // cancel is stored first. It therefore reaches the build in each round and uses up the failure
    // queued for it.
    const Transfer before = stored(id);
    // The final build is refused, so the advance's one write is "failed"; the cancel's is
    // "canceled". Both leave "preparing" only through the store's transition check.
    wallet_.FailNext("BuildXolunNativeFromWalletRPCWithMemo", FakeRingWallet::ShortOfFunds(3 * kCoin, kCoin));
    // The starting values would fail the checks below if a step did not run: the advance has to
    // end in an error, and the cancel in success or one of two named errors.
    Status advanced = Ok();
    Result<Transfer> canceled = Fail(Error("not run"));
    std::thread a([&] { advanced = svc_->advancePreparingTransfer(before); });
    std::thread c([&] { canceled = svc_->CancelTransfer(m_, id); });
    // Both threads write their results without a lock, so nothing may be read before the two
    // joins.
    a.join();
    c.join();
    const std::string settled = stored(id).State;
    ASSERT_TRUE(settled == "failed" || settled == "canceled") << settled;
    // The advance always returns an error here: its build refusal when it won, the store's
    // transition error when the cancel won.
    ASSERT_FALSE(advanced);
    // When the cancel wins, the store must turn down the advance's write of "failed", or a
    // canceled transfer would be overwritten.
    if (settled == "canceled") {
      EXPECT_TRUE(canceled) << canceled.error().message();
      EXPECT_TRUE(Is(advanced.error(), store::ErrIllegalTransferTransition)) << advanced.error().message();
    } else {
      ASSERT_FALSE(canceled);
      // A cancel that read the row before the advance wrote meets the store's check; one that
      // read it after is refused before writing.
      EXPECT_TRUE(Is(canceled.error(), store::ErrIllegalTransferTransition) ||
                  Is(canceled.error(), ErrOnlyQueuedOrPreparingCancel))
          << canceled.error().message();
    }
    // Neither step moves a settled transfer again.
    EXPECT_TRUE(svc_->advancePreparingTransfer(stored(id)));
    // A settled row answers the two steps differently: advancing it succeeds and changes nothing,
    // while canceling it again is an error.
    EXPECT_FALSE(svc_->CancelTransfer(m_, id));
    EXPECT_EQ(stored(id).State, settled);
  }
}

}  // namespace
}  // namespace kwo::product::service
