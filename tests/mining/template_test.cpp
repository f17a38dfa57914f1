#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pool_fixture.h"
#include "base/hex.h"
#include "log/log.h"
#include "mining/template.h"

namespace kwo::mining {
namespace {

using namespace mempool::testpool;

// A pool whose rules price every transaction at cost 1000 (vw = 200,000 + encoded size).
struct FlatPool : Pool {
  FlatPool() {
    rules->fakePrecheck = true;
    params.MinRelayFeeRate = 0;
  }
  wire::XolunNativeTxV1 Add(size_t raw, uint64_t fee, uint8_t ki) {
    auto tx = SyntheticV3(raw, fee, {H(ki)}, ki);
    EXPECT_TRUE(mp->AddTx(tx, 5));
    return tx;
  }
};

TEST(Template, MissingAndEmptyPool) {
  EXPECT_EQ(BuildTemplateV21(nullptr, 4'000'000, 1'000'000).error().message(), "nil mempool");
  FlatPool p;
  auto t = BuildTemplateV21(p.mp.get(), 4'000'000, 1'000'000);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Txns.empty());
  EXPECT_TRUE(t->InclusionDiagnostics.empty());
  EXPECT_EQ(t->TotalFees, 0u);
  EXPECT_EQ(t->TotalWeight, 0u);
  EXPECT_EQ(t->TotalCost, 0u);
}

TEST(Template, TotalsAndOrder) {
  FlatPool p;
  const auto a = p.Add(1000, 10'000, 1);  // third best rate
  const auto b = p.Add(3000, 50'000, 2);  // the best rate
  const auto c = p.Add(2000, 40'000, 3);  // second best, too heavy once b is in
  const auto d = p.Add(600, 9'000, 4);    // the lowest rate, fills the budget exactly
  auto t = BuildTemplateV21(p.mp.get(), 4600, 10'000);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Txns.size(), 3u);
  EXPECT_EQ(t->Txns[0], b);
  EXPECT_EQ(t->Txns[1], a);
  EXPECT_EQ(t->Txns[2], d);
  EXPECT_EQ(t->TotalFees, 50'000u + 10'000u + 9'000u);
  EXPECT_EQ(t->TotalWeight, b.Weight() + a.Weight() + d.Weight());
  EXPECT_LE(t->TotalWeight, 4600u);
  EXPECT_EQ(t->TotalCost, 3000u);
  ASSERT_EQ(t->InclusionDiagnostics.size(), 4u);
  EXPECT_EQ(t->InclusionDiagnostics[1].MinerSkippedReason, "block_weight_budget_exceeded");
  EXPECT_EQ(t->InclusionDiagnostics[1].TxID, HexEncode(c.TxID()));
}

TEST(Template, EveryEntryOverBudget) {
  log::SetSinkForTest([](const std::string&) {});
  FlatPool p;
  p.Add(1000, 10'000, 1);
  p.Add(2000, 10'000, 2);
  auto byWeight = BuildTemplateV21(p.mp.get(), 999, 1'000'000);
  ASSERT_TRUE(byWeight);
  EXPECT_TRUE(byWeight->Txns.empty());
  ASSERT_EQ(byWeight->InclusionDiagnostics.size(), 2u);
  for (const auto& d : byWeight->InclusionDiagnostics) {
    EXPECT_EQ(d.MinerSkippedReason, "block_weight_budget_exceeded");
    EXPECT_FALSE(d.IncludedInCandidateBlock);
  }
  auto byCost = BuildTemplateV21(p.mp.get(), 4'000'000, 999);
  ASSERT_TRUE(byCost);
  EXPECT_TRUE(byCost->Txns.empty());
  for (const auto& d : byCost->InclusionDiagnostics) EXPECT_EQ(d.MinerSkippedReason, "verify_cost_budget_exceeded");
  log::SetSinkForTest(nullptr);
}

// A conflicting spend of a pooled transaction's key image was confirmed since its admission: the
// template leaves it out (a block carrying it would have its payload refused) and fills the
// budget with the rest.
TEST(Template, NeverSelectsATransactionWhoseKeyImageIsSpentOnChain) {
  log::SetSinkForTest([](const std::string&) {});
  FlatPool p;
  const auto conflicting = p.Add(1000, 50'000, 1);
  const auto fine = p.Add(1000, 10'000, 2);
  p.chain->spent.insert(conflicting.Vin[0].KeyImage);
  auto t = BuildTemplateV21(p.mp.get(), 1000, 1'000'000);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Txns.size(), 1u);
  EXPECT_EQ(t->Txns[0], fine);
  EXPECT_EQ(t->TotalFees, 10'000u);
  ASSERT_EQ(t->InclusionDiagnostics.size(), 2u);
  EXPECT_EQ(t->InclusionDiagnostics[0].TxID, HexEncode(conflicting.TxID()));
  EXPECT_EQ(t->InclusionDiagnostics[0].MinerSkippedReason, "key_image_spent_on_chain");
  log::SetSinkForTest(nullptr);
}

}  // namespace
}  // namespace kwo::mining
