// Reorganisation and rewinding: depth and checkpoint limits, shorter heavier branches, branches
// without a common block, and the state a switch leaves behind.
#include <gtest/gtest.h>

#include "chain/chain.h"
#include "dbkeys/dbkeys.h"
#include "support/node_fixture.h"

namespace kwo::chain {
namespace {

using testing::H;
using testing::kHeavyBits;
using testing::Mine;
using testing::Node;
using testing::StoreErr;
using testing::Spec;

// A heavy block (the work of 256 easy ones) on the canonical block at height.
wire::BlockV1 HeavyOn(Node& n, int64_t height, uint64_t tag) REQUIRES_SHARED(n->engineMu) {
  return Mine(n.params, n.BI(n->CanonHash(height)->value()), Spec(tag).Bits(kHeavyBits));
}

// Without ASERT, so that a single block may carry the work of a whole branch.
params::ChainParams FreeBits() { return testing::EasyParams(false); }

TEST(Reorg, DepthLimit) {
  Node n(FreeBits());
  WriterLock lock(n->engineMu);
  ASSERT_EQ(n.params.MaxReorgDepth, 144);
  n.Extend(150, 1);
  const Hash32 oldTip = n.TipBI().Hash;

  const wire::BlockV1 deep = HeavyOn(n, 5, 2);  // fork 145 blocks below the tip
  RefusalKind kind;
  EXPECT_EQ(StoreErr(n, deep, &kind), "reorg too deep");
  EXPECT_EQ(kind, RefusalKind::ConflictChain) << "the branch may be valid; this node does not move that far";
  EXPECT_EQ(n.TipBI().Hash, oldTip);
  EXPECT_TRUE(n->GetBI(deep.Header.HashLE())->has_value()) << "kept as a side block";

  const wire::BlockV1 ok = HeavyOn(n, 6, 3);  // 144 below
  EXPECT_EQ(StoreErr(n, ok), "ok");
  EXPECT_EQ(n.TipBI().Hash, ok.Header.HashLE());
  EXPECT_EQ(n.TipBI().Height, 7);
}

TEST(Reorg, NoDepthLimitBelowOne) {
  Node n(FreeBits());
  WriterLock lock(n->engineMu);
  n.params.MaxReorgDepth = 0;
  n.Extend(150, 1);
  const wire::BlockV1 deep = HeavyOn(n, 1, 2);
  EXPECT_EQ(StoreErr(n, deep), "ok");
  EXPECT_EQ(n.TipBI().Hash, deep.Header.HashLE());
}

TEST(Reorg, CheckpointBoundary) {
  Node n(FreeBits());
  WriterLock lock(n->engineMu);
  n.Extend(150, 1);
  const Hash32 at100 = n->CanonHash(100)->value();
  const Hash32 oldTip = n.TipBI().Hash;

  // A checkpoint above the old tip plays no part.
  n.params.Checkpoints->emplace(200, H(0x20));
  const params::ChainParams saved = n.params;
  n.params.Checkpoints->emplace(100, at100);
  RefusalKind kind;
  EXPECT_EQ(StoreErr(n, HeavyOn(n, 99, 2), &kind), "reorg crosses checkpoint");
  EXPECT_EQ(kind, RefusalKind::ConsensusInvalid);
  EXPECT_EQ(n.TipBI().Hash, oldTip);

  // The checkpoint names another block than the one the new branch holds at its height.
  n.params.Checkpoints->insert_or_assign(100, H(0x10));
  EXPECT_EQ(StoreErr(n, HeavyOn(n, 120, 3), &kind), "new chain missing checkpoint");
  EXPECT_EQ(kind, RefusalKind::ConsensusInvalid);
  EXPECT_EQ(n.TipBI().Hash, oldTip);

  n.params.Checkpoints->insert_or_assign(100, at100);
  const wire::BlockV1 atCheckpoint = HeavyOn(n, 100, 4);
  EXPECT_EQ(StoreErr(n, atCheckpoint), "ok");
  EXPECT_EQ(n.TipBI().Hash, atCheckpoint.Header.HashLE());

  // Only the 200 entry now: the latest checkpoint at or below the tip is the genesis block.
  n.params = saved;
  const wire::BlockV1 low = HeavyOn(n, 99, 5);
  const wire::BlockV1 lower = Mine(n.params, n.BI(n.Store(low)), Spec(6).Bits(kHeavyBits));
  EXPECT_EQ(StoreErr(n, lower), "ok");
  EXPECT_EQ(n.TipBI().Hash, lower.Header.HashLE());
}

TEST(Reorg, ShorterHeavierBranchLeavesNoCanonicalKeyAboveItsTip) {
  Node n(FreeBits());
  WriterLock lock(n->engineMu);
  const auto old = n.Extend(10, 1);
  const wire::BlockV1 heavy = HeavyOn(n, 5, 2);
  EXPECT_EQ(StoreErr(n, heavy), "ok");
  EXPECT_EQ(n.TipBI().Height, 6);
  for (int64_t h = 7; h <= 10; ++h) EXPECT_FALSE(n->CanonHash(h)->has_value()) << h;
  EXPECT_EQ(n->CanonHash(6)->value(), heavy.Header.HashLE());
  EXPECT_EQ(n->CanonHash(5)->value(), old[4]);
  EXPECT_TRUE(n->GetBI(old[9])->has_value()) << "the old branch stays stored";
  EXPECT_EQ(n->TipHeight().value(), 6);
}

TEST(Reorg, BranchesWithoutACommonBlock) {
  Node n(FreeBits());
  WriterLock lock(n->engineMu);
  n.Extend(2, 1);
  // A second block at height 0 with more work than the whole chain.
  wire::BlockV1 other = testing::GenesisBlock(n.params);
  other.Txns[0] = testing::Coinbase(0, 99, std::nullopt);
  other.Header.Bits = kHeavyBits;
  testing::Solve(other);
  EXPECT_EQ(StoreErr(n, other), "broken prev");
  EXPECT_EQ(n.TipBI().Height, 2);
}

// The state after a switch equals that of a node that only ever saw the winning branch, apart from
// the stored blocks of the losing one.
TEST(Reorg, StateAfterASwitchIsTheWinningBranchsState) {
  Node a(FreeBits()), b(FreeBits());
  WriterLock lockA(a->engineMu), lockB(b->engineMu);
  a.Extend(4, 1);
  const wire::BlockV1 w1 = Mine(a.params, a.BI(a->CanonHash(1)->value()), Spec(2));
  a.Store(w1);
  const wire::BlockV1 w2 = Mine(a.params, a.BI(w1.Header.HashLE()), Spec(3).Bits(kHeavyBits));
  a.Store(w2);
  ASSERT_EQ(a.TipBI().Hash, w2.Header.HashLE());

  b.Store(Mine(b.params, b.TipBI(), Spec(100'000)));  // the same block at height 1 as a's first
  b.Store(w1);
  b.Store(w2);
  auto stateOnly = [](testing::KeyDump d) {
    std::erase_if(d, [](const auto& kv) {
      const std::string& k = kv.first;
      return k.starts_with(dbkeys::kBlockRawByHeightPrefix) || k.starts_with(dbkeys::kBlockIndexPrefix) ||
             k.starts_with(dbkeys::kTxIndexPrefix);
    });
    return d;
  };
  const auto da = stateOnly(a.Dump()), db = stateOnly(b.Dump());
  EXPECT_EQ(da, db) << testing::DumpDiff(da, db);
  EXPECT_EQ(a->RollingStatsSnapshot(), b->RollingStatsSnapshot());
}

// The keys of chain state: everything but the stored blocks and their index entries, which a
// block keeps once stored whatever its connection does.
testing::KeyDump StateOnly(testing::KeyDump d) {
  std::erase_if(d, [](const auto& kv) {
    const std::string& k = kv.first;
    return k.starts_with(dbkeys::kBlockRawByHeightPrefix) || k.starts_with(dbkeys::kBlockIndexPrefix) ||
           k.starts_with(dbkeys::kTxIndexPrefix);
  });
  return d;
}

TEST(Reorg, AFailureHalfWayLeavesTheChainAndItsWindowAsBefore) {
  Node n(FreeBits());
  WriterLock lock(n->engineMu);
  n.Extend(6, 1);
  const Hash32 oldTip = n.TipBI().Hash;
  const testing::KeyDump before = StateOnly(n.Dump());
  const RollingStatsSnapshot rollBefore = n->RollingStatsSnapshot();

  // A branch from height 3 whose first block connects and whose heavy second block carries a
  // transparent spend, which no connection accepts: the switch fails after one block attached.
  const wire::BlockV1 good = Mine(n.params, n.BI(n->CanonHash(3)->value()), Spec(2).Dt(7));
  n.Store(good);
  ASSERT_EQ(n.TipBI().Hash, oldTip);
  const wire::BlockV1 bad =
      Mine(n.params, n.BI(good.Header.HashLE()), Spec(3).Bits(kHeavyBits).Extra({testing::TransparentSpend(7)}));
  EXPECT_TRUE(StoreErr(n, bad).starts_with("transparent tx[1]: ")) << StoreErr(n, bad);

  EXPECT_EQ(n.TipBI().Hash, oldTip);
  const testing::KeyDump after = StateOnly(n.Dump());
  EXPECT_EQ(after, before) << testing::DumpDiff(after, before);
  EXPECT_EQ(n->RollingStatsSnapshot(), rollBefore);
  // The chain goes on from its old tip.
  n.Extend(1, 4);
  EXPECT_EQ(n.TipBI().Height, 7);
}

TEST(Reorg, DeploymentStateFollowsASwitchToATipOfTheSameHeight) {
  params::ChainParams p = FreeBits();
  p.SoftforkDeployments = {{"testdummy", 1, 0, 0, 10, 8}};
  Node n(p);
  WriterLock lock(n->engineMu);
  n.Extend(4, 1);
  const auto onOld = n->GetDeploymentStateDashboard(n.TipBI(), "testdummy");
  ASSERT_TRUE(onOld);
  EXPECT_EQ(onOld->Stat.Count, 0);

  // A heavier block at the same height that signals the deployment's bit.
  wire::BlockV1 signal = Mine(n.params, n.BI(n->CanonHash(3)->value()), Spec(2).Bits(kHeavyBits));
  signal.Header.Version |= 1 << 1;
  testing::Solve(signal);
  n.Store(signal);
  ASSERT_EQ(n.TipBI().Hash, signal.Header.HashLE());
  ASSERT_EQ(n.TipBI().Height, 4);
  const auto onNew = n->GetDeploymentStateDashboard(n.TipBI(), "testdummy");
  ASSERT_TRUE(onNew);
  EXPECT_EQ(onNew->Stat.Count, 1);
}

TEST(Rewind, Cases) {
  Node n(FreeBits());
  WriterLock lock(n->engineMu);
  const auto blocks = n.Extend(150, 1);
  const testing::KeyDump start = n.Dump();

  EXPECT_TRUE(n->RewindToHeight(150, true));
  EXPECT_TRUE(n->RewindToHeight(151, true));
  EXPECT_EQ(n.Dump(), start) << "at or above the tip nothing changes";

  auto neg = n->RewindToHeight(-1, false);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "rewind target < 0");

  auto deep = n->RewindToHeight(5, true);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "reorg too deep");
  EXPECT_EQ(n.Dump(), start);

  // Without pruning the detached blocks stay stored; storing the old tip again reconnects the
  // three blocks and restores every key as it was.
  ASSERT_TRUE(n->RewindToHeight(147, false));
  EXPECT_EQ(n.TipBI().Hash, blocks[146]);
  for (int64_t h = 148; h <= 150; ++h) EXPECT_FALSE(n->CanonHash(h)->has_value()) << h;
  EXPECT_TRUE(n->GetBI(blocks[149])->has_value());
  EXPECT_NE(n.Dump(), start);
  n.Store(n->loadBlock(blocks[149]).value());
  EXPECT_EQ(n.TipBI().Hash, blocks[149]);
  const testing::KeyDump back = n.Dump();
  EXPECT_EQ(back, start) << testing::DumpDiff(back, start);
}

TEST(Rewind, PruningRemovesTheDetachedBlocks) {
  Node n(FreeBits());
  WriterLock lock(n->engineMu);
  const auto blocks = n.Extend(5, 1);
  const Hash32 top = blocks[4];
  const wire::BlockV1 topBlock = n->loadBlock(top).value();
  // The top block also under the older raw-block key, and a ring payload key that must stay.
  ASSERT_TRUE(n.db->Put(dbkeys::BlockRaw(top), topBlock.Serialize()));
  ASSERT_TRUE(n.db->Put(dbkeys::RingBlockPayload(top), Bytes{0}));

  ASSERT_TRUE(n->RewindToHeight(3, true));
  EXPECT_EQ(n.TipBI().Hash, blocks[2]);
  for (const Hash32& h : {blocks[3], blocks[4]}) {
    EXPECT_FALSE(n->GetBI(h)->has_value());
    EXPECT_FALSE(n->RawBlockBytes(h)->has_value());
  }
  EXPECT_FALSE(n.db->Get(dbkeys::BlockRawByHeight(5, top))->has_value());
  EXPECT_FALSE(n.db->Get(dbkeys::BlockRaw(top))->has_value());
  EXPECT_FALSE(n.db->Get(dbkeys::TxIndex(topBlock.Txns[0].TxID()))->has_value());
  EXPECT_TRUE(n.db->Get(dbkeys::RingBlockPayload(top))->has_value());
  EXPECT_TRUE(n->GetBI(blocks[2])->has_value());
  EXPECT_TRUE(n.db->Get(dbkeys::TxIndex(n->loadBlock(blocks[2])->Txns[0].TxID()))->has_value());
}

// Blocks a rewind left as side blocks are connected again, and only while they carry more work
// than the head.
TEST(Rewind, KeptBlocksConnectAgainOnlyWhenHeavier) {
  Node n;
  WriterLock lock(n->engineMu);
  const auto blocks = n.Extend(200, 1);
  ASSERT_TRUE(n->RewindToHeight(197, false));
  EXPECT_EQ(n.TipBI().Height, 197);
  EXPECT_EQ(n->ConnectStoredIfHeavier(blocks[195]).value(), false) << "on the chain already, no more work";
  EXPECT_EQ(n->ConnectStoredIfHeavier(H(7)).value(), false) << "not stored";
  EXPECT_EQ(n->ConnectStoredIfHeavier(blocks.back()).value(), true);
  EXPECT_EQ(n.TipBI().Hash, blocks.back());
  EXPECT_EQ(n->ConnectStoredIfHeavier(blocks.back()).value(), false) << "the head itself";
}

TEST(Rewind, EmptyChain) {
  Node n(FreeBits(), false);
  WriterLock lock(n->engineMu);
  EXPECT_TRUE(n->RewindToHeight(0, true));
  EXPECT_TRUE(n->RewindToHeight(-1, true)) << "no tip: nothing to do, not even the target check";
}

}  // namespace
}  // namespace kwo::chain
