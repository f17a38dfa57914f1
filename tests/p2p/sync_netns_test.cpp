// Real nodes syncing over veth links in namespaces the tests make: a fresh node takes a chain whose
// blocks carry ring payloads from one peer (also past the peer's byte bucket), a node whose stored
// blocks lack their payloads (as a kill leaves it) gets them from a peer, and a block and a privacy
// transaction travel the three-node line A - B - C as a miner and a wallet hand them to A.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "chain/payload.h"
#include "chainstate/outset.h"
#include "hash/hash.h"
#include "netns_rig.h"
#include "node_support.h"
#include "rig.h"
#include "consensus/consensus.h"
#include "support/ring_world.h"

namespace kwo::p2p::testing {
namespace {

using chain::testing::PayloadBlock;

Hash32 TipOf(TestNode& n) {
  chain::ReaderLock lock(n.chain->engineMu);
  return n.chain->Head().value_or(Hash32{});
}

int64_t Height(TestNode& n) {
  chain::ReaderLock lock(n.chain->engineMu);
  return n.chain->TipHeight().value_or(-1);
}

uint64_t OutCount(TestNode& n) {
  chain::ReaderLock lock(n.chain->engineMu);
  return n.chain->RingState->OutSet->GetOutCount().value_or(~uint64_t(0));
}

// Waits up to d (stretched like the rig's waits) until cond holds.
template <class F>
bool WaitWithin(std::chrono::seconds d, F cond) {
  const auto end = std::chrono::steady_clock::now() + kwo::testing::Scaled(d);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool Applied(TestNode& n, const Hash32& h) {
  chain::ReaderLock lock(n.chain->engineMu);
  auto a = chain::XolunNativeBlockPayloadApplied(n.chain.db.get(), h);
  return a && *a;
}

// Mints blocks on n's tip, each minting its subsidy to w's miner, then extend plain blocks.
std::vector<PayloadBlock> MintThenExtend(TestNode& n, chain::testing::RingWorld& w, int mints, int64_t extend) {
  chain::WriterLock lock(n.chain->engineMu);
  std::vector<PayloadBlock> minted = w.MintBlocks(n.chain, mints);
  if (extend > 0) (void)n.chain.Extend(extend, 9);
  return minted;
}

TEST(NodeSync, FreshNodeTakesBlocksWithPayloadsFromOnePeer) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  BudgetScope budgets;
  InfoLog info;
  NetnsRig rig(2);
  ASSERT_EQ(rig.Error(), "");
  TestNode a, b;
  chain::testing::RingWorld w;
  const std::vector<PayloadBlock> minted = MintThenExtend(a, w, 64, 560);
  const std::string listenA = rig.Addr(0, 1) + ":18444";
  ASSERT_TRUE(rig.RunIn(0, [&] { a.Start(listenA); }));
  ASSERT_TRUE(rig.RunIn(1, [&] {
    b.Start("");
    EXPECT_TRUE(b.node->dialAndHandle(listenA));
  }));
  ASSERT_TRUE(WaitUntil([&] { return TipOf(b) == TipOf(a); })) << "height " << Height(b);
  EXPECT_EQ(OutCount(b), OutCount(a));
  EXPECT_EQ(OutCount(b), 64u);
  for (const auto& pb : minted) EXPECT_TRUE(Applied(b, pb.Hash()));
  // Every committed block came with its sidecar right behind it: nothing had to be replayed.
  EXPECT_EQ(info.Count("requesting block replay"), 0u);
}

// More than the 16 MB byte bucket of blocks with their sidecars, all asked for by the node, from
// one peer. The node's clock stands still, so the bucket never refills: every byte past 16 MB is
// one the bucket would refuse.
TEST(NodeSync, DownloadPastTheByteBucketFromOnePeerCompletes) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  BudgetScope budgets;
  InfoLog info;
  NetnsRig rig(2);
  ASSERT_EQ(rig.Error(), "");
  ManualClock frozen(T0());
  TestNode a, b(frozen);
  chain::testing::RingWorld w;
  uint64_t wire = 0;
  int64_t blocks = 0;
  {
    chain::WriterLock lock(a.chain->engineMu);
    while (wire <= 16'500'000) {
      const auto pb = w.MintBlocks(a.chain, 1).front();
      wire += pb.block.Serialize().size() + EncodeXolunNativeBlockSidecar(pb.Hash(), pb.payload).size();
      ++blocks;
    }
  }
  ASSERT_LE(blocks, 2'000) << "one headers answer must name them all";
  const std::string listenA = rig.Addr(0, 1) + ":18444";
  ASSERT_TRUE(rig.RunIn(0, [&] { a.Start(listenA); }));
  ASSERT_TRUE(rig.RunIn(1, [&] {
    b.Start("");
    EXPECT_TRUE(b.node->dialAndHandle(listenA));
  }));
  ASSERT_TRUE(WaitWithin(std::chrono::seconds(120), [&] { return TipOf(b) == TipOf(a) && OutCount(b) == OutCount(a); }))
      << "height " << Height(b) << " of " << blocks << ", outputs " << OutCount(b) << " of " << OutCount(a) << ", "
      << wire << " bytes";
  EXPECT_EQ(OutCount(b), uint64_t(blocks));
  EXPECT_EQ(b.node->PeerCount(), 1);
  EXPECT_EQ(a.node->PeerCount(), 1);
  for (const auto& pb : b.node->PeersSnapshot()) EXPECT_EQ(pb.BanScore, 0) << pb.Addr;
}

// The state a kill leaves: blocks stored without their payloads (here the 11th and the 31st), the
// later payloads held back behind the first. Started next to a peer, the node shows the missing
// height and asks for the missing payloads until its ring state equals the peer's.
TEST(NodeSync, StoredBlocksWithoutPayloadsGetThemFromAPeer) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  BudgetScope budgets;
  NetnsRig rig(2);
  ASSERT_EQ(rig.Error(), "");
  TestNode a, b;
  chain::testing::RingWorld w;
  const std::vector<PayloadBlock> minted = MintThenExtend(a, w, 64, 8);
  {
    chain::WriterLock lock(b.chain->engineMu);
    for (size_t i = 0; i < 48; ++i) chain::testing::Feed(b.chain, minted[i], i == 10 || i == 30);
  }
  ASSERT_EQ(OutCount(b), 10u);
  const std::string listenA = rig.Addr(0, 1) + ":18444";
  ASSERT_TRUE(rig.RunIn(0, [&] { a.Start(listenA); }));
  ASSERT_TRUE(rig.RunIn(1, [&] { b.Start(""); }));
  ASSERT_TRUE(WaitUntil([&] { return b.node->SyncSnapshot().MissingPayloadHeight == 11; }));
  ASSERT_TRUE(rig.RunIn(1, [&] { EXPECT_TRUE(b.node->dialAndHandle(listenA)); }));
  ASSERT_TRUE(WaitWithin(std::chrono::seconds(60), [&] { return TipOf(b) == TipOf(a) && OutCount(b) == OutCount(a); }))
      << "height " << Height(b) << ", outputs " << OutCount(b) << " of " << OutCount(a);
  for (const auto& pb : minted) EXPECT_TRUE(Applied(b, pb.Hash()));
  EXPECT_TRUE(WaitUntil([&] { return b.node->SyncSnapshot().MissingPayloadHeight == -1; }));
}

// Every ring output record of n, in order, hashed: equal digests mean equal ring state.
Hash32 OutDigest(TestNode& n) {
  chain::ReaderLock lock(n.chain->engineMu);
  const uint64_t count = n.chain->RingState->OutSet->GetOutCount().value_or(0);
  Bytes all;
  for (uint64_t i = 0; i < count; ++i) {
    auto rec = n.chain->RingState->OutSet->GetOutputRecord(i);
    if (!rec || !*rec) return Hash32{};
    Append(all, chainstate::encodeOutput(**rec));
  }
  return hash::Hash256d(all);
}

// The parallel download (-watchdog -sync-parallel) takes a fresh node to the serving peers' tip
// with their whole ring state, from one peer and from three (each in the first namespace on a port
// of its own), asking every one of them for blocks, and no peer is penalised for answering.
TEST(NodeSync, ParallelDownloadCompletesFromOneAndFromThreePeers) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  chain::testing::RingWorld w;
  std::vector<PayloadBlock> minted;
  {
    TestNode source;
    chain::WriterLock lock(source.chain->engineMu);
    minted = w.MintBlocks(source.chain, 200);
  }
  for (const int servers : {1, 3}) {
    SCOPED_TRACE(servers);
    BudgetScope budgets;
    LineLog lines;
    NetnsRig rig(2);
    ASSERT_EQ(rig.Error(), "");
    std::vector<std::unique_ptr<TestNode>> as;
    for (int i = 0; i < servers; ++i) {
      as.push_back(std::make_unique<TestNode>());
      chain::WriterLock lock(as.back()->chain->engineMu);
      for (const auto& pb : minted) chain::testing::Feed(as.back()->chain, pb);
    }
    TestNode b;
    b.node->WatchdogEnable = true;
    b.node->ParallelSyncEnable = true;
    std::vector<std::string> listens;
    for (int i = 0; i < servers; ++i) {
      listens.push_back(rig.Addr(0, 1) + ":" + std::to_string(18444 + i));
      ASSERT_TRUE(rig.RunIn(0, [&] { as[size_t(i)]->Start(listens.back()); }));
    }
    ASSERT_TRUE(rig.RunIn(1, [&] {
      b.Start("");
      for (const std::string& l : listens) EXPECT_TRUE(b.node->dialAndHandle(l));
    }));
    TestNode& a = *as[0];
    ASSERT_TRUE(WaitWithin(std::chrono::seconds(60), [&] { return TipOf(b) == TipOf(a) && OutCount(b) == OutCount(a); }))
        << "height " << Height(b) << ", outputs " << OutCount(b) << " of " << OutCount(a);
    EXPECT_EQ(OutCount(b), minted.size());
    EXPECT_EQ(OutDigest(b), OutDigest(a));
    for (const auto& pb : minted) EXPECT_TRUE(Applied(b, pb.Hash()));
    EXPECT_EQ(b.node->PeerCount(), servers);
    EXPECT_EQ(lines.Count({"rate_limit_ban"}), 0u);
    for (const auto& p : b.node->PeersSnapshot()) {
      // Answers cost nothing (a request lost to a loaded machine may cost its peer 2 points).
      EXPECT_LT(p.BanScore, kBanThreshold) << p.Addr;
      // Every serving peer was asked for blocks through the download's own pace.
      auto policy = b.node->policyOf(p.Addr);
      ASSERT_TRUE(policy);
      NodeLock lock(policy->mu);
      EXPECT_FALSE(policy->ibdGetdataSent.empty()) << p.Addr;
    }
    b.node->Stop();
    for (auto& a2 : as) a2->node->Stop();
  }
}

// The store under a node, counting its commits and its syncs as a store with synced commits would
// make them: every commit outside a deferral is one, and so is every durable point.
class CountingKV final : public store::KvBackend {
 public:
  explicit CountingKV(store::KvBackend* inner) : inner_(inner) {}
  Status Close() override { return inner_->Close(); }
  Status Del(std::string_view key) override { return commit(inner_->Del(key)); }
  Result<std::optional<Bytes>> Get(std::string_view key) override { return inner_->Get(key); }
  Status IterPrefix(std::string_view prefix, const store::IterFn& fn) override { return inner_->IterPrefix(prefix, fn); }
  Status Put(std::string_view key, ByteSpan value) override { return commit(inner_->Put(key, value)); }
  Status WriteBatch(const store::Batch& batch) override { return commit(inner_->WriteBatch(batch)); }
  Status DeleteRange(std::string_view start, std::string_view end) override {
    return commit(inner_->DeleteRange(start, end));
  }
  bool HasRangeDeletion() const override { return inner_->HasRangeDeletion(); }
  Status CompactRange(std::string_view start, std::string_view end) override { return inner_->CompactRange(start, end); }
  Status DeferSyncs(bool on) override {
    if (!on && deferred) ++syncs;
    deferred = on;
    return Ok();
  }
  Status SyncNow() override {
    ++syncs;
    return Ok();
  }
  std::atomic<int64_t> commits{0}, syncs{0};
  std::atomic<bool> deferred{false};

 private:
  Status commit(Status st) {
    ++commits;
    if (!deferred) ++syncs;
    return st;
  }
  store::KvBackend* inner_;
};

TEST(NodeSync, DownloadCommitsOncePerBlockAndGroupsItsSyncs) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  BudgetScope budgets;
  NetnsRig rig(2);
  ASSERT_EQ(rig.Error(), "");
  store::DB inner;  // outlives b, whose store it holds
  TestNode a, b;
  chain::testing::RingWorld w;
  const std::vector<PayloadBlock> minted = MintThenExtend(a, w, 96, 32);
  constexpr int64_t kBlocks = 128;
  inner = std::move(*b.chain.db);
  auto counting = std::make_unique<CountingKV>(inner.backend());
  CountingKV& kv = *counting;
  *b.chain.db = store::DB(std::move(counting));

  const std::string listenA = rig.Addr(0, 1) + ":18444";
  ASSERT_TRUE(rig.RunIn(0, [&] { a.Start(listenA); }));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.RunIn(1, [&] {
    b.Start("");
    EXPECT_TRUE(b.node->dialAndHandle(listenA));
  }));
  ASSERT_TRUE(WaitUntil([&] { return TipOf(b) == TipOf(a); })) << "height " << Height(b);
  b.node->Stop();  // its last durable point
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  for (const auto& pb : minted) EXPECT_TRUE(Applied(b, pb.Hash()));
  // Each block with its sidecar is one commit; a few more for the node's own records.
  EXPECT_LE(kv.commits.load(), kBlocks + 8);
  // Syncs go by time and by download window, not by block: one at least every 250 ms, one at the
  // end of each window and one at the stop.
  EXPECT_LE(kv.syncs.load(), 8 + ms / 200 + kBlocks / 16) << ms << " ms";
  EXPECT_LT(kv.syncs.load(), kv.commits.load());
  EXPECT_FALSE(kv.deferred.load());
}

TEST(NodeSync, MinedBlockAndPrivacyTransactionCrossTheLine) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  BudgetScope budgets;
  NetnsRig rig(3);  // A - B - C
  ASSERT_EQ(rig.Error(), "");
  TestNode a, b, c;
  chain::testing::RingWorld w;
  {
    chain::WriterLock lock(a.chain->engineMu);
    (void)w.MintBlocks(a.chain, 64);
  }
  const std::string listenA = rig.Addr(0, 1) + ":18444", listenB = rig.Addr(1, 2) + ":18444";
  ASSERT_TRUE(rig.RunIn(0, [&] { a.Start(listenA); }));
  ASSERT_TRUE(rig.RunIn(1, [&] {
    b.Start(listenB);
    EXPECT_TRUE(b.node->dialAndHandle(listenA));
  }));
  ASSERT_TRUE(rig.RunIn(2, [&] {
    c.Start("");
    EXPECT_TRUE(c.node->dialAndHandle(listenB));
  }));
  ASSERT_TRUE(WaitUntil([&] { return TipOf(c) == TipOf(a); }));

  // A block made on A, announced the way the miner does it.
  PayloadBlock pb;
  {
    chain::WriterLock lock(a.chain->engineMu);
    const auto tip = a.chain.TipBI();
    w.mints.push_back(w.Mint(uint64_t(consensus::Subsidy(a.chain.params, tip.Height + 1))));
    pb = chain::testing::MineWithPayload(a.chain.params, tip, 900, {w.mints.back().tx});
    chain::testing::Feed(a.chain, pb);
  }
  a.node->broadcastInvBlock(pb.Hash(), "");
  a.node->BroadcastXolunNativeBlockSidecar(pb.Hash(), pb.payload);
  ASSERT_TRUE(WaitUntil([&] { return TipOf(c) == pb.Hash() && Applied(c, pb.Hash()); }));
  EXPECT_EQ(OutCount(c), 65u);

  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, 2'000'000, false);
  ASSERT_TRUE(a.node->SubmitXolunNativeTx(t));
  ASSERT_TRUE(WaitUntil([&] {
    chain::ReaderLock lock(c.chain->engineMu);
    return c.node->MP21->GetTx(t.TxID()).has_value();
  }));
}

}  // namespace
}  // namespace kwo::p2p::testing
