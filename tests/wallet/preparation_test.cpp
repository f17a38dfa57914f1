// Consolidation planning: the output choice and the candidate targets as pure functions, and the
// self-send and the planner over a real wallet directory with trial builds that freeze and track
// their inputs in the real wallet database, so "nothing left frozen" is checked where it matters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "rpcclient/client.h"
#include "wallet/preparation.h"
#include "wallet/ringwallet.h"
#include "wallet_fixture.h"

namespace kwo::wallet {
namespace {
using namespace std::chrono_literals;

constexpr uint64_t kCoin = 100'000'000;

store::OwnedOutput Out(uint64_t gidx, uint64_t amount) {
  store::OwnedOutput o;
  o.GIDX = gidx;
  o.Amount = amount;
  o.KeyImage = Bytes(32, uint8_t(gidx + 1));
  return o;
}

// Outputs with GIDX 1, 2, ... and these amounts in coins.
std::vector<store::OwnedOutput> Coins(std::initializer_list<uint64_t> amounts) {
  std::vector<store::OwnedOutput> v;
  uint64_t g = 1;
  for (uint64_t a : amounts) v.push_back(Out(g++, a * kCoin));
  return v;
}

std::vector<uint64_t> AmountsOf(const std::vector<store::OwnedOutput>& v) {
  std::vector<uint64_t> a;
  for (const auto& o : v) a.push_back(o.Amount / kCoin);
  return a;
}

TEST(ChoosePreparationOutputs, Table) {
  // Six outputs 60..10 coins (sorted 60, 50, 40, 30, 20, 10); 30 outputs 30..1 coins for the window.
  std::vector<store::OwnedOutput> thirty;
  for (uint64_t i = 0; i < 30; ++i) thirty.push_back(Out(i + 1, (30 - i) * kCoin));
  const auto six = Coins({10, 60, 30, 50, 20, 40});
  struct Case {
    const char* name;
    std::vector<store::OwnedOutput> outs;
    uint64_t needCoins;
    int cap, skip;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {"fewest then smallest sum", Coins({40, 30, 20, 10}), 45, 2, 0, {40, 10}},
      {"two preferred to three", Coins({40, 30, 20, 10}), 45, 4, 0, {40, 10}},
      {"three when two cannot", Coins({40, 30, 20, 10}), 85, 4, 0, {40, 30, 20}},
      {"fallback when nothing reaches", Coins({5, 3}), 20, 4, 0, {5, 3}},
      {"fallback stops at the cap", Coins({5, 3, 2, 1}), 20, 3, 0, {5, 3, 2}},
      {"fallback of one output is nothing", Coins({5}), 20, 4, 0, {}},
      {"one output reaching alone", Coins({50, 10, 5}), 45, 2, 0, {50}},
      {"one output reaching alone, larger cap", Coins({50, 10, 5}), 45, 8, 0, {50}},
      {"no skip", six, 70, 2, 0, {60, 10}},
      {"skip 2 starts at the third largest", six, 70, 2, 2, {40, 30}},
      {"skip 8 over six acts as skip 2", six, 70, 2, 8, {40, 30}},
      {"skip 6 over six acts as no skip", six, 70, 2, 6, {60, 10}},
      {"negative skip is no skip", six, 70, 2, -3, {60, 10}},
      {"fallback walks the rotated order", six, 1000, 3, 2, {40, 30, 20}},
      {"skip counts within the 24 largest", thirty, 1, 2, 24, {8}},
      {"only the 24 largest are searched", thirty, 1, 2, 23, {7}},
      {"no outputs", {}, 1, 4, 0, {}},
      {"cap of one", Coins({40, 30}), 10, 1, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AmountsOf(chooseTargetedPreparationOutputs(c.outs, c.needCoins * kCoin, c.cap, c.skip)), c.want)
        << c.name;
  }
}

TEST(ChoosePreparationOutputs, EqualAmountsGoByGlobalIndex) {
  // Three equal outputs given out of order: the two lowest global indexes are chosen, in that order.
  const std::vector<store::OwnedOutput> outs = {Out(9, 5), Out(3, 5), Out(7, 5)};
  auto got = chooseTargetedPreparationOutputs(outs, 10, 2, 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].GIDX, 3u);
  EXPECT_EQ(got[1].GIDX, 7u);
}

TEST(PreparationCandidateTargets, Table) {
  struct Case {
    const char* name;
    std::vector<store::OwnedOutput> outs;
    uint64_t target;
    int cap;
    std::vector<uint64_t> want;
  };
  const auto threeOuts = std::vector<store::OwnedOutput>{Out(1, 30'000'000'000), Out(2, 30'000'000'000),
                                                         Out(3, 5'000'000'000)};
  const Case cases[] = {
      {"zero target", threeOuts, 0, 4, {}},
      {"stage from the uncovered rest",
       threeOuts,
       100'000'000'000,
       4,
       {100'000'000'000, 75'000'000'000, 50'000'000'000, 40'000'000'000, 33'750'000'001, 30'000'000'000,
        25'000'000'000, 24'000'000'000, 20'000'000'000, 18'750'000'000, 15'000'000'000, 12'500'000'000,
        10'000'000'000, 8'250'000'000, 6'250'000'000, 5'000'000'000, 2'500'000'000}},
      // Below 300 coins at most three parts; one output covers the whole target.
      {"small target covered by one output",
       Coins({50, 10, 5}),
       45 * kCoin,
       4,
       {2'500'000'000, 2'025'000'001, 1'800'000'000, 1'500'000'000, 1'125'000'000, 750'000'000, 495'000'000,
        375'000'000}},
      // Above 1500 coins with a cap of five or more: five parts.
      {"large target in five parts",
       {},
       200'000'000'000,
       8,
       {200'000'000'000, 150'000'000'000, 100'000'000'000, 75'000'000'000, 54'000'000'000, 50'000'000'000,
        48'000'000'000, 40'000'000'000, 30'000'000'000, 25'000'000'000, 20'000'000'000, 15'000'000'000,
        13'200'000'000, 10'000'000'000, 5'000'000'000, 2'500'000'000}},
  };
  for (const auto& c : cases) EXPECT_EQ(preparationCandidateTargets(c.outs, c.target, c.cap), c.want) << c.name;
}

TEST(PreparationPlan, JSONLeavesOutZeroMembers) {
  EXPECT_EQ(json::Marshal(PreparationPlanJSON({})), "{}");
  PreparationPlan p;
  p.SelectedInputCount = 2;
  p.SelectedAmount = 5000;
  p.EstimatedFee = 900;
  p.EstimatedOutput = 4100;
  p.VWeight = 7;
  p.PolicyMaxVWeight = 9;
  p.SelectionHint = std::string(kPreparationSelectionHint);
  p.VWeightReason = "r<";
  EXPECT_EQ(json::Marshal(PreparationPlanJSON(p)),
            R"({"selected_input_count":2,"selected_amount":5000,"estimated_fee":900,"estimated_output":4100,)"
            R"("vweight":7,"policy_max_vweight":9,"selection_hint":"auto-prepare-largest-first",)"
            R"("vweight_reason":"r\u003c"})");
  p.PolicyMaxVWeight = 0;
  p.VWeightReason.clear();
  EXPECT_EQ(json::Value(PreparationPlanJSON(p)).count("policy_max_vweight"), 0u);
}

TEST(PreparationPlanCost, Table) {
  struct Case {
    uint64_t fee, output, want;
    int64_t inputs;
    bool targetGiven;
    uint64_t cost;
  };
  const Case cases[] = {
      {900, 4100, 4100, 2, true, 2900},         // fee and inputs only
      {900, 4000, 4100, 2, true, 3000},         // shortfall counted with a target
      {900, 4000, 4100, 2, false, 2900},        // and not without one
      {900, 4115, 4100, 3, true, 3901},         // overshoot / 8, rounded down
      {0, 20'000'000'000, 0, 8, false, 2'500'008'000},
  };
  for (const auto& c : cases) {
    PreparationPlan p;
    p.EstimatedFee = c.fee;
    p.EstimatedOutput = c.output;
    p.SelectedInputCount = c.inputs;
    EXPECT_EQ(preparationPlanCost(p, c.want, c.targetGiven), c.cost) << c.fee << " " << c.output << " " << c.want;
  }
}

// A wallet directory with outputs in its database, and trial operations that behave like the send
// builder towards the database: a build freezes its inputs and tracks them under a fresh txid.
class Preparation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateRingWalletFromEntropy(dir_, &MainParams(), TestEntropy(30)));
    // Never asked: every node call of these tests goes through the operations below.
    clientOwner_ = rpcclient::Client::New("http://127.0.0.1:1/", "", 1s);
    client_ = clientOwner_.get();
    ops_ = DefaultPreparationOps();
    ops_.Build = [this](rpcclient::Client*, const std::string& dir, const std::string& to, uint64_t amount,
                        uint64_t fee, const std::string& memo, const std::vector<store::OwnedOutput>& sel,
                        const std::string& hint) { return build(dir, to, amount, fee, memo, sel, hint); };
    ops_.Estimate = [this](rpcclient::Client*, const wire::XolunNativeTxV1* tx, double) -> Result<AutoFeeDiagnostics> {
      if (estimateError_) return Fail(*estimateError_);
      AutoFeeDiagnostics f;
      f.SuggestedFee = suggestFor_ ? suggestFor_(inputsOf_.at(tx->LockTime)) : nextSuggestion();
      f.VWeight = vweight_;
      f.PolicyMaxVWeight = policyMax_;
      f.VWeightReason = "measured";
      return f;
    };
    // The node's second fee estimate: an empty reply, so the sanity cap works from its defaults
    // (a floor of vweight at 4096 per 4096 units) and the caller's median fee.
    ops_.Recheck = [](rpcclient::Client*) -> std::optional<rpcclient::EstimateFeeResult> {
      rpcclient::EstimateFeeResult est;
      est.Quote.MempoolBytes = 1;
      return est;
    };
    const PreparationOps real = ops_;
    ops_.Release = [this, real](const std::string& dir, const Hash32& txid) {
      released_.push_back(txid);
      return real.Release(dir, txid);
    };
  }

  void addOutputs(const std::vector<store::OwnedOutput>& outs) {
    auto w = OpenRingSQLite(dir_);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(w->Store->PutDiscovered(outs));
    w->Store->Close();
    for (const auto& o : outs) all_.push_back(o);
  }

  int64_t frozen() {
    auto w = OpenRingSQLite(dir_);
    auto n = w->Store->CountFrozen();
    w->Store->Close();
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
  std::set<uint64_t> frozenGIDX() {
    auto w = OpenRingSQLite(dir_);
    auto l = w->Store->ListFrozen();
    w->Store->Close();
    std::set<uint64_t> s;
    for (const auto& o : *l) s.insert(o.GIDX);
    return s;
  }

  uint64_t nextSuggestion() {
    if (suggestions_.empty()) return 0;
    const size_t i = std::min(estimates_++, suggestions_.size() - 1);
    return suggestions_[i];
  }

  BuiltSend build(const std::string& dir, const std::string& to, uint64_t amount, uint64_t fee,
                         const std::string& memo, const std::vector<store::OwnedOutput>& sel, const std::string& hint) {
    EXPECT_EQ(to, address());
    EXPECT_EQ(memo, "");
    EXPECT_EQ(hint, "auto-prepare-largest-first");
    fees_.push_back(fee);
    amounts_.push_back(amount);
    // Unique over the fixture's life, as a real txid is: tracked rows outlive a release.
    Hash32 txid{};
    txid[0] = 0xAB;
    ++builds_;
    txid[1] = uint8_t(builds_ >> 8);
    txid[2] = uint8_t(builds_);
    std::set<uint64_t> inputs;
    for (const auto& o : sel) inputs.insert(o.GIDX);
    if (failBuild_ && failBuild_(inputs)) {
      return {Hash32{}, std::nullopt, Error("xolun v3 native transfer currently requires exactly one real input")};
    }
    // As the wallet's build does: freeze the inputs and track under the txid those this build froze.
    auto w = OpenRingSQLite(dir);
    if (!w) return {Hash32{}, std::nullopt, w.error()};
    auto frozenBefore = w->Store->ListFrozen();
    EXPECT_TRUE(frozenBefore);
    std::set<uint64_t> before;
    for (const auto& o : frozenBefore.value_or(std::vector<store::OwnedOutput>{})) before.insert(o.GIDX);
    std::vector<store::OwnedOutput> fresh;
    for (const auto& o : sel) {
      EXPECT_TRUE(w->Store->MarkFrozen(o.GIDX));
      if (!before.count(o.GIDX)) fresh.push_back(o);
    }
    EXPECT_TRUE(w->Store->RecordSentInputs(txid, fresh));
    w->Store->Close();
    if (fresh.empty()) return {txid, std::nullopt, Error(ErrNoTrackedInputs)};
    if (failAfterFreeze_ && fees_.size() == failAfterFreeze_) return {txid, std::nullopt, Error("build failed late")};
    wire::XolunNativeTxV1 tx;
    tx.LockTime = uint32_t(fees_.size());
    tx.Fee = fee;
    inputsOf_[tx.LockTime] = inputs;
    return {txid, std::move(tx), std::nullopt};
  }

  std::string address() {
    auto cfg = LoadRingWallet(RingWalletPath(dir_));
    return cfg ? cfg->Address : "";
  }

  testing::TempDir tmp_;
  std::string dir_ = tmp_ / "w";
  std::shared_ptr<rpcclient::Client> clientOwner_;
  rpcclient::Client* client_ = nullptr;
  PreparationOps ops_;
  std::vector<store::OwnedOutput> all_;

  // Script of the fake node and builder.
  std::vector<uint64_t> suggestions_;
  std::function<uint64_t(const std::set<uint64_t>&)> suggestFor_;
  std::function<bool(const std::set<uint64_t>&)> failBuild_;
  size_t failAfterFreeze_ = 0;
  std::optional<Error> estimateError_;
  uint64_t vweight_ = 3000, policyMax_ = 0;

  // What happened.
  size_t estimates_ = 0, builds_ = 0;
  std::vector<uint64_t> fees_, amounts_;
  std::map<uint32_t, std::set<uint64_t>> inputsOf_;
  std::vector<Hash32> released_;
};

TEST_F(Preparation, SelfSendTable) {
  struct Case {
    const char* name;
    std::vector<uint64_t> suggestions;
    uint64_t maxFee = 0, vweight = 3000, policyMax = 0;
    std::optional<json::Value> stats;
    std::vector<uint64_t> trialFees;
    std::string err;  // empty: success with the last trial fee
  };
  const Case cases[] = {
      {"settles on the second suggestion", {800, 900, 900}, 0, 3000, 0, {}, {0, 800, 900}, ""},
      {"a lower suggestion keeps the fee", {800, 700}, 0, 3000, 0, {}, {0, 800}, ""},
      {"keeps rising", {100, 200, 300, 400, 500}, 0, 3000, 0, {}, {0, 100, 200, 300},
       "unable to converge auto-fee for preparation"},
      {"fee reaches the total", {1500}, 0, 3000, 0, {}, {0}, "selected outputs total 1000 is too small for fee 1500"},
      {"zero suggestion", {0}, 0, 3000, 0, {}, {0}, "node returned zero auto-fee suggestion"},
      {"above the maximum", {800}, 700, 3000, 0, {}, {0}, "auto fee 800 exceeds max-auto-fee 700"},
      {"maximum equal to the suggestion", {800}, 800, 3000, 0, {}, {0, 800}, ""},
      {"vweight above policy", {800}, 0, 5000, 4000, {}, {0},
       "policy_vweight: tx vweight too high (vweight=5000 max=4000 inputs=2 strategy=auto-prepare-largest-first)"},
      {"vweight at policy", {800}, 0, 4000, 4000, {}, {0, 800}, ""},
      // 3000 is above 20 times the median of 100: lowered to twice the median.
      {"recent fees cap the suggestion", {3000}, 0, 3000, 0, json::Value{{"median_fee", 100}}, {0, 200}, ""},
      {"a suggestion in line with recent fees stands", {900}, 0, 3000, 0, json::Value{{"median_fee", 100}},
       {0, 900}, ""},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_ = tmp_ / ("row" + std::to_string(row++));
    ASSERT_TRUE(CreateRingWalletFromEntropy(dir_, &MainParams(), TestEntropy(30)));
    all_.clear();
    addOutputs({Out(1, 600), Out(2, 400)});
    suggestions_ = c.suggestions;
    estimates_ = 0;
    fees_.clear();
    released_.clear();
    vweight_ = c.vweight;
    policyMax_ = c.policyMax;

    auto r = prepareSelectedSelfSendRPC(client_, dir_, all_, 1.0, c.maxFee, true, c.stats ? &*c.stats : nullptr, ops_);
    EXPECT_EQ(fees_, c.trialFees);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_EQ(frozen(), 0);
      EXPECT_EQ(released_.size(), fees_.size());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    const uint64_t fee = c.trialFees.back();
    EXPECT_EQ(amounts_.back(), 1000 - fee);
    EXPECT_EQ(r->Plan.EstimatedFee, fee);
    EXPECT_EQ(r->Plan.EstimatedOutput, 1000 - fee);
    EXPECT_EQ(r->Plan.SelectedAmount, 1000u);
    EXPECT_EQ(r->Plan.SelectedInputCount, 2);
    EXPECT_EQ(r->Plan.VWeight, c.vweight);
    EXPECT_EQ(r->Plan.VWeightReason, "measured");
    EXPECT_EQ(r->Plan.SelectionHint, "auto-prepare-largest-first");
    EXPECT_EQ(r->Tx.Fee, fee);
    // Kept frozen: the final trial's inputs stay, tracked under its txid; every other trial is gone.
    EXPECT_EQ(frozen(), 2);
    EXPECT_EQ(released_.size(), fees_.size() - 1);
    EXPECT_EQ(std::count(released_.begin(), released_.end(), r->TxID), 0);
  }
}

TEST_F(Preparation, SelfSendReleasesWhenNotKeptAndOnBuildOrEstimateErrors) {
  addOutputs({Out(1, 600), Out(2, 400)});
  suggestions_ = {800, 800};
  auto kept = prepareSelectedSelfSendRPC(client_, dir_, all_, 1.0, 0, false, nullptr, ops_);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(frozen(), 0);
  EXPECT_EQ(released_.back(), kept->TxID);

  // The second build fails after it froze and tracked its inputs: its txid is released.
  estimates_ = 0;
  fees_.clear();
  failAfterFreeze_ = 2;
  auto late = prepareSelectedSelfSendRPC(client_, dir_, all_, 1.0, 0, true, nullptr, ops_);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "build failed late");
  EXPECT_EQ(frozen(), 0);

  failAfterFreeze_ = 0;
  estimateError_ = Error("estimatefee: node down");
  auto est = prepareSelectedSelfSendRPC(client_, dir_, all_, 1.0, 0, true, nullptr, ops_);
  ASSERT_FALSE(est);
  EXPECT_EQ(est.error().message(), "estimatefee: node down");
  EXPECT_EQ(frozen(), 0);
}

TEST_F(Preparation, SelfSendRefusals) {
  addOutputs({Out(1, 0), Out(2, 0)});
  struct Case {
    const char* name;
    rpcclient::Client* client;
    std::vector<store::OwnedOutput> outs;
    std::string err;
  };
  const Case cases[] = {
      {"no client", nullptr, all_, "nil rpc client"},
      {"one output", client_, {all_[0]}, "need at least two outputs for preparation"},
      {"worth nothing", client_, all_, "selected outputs sum to zero"},
  };
  for (const auto& c : cases) {
    auto r = prepareSelectedSelfSendRPC(c.client, dir_, c.outs, 1.0, 0, true, nullptr, ops_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
  EXPECT_TRUE(fees_.empty());
}

TEST_F(Preparation, PlannerRefusals) {
  addOutputs({Out(1, 50 * kCoin)});
  auto one = PlanAutoPreparationRPC(client_, dir_, 45 * kCoin, 1.0, 0, 4, 0, nullptr, ops_);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "not enough spendable outputs for preparation");

  // One output reaches every target alone: no selection has two outputs, nothing is built.
  addOutputs({Out(2, 10 * kCoin), Out(3, 5 * kCoin)});
  suggestions_ = {800};
  for (int cap : {2, 4, 8}) {
    auto r = PlanAutoPreparationRPC(client_, dir_, 45 * kCoin, 1.0, 0, cap, 0, nullptr, ops_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no preparation batch fits current policy");
  }
  EXPECT_TRUE(fees_.empty());

  // Every trial refused by the builder: the planner tries on, then reports that nothing fits.
  failBuild_ = [](const std::set<uint64_t>&) { return true; };
  auto r = PlanAutoPreparationRPC(client_, dir_, 100 * kCoin, 1.0, 0, 4, 0, nullptr, ops_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no preparation batch fits current policy");
  EXPECT_FALSE(fees_.empty());
  EXPECT_EQ(frozen(), 0);
}

// Outputs of 10, 9, 8, 7 and 6 base units (GIDX 1 to 5) and a target of 45: nothing alone
// reaches a target, and the selections of different targets share outputs.
std::vector<store::OwnedOutput> SmallOutputs() { return {Out(1, 10), Out(2, 9), Out(3, 8), Out(4, 7), Out(5, 6)}; }

// The distinct two-or-more-output selections the planner meets, in the order it meets them.
std::vector<std::pair<uint64_t, std::set<uint64_t>>> SelectionsMet(const std::vector<store::OwnedOutput>& outs,
                                                                   uint64_t target, int cap) {
  std::vector<std::pair<uint64_t, std::set<uint64_t>>> met;
  for (uint64_t want : preparationCandidateTargets(outs, target, cap)) {
    std::set<uint64_t> s;
    for (const auto& o : chooseTargetedPreparationOutputs(outs, want, cap, 0)) s.insert(o.GIDX);
    if (s.size() >= 2 && std::none_of(met.begin(), met.end(), [&](const auto& m) { return m.second == s; })) {
      met.emplace_back(want, s);
    }
  }
  return met;
}

TEST_F(Preparation, PlannerLeavesExactlyTheReturnedInputsFrozen) {
  addOutputs(SmallOutputs());
  struct Case {
    uint64_t target;
    int cap, skip;
  };
  for (const Case& c : {Case{45, 2, 0}, Case{45, 4, 0}, Case{30, 3, 1}, Case{45, 8, 3}}) {
    SCOPED_TRACE(::testing::Message() << "target " << c.target << " cap " << c.cap << " skip " << c.skip);
    fees_.clear();
    released_.clear();
    inputsOf_.clear();
    // A cheaper fee for a smaller selection total, so later, smaller selections displace earlier ones.
    suggestFor_ = [](const std::set<uint64_t>& s) -> uint64_t { return 1 + s.size() + *s.begin(); };
    auto r = PlanAutoPreparationRPC(client_, dir_, c.target, 1.0, 0, c.cap, c.skip, nullptr, ops_);
    ASSERT_TRUE(r) << r.error().message();
    // Every trial but the returned one was released, each once.
    EXPECT_EQ(released_.size(), fees_.size() - 1);
    EXPECT_EQ(std::set<Hash32>(released_.begin(), released_.end()).size(), released_.size());
    EXPECT_EQ(std::count(released_.begin(), released_.end(), r->TxID), 0);
    // The returned transaction's inputs, and only those, are frozen; its txid frees them all.
    EXPECT_EQ(frozenGIDX(), inputsOf_.at(r->Tx.LockTime));
    EXPECT_EQ(uint64_t(r->Plan.SelectedInputCount), inputsOf_.at(r->Tx.LockTime).size());
    EXPECT_EQ(r->Plan.SelectedAmount, r->Plan.EstimatedOutput + r->Plan.EstimatedFee);
    ASSERT_TRUE(ops_.Release(dir_, r->TxID));
    EXPECT_EQ(frozen(), 0);
  }
}

TEST_F(Preparation, PlannerTieGoesToTheLargerOutputAndKeepsItsSharedInputFrozen) {
  // Target 399,401 over 100,000, 99,900 and 99,800 with a cap of 2 meets, in order: the two
  // largest (for the targets above any pair), then [100,000, 99,800] for 199,701, then
  // [99,900, 99,800] for 149,776, each of the last two once. The last two share 99,800.
  addOutputs({Out(1, 100'000), Out(2, 99'900), Out(3, 99'800)});
  const uint64_t target = 399'401;
  const auto met = SelectionsMet(all_, target, 2);
  ASSERT_EQ(met.size(), 3u);
  ASSERT_EQ(met[1], (std::pair<uint64_t, std::set<uint64_t>>{199'701, {1, 3}}));
  ASSERT_EQ(met[2], (std::pair<uint64_t, std::set<uint64_t>>{149'776, {2, 3}}));
  auto cost = [&](size_t i, uint64_t sum, uint64_t fee) {
    PreparationPlan p;
    p.EstimatedFee = fee;
    p.EstimatedOutput = sum - fee;
    p.SelectedInputCount = 2;
    return preparationPlanCost(p, met[i].first, true);
  };
  // Fees that tie the two costs while the later plan keeps the larger output.
  std::optional<std::pair<uint64_t, uint64_t>> fees;
  for (uint64_t fj = 1; fj < 20 && !fees; ++fj) {
    for (uint64_t fi = 1; fi < 199'800 && !fees; ++fi) {
      if (cost(1, 199'800, fi) == cost(2, 199'700, fj) && 199'700 - fj > 199'800 - fi) fees = {fi, fj};
    }
  }
  ASSERT_TRUE(fees);
  // The two largest ask for more than the maximum fee and never build past their first trial.
  suggestFor_ = [&](const std::set<uint64_t>& s) -> uint64_t {
    if (s == met[1].second) return fees->first;
    if (s == met[2].second) return fees->second;
    return 1'000'000;
  };
  auto r = PlanAutoPreparationRPC(client_, dir_, target, 1.0, 10'000, 2, 0, nullptr, ops_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Plan.EstimatedFee, fees->second);
  EXPECT_EQ(r->Plan.EstimatedOutput, 199'700 - fees->second);
  // Releasing the displaced plan must not unfreeze the input the winner shares with it.
  EXPECT_EQ(frozenGIDX(), (std::set<uint64_t>{2, 3}));
  EXPECT_EQ(released_.size(), fees_.size() - 1);
  ASSERT_TRUE(ops_.Release(dir_, r->TxID));
  EXPECT_EQ(frozen(), 0);
}

TEST_F(Preparation, DryRunLeavesNothingFrozen) {
  addOutputs(SmallOutputs());
  suggestFor_ = [](const std::set<uint64_t>& s) -> uint64_t { return 1 + *s.begin(); };
  auto planned = PlanAutoPreparationRPC(client_, dir_, 45, 1.0, 0, 4, 0, nullptr, ops_);
  ASSERT_TRUE(planned) << planned.error().message();
  ASSERT_TRUE(ops_.Release(dir_, planned->TxID));
  released_.clear();
  fees_.clear();

  auto plan = CanPrepareWalletRPC(client_, dir_, 45, 1.0, 0, 4, nullptr, ops_);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(*plan, planned->Plan);
  EXPECT_EQ(frozen(), 0);
  EXPECT_EQ(released_.size(), fees_.size());

  auto none = CanPrepareWalletRPC(client_, dir_, 45, 1.0, 1, 4, nullptr, ops_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no preparation batch fits current policy");
  EXPECT_EQ(frozen(), 0);
}

TEST_F(Preparation, WithoutTargetAimsAtTheLowestIndexOutput) {
  // Target 0 aims at the amount of GIDX 1. Skip 1 rotates [10, 3, 2] to [3, 2, 10]: aiming at 10
  // the search pairs 2 with 10, while 3 (GIDX 1) reaches itself alone and nothing builds.
  struct Case {
    std::vector<store::OwnedOutput> outs;
    bool builds;
  };
  const Case cases[] = {{{Out(1, 10), Out(2, 3), Out(3, 2)}, true}, {{Out(1, 3), Out(2, 10), Out(3, 2)}, false}};
  int row = 0;
  for (const auto& c : cases) {
    dir_ = tmp_ / ("target0-" + std::to_string(row++));
    ASSERT_TRUE(CreateRingWalletFromEntropy(dir_, &MainParams(), TestEntropy(30)));
    addOutputs(c.outs);
    suggestions_ = {1};
    auto r = PlanAutoPreparationRPC(client_, dir_, 0, 1.0, 0, 4, 1, nullptr, ops_);
    ASSERT_EQ(bool(r), c.builds) << row;
    if (r) {
      EXPECT_EQ(r->Plan.SelectedAmount, 12u);
    } else {
      EXPECT_EQ(r.error().message(), "no preparation batch fits current policy");
    }
  }
}

}  // namespace
}  // namespace kwo::wallet
