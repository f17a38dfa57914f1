/*
 * Checks the bookkeeping of chain statistics: a fixed-size window of per-block counters, the
 * estimate of what a transaction costs to verify, the per-block item built from both, and timing
 * telemetry for ring verification. The first tests feed hand-made items and samples and compare
 * totals, rates and JSON with numbers worked out by hand. Small helpers assemble witness blobs
 * record by record for the cost and counting tests. The last fixture runs a real chain over a
 * store and holds the window kept block by block against one that a new chain object builds from
 * the same store.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "chain/chain.h"
#include "dbkeys/dbkeys.h"
#include "support/chain_fixture.h"
#include "wire/tlv.h"
#include "wire/varint.h"

namespace kwo::chain {
namespace {

using testing::ChainFixture;
using testing::MakeBlock;

params::ChainParams MainParams() { return params::Active(std::string(params::Mainnet)); }

// Puts the same v into all nine counters behind the height, so that whichever total a test reads
// is the plain sum of the v values still in the window.
RollingStatsItem Item(int64_t h, int64_t v) {
  return RollingStatsItem{h, v, v, v, v, v, v, v, v, v};
}

TEST(RollingWindow, SlotsReplaceOldHeights) {
  rollingStats w;
  w.init(4);
  // Six heights go into four slots, so heights 4 and 5 must push out 0 and 1 and take their values
  // 1 and 2 back out of the totals.
  for (int64_t h = 0; h < 6; ++h) w.addItem(Item(h, h + 1), Hash32{});
  // Heights 2..5 remain: values 3 + 4 + 5 + 6.
  const auto s = w.snapshot(nullptr);
  EXPECT_EQ(s.WindowSize, 4);
  EXPECT_EQ(s.BlocksCounted, 4);
  EXPECT_EQ(s.StartHeight, 2);
  EXPECT_EQ(s.EndHeight, 5);
  EXPECT_EQ(s.TxTotal, 18);
  EXPECT_EQ(s.RingCostTotal, 18);
  // Without chain parameters there is no budget to divide by, so both budget fields stay at zero.
  EXPECT_EQ(s.VerifyBudgetMax, 0u);
  EXPECT_EQ(s.VerifyBudgetUsage, 0);
  // Re-adding a height replaces its own item.
  w.addItem(Item(5, 10), Hash32{});
  // Height 5 counted 6 before and counts 10 now: 18 - 6 + 10 = 22. Adding without taking the old
  // item out would give 28 and a fifth block.
  EXPECT_EQ(w.snapshot(nullptr).TxTotal, 22);
  EXPECT_EQ(w.snapshot(nullptr).BlocksCounted, 4);
  w.init(0);  // at least one slot
  EXPECT_EQ(w.window(), 1);
}

TEST(RollingWindow, EmptySnapshotJSON) {
  rollingStats w;
  w.init(2016);
  const auto p = MainParams();
  // An empty window reports end_height -1 below start_height 0, which keeps it apart from a window
  // that holds just height 0. The rates have zero denominators here and must print as 0. Comparing
  // the whole string also pins the order of the keys.
  EXPECT_EQ(json::Marshal(w.snapshot(&p).ToJSON()),
            R"({"window_size":2016,"blocks_counted":0,"start_height":0,"end_height":-1,"tx_total":0,"tx_hybrid":0,)"
            R"("tx_hybrid_rate":0,"inputs_total":0,"inputs_hybrid":0,"inputs_hybrid_rate":0,"verify_cost_total":0,)"
            R"("kwo_cost_total":0,"kwo_cost_share":0,"ring_tx_total":0,"ring_tx_rate":0,"ring_inputs_total":0,)"
            R"("ring_inputs_rate":0,"ring_cost_total":0,"ring_cost_share":0,"verify_cost_per_block":0,)"
            R"("verify_budget_max":5000000,"verify_budget_usage":0})");
}

TEST(RollingWindow, RatesAndBudgetUsage) {
  rollingStats w;
  w.init(2016);
  for (int64_t h = 0; h < 10; ++h) {
    // After the height come transactions 4 (1 hybrid), inputs 8 (2 hybrid), verify cost 100,000
    // (50,000 of it KWO), ring transactions 1, ring inputs 2 and ring cost 25,000. The rates below
    // follow as 1/4, 2/8, 1/2, 1/4, 2/8 and 1/4.
    RollingStatsItem it{h, 4, 1, 8, 2, 100'000, 50'000, 1, 2, 25'000};
    w.addItem(it, Hash32{});
  }
  const auto p = MainParams();
  const auto s = w.snapshot(&p);
  // Usage is the mean cost of a counted block over the budget: 100,000 / 5,000,000 = 0.02. It does
  // not grow with the number of blocks, and the 2006 empty slots do not dilute it.
  EXPECT_DOUBLE_EQ(s.VerifyBudgetUsage, 0.02);
  EXPECT_DOUBLE_EQ(s.TxHybridRate, 0.25);
  EXPECT_DOUBLE_EQ(s.InputsHybridRate, 0.25);
  EXPECT_DOUBLE_EQ(s.KwoCostShare, 0.5);
  EXPECT_DOUBLE_EQ(s.RingTxRate, 0.25);
  EXPECT_DOUBLE_EQ(s.RingInputsRate, 0.25);
  EXPECT_DOUBLE_EQ(s.RingCostShare, 0.25);
  EXPECT_DOUBLE_EQ(s.VerifyCostPerBlock, 100'000);
  const std::string j = json::Marshal(s.ToJSON());
  EXPECT_NE(j.find(R"("verify_budget_usage":0.02})"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("tx_hybrid_rate":0.25,)"), std::string::npos) << j;
}

// A ring record of m members, valid for the cheap checks.
Bytes RingRecord(uint64_t m) {
  // Layout: four zero bytes, the member count, 32 fixed bytes, m length-prefixed members of one
  // byte, then a length-prefixed tail of 16 bytes. The members 1, 2, 3 and so on are distinct as
  // long as m stays at 255 or less.
  Bytes v{0, 0, 0, 0};
  wire::AppendVarInt(v, m);
  Bytes ki(32, 0x5a);
  Append(v, ki);
  for (uint64_t i = 0; i < m; ++i) wire::AppendVarBytes(v, Bytes{uint8_t(i + 1)});
  wire::AppendVarBytes(v, Bytes(16, 0x77));
  return v;
}

// Appends one record, a little-endian 16-bit type and a length-prefixed value. Calling it again on
// the same blob adds a second record after the first, and the tests rely on that order.
void AddTLV(Bytes& blob, uint16_t type, const Bytes& value) {
  PutU16LE(blob, type);
  wire::AppendVarBytes(blob, value);
}

// Makes one input per blob; an empty blob gives an input without records. The previous hashes are
// filled with 1, 2, 3 and so on, so no two inputs of a transaction spend the same outpoint.
wire::TxV1 SpendWithExts(std::vector<Bytes> exts) {
  wire::TxV1 tx;
  tx.Version = 1;
  uint8_t n = 1;
  for (Bytes& e : exts) {
    wire::TxIn in;
    in.PreviousOutPoint.Hash.fill(n++);
    in.WitnessExt = std::move(e);
    tx.TxIn.push_back(std::move(in));
  }
  tx.TxOut.push_back(wire::TxOut{1, Bytes{0x51}});
  return tx;
}

// An input costs the larger of the default 200,000 and its ring cost, not their sum. The ring of
// 32 gives 200,000 + 32 * 2,500 = 280,000. A refused record after the ring keeps that total but
// clears the ring part. In the mixed case the inputs add up to 280,000 + 200,000 + 200,000 =
// 680,000.
TEST(VerifyCost, Estimates) {
  const auto p = MainParams();
  Bytes ring32, ringThenRefused, dil, bad, refusedOnly;
  AddTLV(ring32, wire::TLVTypeRing, RingRecord(32));
  AddTLV(ringThenRefused, wire::TLVTypeRing, RingRecord(32));
  AddTLV(ringThenRefused, wire::TLVTypeRefused, Bytes{1});
  AddTLV(dil, wire::TLVTypeDilithium2, Bytes(10, 1));
  bad = {0x40};  // cut record: refused by the cheap check, costs the default
  AddTLV(refusedOnly, wire::TLVTypeRefused, Bytes{});

  struct Case {
    const char* name;
    std::vector<Bytes> inputs;
    int64_t height;
    int64_t ringActivation;
    VerifyCostApprox want;
  } cases[] = {
      {"no records", {{}, {}}, 5, 0, {400'000, 0, 0}},
      {"ring of 32", {ring32}, 5, 0, {280'000, 0, 280'000}},
      {"ring then refused", {ringThenRefused}, 5, 0, {280'000, 0, 0}},
      {"ring rules not yet active", {ring32}, 5, 6, {200'000, 0, 0}},
      {"dilithium record does not beat the default", {dil}, 5, 0, {200'000, 0, 0}},
      {"malformed blob", {bad}, 5, 0, {200'000, 0, 0}},
      {"mixed", {ring32, {}, refusedOnly}, 5, 0, {680'000, 0, 280'000}},
  };
  for (const auto& tc : cases) {
    // Each case changes its own copy of the parameters, so a ring activation height cannot leak
    // into the next case.
    auto q = p;
    q.Deploy.Ring = tc.ringActivation;
    const auto tx = SpendWithExts(tc.inputs);
    EXPECT_EQ(estimateVerifyCostApprox(&q, &tx, tc.height), tc.want) << tc.name;
  }
  const auto tx = SpendWithExts({{}});
  // A missing parameter set or transaction yields an all-zero estimate, not the default cost.
  EXPECT_EQ(estimateVerifyCostApprox(nullptr, &tx, 0), (VerifyCostApprox{}));
  EXPECT_EQ(estimateVerifyCostApprox(&p, nullptr, 0), (VerifyCostApprox{}));

  // The Dilithium2 record must beat the input's cost to count as KWO cost; the default cost is
  // already the Dilithium2 cost, so a cheap ring leaves the default standing.
  auto cheap = p;
  cheap.RingVerifyCostBase = 10;
  cheap.RingVerifyCostPerMember = 0;  // base / 4 = 2
  Bytes ringAndDil;
  AddTLV(ringAndDil, wire::TLVTypeRing, RingRecord(3));
  AddTLV(ringAndDil, wire::TLVTypeDilithium2, Bytes(4, 0));
  const auto mixed = SpendWithExts({ringAndDil});
  // A zero cost per member falls back to a quarter of the base, so the ring of 3 costs 10 + 3 * 2
  // = 16. That is reported as ring cost although the input's total stays at the default 200,000.
  EXPECT_EQ(estimateVerifyCostApprox(&cheap, &mixed, 1), (VerifyCostApprox{200'000, 0, 16}));
}

TEST(BuildRollingItem, Counts) {
  const auto p = MainParams();
  wire::BlockV1 b = MakeBlock(Hash32{}, 1, p.GenesisBits, 1, 1);
  // The coinbase counts as a transaction, but its input adds neither to the inputs nor to the
  // verify cost.
  EXPECT_EQ(buildRollingItem(&p, 7, b), (RollingStatsItem{7, 1, 0, 0, 0, 0, 0, 0, 0, 0}));

  Bytes hybrid, ringThenRefused;
  AddTLV(hybrid, wire::TLVTypeHybridSig, Bytes{1, 2});
  AddTLV(ringThenRefused, wire::TLVTypeRing, RingRecord(2));
  AddTLV(ringThenRefused, wire::TLVTypeRefused, Bytes{});
  b.Txns.push_back(SpendWithExts({hybrid, {}}));
  b.Txns.push_back(SpendWithExts({ringThenRefused}));
  b.Txns.push_back(SpendWithExts({Bytes{0x40}}));  // refused by the cheap check: counted as a plain input
  const RollingStatsItem it = buildRollingItem(&p, 7, b);
  // The coinbase plus three spends make 4 transactions, and the spends bring 2 + 1 + 1 = 4 inputs.
  EXPECT_EQ(it.TxTotal, 4);
  EXPECT_EQ(it.InputsTotal, 4);
  EXPECT_EQ(it.InputsHybrid, 1);
  EXPECT_EQ(it.TxHybrid, 1);
  EXPECT_EQ(it.RingInputs, 2);  // one per ring record type
  EXPECT_EQ(it.RingTx, 1);
  // Two inputs at the default cost, a ring of two at 200,000 + 2 * 2,500, and the malformed input
  // at the default.
  EXPECT_EQ(it.VerifyCost, 400'000 + 205'000 + 200'000);
  EXPECT_EQ(it.KwoCost, 0);
  // The refused record that follows the ring takes the ring cost away, while the counts above
  // still include that input.
  EXPECT_EQ(it.RingCost, 0);
}

TEST(RingVerifyTelemetry, BucketsAndRatios) {
  RingVerifyTelemetry t;
  t.RecordRingVerify(0, 1'000'000, true);
  t.RecordRingVerify(31, 4'000'000, false);
  t.RecordRingVerify(32, 2'000'000, true);
  t.RecordRingVerify(1000, 4'000'001, true);
  const auto s = t.Snapshot();
  EXPECT_EQ(s.Samples, 4u);
  EXPECT_EQ(s.Ok, 3u);
  EXPECT_EQ(s.Fail, 1u);
  // The overall mean is taken in floating point and keeps the odd nanosecond, unlike the integer
  // mean inside a bucket checked below.
  EXPECT_DOUBLE_EQ(s.AvgMS, 11'000'001.0 / 4 / 1e6);
  ASSERT_EQ(s.Buckets.size(), 3u);
  EXPECT_EQ(s.Buckets[0].M, 0u);
  EXPECT_EQ(s.Buckets[1].M, 31u);
  EXPECT_EQ(s.Buckets[1].Fail, 1u);
  EXPECT_EQ(s.Buckets[2].M, 32u);  // 32 and above share the last bucket
  EXPECT_EQ(s.Buckets[2].Samples, 2u);
  EXPECT_DOUBLE_EQ(s.Buckets[2].AvgMS, 3.0);  // integer nanoseconds: 6000001 / 2
  EXPECT_DOUBLE_EQ(s.Buckets[2].MaxMS, 4.000001);
  // The ratio sets a bucket's mean against that of the m = 0 bucket: 3.0 ms / 1.0 ms. Sizes
  // without samples get no bucket, so three are listed.
  EXPECT_DOUBLE_EQ(s.Buckets[2].CostRatio, 3.0);
  EXPECT_FALSE(s.Anomaly);

  RingVerifyTelemetry only16;
  only16.RecordRingVerify(16, 7, true);
  only16.RecordRingVerify(16, 8, true);
  const auto s16 = only16.Snapshot();
  ASSERT_EQ(s16.Buckets.size(), 1u);
  EXPECT_EQ(s16.Buckets[0].CostRatio, 1);
}

TEST(RingVerifyTelemetry, Anomaly) {
  RingVerifyTelemetry t;
  t.RecordRingVerify(3, 60'000'000, true);
  t.RecordRingVerify(5, 70'000'000, true);
  t.RecordRingVerify(7, 50'000'000, true);
  auto s = t.Snapshot();
  ASSERT_TRUE(s.Anomaly);
  // Sizes 3 and 5 both exceed 50 ms, and the slowest one is reported. Between equally slow sizes
  // the smaller wins, whatever the order of recording, as the tie below shows.
  EXPECT_EQ(s.Anomaly->M, 5u);
  EXPECT_EQ(s.Anomaly->MaxMS, 70);

  RingVerifyTelemetry tie;
  tie.RecordRingVerify(9, 70'000'000, true);
  tie.RecordRingVerify(4, 70'000'000, true);
  EXPECT_EQ(tie.Snapshot().Anomaly->M, 4u);

  RingVerifyTelemetry edge;
  edge.RecordRingVerify(2, 50'000'000, true);
  // The threshold is strict: exactly 50 ms is no anomaly.
  EXPECT_FALSE(edge.Snapshot().Anomaly);
}

TEST(RingVerifyTelemetry, JSON) {
  RingVerifyTelemetry t;
  EXPECT_EQ(json::Marshal(t.Snapshot().ToJSON()), R"({"samples":0,"ok":0,"fail":0,"avg_ms":0,"buckets":[]})");
  t.RecordRingVerify(2, 1'500'000, true);
  // A failed verification still counts in the timings: the mean is (1.5 + 60) / 2 = 30.75, the
  // ratio 60 / 1.5 = 40, and the failed sample alone raises the anomaly.
  t.RecordRingVerify(3, 60'000'000, false);
  EXPECT_EQ(json::Marshal(t.Snapshot().ToJSON()),
            R"({"samples":2,"ok":1,"fail":1,"avg_ms":30.75,"buckets":[)"
            R"({"m":2,"samples":1,"ok":1,"fail":0,"avg_ms":1.5,"max_ms":1.5,"cost_ratio":1},)"
            R"({"m":3,"samples":1,"ok":0,"fail":1,"avg_ms":60,"max_ms":60,"cost_ratio":40}],)"
            R"("anomaly":{"m":3,"max_ms":60,"threshold_ms":50,"message":"max latency exceeded safety budget"}})");
}

// --- the window against the stored chain ----------------------------------------------------

class RollingRebuild : public ChainFixture {
 protected:
  // A block with (height + tag) % 3 spends besides its coinbase, so branches differ in counts.
  wire::BlockV1 Block(const Hash32& prev, int64_t h, uint64_t tag) {
    auto b = MakeBlock(prev, uint32_t(params_.GenesisTime + 120 * h), params_.GenesisBits, 1, tag * 1'000'000 + uint64_t(h));
    // At height 2026, for example, tag 1 gives 2027 % 3 = 2 spends and tag 2 gives 2028 % 3 = 0,
    // so an item left over from the wrong branch changes the totals.
    for (uint64_t k = 0; k < (uint64_t(h) + tag) % 3; ++k) b.Txns.push_back(SpendWithExts({{}}));
    return b;
  }
  // Stores a canonical run the way block connection does: store, then feed the window, and
  // after the run bring the window in line with the tip.
  Hash32 Connect(Hash32 prev, int64_t from, int64_t to, uint64_t tag, bool rebuild = true) {
    for (int64_t h = from; h <= to; ++h) {
      const auto b = Block(prev, h, tag);
      prev = Store(b, h);
      // The window is updated under the engine's writer lock. The lock ends with each pass of the
      // loop, before the next block is stored.
      WriterLock lock(chain_->engineMu);
      ChainTestPeer(*chain_).updateRollingAfterCanonicalApply(h, b);
    }
    if (rebuild) {
      WriterLock lock(chain_->engineMu);
      EXPECT_TRUE(ChainTestPeer(*chain_).rebuildRollingFromTip());
    }
    return prev;
  }
  // The window must equal one rebuilt from scratch over the same store.
  void ExpectMatchesFresh(const char* what) {
    // The new chain object shares nothing with chain_ but the store, so its window cannot carry
    // over a mistake of the incremental updates.
    const auto fresh = NewChain(db_.get(), &params_)->RollingStatsSnapshot();
    EXPECT_EQ(chain_->RollingStatsSnapshot(), fresh) << what;
    // Two empty windows would compare equal and prove nothing.
    EXPECT_GT(fresh.BlocksCounted, 0) << what;
  }
  Hash32 CanonAt(int64_t h) {
    ReaderLock lock(chain_->engineMu);
    // Unwraps first the result and then the optional, so it may be called only for heights that
    // have a canonical key.
    return **chain_->CanonHash(h);
  }
};

TEST_F(RollingRebuild, IncrementalEqualsFreshRebuild) {
  Open();
  Connect(Hash32{}, 0, 0, 1);  // genesis
  // With 2030 blocks the chain is longer than the window of 2016, so the first 14 heights have
  // already been pushed out when the comparison is made.
  Hash32 tip = Connect(CanonAt(0), 1, 2029, 1);
  ExpectMatchesFresh("initial");
  EXPECT_EQ(chain_->RollingStatsSnapshot().StartHeight, 2029 - 2016 + 1);

  for (int64_t h = 2030; h < 2040; ++h) tip = Connect(tip, h, h, 1);
  ExpectMatchesFresh("extended one by one");

  // Reorganisation to a longer branch forking below the tip.
  tip = Connect(CanonAt(2025), 2026, 2045, 2);
  // Heights 2026 to 2039 now hold blocks of another branch and 2040 to 2045 are new, so items had
  // to be replaced as well as added.
  ExpectMatchesFresh("longer branch");

  // Reorganisation to a branch with a lower tip: canonical keys above it go away.
  Connect(CanonAt(2020), 2021, 2022, 3, /*rebuild=*/false);
  // Connect wrote canonical keys for 2021 and 2022 only. The old branch's keys above them must go
  // before the rebuild, which is why Connect was told to skip its own.
  for (int64_t h = 2023; h <= 2045; ++h) {
    ASSERT_TRUE(db_->Del(dbkeys::CanonHeight(h)));
  }
  {
    WriterLock lock(chain_->engineMu);
    // The tip falls from 2045 to 2022, so the window's start moves back from 30 to 7. The rebuild
    // has to drop the high items and also load heights 7 to 29 again.
    ASSERT_TRUE(ChainTestPeer(*chain_).rebuildRollingFromTip());
  }
  ExpectMatchesFresh("lower branch");
  EXPECT_EQ(chain_->RollingStatsSnapshot().EndHeight, 2022);

  // Back to the first branch's blocks (stored again as canonical), and further.
  tip = CanonAt(2020);
  tip = Connect(tip, 2021, 2060, 1);
  ExpectMatchesFresh("back and beyond");

  // Start-up over a store whose window cannot be fully loaded leaves what a plain rebuild leaves.
  ASSERT_TRUE(db_->Del(dbkeys::BlockRawByHeight(2050, CanonAt(2050))));
  // Opens the chain again over the same store. The window should run from 45 to 2060, but loading
  // stops at the missing block 2050, which leaves 45 to 2049, or 2005 blocks.
  Open();
  const auto partial = chain_->RollingStatsSnapshot();
  EXPECT_EQ(partial.EndHeight, 2049);
  EXPECT_EQ(partial.BlocksCounted, 2049 - (2060 - 2016 + 1) + 1);
}

TEST_F(RollingRebuild, StartUpSkipsHeightsWithoutCanonicalKey) {
  Open();
  Connect(Hash32{}, 0, 9, 1);
  ASSERT_TRUE(db_->Del(dbkeys::CanonHeight(4)));
  Open();
  const auto s = chain_->RollingStatsSnapshot();
  // A missing canonical key leaves a gap and loading goes on, whereas a missing block body in the
  // test above ends it: ten heights less one are counted, and the end is still 9.
  EXPECT_EQ(s.BlocksCounted, 9);
  EXPECT_EQ(s.EndHeight, 9);
}

}  // namespace
}  // namespace kwo::chain
