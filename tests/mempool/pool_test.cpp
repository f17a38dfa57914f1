/*
 * Covers what happens to transactions once they are in the pool: eviction at the count, byte and
 * large-transaction limits, removal, selection for a block, and the reported totals and id lists.
 * Eviction and removal are driven by real offers through FlatPool, whose uniform cost lets the fee
 * decide the order. Where exact rates or weights matter, entries are written straight into the
 * pool's map. Eviction takes the lowest rate first, and selection walks from the highest rate
 * down, recording a reason for the entries it skips.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/hex.h"
#include "log/log.h"
#include "mempool/quiet_log.h"
#include "support/pool_fixture.h"

namespace kwo::mempool {
namespace {

using namespace testpool;

// A pool whose rules price every transaction at cost 1000, so vw = 200,000 + encoded size.
struct FlatPool : Pool {
  FlatPool() { rules->fakePrecheck = true; }
  // The byte ki serves as the key image and as the last argument of the builder, so different
  // values give offers that do not conflict. The transaction is returned even if it was refused;
  // pass st to learn the outcome.
  wire::XolunNativeTxV1 Offer(size_t raw, uint64_t fee, uint8_t ki, Status* st = nullptr) {
    auto tx = SyntheticV3(raw, fee, {H(ki)}, ki);
    auto r = mp->AddTx(tx, 5);
    if (st) *st = r;
    return tx;
  }
};

TEST(Eviction, NewestLowestIsRefusedWithTheEvictionReason) {
  Quiet q;
  FlatPool p;
  p.params.MaxMempoolTxs = 2;
  const auto a = p.Offer(1000, 100'000, 1);
  const auto b = p.Offer(1000, 90'000, 2);
  Status st;
  // Its rate is 60,000 x 1000 / 201,000 = 298, above the floor of 250. It passes every admission
  // check and then loses as the lowest of three entries.
  const auto c = p.Offer(1000, 60'000, 3, &st);
  ASSERT_FALSE(st);
  // Eviction has no stage prefix, unlike the refusals made by the checks.
  EXPECT_EQ(st.error().message(), "evicted-low-feerate-or-capacity-r1c");
  EXPECT_TRUE(Is(st.error(), ErrEvictedLowFeeRate));
  EXPECT_EQ(KindOf(st.error()), RefusalKind::Resource);
  EXPECT_EQ(p->RejectReason(c.TxID()), "evicted-low-feerate-or-capacity-r1c");
  // A newcomer that is turned away at once counts as an eviction too.
  EXPECT_EQ(p->Info().Evicted, 1u);
  EXPECT_EQ(p->TxIDBytes().size(), 2u);
  EXPECT_FALSE(p.peer().KeyImageSpend().contains(H(3)));
  EXPECT_EQ(p->Info().Bytes, 2000u);
  EXPECT_EQ(p->Info().Weight, 2000u);
  EXPECT_EQ(p->Info().VWeight, 2 * 201'000u);

  // A better newcomer pushes out the cheapest pooled one and is admitted.
  const auto d = p.Offer(1000, 95'000, 4, &st);
  EXPECT_TRUE(st);
  EXPECT_FALSE(p->GetTx(b.TxID()));
  EXPECT_EQ(p->RejectReason(b.TxID()), "evicted-low-feerate-or-capacity-r1c");
  EXPECT_TRUE(p->GetTx(a.TxID()));
  EXPECT_TRUE(p->GetTx(d.TxID()));
  EXPECT_EQ(p->Info().Evicted, 2u);
  EXPECT_EQ(p->Info().Evicted, 2u);
}

TEST(Eviction, ByteLimit) {
  Quiet q;
  FlatPool p;
  p.params.MaxMempoolTxs = 0;  // no count limit
  p.params.MaxMempoolBytes = 2500;
  p.Offer(1000, 100'000, 1);
  p.Offer(1000, 90'000, 2);
  EXPECT_EQ(p.peer().TxMap().size(), 2u);
  // The third offer would bring the pool to 3000 bytes. Dropping the entry with the fee of 90,000
  // brings it back to 2000 and frees its key image.
  p.Offer(1000, 95'000, 3);
  EXPECT_EQ(p.peer().TxMap().size(), 2u);
  EXPECT_EQ(p->Info().Bytes, 2000u);
  EXPECT_FALSE(p.peer().KeyImageSpend().contains(H(2)));
}

TEST(Eviction, SeventeenthLargeTransactionPushesOutSmallOnesFirst) {
  Quiet q;
  FlatPool p;
  p.params.MaxMempoolTxs = 0;
  // Without a floor of zero the two small transactions, paying 1 and 2, would not get in.
  p.params.MinRelayFeeRate = 0;
  const auto s1 = p.Offer(1000, 1, 200);
  const auto s2 = p.Offer(1000, 2, 201);
  std::vector<wire::XolunNativeTxV1> large;
  for (uint8_t i = 0; i < 16; ++i) large.push_back(p.Offer(kLargeTxBytes, 1'000'000 + i, i));
  EXPECT_EQ(p.peer().TxMap().size(), 18u);
  EXPECT_EQ(p.peer().largeTxCount(), 16);
  EXPECT_EQ(p->Info().LargeTxs, 16);

  Status st;
  // The 17th large transaction breaks the limit of 16. Victims are taken by rate without regard to
  // size, so both small ones go before a large one does: 18 + 1 - 3 leaves 16.
  p.Offer(kLargeTxBytes, 2'000'000, 100, &st);
  EXPECT_TRUE(st);
  // Both small ones went (they had the lowest rates), then the cheapest large one.
  EXPECT_EQ(p->Info().Evicted, 3u);
  EXPECT_EQ(p.peer().TxMap().size(), 16u);
  EXPECT_EQ(p.peer().largeTxCount(), 16);
  for (const auto& gone : {s1, s2, large[0]}) {
    EXPECT_EQ(p->RejectReason(gone.TxID()), "evicted-low-feerate-or-capacity-r1c");
  }
}

TEST(Eviction, VictimChoiceIsExact) {
  MempoolV21 mp;
  // Bypasses admission and sets just the fields that the choice of a victim depends on.
  auto put = [&](uint8_t id, uint64_t fee, uint64_t vw) {
    EntryV21 e;
    e.TxID = H(id);
    e.Fee = fee;
    e.VWeight = vw;
    MempoolV21TestPeer(mp).TxMap()[e.TxID] = e;
  };
  EXPECT_EQ(MempoolV21TestPeer(mp).lowestFeeRateTxID(), std::nullopt);
  // Equal rates: the lower fee goes.
  put(1, 200, 2000);
  // 200 / 2000 and 100 / 1000 are the same rate, so the fee breaks the tie.
  put(2, 100, 1000);
  EXPECT_EQ(MempoolV21TestPeer(mp).lowestFeeRateTxID(), H(2));
  // Rates that double precision cannot tell apart: 1 + 2^-60 is below 2^60 / (2^60 - 1).
  MempoolV21TestPeer(mp).TxMap().clear();
  put(3, (uint64_t(1) << 60) + 1, uint64_t(1) << 60);
  put(4, uint64_t(1) << 60, (uint64_t(1) << 60) - 1);
  EXPECT_EQ(MempoolV21TestPeer(mp).lowestFeeRateTxID(), H(3));
  // A zero virtual weight counts as 1.
  MempoolV21TestPeer(mp).TxMap().clear();
  // 3 over a weight taken as 1 is rate 3, and 5 over 2 is rate 2.5, so the second entry goes.
  put(5, 3, 0);
  put(6, 5, 2);
  EXPECT_EQ(MempoolV21TestPeer(mp).lowestFeeRateTxID(), H(6));
}

TEST(Removal, TotalsNeverGoBelowZero) {
  Quiet q;
  FlatPool p;
  const auto tx = p.Offer(1000, 100'000, 1);
  // Sets the totals below the entry's own sizes. Subtracting 1000 from 20 would wrap to a huge
  // number; each total must stop at zero instead.
  p.peer().SetTotals(20, 10, 30);
  p->RemoveTx(tx.TxID());
  EXPECT_EQ(p->Info().Weight, 0u);
  EXPECT_EQ(p->Info().Bytes, 0u);
  EXPECT_EQ(p->Info().VWeight, 0u);
  EXPECT_TRUE(p->TxIDBytes().empty());
  EXPECT_TRUE(p.peer().KeyImageSpend().empty());
  p->RemoveTx(tx.TxID());  // absent: nothing happens
}

// A block's payload spends key images that pooled transactions spend too, under other ids: the
// sweep drops exactly those; a look-up that fails keeps its entry and is reported.
TEST(Removal, SpentOnChainByKeyImage) {
  Quiet q;
  FlatPool p;
  const auto losing = p.Offer(1000, 100'000, 1);
  const auto kept = p.Offer(1000, 100'000, 2);
  // One spent key image out of two is enough to drop the whole transaction.
  const auto twoInputs = SyntheticV3(1000, 100'000, {H(3), H(4)}, 3);
  ASSERT_TRUE(p->AddTx(twoInputs, 5));
  p.chain->spent = {H(1), H(4)};
  ASSERT_TRUE(p->RemoveSpentOnChain());
  EXPECT_EQ(p->TxIDBytes(), std::vector<Hash32>{kept.TxID()});
  EXPECT_EQ(p.peer().KeyImageSpend(), (std::map<Hash32, Hash32>{{H(2), kept.TxID()}}));
  EXPECT_EQ(p->Info().Bytes, 1000u);
  EXPECT_EQ(p->Info().Weight, 1000u);
  EXPECT_EQ(p->Info().VWeight, 201'000u);
  // Leaving because a block spent the key image is not a rejection, so no reason is remembered.
  EXPECT_FALSE(p->RejectReason(losing.TxID()).has_value());

  // The key image is now spent, but the look-up fails. The entry must stay, since a broken store
  // proves nothing about it.
  p.chain->spent.insert(H(2));
  p.chain->keyImageErr = Error("disk on fire");
  auto st = p->RemoveSpentOnChain();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk on fire");
  EXPECT_TRUE(p->GetTx(kept.TxID()));
}

// Direct entries for the selection walk.
void Put(MempoolV21& mp, uint8_t id, uint64_t fee, uint32_t weight, uint64_t vweight, uint64_t cost) {
  EntryV21 e;
  e.TxID = H(id);
  e.Tx.Version = 3;
  e.Tx.Fee = fee;
  e.Fee = fee;
  e.Weight = weight;
  e.VWeight = vweight;
  e.Cost = TxCost{.Range = cost, .Total = cost};
  MempoolV21TestPeer(mp).TxMap()[e.TxID] = e;
}

// Shortens each diagnostic to the first byte of its txid and the reason. An empty reason after the
// colon means that the entry was included.
std::vector<std::string> Reasons(const SelectionV21& s) {
  std::vector<std::string> out;
  for (const auto& d : s.Diagnostics) out.push_back(d.TxID.substr(0, 2) + ":" + d.MinerSkippedReason);
  return out;
}

TEST(Selection, SkipsAndContinuesInRateOrder) {
  MempoolV21 mp;
  Put(mp, 0x01, 9000, 3'000'000, 3'000'000, 10);  // rate 0.003, does not fit the weight budget
  Put(mp, 0x02, 100, 1000, 1000, 10);             // rate 0.1
  Put(mp, 0x03, 200, 1000, 2000, 20);             // rate 0.1, higher fee first
  Put(mp, 0x04, 1, 1000, 100'000, 10);            // rate 0.00001
  Put(mp, 0x05, 100'000'000, 1000, 75'000'001, 10);  // best rate, above the hard limit
  // The walk goes 05, 03, 02, 01, 04. Entries 03 and 02 use 2000 of the weight and 30 of the cost.
  // Entry 01 is too heavy but does not end the walk, and 04 would raise the cost to 40, above 35.
  auto sel = mp.SelectForBlockV21WithDiagnostics(2'000'000, 35);
  EXPECT_EQ(Reasons(sel), (std::vector<std::string>{"05:hard_vweight_75m_exceeded", "03:", "02:",
                                                    "01:block_weight_budget_exceeded",
                                                    "04:verify_cost_budget_exceeded"}));
  ASSERT_EQ(sel.Txs.size(), 2u);
  EXPECT_EQ(sel.Txs[0].Fee, 200u);
  EXPECT_EQ(sel.Txs[1].Fee, 100u);
  // Budgets used before each entry, and the fixed fields.
  const auto& d = sel.Diagnostics;
  EXPECT_EQ(d[2].UsedWeightBefore, 1000u);
  EXPECT_EQ(d[2].UsedCostBefore, 20u);
  EXPECT_EQ(d[4].UsedWeightBefore, 2000u);
  EXPECT_EQ(d[4].UsedCostBefore, 30u);
  EXPECT_TRUE(d[1].IncludedInCandidateBlock);
  EXPECT_FALSE(d[0].IncludedInCandidateBlock);
  EXPECT_EQ(d[3].MaxWeight, 2'000'000u);
  EXPECT_EQ(d[3].MaxCost, 35u);

  // Compares the complete text, so key order, names and constants are all fixed by it.
  EXPECT_EQ(json::Marshal(d[1].ToJSON()),
            "{\"txid\":\"" + HexEncode(H(3)) +
                "\",\"mempool_v21_seen\":true,\"miner_considered\":true,\"miner_skipped_reason\":\"\","
                "\"skipped_by_soft_vweight\":false,\"included_in_candidate_block\":true,\"fee\":200,"
                "\"weight\":1000,\"vweight\":2000,\"cost_total\":20,\"max_weight\":2000000,\"max_cost\":35,"
                "\"used_weight_before\":0,\"used_cost_before\":0,\"policy_soft_vweight\":8000000,"
                "\"policy_hard_vweight\":75000000,\"marker\":\"KWO_R1C22F_MINER_INCLUSION_DIAGNOSTICS=1\","
                "\"soft_warning_only_marker\":\"KWO_R1C22F_SOFT_VWEIGHT_WARNING_ONLY=1\"}");
}

TEST(Selection, CostBudgetZeroIncludesNothing) {
  MempoolV21 mp;
  Put(mp, 0x01, 10, 1000, 75'000'000, 1);  // at the hard limit: only the cost budget stops it
  Put(mp, 0x02, 10, 5'000'000, 1000, 1);   // does not fit the weight budget
  Put(mp, 0x03, 10, 1000, 9'000'000, 1);   // above the soft limit: reported only
  // Entry 02 exceeds both budgets and reports the weight, so weight is checked before cost. Entry
  // 01 sits exactly at the hard limit and is not rejected for it.
  auto sel = mp.SelectForBlockV21WithDiagnostics(4'000'000, 0);
  EXPECT_TRUE(sel.Txs.empty());
  EXPECT_EQ(Reasons(sel), (std::vector<std::string>{"02:block_weight_budget_exceeded", "03:verify_cost_budget_exceeded",
                                                    "01:verify_cost_budget_exceeded"}));
  for (const auto& d : sel.Diagnostics) EXPECT_FALSE(d.SkippedBySoftVWeight);

  // The weight sum is compared without 32-bit wrap.
  MempoolV21 big;
  // Both entries cost nothing and so fit a cost budget of zero. In 32 bits UINT32_MAX + 2 would
  // wrap to 1 and seem to fit.
  Put(big, 0x01, 10, UINT32_MAX, 1, 0);
  Put(big, 0x02, 1, 2, 1, 0);
  auto s2 = big.SelectForBlockV21WithDiagnostics(UINT32_MAX, 0);
  EXPECT_EQ(Reasons(s2), (std::vector<std::string>{"01:", "02:block_weight_budget_exceeded"}));
}

// Admission checked the key images against the chain of its time; the selection checks them
// against the chain of now, and an entry it skips uses none of the budgets.
TEST(Selection, SkipsKeyImagesSpentOnChain) {
  Quiet q;
  FlatPool p;
  const auto best = p.Offer(1000, 300'000, 1);
  const auto next = p.Offer(1000, 200'000, 2);
  // Spent after both were admitted, so the pool still holds the better-paying entry when the
  // selection runs.
  p.chain->spent.insert(H(1));
  auto sel = p->SelectForBlockV21WithDiagnostics(4'000'000, 1'000'000);
  ASSERT_EQ(sel.Diagnostics.size(), 2u);
  EXPECT_EQ(sel.Diagnostics[0].TxID, HexEncode(best.TxID()));
  EXPECT_EQ(sel.Diagnostics[0].MinerSkippedReason, "key_image_spent_on_chain");
  EXPECT_FALSE(sel.Diagnostics[0].IncludedInCandidateBlock);
  EXPECT_TRUE(sel.Diagnostics[1].IncludedInCandidateBlock);
  EXPECT_EQ(sel.Diagnostics[1].UsedWeightBefore, 0u);
  EXPECT_EQ(sel.TxIDs, std::vector<Hash32>{next.TxID()});

  // The error is not returned to the caller; it appears as the skip reason of both entries,
  // including the one whose key image is unspent.
  p.chain->keyImageErr = Error("disk on fire");
  sel = p->SelectForBlockV21WithDiagnostics(4'000'000, 1'000'000);
  EXPECT_TRUE(sel.Txs.empty()) << "what cannot be checked is not selected";
  for (const auto& d : sel.Diagnostics) EXPECT_EQ(d.MinerSkippedReason, "key_image_chain_lookup");
}

TEST(Info, ReportsCountsAndConstants) {
  const std::string empty =
      "{\"txs\":0,\"bytes\":0,\"weight\":0,\"vweight\":0,\"evicted_total\":0,\"rejected_total\":0,"
      "\"marker\":\"KWO_PENDING_TRANSFER_RECONCILE_R1S=1\","
      "\"diagnostics_marker\":\"KWO_MEMPOOL_AND_MINER_DIAGNOSTICS_R1S=1\","
      "\"r1c_marker\":\"KWO_BUILDR1C_LARGE_RELAY_STORAGE_COMPACT=1\","
      "\"capacity_policy_marker\":\"KWO_MEMPOOL_CAPACITY_POLICY_R1C=1\","
      "\"compact_storage_policy_marker\":\"KWO_COMPACT_PROOF_STORAGE_POLICY_R1C=1\","
      "\"large_xolun_txs\":0,\"max_large_xolun_txs\":16,\"default_max_mempool_bytes_r1c\":67108864}";
  // A missing pool reports the same text as an empty one, constants included.
  EXPECT_EQ(json::Marshal(Info(nullptr).ToJSON()), empty);
  EXPECT_TRUE(TxIDs(nullptr).empty());

  Quiet q;
  FlatPool p;
  EXPECT_EQ(json::Marshal(p->Info().ToJSON()), empty);
  p.Offer(1000, 100'000, 1);
  // At a rate of 0 this offer is refused. It raises the rejected count but none of the totals.
  p.Offer(1000, 1, 2);  // refused at the fee floor, remembered
  const InfoV21 info = p->Info();
  EXPECT_EQ(info.Txs, 1);
  EXPECT_EQ(info.Bytes, 1000u);
  EXPECT_EQ(info.Weight, 1000u);
  EXPECT_EQ(info.VWeight, 201'000u);
  EXPECT_EQ(info.Rejected, 1);
  EXPECT_EQ(info.LargeTxs, 0);
}

TEST(TxIDs, SortedAscending) {
  MempoolV21 mp;
  // Inserted out of order, so the sorted result cannot come from insertion order.
  for (uint8_t id : {0xF0, 0x0A, 0x7C}) Put(mp, id, 1, 1, 1, 1);
  EXPECT_EQ(mp.TxIDs(), (std::vector<std::string>{HexEncode(H(0x0A)), HexEncode(H(0x7C)), HexEncode(H(0xF0))}));
  EXPECT_EQ(mp.TxIDBytes(), (std::vector<Hash32>{H(0x0A), H(0x7C), H(0xF0)}));
}

}  // namespace
}  // namespace kwo::mempool
