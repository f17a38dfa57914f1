// Sends from a ring wallet: the automatic fee and its sanity cap, the two fee loops (the quote's and
// the send's) with every discarded build released, the ring cost and the local decoy selector.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "chain/engine_lock.h"
#include "script_node.h"
#include "support/node_fixture.h"
#include "support/ring_world.h"
#include "wallet/send.h"

namespace kwo::wallet {
namespace {

using rpcclient::EstimateFeeResult;

EstimateFeeResult Estimate(int64_t feePerKB, uint64_t minRelayFeerate, int64_t mempoolBytes = 1000) {
  EstimateFeeResult r;
  r.FeePerKB = feePerKB;
  r.MinRelayFeerate = minRelayFeerate;
  r.Quote.MempoolBytes = mempoolBytes;
  return r;
}

// One input of `ring` members and `outs` outputs.
wire::XolunNativeTxV1 ShapedTx(size_t ring, size_t outs) {
  wire::XolunNativeTxV1 tx;
  tx.Version = 20;
  tx.Vin.resize(1);
  for (size_t i = 0; i < ring; ++i) tx.Vin[0].RingRefsGIDX.push_back(i);
  tx.Vout.resize(outs);
  return tx;
}

TEST(AutoFee, RatesPerVWeightAndRingCost) {
  struct Case {
    const char* name;
    EstimateFeeResult est;
    uint64_t vweight;
    double safety;
    uint64_t fee;
  } cases[] = {
      // 4096 per 4096 units over 10,000 units, safety 0 taken as 1.1.
      {"fee rate", Estimate(4096, 0), 10000, 0, 11000},
      // ceil(250 x 10,001 / 1000) = 2,501, then x 1.0.
      {"min relay only", Estimate(0, 250), 10001, 1.0, 2501},
      {"nothing to go by", Estimate(0, 0), 10000, 1.1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rpcclient::SuggestedFeeFromVWeight(c.est, c.vweight, c.safety), c.fee) << c.name;
  }

  const auto tx = ShapedTx(64, 2);
  EXPECT_EQ(computeRingCost(&tx).value(), 133u);
  EXPECT_EQ(computeRingCost(nullptr).error().message(), "nil tx");

  EstimateFeeResult est = Estimate(4096, 0);
  est.Ring.CostToWeight = 10;
  est.Ring.MaxTxVWeight = 5000;
  auto d = autoFeeFromEstimate(est, &tx, 1.0);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->VWeight, 133u * 10 + tx.Weight());
  EXPECT_EQ(d->SuggestedFee, d->VWeight + 64 * 4) << "64 one-byte references priced at five bytes each";
  EXPECT_EQ(d->PolicyMaxVWeight, 5000u);
  EXPECT_EQ(d->RingSize, 64);
  EXPECT_EQ(d->VWeightReason, "base_weight=" + std::to_string(tx.Weight()) +
                                  " + ring_cost=133 * cost_to_weight=10 (inputs=1 outputs=2 ring_size=64)");
}

// The safety factor lifts the pool's minimum relay rate; a quoted rate above it is paid as quoted,
// so the sample a mined transfer leaves quotes the same rate again. Rates per 4096 vweight.
TEST(AutoFee, SafetyLiftsOnlyTheMinimumRelayRate) {
  auto quote = [](int64_t feePerKB, int64_t finalPerKB, int64_t minRelayPerKB, uint64_t minRelayFeerate) {
    EstimateFeeResult r = Estimate(feePerKB, minRelayFeerate);
    r.Quote.FinalPerKB = finalPerKB;
    r.Quote.MinRelayPerKB = minRelayPerKB;
    return r;
  };
  struct Case {
    const char* name;
    EstimateFeeResult est;
    double safety;
    uint64_t fee;  // for 40,960 vweight
  } cases[] = {
      {"no samples: the minimum times 1.1", quote(1024, 1024, 1024, 250), 1.1, 11264},
      {"the first sample, below the lifted minimum", quote(1126, 1126, 1024, 250), 1.1, 11264},
      {"a higher rate others paid, as quoted", quote(5000, 5000, 1024, 250), 1.1, 50000},
      {"safety 0 counts as 1.1", quote(1024, 1024, 1024, 250), 0, 11264},
      {"final rate when fee_per_kb is missing", quote(0, 2048, 1024, 250), 1.5, 20480},
      {"minimum from the feerate per 1000", quote(1024, 0, 0, 250), 2.0, 20480},
      {"only the feerate per 1000: ceil(250 x 40960 / 1000) x 1.1", quote(0, 0, 0, 250), 1.1, 11264},
      {"nothing to go by", quote(0, 0, 0, 0), 1.1, 0},
      // A minimum whose unit value passes 64 signed bits once wrapped negative and vanished.
      {"a minimum past the unit's range stays a floor", quote(1024, 0, 0, 3'000'000'000'000'000), 1.0,
       122'880'000'000'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(AutoFeeForVWeight(c.est, 40960, c.safety), c.fee) << c.name;
}

// Two builds of one compact transfer that drew decoys of other index widths differ in size, and
// still price alike: the quote's build and the send's give one fee.
TEST(AutoFee, CompactTransfersThatDrewOtherDecoysPriceAlike) {
  auto compact = [](uint64_t firstRef) {
    wire::XolunNativeTxV1 tx = ShapedTx(64, 2);
    wire::XolunCompactReferencePayload p;
    p.RingGidxRefs.emplace_back();
    p.RingCommitmentHashes.emplace_back(64, Hash32{});
    for (uint64_t i = 0; i < 64; ++i) p.RingGidxRefs[0].push_back(firstRef + i);
    tx.CompactRef = p;
    return tx;
  };
  EstimateFeeResult est = Estimate(4096, 0);
  est.Ring.CostToWeight = 10;
  struct Case {
    const char* name;
    uint64_t firstRef;
  } cases[] = {{"one-byte references", 0}, {"mixed widths", 200}, {"three-byte", 300}, {"five-byte", 70000}};
  std::optional<uint64_t> fee;
  for (const auto& c : cases) {
    const auto tx = compact(c.firstRef);
    auto d = autoFeeFromEstimate(est, &tx, 1.0);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->VWeight, 133u * 10 + tx.Weight()) << c.name << ": the node's vweight";
    if (fee) {
      EXPECT_EQ(d->SuggestedFee, *fee) << c.name;
    }
    fee = d->SuggestedFee;
  }
  EXPECT_EQ(compact(70000).Weight(), compact(0).Weight() + 64 * 4);
}

TEST(AutoFee, NodeEstimateOverLoopback) {
  ScriptNode node;
  node.SetEstimates({{{"fee_per_kb", 4096}, {"ring_policy", {{"cost_to_weight", 2}, {"max_tx_vweight", 90000}}}}});
  auto client = rpcclient::Client::New(node.URL(), "", std::chrono::seconds(5));
  const auto tx = ShapedTx(64, 2);
  auto d = EstimateAutoFeeForTxDetailed(client.get(), &tx, 1.0);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->VWeight, 266u + tx.Weight());
  EXPECT_EQ(d->PolicyMaxVWeight, 90000u);
  EXPECT_EQ(EstimateAutoFeeForTxDetailed(nullptr, &tx, 1.0).error().message(), "nil rpc client");
  EXPECT_EQ(EstimateAutoFeeForTxDetailed(client.get(), nullptr, 1.0).error().message(), "nil tx");
}

TEST(AutoFee, SanityCapLowersOnlyAnomalousSuggestions) {
  const json::Value median100 = {{"median_fee", 100}};
  const json::Value medianFloat = {{"median_fee", 100.9}};
  struct Case {
    const char* name;
    EstimateFeeResult est;
    uint64_t raw;
    const json::Value* stats;
    uint64_t fee;
    bool lowered;
  } cases[] = {
      // The floor (4096 per 4096 over 10,000 units) is far above 2 x median.
      {"above 20 x median", Estimate(0, 0), 3000, &median100, 200, true},
      {"float median truncated", Estimate(0, 0), 3000, &medianFloat, 200, true},
      {"normal pool", Estimate(0, 0), 1500, &median100, 1500, false},
      {"no statistics", Estimate(0, 0), 1500, nullptr, 1500, false},
  };
  for (const auto& c : cases) {
    const SaneFee got = saneSuggestedAutoFeeLocal(c.est, c.raw, 10000, 1.0, c.stats);
    EXPECT_EQ(got.Fee, c.fee) << c.name;
    EXPECT_EQ(got.Lowered, c.lowered) << c.name;
  }
  // An empty pool quoting a final rate far above the relay floor lowers the suggestion to the floor.
  EstimateFeeResult empty = Estimate(0, 0, 0);
  empty.Quote.FinalPerKB = 500000;
  const SaneFee got = saneSuggestedAutoFeeLocal(empty, 2000000, 4096, 1.0, nullptr);
  EXPECT_TRUE(got.Lowered);
  EXPECT_EQ(got.Fee, 4096u);
}

// The fee loops' steps over a script of suggestions: each build gets its own txid and transaction,
// and the script keeps what was built, released and asked.
struct Script {
  explicit Script(std::vector<uint64_t> s) : suggestions(std::move(s)) {}
  std::vector<uint64_t> suggestions;  // per estimate, in turn
  std::vector<uint64_t> builtFees;
  std::vector<Hash32> built;
  std::multiset<Hash32> released;
  size_t asked = 0;

  quoteSteps Steps() {
    quoteSteps s;
    s.Build = [this](uint64_t fee) {
      Hash32 id{};
      id[0] = uint8_t(built.size() + 1);
      built.push_back(id);
      builtFees.push_back(fee);
      wire::XolunNativeTxV1 tx = ShapedTx(64, 2);
      tx.Fee = fee;
      return BuiltSend{id, tx, std::nullopt};
    };
    s.Estimate = [this](const wire::XolunNativeTxV1&) -> Result<AutoFeeDiagnostics> {
      AutoFeeDiagnostics d;
      d.SuggestedFee = suggestions.at(std::min(asked, suggestions.size() - 1));
      d.VWeight = 7000 + asked;
      ++asked;
      return d;
    };
    s.Release = [this](const Hash32& id) { released.insert(id); };
    return s;
  }
  // Every build released exactly once, except keep.
  void ExpectReleasedAllBut(std::optional<Hash32> keep, const char* name) const {
    for (const auto& id : built) {
      EXPECT_EQ(released.count(id), keep && id == *keep ? 0u : 1u) << name << " build " << int(id[0]);
    }
  }
};

// The quote runs the send's loop and releases what the send would keep, so both build the same fees
// and settle on the same one, also when the suggestions do not settle within the attempts.
TEST(FeeLoops, QuoteAndSendSettleOnTheSameFee) {
  struct Case {
    const char* name;
    uint64_t manualFee, maxAutoFee;
    std::vector<uint64_t> suggestions;
    std::vector<uint64_t> builtFees;
    uint64_t fee;
    std::string error;
  } cases[] = {
      {"S1 then at most S1", 0, 0, {7000, 6500}, {0, 7000}, 7000, ""},
      {"settles on the third build", 0, 0, {5000, 6000, 6000}, {0, 5000, 6000}, 6000, ""},
      // Three attempts without a covering fee, then a final build with the last suggestion.
      {"four builds at most", 0, 0, {100, 200, 300, 400, 500}, {0, 100, 200, 300}, 300, ""},
      {"attempt limit under the cap", 0, 350, {100, 200, 300, 340}, {0, 100, 200, 300}, 300, ""},
      {"manual fee, cap ignored", 1000, 10, {9999}, {1000}, 1000, ""},
      {"zero suggestion", 0, 0, {0}, {0}, 0, "node returned zero auto-fee suggestion"},
      {"cap below suggestion", 0, 4000, {5000}, {0}, 0, "auto fee 5000 exceeds max-auto-fee 4000"},
  };
  for (const auto& c : cases) {
    Script sent(c.suggestions);
    auto got = sendFeeLoop(sent.Steps(), c.manualFee, c.maxAutoFee, [](const AutoFeeDiagnostics&) { return Ok(); });
    EXPECT_EQ(sent.builtFees, c.builtFees) << c.name;
    Script quoted(c.suggestions);
    auto q = quoteWithSteps(quoted.Steps(), 50000, c.manualFee, 1.1, c.maxAutoFee, "");
    EXPECT_EQ(quoted.builtFees, c.builtFees) << c.name;
    quoted.ExpectReleasedAllBut(std::nullopt, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->Fee, c.fee) << c.name;
      EXPECT_EQ(got->Built.TxID, sent.built.back()) << c.name;
      EXPECT_EQ(got->Built.Tx->Fee, c.fee) << c.name;
      sent.ExpectReleasedAllBut(sent.built.back(), c.name);
      ASSERT_TRUE(q) << c.name << ": " << q.error().message();
      EXPECT_EQ(q->EstimatedFee, c.fee) << c.name;
      EXPECT_EQ(q->EstimatedTotal, 50000 + c.fee) << c.name;
      EXPECT_EQ(q->VWeight, got->VWeight) << c.name << ": the figures of the build the send keeps";
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      sent.ExpectReleasedAllBut(std::nullopt, c.name);
      ASSERT_FALSE(q) << c.name;
      EXPECT_EQ(q.error().message(), c.error) << c.name;
    }
  }
  // A policy refusal releases the build it refuses; the quote refuses what the send refuses.
  Script sc({100});
  auto got = sendFeeLoop(sc.Steps(), 500, 0, [](const AutoFeeDiagnostics&) -> Status { return Fail(Error("too big")); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "too big");
  sc.ExpectReleasedAllBut(std::nullopt, "policy");
  Script big({100});
  quoteSteps steps = big.Steps();
  steps.Estimate = [](const wire::XolunNativeTxV1&) -> Result<AutoFeeDiagnostics> {
    AutoFeeDiagnostics d;
    d.SuggestedFee = 100;
    d.VWeight = 9000;
    d.PolicyMaxVWeight = 8000;
    d.InputCount = 1;
    d.SelectionHint = "h";
    return d;
  };
  auto q = quoteWithSteps(steps, 5, 0, 1.1, 0, "");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "policy_vweight: tx vweight too high (vweight=9000 max=8000 inputs=1 strategy=h)");
  big.ExpectReleasedAllBut(std::nullopt, "quote policy");
}

TEST(RingSendQuoteJSON, MembersInOrderWithTheirOmitRules) {
  RingSendQuote q;
  q.Amount = 5;
  q.EstimatedFee = 1;
  q.EstimatedTotal = 6;
  q.MemoBytes = 6;
  q.MemoMaxBytes = 240;
  EXPECT_EQ(json::Marshal(q.ToJSON()),
            R"({"amount":5,"estimated_fee":1,"estimated_total":6,"vweight":0,"memo_bytes":6,"memo_max_bytes":240})");
  q.RingSize = 64;
  q.SelectionHint = "h";
  q.Memo = "m";
  EXPECT_EQ(json::Marshal(q.ToJSON()),
            R"({"amount":5,"estimated_fee":1,"estimated_total":6,"vweight":0,"ring_size":64,"selection_hint":"h",)"
            R"("memo":"m","memo_bytes":6,"memo_max_bytes":240})");
}

TEST(LocalDecoys, GivesUpAfterItsDrawsAndNamesTheModel) {
  chain::testing::Node n;
  chain::testing::RingWorld w;
  {
    chain::WriterLock lock(n->engineMu);
    w.MintBlocks(n, 10);
  }
  outsetSelector sel(n.chain.get());
  uint64_t draws = 0;
  sel.Rand = [&draws](uint64_t bound) -> Result<uint64_t> { return draws++ % bound; };
  auto got = sel.SelectDecoys(63, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(decoy::ErrInsufficientDecoys));
  EXPECT_EQ(draws, 48384u);
  EXPECT_EQ(got.error().message(),
            "insufficient decoys: need=63 have=10 total_outputs=10 model=full-network-csprng-age-mixture-v1 "
            "marker=KWO_FULL_NETWORK_ANON_SET_DECOY_R1F=1");

  // Enough outputs: distinct, none excluded, each with its chain record.
  const uint64_t excluded[] = {3};
  auto five = outsetSelector(n.chain.get()).SelectDecoys(5, excluded);
  ASSERT_TRUE(five) << five.error().message();
  std::set<uint64_t> seen;
  ChainResolver res(n.chain.get());
  for (const auto& d : *five) {
    EXPECT_NE(d.GIDX, 3u);
    EXPECT_TRUE(seen.insert(d.GIDX).second);
    auto out = res.GetOutputByGidx(d.GIDX);
    ASSERT_TRUE(out && out->has_value());
  }
  EXPECT_FALSE(res.GetOutputByGidx(10).value().has_value());
  EXPECT_EQ(outsetSelector(nullptr).SelectDecoys(1, {}).error().message(), "xolunnative chainstate unavailable");
  EXPECT_TRUE(outsetSelector(n.chain.get()).SelectDecoys(0, {}).value().empty());
}

}  // namespace
}  // namespace kwo::wallet
