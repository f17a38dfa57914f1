// Fee quotes: the shape quote and relay floor on integers, the relay-fee rule's refusals, the
// quote answer's guards over chosen balance splits, and the builder's checks that need no feed.
#include "companion/fee_quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "companion/answer.h"
#include "companion/quote_routes.h"
#include "companion/transfer_builder.h"
#include "params/params.h"

namespace kwo::companion {
namespace {

// Pins the fee arithmetic with hand-computed integers, from the relay rate through the two rounded
// divisions and the shape quote to the quote answer's JSON. The later expectations build on the
// earlier ones: the weight 5587392 for one input and two outputs gives the floor 1536533, which
// the answer's guards then add to the amount. Balance splits are made up in memory and the builder
// is stopped by its first checks, so no test here needs a scan feed.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(FeeQuote, RateIsTheNetworksMinimumRelayRate) {
  const uint64_t r = params::Active("mainnet").MinRelayFeeRate;
  // A network rate of 0 falls back to 1000. The next line fixes the value at 250, which the quote
  // figures further down are computed with, so a change of the network parameter means recomputing
  // them.
  EXPECT_EQ(clientMinRelayFeeRate(), r == 0 ? 1000u : r);
  EXPECT_EQ(clientMinRelayFeeRate(), 250u);
}

TEST(FeeQuote, RelayFloorRoundsUpTwice) {
  struct Case {
    uint64_t vweight, rate, want;
  };
  // The floor is ceil(vweight x rate / 1000), then ceil(that x 1.1). Rounding once at the end
  // would give 1 instead of 2 for weight 1 at rate 250. In the last row the product is held at
  // 2^64-1, giving 18446744073709552 and then 20291418481080508.
  const Case cases[] = {
      {5587392, 250, 1536533},  // 1396848 x 1.1 = 1536532.8
      {0, 250, 0},
      {5, 0, 0},
      {1, 250, 2},              // ceil(0.25) = 1, ceil(1.1) = 2
      {1000, 1000, 1100},       // exact at both steps
      {4, 250, 2},              // 1 -> 1.1 -> 2
      {kMax, 250, 20291418481080508},  // the product saturates; both divisions still round up
  };
  for (const Case& c : cases)
    EXPECT_EQ(clientRelayFloorFee(c.vweight, c.rate), c.want) << c.vweight << " at " << c.rate;
}

TEST(FeeQuote, Shapes) {
  struct Case {
    int64_t i, o, m;
    uint64_t shape, vweight, relay, fee;
    int64_t inputs, outputs, memo;
  };
  // The shape fee is 4096 + 1024 per input + 512 per output + 8 per memo byte, so 1, 2, 241 gives
  // 4096 + 1024 + 1024 + 1928 = 8072. A memo byte adds 1 to the weight: 5587392 + 241 = 5587633.
  // The fee is the larger of shape fee and relay floor, here the floor in each row.
  const Case cases[] = {
      {1, 2, 0, 6144, 5587392, 1536533, 1536533, 1, 2, 0},
      {0, 2, 0, 5120, 5587392, 1536533, 1536533, 0, 2, 0},      // the weight still counts one input
      {-3, -1, -7, 4096, 5385344, 1480970, 1480970, 0, 0, 0},  // negatives are 0, weight counts 1 and 1
      {1, 2, 241, 8072, 5587633, 1536600, 1536600, 1, 2, 241},
      {2, 3, 10, 7760, 5953546, 1637226, 1637226, 2, 3, 10},
  };
  for (const Case& c : cases) {
    const clientFeeQuote q = clientFeeQuoteForShape(c.i, c.o, c.m);
    EXPECT_EQ(q.ShapeFee, c.shape) << c.i << "/" << c.o << "/" << c.m;
    EXPECT_EQ(q.VWeight, c.vweight) << c.i << "/" << c.o << "/" << c.m;
    EXPECT_EQ(q.RelayFloorFee, c.relay) << c.i << "/" << c.o << "/" << c.m;
    EXPECT_EQ(q.Fee, c.fee) << c.i << "/" << c.o << "/" << c.m;
    // The reported count is the clamped input, so it can be 0 while the weight is computed for one
    // input. The ring and output costs below follow the reported counts.
    EXPECT_EQ(q.InputCount, c.inputs);
    EXPECT_EQ(q.OutputCount, c.outputs);
    EXPECT_EQ(q.MemoBytes, c.memo);
    EXPECT_EQ(q.RingCost, 1200u * uint64_t(c.inputs));
    EXPECT_EQ(q.OutputCost, 400u * uint64_t(c.outputs));
    EXPECT_EQ(q.MemoCost, 4u * uint64_t(c.memo));
    EXPECT_EQ(q.BaseWeight, 800u);
    EXPECT_EQ(q.MinRelayFeeRate, 250u);
    EXPECT_EQ(q.RelaySafety, "1.10");
    EXPECT_EQ(q.PolicyMax, 75000000u);
    EXPECT_EQ(q.PolicySoft, 8000000u);
  }
}

TEST(FeeQuote, HugeFiguresSaturateInsteadOfWrapping) {
  const int64_t m = std::numeric_limits<int64_t>::max();
  const clientFeeQuote q = clientFeeQuoteForShape(1, 2, m);
  EXPECT_EQ(q.ShapeFee, kMax);
  // The weight grows by one per memo byte, so 2^63-1 bytes still fit in 64 bits and only the cap
  // is compared. The shape fee and memo cost multiply the length by 8 and 4, which overflows and
  // must stop at kMax.
  EXPECT_GT(q.VWeight, kPolicyMaxVWeight);
  EXPECT_EQ(q.Fee, kMax);
  EXPECT_EQ(q.MemoCost, kMax);

  const std::vector<OwnedOutput> one(1);
  // Only 5 is left below the maximum, so amount plus fee must saturate. A wrapped sum would be a
  // tiny need that nearly any output could cover. The third argument, 0, means no automatic fee
  // limit.
  const clientFeeQuote s = clientSingleInputFeeQuote(one, kMax - 5, 0, "memo");
  EXPECT_EQ(s.Need, kMax);
  EXPECT_FALSE(s.CappedByMaxAuto);
  // The fee is 1536533: a limit one below it caps the quote, a limit equal to it doesn't.
  EXPECT_TRUE(clientSingleInputFeeQuote(one, 1, 1536532, "").CappedByMaxAuto);
  EXPECT_FALSE(clientSingleInputFeeQuote(one, 1, 1536533, "").CappedByMaxAuto);
  EXPECT_EQ(clientSingleInputFeeQuote({}, 7, 0, "").InputCount, 0);
}

TEST(FeeQuote, RelayFeeRefusals) {
  const clientRelayFeeResult nil = clientRequiredRelayFeeForTx(nullptr);
  ASSERT_FALSE(nil.status);
  EXPECT_EQ(nil.status.error().message(), "nil tx");

  wire::XolunNativeTxV1 tx;
  // A transaction without an artifact is refused by its cost, and the result still carries a
  // value, whose fee stays 0.
  tx.Version = 3;  // no artifact: no cost
  const clientRelayFeeResult noCost = clientRequiredRelayFeeForTx(&tx);
  ASSERT_FALSE(noCost.status);
  EXPECT_EQ(noCost.status.error().message(), "bad xolun cost");
  EXPECT_EQ(noCost.value.Fee, 0u);
}

TEST(FeeQuote, RelayFeeOfCostAndLength) {
  struct Case {
    uint64_t cost, length, vweight, fee;
    std::string error;
  };
  const std::string tooHigh = "policy_vweight: tx vweight too high (vweight=";
  // The weight is 200 x cost + length: 27000 x 200 + 100000 = 5500000, and the fee is 1375000 x
  // 1.1 = 1512500. The cap is inclusive, so 374000 x 200 + 200000 = 75000000 passes and one more
  // byte is refused.
  const Case cases[] = {
      {27'000, 100'000, 5'500'000, 1'512'500, ""},
      {374'000, 200'000, 75'000'000, 20'625'000, ""},  // at the cap: allowed
      {374'000, 200'001, 75'000'001, 0, tooHigh + "75000001 max=75000000)"},
      {0, uint64_t{1} << 33, 4'294'967'295, 0, tooHigh + "4294967295 max=75000000)"},  // length counted to 2^32-1
      {kMax, 1, kMax, 0, tooHigh + std::to_string(kMax) + " max=75000000)"},           // saturates, never wraps
  };
  for (const Case& c : cases) {
    mempool::TxCost cost;
    cost.Range = cost.Total = c.cost;
    const clientRelayFeeResult r = clientRelayFeeForCost(cost, c.length);
    // Weight and cost are filled in on a refusal too, so the caller can report them; the fee is
    // then 0.
    EXPECT_EQ(r.value.VWeight, c.vweight) << c.cost << "/" << c.length;
    EXPECT_EQ(r.value.Cost, cost);
    EXPECT_EQ(r.value.Fee, c.fee) << c.cost << "/" << c.length;
    if (c.error.empty())
      EXPECT_TRUE(r.status) << r.status.error().message();
    else
      EXPECT_EQ(r.status ? std::string() : r.status.error().message(), c.error);
  }
}

// --- The quote answer over chosen splits -------------------------------------------------------

OwnedOutput output(uint64_t gidx, uint64_t amount) {
  OwnedOutput o;
  o.GIDX = gidx;
  o.Amount = amount;
  return o;
}

json::Value quoteJSON(const clientTransferRequest& r, const std::vector<OwnedOutput>& spendable, int canonical,
                      size_t archived = 0) {
  clientBalanceSplit split;
  split.spendable = spendable;
  for (const auto& o : spendable) split.transferable += o.Amount;
  split.archivedOutputs = archived;
  // Each archived output is worth 7, so archived funds show up as a small, recognisable difference
  // between the total and the transferable balance.
  split.archivedBalance = archived * 7;
  split.totalDecrypted = split.transferable + split.archivedBalance;
  // The answer goes through the release filter before it becomes JSON, so the tests see the
  // members that are left after filtering.
  return answerJSON(clientSanitizeSingleReleaseJSONR1C22R1CE(quoteTransferAnswer(r, split, canonical, false)));
}

TEST(QuoteAnswer, Guards) {
  struct Case {
    const char* name;
    std::vector<OwnedOutput> spendable;
    uint64_t amount = 8'000'000;
    size_t memo = 0;
    uint64_t maxAuto = 0;
    uint64_t totalOuts = 64;
    int canonical = 64;
    bool canSend = false;
    // Expected in the member policy_vweight_error, which also carries refusals that have nothing
    // to do with weight, such as a missing amount or a long memo. When several guards fail, one
    // text is answered: amount 0 with 3 public outputs reports the outputs.
    std::string error;  // empty: absent
    // Only the members listed here are compared, so a row names just the figures its guard is
    // about.
    json::Value members = json::Value::object();
  };
  // The rows with huge memos use 100 times this amount so that the balance guards stay quiet. A
  // memo of 69412609 bytes makes the shape fee 555307016, and with the amount 8000000 the need is
  // 563307016, below the 1000000000 held.
  const uint64_t ten = 10'000'000;
  const Case cases[] = {
      {"one output, no memo", {output(1, ten)}, 8'000'000, 0, 0, 64, 64, true, "",
       {{"vweight", 5587392}, {"relay_floor_fee", 1536533}, {"dynamic_shape_fee", 6144}, {"estimated_fee", 1536533},
        {"need", 9536533}, {"estimated_total", 9536533}, {"input_count", 1}, {"have", ten},
        {"max_single_spendable_output", ten}}},
      {"no spendable output", {}, 8'000'000, 0, 0, 64, 64, false, "insufficient local balance: need=9536533 have=0",
       {{"input_count", 0}, {"dynamic_shape_fee", 5120}, {"vweight", 5587392}, {"estimated_fee", 1536533},
        {"have", 0}, {"max_single_spendable_output", 0}}},
      {"memo of 241 bytes", {output(1, ten)}, 8'000'000, 241, 0, 64, 64, false, "memo exceeds 240 bytes",
       {{"memo_bytes", 241}, {"memo_cost", 964}, {"vweight", 5587633}}},
      {"memo of 240 bytes", {output(1, ten)}, 8'000'000, 240, 0, 64, 64, true, "", {{"memo_bytes", 240}}},
      {"capped by max_auto_fee", {output(1, ten)}, 8'000'000, 0, 1'000'000, 64, 64, false,
       "relay-feerate-aligned fee 1536533 exceeds max_auto_fee 1000000", {}},
      {"no single output suffices", {output(1, 6'000'000), output(2, 6'000'000)}, 8'000'000, 0, 0, 64, 64, false,
       "insufficient single proof-spendable output: need=9536533 max_single_output=6000000 "
       "proof_spendable_balance=12000000 proof_spendable_outputs=2",
       {{"have", 12'000'000}, {"spendable_outputs", 2}}},
      {"amount 0 with few public outputs: the later guard is answered", {output(1, ten)}, 0, 0, 0, 3, 64, false,
       "not enough public ring outputs yet for R1C21C privacy-ring64: need at least 8, have 3", {{"need", 1536533}}},
      {"amount 0 alone", {output(1, ten)}, 0, 0, 0, 64, 64, false, "amount required", {}},
      {"few canonical ring outputs", {output(1, ten)}, 8'000'000, 0, 0, 64, 7, false,
       "not enough canonical q28 ring outputs for transfer proof: need at least 8, have 7",
       {{"canonical_ring_outputs", 7}}},
      {"high weight: warning only", {output(1, 100 * ten)}, 8'000'000, 2'412'609, 0, 64, 64, false,
       "memo exceeds 240 bytes",
       {{"vweight", 8000001},
        {"high_weight_transfer", true},
        {"policy_vweight_warning", "high-weight transfer: vweight=8000001 exceeds soft cap 8000000; allowed below hard "
                                   "cap 75000000; fee is charged by actual vweight"}}},
      {"beyond the hard cap", {output(1, 100 * ten)}, 8'000'000, 69'412'609, 0, 64, 64, false,
       "policy_vweight: tx vweight too high (vweight=75000001 hard_max=75000000 inputs=1)",
       {{"vweight", 75000001}, {"high_weight_transfer", true}}},
      {"just below the soft cap", {output(1, 100 * ten)}, 8'000'000, 2'412'608, 0, 64, 64, false,
       "memo exceeds 240 bytes", {{"vweight", 8000000}}},
  };
  for (const Case& c : cases) {
    clientTransferRequest r;
    r.amount = c.amount;
    r.memo.assign(c.memo, 'm');
    r.max_auto_fee = c.maxAuto;
    r.total_outs = c.totalOuts;
    const json::Value a = quoteJSON(r, c.spendable, c.canonical);
    EXPECT_EQ(a["can_send"], c.canSend) << c.name;
    if (c.error.empty())
      EXPECT_FALSE(a.contains("policy_vweight_error")) << c.name << ": " << a["policy_vweight_error"];
    else
      EXPECT_EQ(a.value("policy_vweight_error", ""), c.error) << c.name;
    // Rows that don't name the flag must have neither flag nor warning. That covers the soft cap's
    // edge: 5587392 + 2412608 = 8000000 gives no warning, one more memo byte does.
    if (!c.members.contains("high_weight_transfer")) {
      EXPECT_FALSE(a.contains("high_weight_transfer")) << c.name;
      EXPECT_FALSE(a.contains("policy_vweight_warning")) << c.name;
    }
    for (const auto& [k, v] : c.members.items()) EXPECT_EQ(a[k], v) << c.name << ": " << k;
    EXPECT_EQ(a["amount"], c.amount) << c.name;
  }
}

TEST(QuoteAnswer, MembersAsReceived) {
  clientTransferRequest r;
  r.amount = 8'000'000;
  r.total_outs = 64;
  // Unsorted and with a duplicate, to show that the answer lists the exclusions sorted and once
  // each.
  r.excluded_gidxs = {5, 3, 5};
  const json::Value a = quoteJSON(r, {output(3, 10'000'000), output(5, 10'000'000)}, 64, 2);
  EXPECT_EQ(a["effective_excluded_gidxs"], json::Value::parse("[3,5]"));
  EXPECT_EQ(a["have"], 20'000'000u);  // excluded outputs still count in the quote
  EXPECT_EQ(a["balance_available"], 20'000'000u);
  EXPECT_EQ(a["transferable_balance"], 20'000'000u);
  // 20000000 spendable plus two archived outputs of 7 each. The decrypted count below is likewise
  // 2 + 2.
  EXPECT_EQ(a["total_decrypted_balance"], 20'000'014u);
  EXPECT_EQ(a["spendable_outputs"], 2);
  EXPECT_EQ(a["decrypted_outputs"], 4);
  // The shape adds up as 4096 + 1024 + 2 x 512 + 0 = 6144. The text has to match to the character,
  // multiplication signs included.
  EXPECT_EQ(a["selection_hint"],
            "fee = max(shape 6144, relay_floor 1536533); shape = base 4096 + inputs 1\u00d71024 + outputs 2\u00d7512 + "
            "memo 0\u00d78");
  EXPECT_EQ(a["client_side"], true);
  EXPECT_EQ(a["memo_max_bytes"], 240);
  EXPECT_EQ(a["policy_soft_vweight"], 8000000);
  EXPECT_EQ(a["policy_max_vweight"], 75000000);
  EXPECT_EQ(a["policy_hard_vweight"], 75000000);
  EXPECT_EQ(a["base_weight"], 800);
  // One input's cost although two outputs are spendable, because the quote is for a single-input
  // transfer. The output cost is 2 x 400.
  EXPECT_EQ(a["ring_cost"], 1200);
  EXPECT_EQ(a["output_cost"], 800);
  EXPECT_EQ(a["node_min_relay_feerate"], 250);
  EXPECT_EQ(a["relay_fee_safety"], "1.10");
  EXPECT_EQ(a["fee_policy"], "dynamic-v2-relay-floor");
  EXPECT_EQ(a["fee_base_atomic"], 4096);
  EXPECT_EQ(a["fee_per_input_atomic"], 1024);
  EXPECT_EQ(a["fee_per_output_atomic"], 512);
  EXPECT_EQ(a["fee_per_memo_byte_atomic"], 8);
  EXPECT_EQ(a["dynamic_fee_policy"], true);
  EXPECT_EQ(a["vault_session_mnemonic_hydrated"], false);
  EXPECT_EQ(a["status_title"], "Client-side preview");
  EXPECT_EQ(a["v19_archive_import_enabled"], false);
  EXPECT_EQ(a["pre_v19_direct_spend_disabled"], true);
  EXPECT_EQ(a["migration_required"], false);
  EXPECT_EQ(a["canonical_ring_filter"], std::string(kReleaseID));
  EXPECT_EQ(a["proof_spendable_filter"], std::string(kReleaseID));
  // These members must be absent altogether, not present with a null or empty value.
  for (const char* gone : {"archived_or_noncanonical_balance", "archived_or_noncanonical_outputs",
                           "archived_hygiene_analysis", "relay_feerate_marker", "r1c2_version",
                           "v19_single_transfer_path_marker", "single_input_quote_guard_marker"})
    EXPECT_FALSE(a.contains(gone)) << gone;
  // The filter keeps vault-session members, with the release identifier as their value.
  EXPECT_EQ(a["r1z1_companion_vault_session_transfer_marker"], std::string(kReleaseID));

  r.excluded_gidxs.clear();
  // With nothing excluded the member is still there, as an empty array rather than null.
  EXPECT_EQ(quoteJSON(r, {}, 64)["effective_excluded_gidxs"], json::Value::array());
}

// --- Builder checks that come before the feed is read ----------------------------------------

TEST(TransferBuilder, RefusesBeforeTheScan) {
  struct Case {
    uint64_t amount;
    size_t memo;
    std::string want;
  };
  // The middle row breaks both rules and fixes the order: amount before memo.
  const Case cases[] = {
      {0, 0, "amount required"},
      {0, 241, "amount required"},
      {1, 241, "memo exceeds 240 bytes"},
  };
  for (const Case& c : cases) {
    clientTransferRequest r;
    r.amount = c.amount;
    r.memo.assign(c.memo, 'x');
    // An invalid mnemonic that no expected error mentions, so the test fails if the builder looks
    // at the mnemonic before the amount and memo.
    r.mnemonic = "not a mnemonic";
    int builds = 0;
    clientBuildSeams seams;
    // Counts calls of the hook that runs before a build; it has to stay at 0 for a refused
    // request.
    seams.beforeBuild = [&](clientEphemeralWalletStore&) { ++builds; };
    auto b = buildClientTransfer(r, seams);
    ASSERT_FALSE(b) << c.want;
    EXPECT_EQ(b.error().message(), c.want);
    EXPECT_EQ(builds, 0);
    EXPECT_EQ(r.mnemonic, "not a mnemonic");  // the caller's request is untouched
  }
}

TEST(TransferBuilder, SigningKeyMustBeWholeAndHex) {
  struct Case {
    std::string hex;
    bool ok;
  };
  // A key is 2528 bytes, so 5056 hex digits in either case. The rows miss by one byte each way and
  // by a single digit, and the "zz" row has the right length but bad digits, so a length check
  // alone would let it through.
  const Case cases[] = {
      {std::string(2 * 2528, 'a'), true},
      {std::string(2 * 2528, 'A'), true},
      {std::string(2 * 2527, 'a'), false},
      {std::string(2 * 2529, 'a'), false},
      {std::string(2 * 2528 - 1, 'a'), false},
      {std::string(2 * 2527, 'a') + "zz", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto k = clientSigningKeyFromHex(c.hex);
    EXPECT_EQ(bool(k), c.ok) << c.hex.size();
    if (k)
      EXPECT_EQ(k->size(), 2528u);
    else
      EXPECT_EQ(k.error().message(), "bad kwo private key");
  }
}

}  // namespace
}  // namespace kwo::companion
