// The transfer quote and the fee policy: the pure rules as tables, and the quote itself through the
// real service on a real store file, a scripted node on loopback and the scripted ring wallet.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "consensus/consensus.h"
#include "params/params.h"
#include "product/service/engine_rig.h"
#include "product/service/fee_policy.h"
#include "product/service/service.h"
#include "product/service/transfer_quote.h"
#include "product/store/ids.h"
#include "wallet/ringwallet.h"

namespace kwo::product::service {
namespace {

namespace fs = std::filesystem;

// The top of the unsigned 64-bit range. The tables use it both as an edge input and as the result
// expected when a sum or product saturates instead of wrapping.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// ---- Readers of the wallet's error texts ----

TEST(FeePolicy, ErrorTextReaders) {
  // Each text goes through all three readers, so a row also shows that two readers ignore a text
  // meant for the third. A {} stands for an untouched result: Found is false and the numbers keep
  // their defaults.
  struct Case {
    std::string text;
    NeedHave nh;
    AutoFeeExceeded af;
    PolicyVWeight pv;
  };
  // In the second row blanks, tabs and newlines may separate the pair, and the first complete pair
  // wins: {1, 2}, not {3, 4}. A number that does not fit makes the whole text count as not found;
  // it is neither clamped nor wrapped.
  const std::vector<Case> cases = {
      {"insufficient funds: need=5000 have=100", {5000, 100, true}, {}, {}},
      {"x need=1\t\n have=2 need=3 have=4", {1, 2, true}, {}, {}},
      {"need=5000have=100", {}, {}, {}},                        // blanks are required
      {"need=18446744073709551615 have=0", {kMax, 0, true}, {}, {}},
      {"need=18446744073709551616 have=0", {}, {}, {}},         // beyond 64 bits
      {"need=\xd9\xa1 have=1", {}, {}, {}},                     // only ASCII digits
      {"auto fee 7000 exceeds max-auto-fee 5000", {}, {7000, 5000, true}, {}},
      {"auto fee 99999999999999999999 exceeds max-auto-fee 5", {}, {}, {}},
      {"policy_vweight: tx vweight too high (vweight=90000000 max=75000000 inputs=10 strategy=largest)",
       {}, {}, {90000000, 75000000, 10, true}},
      {"vweight=1 max=2 inputs=99999999999", {}, {}, {}},       // an input count beyond int
      {"vweight=1 max=2", {}, {}, {}},
      {"", {}, {}, {}},
  };
  // A default result is compared field by field too, so a reader that fills in some numbers and
  // then gives up would fail here, even with Found false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const NeedHave nh = parseNeedHave(c.text);
    EXPECT_EQ(nh.Found, c.nh.Found);
    EXPECT_EQ(nh.Need, c.nh.Need);
    EXPECT_EQ(nh.Have, c.nh.Have);
    const AutoFeeExceeded af = parseAutoFeeExceeded(c.text);
    EXPECT_EQ(af.Found, c.af.Found);
    EXPECT_EQ(af.Fee, c.af.Fee);
    EXPECT_EQ(af.Cap, c.af.Cap);
    const PolicyVWeight pv = parsePolicyVWeight(c.text);
    EXPECT_EQ(pv.Found, c.pv.Found);
    EXPECT_EQ(pv.VWeight, c.pv.VWeight);
    EXPECT_EQ(pv.Max, c.pv.Max);
    EXPECT_EQ(pv.Inputs, c.pv.Inputs);
  }
  // A long text of near misses is read without trouble.
  std::string long_text;
  // 200000 repeats of 7 characters make 1.4 million characters in which each need is followed by
  // another need instead of a have. A reader that recursed or backtracked per candidate could
  // exhaust the stack or take very long.
  for (int i = 0; i < 200000; ++i) long_text += "need=1 ";
  EXPECT_FALSE(parseNeedHave(long_text).Found);
  // The last of the repeated "need=1" now stands directly before " have=2", so a pair exists at
  // the very end of the long text.
  EXPECT_TRUE(parseNeedHave(long_text + " have=2 need=3 have=4").Found);
}

// Blanks around the number are dropped, but a sign, trailing letters, an empty text or 2^64 give
// nullopt, so a caller can tell a bad value from a real 0.
TEST(FeePolicy, ParseU64) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"0", 0}, {" 42\n", 42}, {"18446744073709551615", kMax}, {"18446744073709551616", std::nullopt},
      {"", std::nullopt}, {"  ", std::nullopt}, {"-1", std::nullopt}, {"1x", std::nullopt}, {"+1", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = parseU64(text);
    // A fatal check, because the dereference below is valid only if both sides agree that there is
    // a value.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    }
  }
}

TEST(FeePolicy, CoinAmountsAndDurations) {
  // One KWO is 100000000 units. Trailing zeros and a bare decimal point are dropped: 150000000
  // prints as 1.5 and 2500000000 as 25, while a single unit keeps all eight decimals.
  const std::vector<std::pair<uint64_t, std::string>> coins = {
      {1, "0.00000001 KWO"}, {100000000, "1 KWO"}, {150000000, "1.5 KWO"}, {0, "0 KWO"}, {2500000000, "25 KWO"}};
  for (const auto& [units, text] : coins) EXPECT_EQ(somValueString(units), text) << units;
  // Seconds are rounded to whole ones, so 64.6 becomes 65 and prints as 1m5s, and negative spans
  // become 0s. The value 1e300 is held at 9223372036 seconds, the whole seconds that fit in a
  // signed 64-bit count of nanoseconds.
  const std::vector<std::pair<double, std::string>> durations = {
      {65, "1m5s"}, {0, "0s"}, {-3, "0s"}, {64.6, "1m5s"}, {3600, "1h0m0s"}, {1e300, "2562047h47m16s"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(durationText(seconds), text) << seconds;
}

// ---- Fee statistics, relay floor and the sanity rule ----

store::Transfer feeTransfer(uint64_t fee, std::string state) {
  // Fee and state are enough here: they decide whether a transfer is counted and what it adds to
  // the figures.
  store::Transfer t;
  t.Fee = fee;
  t.State = std::move(state);
  return t;
}

TEST(FeePolicy, FeeStatistics) {
  struct Case {
    std::vector<store::Transfer> transfers;
    // nullopt means no transfer qualified, so there are no statistics at all rather than a set of
    // zeros.
    std::optional<std::vector<uint64_t>> want;  // sample size, min, median, max
  };
  // With an even count the median is the mean of the middle two, rounded down: (200+300)/2 = 250,
  // and (100+301)/2 gives 200. Zero fees and the states canceled, failed and queued are left out,
  // and so is "Pending", since the state match is case-sensitive. Two fees of kMax must average to
  // kMax, which a plain 64-bit sum would get wrong by wrapping.
  const std::vector<Case> cases = {
      {{feeTransfer(100, "pending"), feeTransfer(300, "pending"), feeTransfer(200, "pending"),
        feeTransfer(400, "pending")},
       std::vector<uint64_t>{4, 100, 250, 400}},
      {{feeTransfer(100, "confirmed"), feeTransfer(900, "canceled"), feeTransfer(900, "failed"),
        feeTransfer(0, "pending"), feeTransfer(301, "sending"), feeTransfer(900, "Pending")},
       std::vector<uint64_t>{2, 100, 200, 301}},
      {{feeTransfer(5, "queued"), feeTransfer(0, "confirmed")}, std::nullopt},
      {{feeTransfer(kMax, "pending"), feeTransfer(kMax, "pending")}, std::vector<uint64_t>{2, kMax, kMax, kMax}},
      {{feeTransfer(3, "pending"), feeTransfer(1, "pending"), feeTransfer(2, "pending")},
       std::vector<uint64_t>{3, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    const auto got = feeStatsForMerchant(c.transfers);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // For a row without statistics the presence check above was the whole test, and reading got or
    // want would be invalid.
    if (!got) continue;
    EXPECT_EQ((*got)["sample_size"], (*c.want)[0]);
    EXPECT_EQ((*got)["min_fee"], (*c.want)[1]);
    EXPECT_EQ((*got)["median_fee"], (*c.want)[2]);
    EXPECT_EQ((*got)["max_fee"], (*c.want)[3]);
  }
}

// Sets the three node figures that the fee rules are tested against: the relay minimum, the pool
// size and the final rate. The rest of the estimate keeps its defaults.
rpcclient::EstimateFeeResult estimate(int64_t minRelay, int64_t mempoolBytes, int64_t finalPerKB) {
  rpcclient::EstimateFeeResult e;
  e.Quote.MinRelayPerKB = minRelay;
  e.Quote.MempoolBytes = mempoolBytes;
  e.Quote.FinalPerKB = finalPerKB;
  return e;
}

// The sample size is filler. The sanity table also has a row with median_fee alone, and it gives
// the same result as the row built here.
json::Value medianStats(uint64_t median) { return json::Value{{"median_fee", median}, {"sample_size", 3}}; }

TEST(FeePolicy, RelayFloorSaturates) {
  // The rate is applied per 4096 units of vweight: 1000 x 2048 / 4096 = 500, times the safety
  // factor 1.2 makes 600.
  EXPECT_EQ(saneRelayFloorFee(estimate(1000, 0, 0), 2048, 1.2), 600u);
  // A node minimum of 0 falls back to 4096 and a safety of 0 to 1.1. The product is 4505.6, which
  // ends up as 4506.
  EXPECT_EQ(saneRelayFloorFee(estimate(0, 0, 0), 4096, 0), 4506u);  // 4096 per kB, safety 1.1
  // Converting a double beyond the 64-bit range to an integer is undefined in C++, so the result
  // has to be capped before the conversion.
  EXPECT_EQ(saneRelayFloorFee(estimate(std::numeric_limits<int64_t>::max(), 0, 0), kMax, 10), kMax);
  EXPECT_EQ(saneRelayFloorFee(estimate(1000, 0, 0), kMax, std::numeric_limits<double>::infinity()), kMax);
  // Zero times infinity is NaN, which fails ordinary range comparisons. It must give 0 here and
  // not slip through to the integer conversion.
  EXPECT_EQ(saneRelayFloorFee(estimate(1000, 0, 0), 0, std::numeric_limits<double>::infinity()), 0u);  // NaN
}

TEST(FeePolicy, SanityRuleOnlyLowers) {
  struct Case {
    const char* name;
    rpcclient::EstimateFeeResult est;
    uint64_t raw, vweight;
    // Absent statistics are handed to the rule as a null pointer, which leaves the empty-pool
    // spike as the way to detect an anomaly.
    std::optional<json::Value> stats;
    SaneAutoFee want;
  };
  const json::Value m1000 = medianStats(1000);
  // With a median of 1000 the limit is 20 x 1000 = 20000. A raw fee of 25000 is above it and drops
  // to twice the median, 2000, which beats the relay floor of 600; 15000 stays even at a high
  // final rate. Without statistics, an empty pool and a rate of 900000 count as a spike and the
  // floor decides: 1000 x 40960 / 4096 x 1.2 = 12000. A rate of 204800 does not count as a spike.
  const std::vector<Case> cases = {
      {"median anomaly", estimate(1000, 5000, 0), 25000, 2048, m1000,
       {2000, 2000, "auto-fee anomaly: raw 25000 fell back to sane 2000", true}},
      {"within 20x with a busy pool", estimate(1000, 5000, 900000), 15000, 2048, m1000, {15000, 0, "", false}},
      {"empty-pool spike, floor wins", estimate(1000, 0, 900000), 25000, 40960, std::nullopt,
       {12000, 12000, "auto-fee anomaly: raw 25000 fell back to sane 12000", true}},
      {"spike whose floor is above raw", estimate(1000, 0, 900000), 500, 40960, std::nullopt, {500, 0, "", false}},
      {"spike below the floor rate", estimate(1000, 0, 204800), 25000, 40960, std::nullopt, {25000, 0, "", false}},
      // 20 x 2^62 wraps to 0 in 64 bits; saturated it is above any raw fee.
      {"huge median", estimate(1000, 5000, 0), 25000, 2048, medianStats(uint64_t{1} << 62), {25000, 0, "", false}},
      // 2 x median saturates and is then above raw, so raw stays.
      {"huge median on a spike", estimate(1000, 0, 900000), kMax - 1, 2048, medianStats(kMax / 2 + 1),
       {kMax - 1, 0, "", false}},
      {"median as a double", estimate(1000, 5000, 0), 25000, 2048, json::Value{{"median_fee", 1000.0}},
       {2000, 2000, "auto-fee anomaly: raw 25000 fell back to sane 2000", true}},
      {"median as text", estimate(1000, 5000, 0), 25000, 2048, json::Value{{"median_fee", "1000"}},
       {25000, 0, "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional is turned into a pointer: null means no fee history. The pointer refers into
    // the case, which outlives the call.
    const SaneAutoFee got = saneSuggestedAutoFee(c.est, c.raw, c.vweight, 1.2, c.stats ? &*c.stats : nullptr);
    EXPECT_EQ(got.Fee, c.want.Fee);
    EXPECT_EQ(got.FallbackFee, c.want.FallbackFee);
    EXPECT_EQ(got.Warning, c.want.Warning);
    EXPECT_EQ(got.Applied, c.want.Applied);
    // The invariant behind the whole table: whatever the estimate or the statistics say, the
    // suggestion must not exceed the raw fee.
    EXPECT_LE(got.Fee, c.raw);
  }
}

TEST(TransferQuotePlan, InputCapsAndSplitParts) {
  // The columns are inputs, vweight, maximum and expected cap. Ten inputs at 90000000 against
  // 75000000 scale to 8.3, and the cap is 7, which leaves some room. Two inputs stay at 2, and
  // 37.5 for forty inputs is held at 16. With a zero vweight or maximum the input count is used up
  // to 8, and an input count of zero or less gives 8.
  const std::vector<std::tuple<int64_t, uint64_t, uint64_t, int>> caps = {
      {10, 90000000, 75000000, 7}, {2, 90000000, 75000000, 2}, {40, 80000000, 75000000, 16},
      {1, 90000000, 75000000, 1},  {5, 0, 75000000, 5},        {9, 90000000, 0, 8},
      {0, 90000000, 75000000, 8},  {-1, 1, 1, 8},               {1000, 1, kMax, 16},
  };
  for (const auto& [inputs, vweight, max, want] : caps)
    EXPECT_EQ(preparationInputCap(inputs, vweight, max), want) << inputs << " " << vweight << " " << max;

  const uint64_t maxMoney = static_cast<uint64_t>(consensus::MaxMoney(params::Active("mainnet")));
  // An amount of exactly one part needs no split, so the plan is empty. An empty plan therefore
  // means either "not needed" or "not possible".
  EXPECT_TRUE(splitPaymentParts(300000000000, maxMoney).empty());
  // The parts are full ones of 300000000000 followed by the remainder, here 1. The next line is an
  // exact multiple and must not end in a part of 0.
  EXPECT_EQ(splitPaymentParts(600000000001, maxMoney), (std::vector<uint64_t>{300000000000, 300000000000, 1}));
  EXPECT_EQ(splitPaymentParts(600000000000, maxMoney), (std::vector<uint64_t>{300000000000, 300000000000}));
  // The most a plan holds is what the maximum money needs; anything above gets no plan at all.
  EXPECT_EQ(splitPaymentParts(maxMoney, maxMoney).size(), 7000u);
  // One unit over the limit gives no plan instead of a shortened one whose parts would not add up
  // to the amount.
  EXPECT_TRUE(splitPaymentParts(maxMoney + 1, maxMoney).empty());
  EXPECT_TRUE(splitPaymentParts(kMax, maxMoney).empty());
  // The limit is the argument, not a built-in constant: this same amount gave three parts above
  // under a larger limit.
  EXPECT_TRUE(splitPaymentParts(600000000001, 600000000000).empty());
}

// ---- Classification ----

TEST(TransferQuoteStatus, EveryRowByteForByte) {
  struct Case {
    const char* name;
    TransferQuote q;
    std::string code, title, detail;
  };
  // Builds a quote from defaults and lets the row change it, so the fields set in a row are the
  // ones that decide its status.
  auto quote = [](auto&& edit) {
    TransferQuote q;
    edit(q);
    return q;
  };
  // Several rows set signals for two states at once and so fix the order of the checks: preparing
  // wins over sendable, sendable over frozen, and frozen over policy. A reordered check would show
  // up as a wrong code here.
  const std::vector<Case> cases = {
      {"preparing by message",
       quote([](TransferQuote& q) {
         // CanSend is set on purpose: a preparation in progress still wins. The upper-case words
         // show that the message is matched without regard to case.
         q.CanSend = true;
         q.RawError = "wallet has an ACTIVE AUTOMATIC PREPARATION in progress (tr_1)";
       }),
       "preparing", "準備中", "wallet has an ACTIVE AUTOMATIC PREPARATION in progress (tr_1)"},
      {"preparing without text", quote([](TransferQuote& q) { q.BlockingReason = "active auto-preparation"; }),
       "preparing", "準備中", "active auto-preparation"},
      {"sendable with inputs", quote([](TransferQuote& q) {
         // Frozen outputs alone do not block a quote that passed, because CanSend is looked at
         // before them.
         q.CanSend = true;
         q.InputCount = 3;
         q.FrozenOutputs = 2;
       }),
       "sendable", "可發送", "目前 quote 通過，可用 3 個 inputs 組出這筆交易。"},
      {"sendable", quote([](TransferQuote& q) { q.CanSend = true; }), "sendable", "可發送",
       "目前 quote 通過，可以送出。"},
      {"frozen", quote([](TransferQuote& q) {
         // Both a pending transfer and a policy error are present. The pending one is reported,
         // since the quote has to be taken again once it settles.
         q.PendingOutgoing = 1;
         q.PolicyVWeightError = "policy_vweight: tx vweight exceeds hard cap";
       }),
       "frozen_outputs", "frozen outputs", "這顆 wallet 還有 pending 或 frozen inputs；等上一筆收斂並 refresh 後再送。"},
      {"policy with inputs and a plan", quote([](TransferQuote& q) {
         // A known input count selects the wording that names the inputs. The detail "plan" is not
         // shown itself; being non-empty, it adds the fixed sentence about automatic preparation.
         q.PolicyVWeightError = "policy_vweight: tx vweight exceeds hard cap";
         q.InputCount = 10;
         q.VWeight = 9000000;
         q.PolicyMaxVWeight = 8000000;
         q.AutoPreparationPossible = true;
         q.AutoPreparationDetail = "plan";
       }),
       "policy_blocked", "可發送（自動準備）",
       "這不是餘額不足，而是這筆交易用了 10 個 inputs，導致 vweight=9000000 超過上限 8000000。 提高手續費不能繞過 max "
       "vweight policy；要先把 inputs / vweight 降下來。 系統會先自動準備錢包結構，然後自動重試正式轉賬；完成後 final "
       "fee 通常也會下降。"},
      {"policy by text", quote([](TransferQuote& q) {
         // The policy case is also recognised from the reason text alone, in upper case and
         // without a PolicyVWeightError. With an input count of 0 the shorter wording is used.
         q.BlockingReason = "POLICY_VWEIGHT: x";
         q.VWeight = 5;
         q.PolicyMaxVWeight = 4;
         q.AutoPreparationPossible = true;  // without a detail the plan sentence stays out
       }),
       "policy_blocked", "可發送（自動準備）",
       "這不是餘額不足，而是交易 vweight=5 超過上限 4。 提高手續費不能繞過 max vweight policy；要先把 inputs / vweight "
       "降下來。"},
      {"policy without plan", quote([](TransferQuote& q) { q.RawError = "policy_vweight"; }), "policy_blocked",
       "policy 擋下",
       "這不是餘額不足，而是交易 vweight=0 超過上限 0。 提高手續費不能繞過 max vweight policy；要先把 inputs / vweight "
       "降下來。"},
      {"fee warning that may shrink", quote([](TransferQuote& q) {
         // The warning text leads, and the advice to wait for a lower fee is added because
         // FeeMayShrinkAfterPreparation is set.
         q.FeeWarning = "auto-fee anomaly: raw 25000 fell back to sane 2000";
         q.FeeMayShrinkAfterPreparation = true;
       }),
       "fee_anomaly", "手續費異常",
       "auto-fee anomaly: raw 25000 fell back to sane 2000 你可以接受目前費用立即送出，或等待錢包結構自動優化後再送，以爭取更低 "
       "fee。"},
      {"fee above cap", quote([](TransferQuote& q) {
         // No warning text is needed here: a fee of 11 over a cap of 10 is an anomaly by itself,
         // and the detail is built from the two numbers.
         q.MaxAutoFee = 10;
         q.EstimatedFee = 11;
       }),
       "fee_anomaly", "手續費異常", "目前 auto-fee=11 已超過 max-auto-fee=10。"},
      {"syncing by balance", quote([](TransferQuote& q) { q.BalanceAvailable = 5; }), "syncing", "同步中",
       "wallet 有餘額，但可花 outputs 尚未收斂完成；請等待 autosync / refresh。"},
      {"syncing by text", quote([](TransferQuote& q) { q.RawError = "No Spendable Outputs"; }), "syncing", "同步中",
       "wallet 有餘額，但可花 outputs 尚未收斂完成；請等待 autosync / refresh。"},
      {"review with reason", quote([](TransferQuote& q) {
         // With both texts present the blocking reason is shown; the next row shows the raw error
         // used when there is no reason.
         q.BlockingReason = "insufficient funds: need=5 have=1";
         q.RawError = "other";
       }),
       "review_required", "暫不可發送", "insufficient funds: need=5 have=1"},
      {"review with raw error", quote([](TransferQuote& q) { q.RawError = "boom"; }), "review_required", "暫不可發送",
       "boom"},
      {"review bare", TransferQuote{}, "review_required", "暫不可發送", "請先查看 quote / fee diagnostics。"},
  };
  // Copied by value because the classification writes its result into the quote and the table is
  // const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    applyQuoteStatus(&c.q);
    EXPECT_EQ(c.q.StatusCode, c.code);
    EXPECT_EQ(c.q.StatusTitle, c.title);
    EXPECT_EQ(c.q.StatusDetail, c.detail);
  }
  // A null quote must be accepted and ignored; getting past this call is the whole check.
  applyQuoteStatus(nullptr);
}

TEST(TransferQuotePlan, AttachedPlanFigures) {
  TransferQuote q;
  q.Amount = 100000000;
  q.EstimatedFee = 50000;
  // This is 2^63, so twice of it is 2^64, one more than 64 bits can hold. The sum of the two caps
  // below must therefore stop at kMax and not wrap to 0.
  q.MaxAutoFee = kMax / 2 + 1;  // twice of it saturates
  q.HighFeeOverridePossible = true;
  wallet::PreparationPlan p;
  p.EstimatedFee = 150000000;
  p.SelectedInputCount = 7;
  attachPreparationPlan(&q, p);
  EXPECT_TRUE(q.AutoPreparationPossible);
  EXPECT_TRUE(q.AutoPreparationAutoSend);
  // Attaching a plan withdraws the offer to override a high fee, so the quote does not present
  // both ways forward together.
  EXPECT_FALSE(q.HighFeeOverridePossible);
  EXPECT_TRUE(q.FeeMayShrinkAfterPreparation);
  EXPECT_EQ(q.EstimatedPreparationFee, 150000000u);
  // The workflow pays two fees: 150000000 for the preparation and 50000 for the transfer, together
  // 150050000. Adding the amount of 100000000 gives the total of 250050000.
  EXPECT_EQ(q.EstimatedWorkflowFee, 150050000u);
  EXPECT_EQ(q.EstimatedWorkflowTotal, 250050000u);
  EXPECT_EQ(q.MaxPreparationFee, kMax / 2 + 1);
  EXPECT_EQ(q.MaxWorkflowFee, kMax);
  // The cap appears twice in the detail text, once for the preparation fee and once for the final
  // transfer, because the same maximum applies to both separately.
  const std::string cap = somValueString(kMax / 2 + 1);
  EXPECT_EQ(q.AutoPreparationDetail, "用戶確認後，系統會先提交整理交易（整理費預估 1.5 KWO，上限 " + cap +
                                         "），整理確認後自動刷新 quote 並自動重試/發送原始轉賬；正式轉賬 fee 仍受 "
                                         "max-auto-fee=" +
                                         cap + " 限制，兩筆費用預估合計 1.5005 KWO。");
  EXPECT_EQ(TransferQuoteJSON(q)["auto_preparation_plan"]["selected_input_count"], 7);
  // With a plan attached, a policy block is titled as sendable after automatic preparation. The
  // code remains a policy one; the plan changes the title.
  q.PolicyVWeightError = "policy_vweight: tx vweight exceeds hard cap";
  applyQuoteStatus(&q);
  EXPECT_EQ(q.StatusTitle, "可發送（自動準備）");
}

TEST(TransferQuoteRequest, Decoding) {
  // The unknown field "extra" is ignored, and "Manual" keeps its capital letter: decoding does not
  // normalise the fee mode, which happens when the request is quoted.
  const auto full = DecodeCreateTransferRequest(
      R"({"wallet_id":"wal_1","to_address":"kwo1x","amount":5,"fee_mode":"Manual","manual_fee":7,)"
      R"("fee_safety":1.5,"max_auto_fee":9,"idempotency_key":"k","memo":"m","extra":[1]})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->WalletID, "wal_1");
  EXPECT_EQ(full->ToAddress, "kwo1x");
  EXPECT_EQ(full->Amount, 5u);
  EXPECT_EQ(full->FeeMode, "Manual");
  EXPECT_EQ(full->ManualFee, 7u);
  EXPECT_EQ(full->FeeSafety, 1.5);
  EXPECT_EQ(full->MaxAutoFee, 9u);
  EXPECT_EQ(full->IdempotencyKey, "k");
  EXPECT_EQ(full->Memo, "m");
  // An integer is accepted for the floating-point field. A null, for one field or for the whole
  // body, leaves the defaults in place instead of failing.
  EXPECT_EQ(DecodeCreateTransferRequest(R"({"fee_safety":2})")->FeeSafety, 2.0);
  EXPECT_EQ(DecodeCreateTransferRequest(R"({"amount":null,"memo":null})")->Amount, 0u);
  EXPECT_EQ(DecodeCreateTransferRequest("null")->WalletID, "");
  // Wrong types are refused rather than converted: numbers in quotes, negative or fractional
  // values for unsigned fields, a body that is not an object, and cut-off JSON.
  for (const char* bad : {R"({"amount":"5"})", R"({"amount":-1})", R"({"fee_safety":"1"})", R"({"memo":1})",
                          "[1]", "5", "{", R"({"manual_fee":1.5})"})
    EXPECT_FALSE(DecodeCreateTransferRequest(bad)) << bad;
}

// ---- The quote through the service ----

class Quote : public ::testing::Test, protected EngineRig {
 protected:
  void SetUp() override {
    // A default cap of 0 means no cap, so fees are limited just in the tests whose request names a
    // MaxAutoFee. The macro is needed because a fatal failure inside open would return from open
    // alone and let the setup go on.
    ASSERT_NO_FATAL_FAILURE(open([](Config& cfg) { cfg.DefaultMaxAutoFee = 0; }));
    merchant_ = svc_->RegisterMerchant({"Shop", ""}).value().Merchant.ID;
    w_ = store::WalletRecord{store::newID("wal"), merchant_, "till",
                             (fs::path(dir_ / "wallets") / merchant_ / "till").string(), "", "payment_intent",
                             "waiting_for_unlock", clock_.Now(), clock_.Now()};
    // The scripted wallet hands out the address when the directory is registered, so this must
    // come before CreateWallet, or the stored record would have no address.
    w_.Address = wallet_.AddWallet(w_.WalletDir);
    ASSERT_TRUE(svc_->Store().CreateWallet(w_));
    const params::ChainParams p = params::Active("mainnet");
    // A freshly generated mainnet address, so that the quotes use a destination in the real
    // format.
    to_ = wallet::GenerateRingWalletConfig(&p).value().Address;
  }

  // The node's estimate: ring policy max, pool bytes, final rate, min relay rate.
  void scriptEstimate(uint64_t maxVWeight, int64_t mempoolBytes = 4096, int64_t finalPerKB = 1000,
                      int64_t minRelay = 1000) {
    // The final rate is also used for fee_per_kb and the p75 target, so the node's reply is
    // consistent in itself. Tests vary the pool size and the rates to switch the anomaly rules on
    // or off.
    node_.Script("estimatefee", {FakeNodeReply::Result(
                                    {{"fee_per_kb", finalPerKB},
                                     {"fee_quote",
                                      {{"min_relay_per_kb", minRelay},
                                       {"target_p75_per_kb", finalPerKB},
                                       {"mempool_bytes", mempoolBytes},
                                       {"congestion_mult", 1.0},
                                       {"final_per_kb", finalPerKB}}},
                                     {"min_relay_feerate", 1},
                                     {"ring_policy", {{"cost_to_weight", 4}, {"max_tx_vweight", maxVWeight}, {"max_tx_cost", 9}}}})});
  }
  void scriptDiagnosis(uint64_t fee, uint64_t vweight, int inputs = 1) {
    // The diagnosis is what the scripted wallet reports for a trial build. It stays in force for
    // the later quotes of the same test, so one call can serve several.
    wallet::AutoFeeDiagnostics d;
    d.SuggestedFee = fee;
    d.VWeight = vweight;
    d.InputCount = inputs;
    d.OutputCount = 2;
    d.RingSize = 64;
    d.SelectionHint = "smallest";
    wallet_.ScriptDiagnosis(d);
  }
  CreateTransferRequest req(uint64_t amount) {
    CreateTransferRequest r;
    r.WalletID = w_.ID;
    r.ToAddress = to_;
    r.Amount = amount;
    return r;
  }
  TransferQuote quote(const CreateTransferRequest& r, const ActivePreparationFinder& finder = nullptr) {
    // Goes through the variant that takes a finder, so a test can inject an active preparation. On
    // an error the failure is recorded and an empty quote returned, which keeps the caller from
    // dereferencing a missing value.
    auto q = quoteTransferWith(*svc_, merchant_, r, finder);
    EXPECT_TRUE(q) << q.error().message();
    return q ? *q : TransferQuote{};
  }
  int quoteCalls() {
    int n = 0;
    // Adds 1 for each matching call. Tests compare the count before and after a quote to see
    // whether the wallet was asked for a trial build.
    for (const std::string& c : wallet_.Calls()) n += c == "QuoteXolunNativeFromWalletRPC";
    return n;
  }

  std::string merchant_, to_;
  store::WalletRecord w_;
};

TEST_F(Quote, RefusedRequests) {
  CreateTransferRequest r = req(5);
  r.WalletID = "wal_missing";
  EXPECT_EQ(svc_->QuoteTransfer(merchant_, r).error().message(), "wallet not found");
  EXPECT_EQ(svc_->QuoteTransfer("mer_other", req(5)).error().message(), "wallet not owned by merchant");
  r = req(5);
  // A destination made of blanks counts as missing, so the value must be trimmed before it is
  // checked.
  r.ToAddress = " \t";
  EXPECT_EQ(svc_->QuoteTransfer(merchant_, r).error().message(), "to_address required");
  EXPECT_EQ(svc_->QuoteTransfer(merchant_, req(0)).error().message(), "amount required");
  // A failed sync ends the quote, and the wallet's own error text reaches the caller unchanged.
  wallet_.FailNext("SyncRingWalletFromSource", Error("scan broke"));
  EXPECT_EQ(svc_->QuoteTransfer(merchant_, req(5)).error().message(), "scan broke");
}

// An amount above the maximum money is refused as the send refuses it, before the wallet is
// synced or any split plan is made: the largest amount a request can name costs nothing.
TEST_F(Quote, AmountsAboveMaximumMoneyRefusedBeforeAnyPlan) {
  const uint64_t maxMoney = static_cast<uint64_t>(consensus::MaxMoney(params::Active("mainnet")));
  for (const uint64_t amount : {maxMoney + 1, uint64_t{30000000000000000}, kMax}) {
    SCOPED_TRACE(amount);
    // Taken before the request and compared afterwards: an unchanged count proves that the refusal
    // came before the sync and the trial build.
    const size_t walletCalls = wallet_.Calls().size();
    auto q = svc_->QuoteTransfer(merchant_, req(amount));
    ASSERT_FALSE(q) << "quoted with a plan of " << q->SplitPaymentPlan.size() << " parts";
    EXPECT_EQ(q.error().message(),
              "amount " + std::to_string(amount) + " exceeds maximum money " + std::to_string(maxMoney));
    // The error is also identified by its kind, so callers need not depend on the wording, which
    // contains the amounts.
    EXPECT_TRUE(Is(q.error(), ErrAmountAboveMaxMoney));
    EXPECT_EQ(wallet_.Calls().size(), walletCalls);
  }
  // The maximum itself is quoted, with the longest plan there is.
  scriptEstimate(0);
  // The wallet reports a shortage, yet the quote still succeeds: lack of funds is a finding inside
  // the quote, not an error of the call. The 1000 on top stands for a fee.
  wallet_.FailNext("QuoteXolunNativeFromWalletRPC", FakeRingWallet::ShortOfFunds(maxMoney + 1000, 0));
  EXPECT_EQ(quote(req(maxMoney)).SplitPaymentPlan.size(), 7000u);
}

TEST_F(Quote, MemoLimitCountsBytes) {
  scriptEstimate(0);
  scriptDiagnosis(1000, 4000);
  wallet_.AddOutputs(w_.WalletDir, {FakeRingWallet::NoteOutput(1, 1, 100000)});
  std::string multibyte;
  while (multibyte.size() < 241) multibyte += "界";  // 81 characters, 243 bytes
  struct Case {
    std::string memo;
    // Whether the wallet's trial quote is expected to run. A memo that is too long stops before
    // it, but the caller still gets a quote with a blocking reason rather than an error.
    bool asked;
    std::string status, reason;
  };
  const std::vector<Case> cases = {
      {std::string(240, 'm'), true, "sendable", ""},
      {std::string(241, 'm'), false, "review_required", "memo too long: 241 bytes exceeds max 240"},
      {multibyte, false, "review_required", "memo too long: 243 bytes exceeds max 240"},
  };
  for (const Case& c : cases) {
    const int before = quoteCalls();
    CreateTransferRequest r = req(5000);
    r.Memo = c.memo;
    const TransferQuote q = quote(r);
    EXPECT_EQ(quoteCalls() - before, c.asked ? 1 : 0);
    EXPECT_EQ(q.StatusCode, c.status);
    EXPECT_EQ(q.BlockingReason, c.reason);
    // The size is reported even when the memo is refused. For the third row it is 81 x 3 = 243
    // bytes, although the text has just 81 characters and would pass a limit counted in
    // characters.
    EXPECT_EQ(q.MemoBytes, static_cast<int64_t>(c.memo.size()));
    EXPECT_EQ(TransferQuoteJSON(q)["memo_max_bytes"], 240);
  }
}

TEST_F(Quote, SplitPlanInTheQuote) {
  scriptEstimate(0);
  // The split plan depends on the amount and not on the wallet having the funds, so it has to
  // appear next to a shortage.
  wallet_.FailNext("QuoteXolunNativeFromWalletRPC", FakeRingWallet::ShortOfFunds(600000001000, 0));
  const json::Value big = TransferQuoteJSON(quote(req(600000000001)));
  EXPECT_EQ(big["split_payment_possible"], true);
  EXPECT_EQ(big["split_payment_plan"], json::Value::array({300000000000, 300000000000, 1}));
  wallet_.FailNext("QuoteXolunNativeFromWalletRPC", FakeRingWallet::ShortOfFunds(300000001000, 0));
  const json::Value edge = TransferQuoteJSON(quote(req(300000000000)));
  // At exactly one part there is nothing to split, and both keys are left out of the JSON instead
  // of being sent as false and an empty list.
  EXPECT_FALSE(edge.contains("split_payment_possible"));
  EXPECT_FALSE(edge.contains("split_payment_plan"));
}

// The node's maximum is the one in force whenever the node answered, 0 included.
TEST_F(Quote, VWeightPolicy) {
  scriptDiagnosis(4000, 9000000, 3);
  // One output of 1000000 covers the 5000 sent plus the fee of 4000, so lack of funds cannot be
  // what blocks these quotes.
  wallet_.AddOutputs(w_.WalletDir, {FakeRingWallet::NoteOutput(1, 1, 1000000)});

  scriptEstimate(0);
  TransferQuote q = quote(req(5000));
  json::Value j = TransferQuoteJSON(q);
  EXPECT_TRUE(q.CanSend);
  EXPECT_EQ(q.StatusCode, "sendable");
  // A vweight of 9000000 lies above the soft cap of 8000000, which brings a warning but does not
  // block. With a node maximum of 0 the policy maximum and hard limit are left out of the JSON.
  EXPECT_EQ(j["high_weight_transfer"], true);
  EXPECT_EQ(j["policy_vweight_warning"],
            "high-weight transfer: vweight=9000000 exceeds soft cap 8000000; allowed below hard cap 75000000; fee is "
            "charged by actual vweight");
  EXPECT_FALSE(j.contains("policy_max_vweight"));
  EXPECT_FALSE(j.contains("policy_hard_vweight"));
  EXPECT_EQ(j["policy_soft_vweight"], 8000000);
  EXPECT_EQ(j["vweight_policy"], std::string(kVWeightPolicyText));
  EXPECT_TRUE(j.contains("estimatefee_raw"));
  EXPECT_EQ(j["estimatefee_raw"]["ring_policy"]["max_tx_vweight"], 0);
  EXPECT_EQ(j["estimatefee_raw"]["fee_quote"]["mempool_bytes"], 4096);

  // The same transaction of 9000000 now exceeds the node's own maximum of 8000000 and is blocked,
  // which shows that the node's value replaces the default of 75000000.
  scriptEstimate(8000000);
  q = quote(req(5000));
  EXPECT_FALSE(q.CanSend);
  EXPECT_EQ(q.PolicyVWeightError, "policy_vweight: tx vweight exceeds hard cap");
  // The blocking reason carries the figures, while PolicyVWeightError and RawError hold the bare
  // sentence. Code that compares these texts must not mix them up.
  EXPECT_EQ(q.BlockingReason, "policy_vweight: tx vweight exceeds hard cap (vweight=9000000 max=8000000)");
  EXPECT_EQ(q.RawError, "policy_vweight: tx vweight exceeds hard cap");
  EXPECT_EQ(q.StatusCode, "policy_blocked");
  EXPECT_EQ(q.StatusTitle, "policy 擋下");  // this wallet can plan no preparation
  EXPECT_FALSE(TransferQuoteJSON(q).contains("auto_preparation_plan"));
  EXPECT_EQ(q.PolicyHardVWeight, 8000000u);

  // Without an estimate the default limit stays and nothing comes from the node.
  node_.Script("estimatefee", {FakeNodeReply::Error(-1, "busy")});
  q = quote(req(5000));
  EXPECT_EQ(q.PolicyMaxVWeight, 75000000u);
  EXPECT_FALSE(q.EstimateFeeRaw);
  // Under the default limit of 75000000 the transaction of 9000000 passes again, so a node that
  // gives no estimate does not stop the quote.
  EXPECT_TRUE(q.CanSend);
}

TEST_F(Quote, FeeModesAndCap) {
  scriptEstimate(0);
  scriptDiagnosis(3000, 4000);
  wallet_.AddOutputs(w_.WalletDir, {FakeRingWallet::NoteOutput(1, 1, 1000000)});

  CreateTransferRequest r = req(5000);
  // The fee mode is trimmed and lower-cased before use, and the quote reports the normalised word.
  r.FeeMode = " MANUAL ";
  r.ManualFee = 7000;
  r.MaxAutoFee = 6000;
  TransferQuote q = quote(r);
  EXPECT_EQ(q.FeeMode, "manual");
  EXPECT_EQ(q.EstimatedFee, 7000u);
  // The cap applies to a manual fee as well, 7000 over 6000, and the message says "auto fee" in
  // that case too.
  EXPECT_EQ(q.BlockingReason, "auto fee 7000 exceeds max-auto-fee 6000");
  EXPECT_EQ(q.RawError, q.BlockingReason);
  EXPECT_EQ(q.StatusCode, "fee_anomaly");
  EXPECT_FALSE(q.CanSend);

  // "auto" asks the wallet without a cap and applies it here; another word passes the cap on.
  r = req(5000);
  r.MaxAutoFee = 2000;
  r.ManualFee = 9;  // shown, not used outside "manual"
  q = quote(r);
  EXPECT_EQ(q.EstimatedFee, 3000u);
  EXPECT_EQ(q.ManualFee, 9u);
  EXPECT_EQ(q.BlockingReason, "auto fee 3000 exceeds max-auto-fee 2000");
  r.FeeMode = "priority";
  q = quote(r);
  EXPECT_EQ(q.RawEstimatedFee, 3000u);
  EXPECT_EQ(q.EstimatedFee, 3000u);
  // In this mode the wallet refuses and its error text is read back for the fee: 5000 + 3000 =
  // 8000 needed. The caller ends up with the same reason as in auto mode.
  EXPECT_EQ(q.Need, 8000u);
  EXPECT_EQ(q.BlockingReason, "auto fee 3000 exceeds max-auto-fee 2000");

  // Every trial build was released.
  EXPECT_EQ(svc_->ringWallet().RingWalletStatus(w_.WalletDir).value()["frozen_outputs"], 0);
}

TEST_F(Quote, SanityFallbackInAutoModeOnly) {
  scriptEstimate(0, 4096, 1000, 1000);
  scriptDiagnosis(25000, 2048);
  wallet_.AddOutputs(w_.WalletDir, {FakeRingWallet::NoteOutput(1, 1, 1000000)});
  // These three pending transfers give a median of 1000, so the raw fee of 25000 is above the
  // limit of 20 x 1000.
  for (uint64_t fee : {900, 1000, 1100}) {
    store::Transfer t;
    t.ID = store::newID("tr");
    t.MerchantID = merchant_;
    t.WalletID = w_.ID;
    t.Amount = 1;
    t.Fee = fee;
    t.State = "pending";
    ASSERT_TRUE(svc_->Store().CreateTransfer(t));
  }
  CreateTransferRequest r = req(5000);
  r.FeeSafety = 1.2;
  TransferQuote q = quote(r);
  EXPECT_EQ(q.RecentNormalFee->value("median_fee", 0), 1000);
  EXPECT_TRUE(q.FeeFallbackApplied);
  EXPECT_EQ(q.RawEstimatedFee, 25000u);
  // Twice the median, 2000, is above the relay floor of 1000 x 2048 / 4096 x 1.2 = 600, so 2000 is
  // what the quote offers. The raw fee of 25000 stays visible next to it.
  EXPECT_EQ(q.EstimatedFee, 2000u);
  EXPECT_EQ(q.FeeFallbackFee, 2000u);
  EXPECT_EQ(q.FeeWarning, "auto-fee anomaly: raw 25000 fell back to sane 2000");
  EXPECT_TRUE(q.CanSend);

  // The same 25000 chosen by the user is kept: the fallback corrects an automatic estimate and
  // does not overrule an explicit fee.
  r.FeeMode = "manual";
  r.ManualFee = 25000;
  q = quote(r);
  EXPECT_FALSE(q.FeeFallbackApplied);
  EXPECT_EQ(q.EstimatedFee, 25000u);
}

TEST_F(Quote, WalletErrorTexts) {
  struct Case {
    const char* name;
    int64_t mempoolBytes;
    Error err;
    uint64_t need, have, fee;
    std::string reason, warning;
  };
  // The first two rows get the same wallet error and the same high rate. An empty pool makes the
  // shortage look like a result of the inflated fee, so the need and have figures are withheld and
  // a retry is advised. In the third row the fee is read from the text and the need is 100 + 7000
  // = 7100.
  const std::vector<Case> cases = {
      {"anomaly on an empty pool", 0, FakeRingWallet::ShortOfFunds(5000, 100), 0, 0, 0,
       "fee quote anomaly: raw estimatefee is temporarily unrealistic; please retry preview",
       "auto-fee anomaly: raw estimatefee is temporarily unrealistic; fallback quote will be retried"},
      {"short of funds on a busy pool", 4096, FakeRingWallet::ShortOfFunds(5000, 100), 5000, 100, 0,
       "insufficient funds: need=5000 have=100", ""},
      {"cap named by the wallet", 4096, FakeRingWallet::AutoFeeAboveCap(7000, 5000), 7100, 0, 7000,
       "auto fee 7000 exceeds max-auto-fee 5000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptEstimate(0, c.mempoolBytes, 900000, 1000);
    wallet_.FailNext("QuoteXolunNativeFromWalletRPC", c.err);
    const TransferQuote q = quote(req(100));
    EXPECT_EQ(q.Need, c.need);
    EXPECT_EQ(q.Have, c.have);
    EXPECT_EQ(q.EstimatedFee, c.fee);
    EXPECT_EQ(q.RawEstimatedFee, c.fee);
    EXPECT_EQ(q.BlockingReason, c.reason);
    EXPECT_EQ(q.RawError, c.reason);
    EXPECT_EQ(q.FeeWarning, c.warning);
    EXPECT_FALSE(q.CanSend);
  }

  // The largest amount a quote takes (the maximum money) plus a named fee.
  const uint64_t maxMoney = static_cast<uint64_t>(consensus::MaxMoney(params::Active("mainnet")));
  scriptEstimate(0);
  wallet_.FailNext("QuoteXolunNativeFromWalletRPC", FakeRingWallet::AutoFeeAboveCap(7000, 5000));
  const TransferQuote huge = quote(req(maxMoney));
  // The need may go beyond the maximum money, since the fee comes on top of the amount; it must be
  // neither clamped nor refused here.
  EXPECT_EQ(huge.Need, maxMoney + 7000);
  EXPECT_EQ(huge.EstimatedTotal, maxMoney + 7000);

  // A vweight error from the wallet: figures read back, a preparation tried with the cap.
  scriptEstimate(75000000);
  wallet_.FailNext("QuoteXolunNativeFromWalletRPC",
                   Error("policy_vweight: tx vweight too high (vweight=90000000 max=75000000 inputs=10 strategy=x)"));
  const TransferQuote q = quote(req(100));
  // No diagnosis exists after an error, so the vweight, the maximum and the input count can come
  // only from the text in parentheses.
  EXPECT_EQ(q.VWeight, 90000000u);
  EXPECT_EQ(q.PolicyMaxVWeight, 75000000u);
  EXPECT_EQ(q.InputCount, 10);
  EXPECT_EQ(q.StatusCode, "policy_blocked");
  // The last call to the wallet asks whether a preparation is possible, so a policy block leads to
  // that attempt before the quote is returned.
  EXPECT_EQ(wallet_.Calls().back(), "CanPrepareWalletRPC");
}

TEST_F(Quote, ActivePreparationOfAnotherTransfer) {
  scriptEstimate(0);
  scriptDiagnosis(1000, 4000);
  ActivePreparation active;
  active.Transfer.ID = "tr_prep";
  // A non-null marker that is never dereferenced. Starting from nullptr, the later check for a
  // null lease would pass even if the finder had not been called.
  const store::WorkflowLease* seen = reinterpret_cast<const store::WorkflowLease*>(1);
  // Captures by reference, so changes made to active further down show up in later quotes, and
  // seen records which lease was passed along.
  auto finder = [&](std::string_view, std::string_view walletID,
                    const store::WorkflowLease* held) -> std::optional<ActivePreparation> {
    EXPECT_EQ(walletID, w_.ID);
    seen = held;
    return active;
  };

  // Enough funds: the quote stays sendable.
  wallet_.AddOutputs(w_.WalletDir, {FakeRingWallet::NoteOutput(1, 1, 1000000)});
  TransferQuote q = quote(req(5000), finder);
  EXPECT_EQ(q.StatusCode, "sendable");
  EXPECT_EQ(seen, nullptr);

  // Short of funds: the active message blocks it.
  const std::string shortMsg =
      "wallet has an active automatic preparation in progress (tr_prep); quote will refresh automatically and the "
      "original transfer will continue after preparation confirms";
  // Stands for the lease of a job that is itself quoting. Its address must reach the finder
  // unchanged, so that the finder can tell whose preparation it is looking at.
  store::WorkflowLease lease{"job_1", w_.ID, "lock_1"};
  // The amount of 5000000 is above the single output of 1000000, which produces the shortage that
  // the active preparation then explains.
  auto held = quoteTransferWith(*svc_, merchant_, req(5000000), finder, &lease);
  ASSERT_TRUE(held);
  EXPECT_EQ(seen, &lease);
  EXPECT_EQ(held->StatusCode, "preparing");
  EXPECT_EQ(held->StatusTitle, "準備中");
  EXPECT_EQ(held->BlockingReason, shortMsg);
  EXPECT_EQ(held->RawError, shortMsg);
  EXPECT_EQ(held->StatusDetail, shortMsg);
  // With one preparation already running, no second one is offered.
  EXPECT_FALSE(held->AutoPreparationPossible);

  // With the workflow's progress the longer form, its age rounded to whole seconds.
  active.Progress = PreparationProgress{2, "  abcdef0123456789  ", kStart - 65};
  // The age is 65.4 seconds, rounded to 65 and shown as 1m5s. The transaction id is trimmed and
  // cut to its first 12 characters.
  EXPECT_EQ(activePreparationMessage(active, kStart + 0.4),
            "wallet has an active automatic preparation in progress (tr_prep, stage=2, last_tx=abcdef012345, age=1m5s); "
            "quote refresh and original transfer retry are automatic");
  // A time of 0 means nothing has been sent yet, so the age is 0s and not the span since 1970.
  active.Progress->LastPreparationSentAtUnix = 0;
  EXPECT_NE(activePreparationMessage(active, kStart).find("age=0s"), std::string::npos);

  // A wallet error under an active preparation ends in the message too.
  active.Progress.reset();
  // With the progress removed the short message applies again, and it replaces the wallet's own
  // shortage text.
  wallet_.FailNext("QuoteXolunNativeFromWalletRPC", FakeRingWallet::ShortOfFunds(5000, 100));
  q = quote(req(100), finder);
  EXPECT_EQ(q.StatusCode, "preparing");
  EXPECT_EQ(q.BlockingReason, shortMsg);
}

TEST_F(Quote, FeeStatisticsFromOneQueryAgreeWithTheList) {
  // Six rows count: 100, 200, 300, 400, 2^63 and kMax. The last two would be negative if the store
  // read fees as signed 64-bit numbers, which would spoil the order, the minimum and the median,
  // here (300+400)/2 = 350.
  const std::vector<std::pair<uint64_t, std::string>> rows = {
      {100, "pending"}, {300, "confirmed"}, {200, "sending"}, {400, "pending"}, {900, "canceled"},
      {900, "failed"},  {0, "pending"},     {77, "queued"},   {kMax, "confirmed"}, {uint64_t{1} << 63, "pending"}};
  for (const auto& [fee, state] : rows) {
    store::Transfer t;
    t.ID = store::newID("tr");
    t.MerchantID = merchant_;
    t.WalletID = w_.ID;
    t.Amount = 1;
    t.Fee = fee;
    t.State = state;
    ASSERT_TRUE(svc_->Store().CreateTransfer(t));
  }
  // The list version computes in memory and serves as the reference for the single query. A change
  // to the rules about states, zero fees or rounding has to be made in both.
  const auto listed = feeStatsForMerchant(svc_->Store().ListTransfers(merchant_).value());
  const auto queried = buildRecentFeeStats(*svc_, merchant_);
  ASSERT_TRUE(listed && queried);
  EXPECT_EQ(*queried, *listed);
  EXPECT_EQ((*queried)["sample_size"], 6);
  // A merchant without transfers gets no statistics, as in the in-memory version, so the sanity
  // rule sees no history instead of a median of 0.
  EXPECT_FALSE(buildRecentFeeStats(*svc_, "mer_none"));
}

}  // namespace
}  // namespace kwo::product::service
