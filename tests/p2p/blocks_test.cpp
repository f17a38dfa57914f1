// Block and header messages against real nodes over real chains: the download through the window
// from a serving peer, the penalties and relays of "block", the reorganisation gate with its
// work test, serving getheaders/getblocks, and the store-error predicates.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/hex.h"
#include "pow/pow.h"
#include "netns_rig.h"
#include "node_support.h"
#include "rig.h"

namespace kwo::p2p::testing {
namespace {

using chain::testing::Mine;
using chain::testing::Spec;

Hash32 TipOf(chain::Chain& c) {
  chain::ReaderLock lock(c.engineMu);
  return c.Head().value_or(Hash32{});
}

int64_t HeightOf(chain::Chain& c) {
  chain::ReaderLock lock(c.engineMu);
  return c.TipHeight().value_or(-1);
}

// The commands the node sent until it answers a fresh version (its verack closes the list).
std::vector<std::string> SentUntilSync(ScriptedPeer& p, const Bytes& version, std::vector<Bytes>* payloads = nullptr) {
  EXPECT_TRUE(p.Send("version", version));
  std::vector<std::string> out;
  while (true) {
    Bytes payload;
    const std::string c = p.NextCmd(&payload);
    if (c.empty()) {
      ADD_FAILURE() << "link ended";
      return out;
    }
    if (c == "verack") return out;
    if (c == "version") continue;
    out.push_back(c);
    if (payloads != nullptr) payloads->push_back(std::move(payload));
  }
}

// An inbound peer past the handshake.
std::unique_ptr<ScriptedPeer> Connected(TestNode& t, int host) {
  auto p = ScriptedPeer::Dial(t.node->BoundAddr(), host, t.Magic());
  if (p) p->Handshake(t.Version());
  return p;
}

Bytes Raw(const wire::BlockV1& b) { return b.Serialize(); }

// --- download ------------------------------------------------------------------------------------

TEST(BlockDownload, FreshNodeFollowsServingPeerThroughTheWindow) {
  for (const bool sidecars : {false, true}) {
    SCOPED_TRACE(sidecars ? "sidecar after each committed block" : "no sidecars");
    InfoLog info;
    chain::testing::Node fx(QuietParams());
    const auto served = ServingChain(fx, 600, 7);
    TestNode t;
    t.Start();
    auto p = ScriptedPeer::Dial(t.node->BoundAddr(), 2, t.Magic());
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Send("version", t.Version()));
    ASSERT_EQ(p->NextCmd(), "version");
    ASSERT_EQ(p->NextCmd(), "verack");
    ASSERT_TRUE(p->Send("verack"));
    p->StartServing(fx, {.sidecars = sidecars});

    ASSERT_TRUE(WaitUntil([&] { return TipOf(*t.chain.chain) == served.back(); }))
        << "height " << HeightOf(*t.chain.chain) << " served " << p->BlocksServed() << " asked "
        << p->GetDataSeen().size();
    // The line of a stored block is written after the store, so it may trail the tip a little.
    const std::string lastLine = "Synced new block: height=600, hash=" + HexEncode(served.back());
    ASSERT_TRUE(WaitUntil([&] { return info.Count(lastLine) > 0; }));
    const size_t committed = 600 / 7;
    auto replays = [&] {
      size_t n = 0;
      for (const auto& v : p->GetDataSeen()) n += v.Type == kInvBlock;
      return n;
    };
    if (!sidecars) {
      ASSERT_TRUE(WaitUntil([&] { return replays() == committed; }));
    }
    size_t compact = 0;
    std::set<Hash32> asked;
    for (const auto& v : p->GetDataSeen()) {
      if (v.Type == kInvCmpctBlock) {
        ++compact;
        asked.insert(v.Hash);
      }
    }
    EXPECT_EQ(compact, 600u);  // each block asked for once: none dropped, none repeated
    EXPECT_EQ(asked.size(), 600u);
    // Each committed block's payload is asked for once without a sidecar, never with one.
    EXPECT_EQ(replays(), sidecars ? 0u : committed);
    EXPECT_GE(info.Count("Synced new block: height="), 600u);
    EXPECT_EQ(info.Count(lastLine), 1u);
    EXPECT_EQ(info.Count("reason=missing_payload_for_committed_block:" + Sprintf("%064x", 7)), sidecars ? 0u : 1u);
    EXPECT_GT(t.node->SyncSnapshot().BPS, 0);
    p->StopServing();
  }
}

// A dialled peer answers both the handshake's getheaders and its getblocks page, so every block
// is named twice; each must still be asked for once, and as a whole block: a compact request for a
// block no pool can fill comes back for the whole block, and the doubled getdata traffic ran a long
// download into the serving peer's getdata limits, where it stalled for good.
TEST(BlockDownload, DialledPeerAsksForEachBlockOnceAndWhole) {
  chain::testing::Node fx(QuietParams());
  const auto served = ServingChain(fx, 700, 0);
  TestNode t;
  t.Start("");
  auto p = ScriptedPeer::Outbound(*t.node, "198.18.1.2:18444", t.Magic());
  ASSERT_TRUE(p);
  p->AnswerHandshake(t.Version());
  p->StartServing(fx);
  ASSERT_TRUE(WaitUntil([&] { return TipOf(*t.chain.chain) == served.back(); }))
      << "height " << HeightOf(*t.chain.chain) << " asked " << p->GetDataSeen().size();
  const auto seen = p->GetDataSeen();
  std::set<Hash32> asked;
  size_t whole = 0;
  for (const auto& v : seen) {
    asked.insert(v.Hash);
    whole += v.Type == kInvBlock;
  }
  EXPECT_EQ(asked.size(), served.size());
  EXPECT_EQ(seen.size(), served.size());  // no block asked for twice
  EXPECT_EQ(whole, served.size());
  p->StopServing();
}

// Two dialled peers serve the same chain, both proving it with their headers: every block the node
// downloads is one both already have, so neither hears of it back. Announcing each stored block to
// the other peers ran a three-peer download past their inv budgets, and they banned the node.
TEST(BlockDownload, DownloadedBlocksAreNotAnnouncedToPeersThatHaveThem) {
  chain::testing::Node fx(QuietParams());
  const auto served = ServingChain(fx, 300, 0);
  // The node's clock past the chain's last block time: every block is one it would announce.
  ManualClock frozen(T0());
  TestNode t(frozen);
  t.Start("");
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (const char* name : {"198.18.1.2:18444", "198.18.2.2:18444"}) {
    auto p = ScriptedPeer::Outbound(*t.node, name, t.Magic());
    ASSERT_TRUE(p);
    p->AnswerHandshake(t.Version());
    p->StartServing(fx);
    peers.push_back(std::move(p));
  }
  ASSERT_TRUE(WaitUntil([&] { return TipOf(*t.chain.chain) == served.back(); }))
      << "height " << HeightOf(*t.chain.chain);
  // An announcement follows its block's store; let the last ones arrive before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& p : peers) {
    EXPECT_GT(p->BlocksServed(), 0u) << p->Name();
    EXPECT_EQ(p->BlockInvsSeen(), 0u) << p->Name();
    p->StopServing();
  }
}

// --- the parallel download's waiting area ------------------------------------------------------

// An honest block ahead of its parent waits for it; a peer answering its asks with made-up blocks
// (their headers fail a check that needs no parent) must not push it out of the bounded area.
// Before, every such block was held, the honest one was let go, and its parent arrived to nothing.
TEST(ParallelDownload, MadeUpBlocksDoNotPushOutAHeldBlock) {
  struct Case {
    const char* name;
    std::function<void(wire::BlockV1&, uint32_t)> spoil;
  } cases[] = {
      {"proof of work short of its own bits",
       [](wire::BlockV1& b, uint32_t i) {
         b.Header.Nonce = i;
         while (pow::ValidateHeaderPoW(b.Header, QuietParams())) ++b.Header.Nonce;
       }},
      {"time beyond the allowed drift",
       [](wire::BlockV1& b, uint32_t i) {
         b.Header.Time = uint32_t(SystemClock::Instance().UnixSeconds() + QuietParams().MaxFutureDrift + 3'600 + i);
         chain::testing::Solve(b, false);
       }},
  };
  chain::testing::Node fx(QuietParams());
  wire::BlockV1 parent, child;
  {
    chain::WriterLock lock(fx->engineMu);
    parent = Mine(fx.params, fx.TipBI(), Spec(21));
    fx.Store(parent);
    child = Mine(fx.params, fx.TipBI(), Spec(21));
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestNode t;
    t.ParallelDownload();
    t.Start("");
    auto honest = ScriptedPeer::Outbound(*t.node, "198.18.1.2:18444", t.Magic());
    auto spoiler = ScriptedPeer::Outbound(*t.node, "198.18.1.3:18444", t.Magic());
    ASSERT_TRUE(honest && spoiler);
    honest->AnswerHandshake(t.Version());
    spoiler->AnswerHandshake(t.Version());
    (void)SentUntilSync(*honest, t.Version());
    (void)SentUntilSync(*spoiler, t.Version());
    auto asked = [&](ScriptedPeer& p, const std::vector<Hash32>& hs) {
      auto policy = t.node->policyOf(p.Name());
      ASSERT_TRUE(policy);
      policy->noteRequested(hs);
    };
    asked(*honest, {parent.Header.HashLE(), child.Header.HashLE()});
    ASSERT_TRUE(honest->Send("block", Raw(child)));
    (void)SentUntilSync(*honest, t.Version());
    // More made-up blocks than the area holds, each on a parent nobody knows.
    chain::BlockIndex nowhere;
    {
      chain::ReaderLock lock(t.chain->engineMu);
      nowhere = t.chain.TipBI();
    }
    nowhere.Hash.fill(0x5a);
    std::vector<Bytes> junk;
    std::vector<Hash32> junkHashes;
    for (uint32_t i = 0; i < uint32_t(kMaxOrphanBlocks) + 8; ++i) {
      auto b = Mine(t.chain.params, nowhere, Spec(22));
      tc.spoil(b, i * 64);
      junkHashes.push_back(b.Header.HashLE());
      junk.push_back(Raw(b));
    }
    asked(*spoiler, junkHashes);
    for (const Bytes& raw : junk) {
      if (!spoiler->Send("block", raw)) break;  // dropped for them: it may stop here
    }
    // Every made-up block handled, its own frames answered in order (blocks the node asked for cost
    // their sender nothing for not connecting).
    (void)SentUntilSync(*spoiler, t.Version());
    ASSERT_TRUE(honest->Send("block", Raw(parent)));
    EXPECT_TRUE(WaitUntil([&] { return HeightOf(*t.chain.chain) == 2; })) << HeightOf(*t.chain.chain);
  }
}

// A block the waiting area lets go for room is not lost to the download: it is asked again once
// its parent is there, and its sender, which only answered what it was asked, pays nothing.
TEST(ParallelDownload, ABlockLetGoForRoomIsAskedAgain) {
  TestNode t;
  t.ParallelDownload();
  t.Start("");
  auto p = ScriptedPeer::Outbound(*t.node, "198.18.1.2:18444", t.Magic());
  ASSERT_TRUE(p);
  p->AnswerHandshake(t.Version());
  (void)SentUntilSync(*p, t.Version());
  // A chain on the node's tip, proven by its headers, two blocks longer than the area holds; every
  // block but the first is sent, so all wait for their parent and the area lets the oldest go.
  chain::BlockIndex parent;
  {
    chain::ReaderLock lock(t.chain->engineMu);
    parent = t.chain.TipBI();
  }
  std::vector<Bytes> blocks, headers;
  std::vector<Hash32> hashes;
  for (uint64_t i = 0; i < kMaxOrphanBlocks + 2; ++i) {
    const auto b = Mine(t.chain.params, parent, Spec(1'000 + i));
    hashes.push_back(b.Header.HashLE());
    blocks.push_back(Raw(b));
    const auto h = b.Header.Serialize();
    headers.emplace_back(h.begin(), h.end());
    chain::BlockIndex next;
    next.Hash = hashes.back();
    next.Prev = parent.Hash;
    next.Height = parent.Height + 1;
    next.Bits = b.Header.Bits;
    next.Time = b.Header.Time;
    parent = next;
  }
  ASSERT_TRUE(p->Send("headers", EncodeHeaders(headers)));
  (void)SentUntilSync(*p, t.Version());
  t.node->policyOf(p->Name())->noteRequested(hashes);
  for (size_t i = 1; i < blocks.size(); ++i) ASSERT_TRUE(p->Send("block", blocks[i]));
  (void)SentUntilSync(*p, t.Version());
  ASSERT_TRUE(p->Send("block", blocks[0]));
  bool askedAgain = false;
  const auto end = std::chrono::steady_clock::now() + kRigWait;  // other frames come and go meanwhile
  while (!askedAgain && std::chrono::steady_clock::now() < end) {
    Bytes payload;
    const std::string cmd = p->NextCmd(&payload);
    if (cmd.empty()) break;
    if (cmd != "getdata") continue;
    for (const InvVector& v : DecodeInv(payload).value_or(std::vector<InvVector>{})) askedAgain |= v.Hash == hashes[1];
  }
  EXPECT_TRUE(askedAgain);
  EXPECT_EQ(t.BanScore(p->Name()), 0);
}

// The goal of the sync view (and of its progress line) is the tip a connected peer has proven
// with its headers, however long ago: a download that stalls below it is not "synced". The miner's
// gate still lets such a claim go once it makes no progress.
TEST(SyncView, AConnectedPeersProvenTipIsTheGoalHoweverOld) {
  InfoLog info;
  ManualClock clock{T0()};
  TestNode t(clock);
  t.Extend(2);
  t.Start("");
  auto p = ScriptedPeer::Outbound(*t.node, "198.18.1.2:18444", t.Magic());
  ASSERT_TRUE(p);
  p->AnswerHandshake(t.Version());
  (void)SentUntilSync(*p, t.Version());
  chain::BlockIndex tip;
  {
    chain::ReaderLock lock(t.chain->engineMu);
    tip = t.chain.TipBI();
  }
  ASSERT_TRUE(p->Send("headers", EncodeHeaders(HeaderChain(t.chain.params, tip, 3, 31, 3))));
  (void)SentUntilSync(*p, t.Version());
  ASSERT_EQ(t.node->SyncSnapshot().RemoteTip, 5);
  clock.Advance(kTipClaimLife + std::chrono::minutes(1));
  const SyncSnapshot s = t.node->SyncSnapshot();
  EXPECT_EQ(s.Status, "syncing");
  EXPECT_EQ(s.Goal, 5);
  EXPECT_EQ(s.RemoteTip, 0);  // the miner's gate: headers never delivered stop holding it back
  t.node->pollProgressTick(p->Name());
  EXPECT_EQ(info.Count("[Sync] syncing [########------------] 40.00% (2/5)"), 1u);
  // Gone with its peer.
  p.reset();
  EXPECT_TRUE(WaitUntil([&] { return t.ConnOf("198.18.1.2:18444") == nullptr; }));
  EXPECT_EQ(t.node->SyncSnapshot().Goal, 0);
}

// --- "block" -----------------------------------------------------------------------------------

TEST(BlockMessage, PenaltiesAndCloseReasons) {
  struct Case {
    const char* name;
    std::function<Bytes(TestNode&)> block;
    int closesAt;  // 0: never
  } cases[] = {
      {"unparsable payload costs 25", [](TestNode&) { return Bytes{1, 2, 3}; }, 4},
      {"invalid block costs 60",
       [](TestNode& t) {
         chain::ReaderLock lock(t.chain->engineMu);
         auto b = Mine(t.chain.params, t.chain.TipBI(), Spec(3));
         b.Header.MerkleRoot[0] ^= 1;  // the body no longer matches its header
         chain::testing::Solve(b, false);
         return Raw(b);
       },
       2},
      {"unknown prev is free",
       [](TestNode& t) {
         chain::ReaderLock lock(t.chain->engineMu);
         auto parent = t.chain.TipBI();
         parent.Hash.fill(0x5a);
         return Raw(Mine(t.chain.params, parent, Spec(4)));
       },
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LineLog lines;
    TestNode t;
    t.Start();
    auto p = Connected(t, 3);
    ASSERT_TRUE(p);
    const Bytes raw = tc.block(t);
    const int sends = tc.closesAt == 0 ? 5 : tc.closesAt;
    for (int i = 0; i < sends; ++i) {
      if (tc.closesAt != 0 && i == tc.closesAt - 1) {
        EXPECT_LT(t.BanScore(p->Name()), kBanThreshold);
      }
      ASSERT_TRUE(p->Send("block", raw));
    }
    if (tc.closesAt == 0) {
      (void)SentUntilSync(*p, t.Version());
      EXPECT_EQ(t.BanScore(p->Name()), 0);
      continue;
    }
    EXPECT_TRUE(p->WaitClosed());
    const std::string reason = tc.closesAt == 4 ? "bad_block_parse" : "consensus_invalid_block";
    EXPECT_FALSE(lines.WaitFor({"peer closed remote=" + p->Name(), "reason=" + reason}).empty());
  }
}

// A peer dropped for serving nothing waits longer at each return; a block it delivers that is
// stored ends that: its next such drop waits the first step again. A block the store refuses
// changes nothing.
TEST(BlockMessage, AStoredBlockEndsTheServedNothingBackoff) {
  struct Case {
    const char* name;
    std::function<wire::BlockV1(TestNode&)> block;
    bool resets;
  } cases[] = {
      {"a stored block",
       [](TestNode& t) {
         chain::ReaderLock lock(t.chain->engineMu);
         return Mine(t.chain.params, t.chain.TipBI(), Spec(3));
       },
       true},
      {"an invalid block",
       [](TestNode& t) {
         chain::ReaderLock lock(t.chain->engineMu);
         auto b = Mine(t.chain.params, t.chain.TipBI(), Spec(3));
         b.Header.MerkleRoot[0] ^= 1;
         chain::testing::Solve(b, false);
         return b;
       },
       false},
      {"a block of an unknown parent",
       [](TestNode& t) {
         chain::ReaderLock lock(t.chain->engineMu);
         auto parent = t.chain.TipBI();
         parent.Hash.fill(0x5a);
         return Mine(t.chain.params, parent, Spec(4));
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestNode t;
    t.Start();
    auto p = Connected(t, 3);
    ASSERT_TRUE(p);
    const TimePoint wait = SystemClock::Instance().Now() + std::chrono::minutes(2);
    {
      NodeLock lock(t.node->peersMu);
      t.node->dialStates[p->Name()] = dialState{.unserving = 3, .nextTry = wait};
    }
    ASSERT_TRUE(p->Send("block", Raw(tc.block(t))));
    (void)SentUntilSync(*p, t.Version());  // the block was handled before the version
    NodeLock lock(t.node->peersMu);
    const dialState& st = t.node->dialStates[p->Name()];
    EXPECT_EQ(st.unserving, tc.resets ? 0 : 3);
    EXPECT_EQ(st.nextTry, tc.resets ? TimePoint{} : wait);
  }
}

TEST(BlockMessage, FutureBlockStoredButNeitherRelayedNorRequested) {
  InfoLog info;
  TestNode t;
  t.Start();
  auto sender = Connected(t, 4);
  auto watcher = Connected(t, 5);
  ASSERT_TRUE(sender && watcher);
  const uint32_t limit = uint32_t(SystemClock::Instance().UnixSeconds()) + t.chain.params.MaxFutureDrift;
  wire::BlockV1 future, onTime;
  {
    chain::ReaderLock lock(t.chain->engineMu);
    const auto tip = t.chain.TipBI();
    future = Mine(t.chain.params, tip, Spec(8).Dt(int64_t(limit) + 600 - int64_t(tip.Time)));
    onTime = Mine(t.chain.params, tip, Spec(9));
  }
  // A header one second (well, ten minutes: the test must not race the clock) beyond the limit is
  // never requested.
  const auto futureHeader = future.Header.Serialize();
  ASSERT_TRUE(sender->Send("headers", EncodeHeaders({Bytes(futureHeader.begin(), futureHeader.end())})));
  EXPECT_EQ(SentUntilSync(*sender, t.Version()), std::vector<std::string>{});

  ASSERT_TRUE(sender->Send("block", Raw(future)));
  ASSERT_TRUE(WaitUntil([&] { return info.Count(HexEncode(future.Header.HashLE())) == 1; }));
  EXPECT_EQ(SentUntilSync(*watcher, t.Version()), std::vector<std::string>{});

  ASSERT_TRUE(sender->Send("block", Raw(onTime)));
  ASSERT_TRUE(WaitUntil([&] { return info.Count(HexEncode(onTime.Header.HashLE())) == 1; }));
  // The announcement leaves after the block is stored, so on a busy machine it may follow the
  // first exchange: a few more are awaited before the watcher is taken to have heard nothing.
  std::vector<Bytes> payloads;
  std::vector<std::string> sent;
  for (int i = 0; i < 20 && sent.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sent = SentUntilSync(*watcher, t.Version(), &payloads);
  }
  ASSERT_EQ(sent, std::vector<std::string>{"inv"});
  EXPECT_EQ(payloads[0], EncodeInv({{kInvBlock, onTime.Header.HashLE()}}));
}

TEST(BlockMessage, CommittedBlockReplayIsHeldForItsSidecar) {
  // Without commitment: never asked. With one: asked before the next frame, unless that frame is
  // this block's sidecar.
  struct Case {
    const char* name;
    bool commit;
    bool sidecarNext;
    bool wantReplay;
  } cases[] = {
      {"no commitment", false, false, false},
      {"committed, other frame next", true, false, true},
      {"committed, sidecar next", true, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestNode t;
    t.Start();
    auto p = Connected(t, 6);
    ASSERT_TRUE(p);
    wire::BlockV1 b;
    {
      chain::ReaderLock lock(t.chain->engineMu);
      auto spec = Spec(11);
      if (tc.commit) spec.Commit(std::string(64, 'a'));
      b = Mine(t.chain.params, t.chain.TipBI(), spec);
    }
    const Hash32 h = b.Header.HashLE();
    ASSERT_TRUE(p->Send("block", Raw(b)));
    if (tc.sidecarNext) {
      ASSERT_TRUE(p->Send("blockxolunna", EncodeXolunNativeBlockSidecar(h, {})));
    }
    std::vector<Bytes> payloads;
    const auto sent = SentUntilSync(*p, t.Version(), &payloads);
    EXPECT_EQ(TipOf(*t.chain.chain), h);
    const bool replay = !sent.empty() && sent[0] == "getdata" && payloads[0] == EncodeInv({{kInvBlock, h}});
    EXPECT_EQ(replay, tc.wantReplay);
  }
}

TEST(BlockMessage, HeldReplayGoesOutAtThePollerTickWhenNoFrameFollows) {
  ManualClock clock(SystemClock::Instance().Now());
  TestNode t(clock);
  t.Start();
  auto p = Connected(t, 10);
  ASSERT_TRUE(p);
  wire::BlockV1 b;
  {
    chain::ReaderLock lock(t.chain->engineMu);
    b = Mine(t.chain.params, t.chain.TipBI(), Spec(14).Commit(std::string(64, 'c')));
  }
  const Hash32 h = b.Header.HashLE();
  ASSERT_TRUE(p->Send("block", Raw(b)));
  auto policy = t.node->policyOf(p->Name());
  auto conn = t.ConnOf(p->Name());
  ASSERT_TRUE(policy && conn);
  ASSERT_TRUE(WaitUntil([&] {
    NodeLock lock(policy->mu);
    return policy->replayDeferred.has_value();
  }));
  EXPECT_EQ(TipOf(*t.chain.chain), h);
  clock.Advance(std::chrono::seconds(1));
  t.node->pollHeadersTick(p->Name(), *conn, policy.get(), false);  // too early: headers only
  clock.Advance(std::chrono::seconds(2));
  t.node->pollHeadersTick(p->Name(), *conn, policy.get(), false);
  std::vector<Bytes> payloads;
  EXPECT_EQ(SentUntilSync(*p, t.Version(), &payloads), (std::vector<std::string>{"getheaders", "getdata", "getheaders"}));
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[1], EncodeInv({{kInvBlock, h}}));
}

TEST(BlockMessage, ProcessBlockBytesScoresWithoutClosingAndAsksForThePayload) {
  TestNode t;
  t.Start();
  auto p = Connected(t, 7);
  ASSERT_TRUE(p);
  auto policy = t.node->policyOf(p->Name());
  ASSERT_TRUE(policy);
  auto conn = t.ConnOf(p->Name());
  wire::BlockV1 committed, invalid;
  {
    chain::ReaderLock lock(t.chain->engineMu);
    committed = Mine(t.chain.params, t.chain.TipBI(), Spec(12).Commit(std::string(64, 'b')));
    invalid = Mine(t.chain.params, t.chain.TipBI(), Spec(13));
    invalid.Header.MerkleRoot[1] ^= 1;
    chain::testing::Solve(invalid, false);
  }
  t.node->processBlockBytes(Bytes{9, 9}, p->Name(), conn.get(), policy.get(), false);  // before the handshake
  EXPECT_EQ(t.BanScore(p->Name()), 0);
  for (int i = 0; i < 11; ++i) t.node->processBlockBytes(Bytes{9, 9}, p->Name(), conn.get(), policy.get(), true);
  EXPECT_EQ(t.BanScore(p->Name()), 110);
  t.node->processBlockBytes(Raw(invalid), p->Name(), conn.get(), policy.get(), true);
  EXPECT_EQ(t.BanScore(p->Name()), 170);
  t.node->processBlockBytes(Raw(committed), p->Name(), conn.get(), policy.get(), true);
  std::vector<Bytes> payloads;
  const auto sent = SentUntilSync(*p, t.Version(), &payloads);  // still connected
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], "getdata");
  EXPECT_EQ(payloads[0], EncodeInv({{kInvBlock, committed.Header.HashLE()}}));
  EXPECT_EQ(TipOf(*t.chain.chain), committed.Header.HashLE());
}

// --- the reorganisation gate ------------------------------------------------------------------------

// n headers on parent, each meeting its bits unless broken (then none does).
std::vector<Bytes> Branch(const params::ChainParams& p, chain::BlockIndex parent, int n, uint64_t tag,
                          bool broken = false) {
  return HeaderChain(p, parent, n, tag, broken ? 0 : n);
}

TEST(ReorgGate, RewindsOnlyTowardAHeavierValidBranchNearTheTip) {
  enum class Want { Rewind, Keep, Drop };
  struct Case {
    const char* name;
    double gate;
    int64_t remote;  // noted before the headers arrive
    int64_t below;   // F = T - below
    int count;       // headers on F
    bool broken;     // headers fail proof of work
    bool inbound;
    Want want;
    const char* line;  // a log line the case must show
  } cases[] = {
      {"gate 0 acts as 0.95, lag 8", 0, 1'008, 1, 2, false, false, Want::Rewind, "[Reorg] seed divergence: rewind tip 1000 -> fork 999 prune=false"},
      {"lag 9 drops the message", 0.95, 1'009, 1, 2, false, false, Want::Drop,
       "[Sync] near-tip requirement not met, skipping reorg lag=9 max_lag=8 local_tip=1000 remote_tip=1009"},
      {"gate 1.5 acts as 1.0", 1.5, 1'008, 1, 2, false, false, Want::Keep,
       "[Sync] IBD in progress, skipping aggressive reorg progress=0.99 local_tip=1000 remote_tip=1008"},
      {"F = T never rewinds", 0.95, 1'001, 0, 2, false, false, Want::Keep, ""},
      {"equal work keeps the tip", 0.95, 1'001, 1, 1, false, false, Want::Keep, ""},
      {"headers without proof of work", 0.95, 1'001, 1, 2, true, false, Want::Keep, ""},
      {"inbound peers never", 0.95, 1'001, 1, 2, false, true, Want::Keep, ""},
      {"a branch forking at the reorganisation limit", 0.95, 1'001, 144, 145, false, false, Want::Rewind,
       "[Reorg] seed divergence: rewind tip 1000 -> fork 856 prune=false"},
      // Before, the gate took any depth: it logged the rewind, and fetched the branch.
      {"a branch forking below the limit is neither taken nor fetched", 0.95, 1'001, 145, 146, false, false,
       Want::Drop,
       "[Sync] branch forks below the reorganisation limit, skipping reorg depth=145 max_depth=144 local_tip=1000 "
       "fork=855"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    InfoLog info;
    ManualClock clock(SystemClock::Instance().Now());
    TestNode t(clock);
    t.node->SyncFollowSeed = true;
    t.node->SyncReorgGate = tc.gate;
    t.node->SyncReorgMaxLag = 8;
    const auto blocks = t.Extend(1'000);
    t.Start("");
    std::unique_ptr<ScriptedPeer> p;
    if (tc.inbound) {
      auto pair = net::Pipe("198.18.1.1:18444", "198.18.1.2:18444");
      ASSERT_TRUE(pair);
      p = ScriptedPeer::Adopt(std::move(pair->second), t.Magic());
      t.node->adoptConnection(std::move(pair->first), true);
      p->Handshake(t.Version());
    } else {
      p = ScriptedPeer::Outbound(*t.node, "198.18.1.2:18444", t.Magic());
      ASSERT_TRUE(p);
      p->AnswerHandshake(t.Version());
    }
    (void)SentUntilSync(*p, t.Version());
    t.node->noteRemoteTip(tc.remote);
    clock.Advance(std::chrono::seconds(1));  // past the getblocks spacing of the handshake
    chain::BlockIndex fork;
    {
      chain::ReaderLock lock(t.chain->engineMu);
      fork = t.chain.BI(blocks[size_t(999 - tc.below)]);
    }
    const auto hs = Branch(t.chain.params, fork, tc.count, 77, tc.broken);
    ASSERT_TRUE(p->Send("headers", EncodeHeaders(hs)));
    const auto sent = SentUntilSync(*p, t.Version());
    const int64_t wantHeight = tc.want == Want::Rewind ? 1'000 - tc.below : 1'000;
    EXPECT_EQ(HeightOf(*t.chain.chain), wantHeight);
    EXPECT_EQ(info.Count("seed divergence"), tc.want == Want::Rewind ? 1u : 0u);
    if (tc.line[0] != 0) {
      EXPECT_EQ(info.Count(tc.line), 1u);
    }
    switch (tc.want) {
      case Want::Rewind:
        EXPECT_EQ(sent, (std::vector<std::string>{"getblocks", "getdata"}));
        break;
      case Want::Drop:
        EXPECT_EQ(sent, std::vector<std::string>{});
        EXPECT_EQ(t.node->SyncSnapshot().RemoteTip, tc.remote);
        break;
      case Want::Keep:
        if (!tc.broken) {
          EXPECT_EQ(sent, std::vector<std::string>{"getdata"});  // the branch is still fetched
        }
        break;
    }
  }
}

// A node on a chain of n blocks that follows its outbound seeds through the gate, with seeds named
// 198.18.1.2, 198.18.1.3, ... past their handshake; its clock is the test's.
struct GateRig {
  explicit GateRig(int64_t n, int seeds = 1) : clock(SystemClock::Instance().Now()), t(clock) {
    t.node->SyncFollowSeed = true;
    t.node->SyncReorgMaxLag = 8;
    blocks = t.Extend(n);
    t.Start("");
    for (int i = 0; i < seeds; ++i) {
      peers.push_back(ScriptedPeer::Outbound(*t.node, Sprintf("198.18.1.%d:18444", 2 + i), t.Magic()));
      if (!peers.back()) {
        ADD_FAILURE() << "no connection";
        return;
      }
      peers.back()->AnswerHandshake(t.Version());
      (void)SentUntilSync(*peers.back(), t.Version());
    }
    clock.Advance(std::chrono::seconds(1));  // past the getblocks spacing of the handshakes
  }
  // The block at height (1 to n) of the node's own chain.
  chain::BlockIndex At(int64_t height) {
    chain::ReaderLock lock(t.chain->engineMu);
    return t.chain.BI(blocks[size_t(height - 1)]);
  }
  ManualClock clock;
  TestNode t;
  std::vector<Hash32> blocks;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
};

// A peer that sends the same heavier headers again once the tip came back (its blocks never came,
// or carried less work than the chain it rewound) claims nothing new: the gate rewinds once per
// claim, and again only for a claim of more work. Before, every repeat rewound the tip.
TEST(ReorgGate, OneRewindPerClaim) {
  InfoLog info;
  GateRig rig(200);
  auto& [clock, t, blocks, peers] = rig;
  ASSERT_TRUE(peers[0]);
  ScriptedPeer* p = peers[0].get();
  const auto longer = Branch(t.chain.params, rig.At(197), 5, 77);
  const std::vector<Bytes> branch(longer.begin(), longer.end() - 1);  // 4 headers: more work than 3 blocks
  // The tip comes back: its block stored again carries more work than the rewound chain.
  const auto restoreTip = [&] {
    chain::WriterLock lock(t.chain->engineMu);
    auto raw = t.chain->RawBlockBytes(blocks.back());
    ASSERT_TRUE(raw && *raw);
    auto b = wire::ParseBlockV1(**raw);
    ASSERT_TRUE(b);
    (void)t.chain.Store(*b);
    EXPECT_EQ(t.chain->TipHeight().value_or(0), 200);
  };
  struct Step {
    const std::vector<Bytes>* headers;
    size_t rewinds;  // seen so far
  } steps[] = {{&branch, 1}, {&branch, 1}, {&branch, 1}, {&longer, 2}};
  for (const Step& st : steps) {
    ASSERT_TRUE(p->Send("headers", EncodeHeaders(*st.headers)));
    (void)SentUntilSync(*p, t.Version());
    EXPECT_EQ(info.Count("[Reorg] seed divergence: rewind tip 200 -> fork 197"), st.rewinds);
    restoreTip();
    clock.Advance(std::chrono::seconds(1));
  }
}

// A claim rewinds the tip toward its branch, and the blocks it left stay stored. Once a block of
// the branch is refused, or the branch is not there in time, the node connects its own kept blocks
// again, and the same claim sent again rewinds nothing. Before, the tip stayed at the fork for as
// long as the claimer liked.
TEST(ReorgGate, ARefusedOrWithheldClaimGivesTheKeptTipBack) {
  struct Case {
    const char* name;
    bool refuse;  // else: withheld
    const char* line;
  } cases[] = {
      {"a block of the branch refused", true, "[Reorg] claimed branch refused: connect kept tip 197 -> 200"},
      {"the branch withheld past its time", false, "[Reorg] claimed branch not delivered: connect kept tip 197 -> 200"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    InfoLog info;
    GateRig rig(200);
    auto& [clock, t, blocks, peers] = rig;
    ASSERT_TRUE(peers[0]);
    ScriptedPeer* p = peers[0].get();
    const auto branch = MineBranch(t.chain.params, rig.At(197), {Spec(77), Spec(77), Spec(77), Spec(77)});
    const Bytes claim = HeadersFrame(branch);  // 4 blocks on height 197: more work than 198-200
    ASSERT_TRUE(p->Send("headers", claim));
    const auto sent = SentUntilSync(*p, t.Version());
    ASSERT_EQ(HeightOf(*t.chain.chain), 197);
    EXPECT_NE(std::find(sent.begin(), sent.end(), "getdata"), sent.end());
    if (tc.refuse) {
      wire::BlockV1 spoilt = branch[0];  // the asked header over a body it does not commit to
      spoilt.Txns.push_back(spoilt.Txns[0]);
      ASSERT_TRUE(p->Send("block", Raw(spoilt)));
      (void)SentUntilSync(*p, t.Version());
    } else {
      clock.Advance(kClaimDeliveryTime - std::chrono::seconds(2));
      t.node->claimRewindTick();
      EXPECT_EQ(HeightOf(*t.chain.chain), 197);
      clock.Advance(std::chrono::seconds(2));
      t.node->claimRewindTick();
    }
    EXPECT_EQ(TipOf(*t.chain.chain), blocks.back());
    EXPECT_EQ(info.Count(tc.line), 1u);
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(p->Send("headers", claim));
    (void)SentUntilSync(*p, t.Version());
    EXPECT_EQ(TipOf(*t.chain.chain), blocks.back());
    EXPECT_EQ(info.Count("seed divergence"), 1u);
  }
}

// The reorganisation limit counts from the best tip the node has validated: once one claim has
// rewound the tip to the limit, another branch forking one block lower is neither rewound to nor
// fetched, so two claims never take the node further back than one could. Before, the limit
// counted from the rewound tip, and the second branch's blocks were asked for.
TEST(ReorgGate, ASecondClaimCountsTheLimitFromTheTipTheFirstRewound) {
  InfoLog info;
  GateRig rig(300, 2);
  auto& [clock, t, blocks, peers] = rig;
  ASSERT_TRUE(peers.size() == 2 && peers[1]);
  const chain::BlockIndex atLimit = rig.At(156), belowLimit = rig.At(155);  // 144 and 145 below the tip
  ASSERT_TRUE(peers[0]->Send("headers", EncodeHeaders(Branch(t.chain.params, atLimit, 145, 77))));
  (void)SentUntilSync(*peers[0], t.Version());
  ASSERT_EQ(HeightOf(*t.chain.chain), 156);
  ASSERT_TRUE(peers[1]->Send("headers", EncodeHeaders(Branch(t.chain.params, belowLimit, 147, 78))));
  const auto sent = SentUntilSync(*peers[1], t.Version());
  EXPECT_EQ(std::find(sent.begin(), sent.end(), "getdata"), sent.end());
  EXPECT_EQ(HeightOf(*t.chain.chain), 156);
  EXPECT_EQ(info.Count("seed divergence"), 1u);
  EXPECT_EQ(info.Count("depth=145 max_depth=144 local_tip=156 fork=155 best_tip=300"), 1u);
}

// An answer to an older locator repeats the chain the node holds before what it adds (a peer's
// first headers answer starts at genesis). The gate counts a branch from the first header the active
// chain lacks: an answer that extends the tip is taken whatever its length and whatever tip another
// peer claims, and one whose last headers fork near the tip rewinds to that fork. Before, the branch
// counted from the first header's parent, so such an answer looked like a branch forking at genesis
// and was dropped whole (past the reorganisation limit, or short of the near-tip test while another
// peer claimed a tip further ahead), and a node that had asked that peer from its proven tip since
// never asked for those blocks again.
TEST(ReorgGate, AnAnswerRepeatingTheChainForksWhereItLeavesIt) {
  struct Case {
    const char* name;
    int64_t claimed;  // a remote tip noted before the answer (0: none)
    int64_t forkAt;   // the node's own headers end here, then the answer's new ones follow
    int added;
    int64_t wantHeight;
  } cases[] = {
      {"the tip extended", 0, 300, 5, 300},
      {"the tip extended while another peer claims 12 more", 312, 300, 5, 300},
      {"a branch forking 3 below the tip", 0, 297, 4, 297},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    InfoLog info;
    GateRig rig(300);
    auto& [clock, t, blocks, peers] = rig;
    ASSERT_TRUE(peers[0]);
    std::vector<Bytes> answer;
    {
      chain::ReaderLock lock(t.chain->engineMu);
      for (int64_t h = 1; h <= tc.forkAt; ++h) {
        auto raw = t.chain->HeaderBytes(blocks[size_t(h - 1)]);
        ASSERT_TRUE(raw);
        answer.push_back(*raw);
      }
    }
    for (Bytes& b : Branch(t.chain.params, rig.At(tc.forkAt), tc.added, 77)) answer.push_back(std::move(b));
    if (tc.claimed != 0) t.node->noteRemoteTip(tc.claimed);
    ASSERT_TRUE(peers[0]->Send("headers", EncodeHeaders(answer)));
    const auto sent = SentUntilSync(*peers[0], t.Version());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "getdata"), sent.end());
    EXPECT_EQ(HeightOf(*t.chain.chain), tc.wantHeight);
    EXPECT_EQ(info.Count("seed divergence"), tc.wantHeight == 300 ? 0u : 1u);
    EXPECT_EQ(info.Count("skipping"), 0u);  // no near-tip test failed, no limit, no gate passed over
  }
}

TEST(ReorgGate, ProgressZeroAndUnknownParents) {
  InfoLog info;
  TestNode t;
  t.node->SyncFollowSeed = true;
  t.Start("");
  auto p = ScriptedPeer::Outbound(*t.node, "198.18.1.2:18444", t.Magic());
  ASSERT_TRUE(p);
  p->AnswerHandshake(t.Version());
  (void)SentUntilSync(*p, t.Version());
  chain::BlockIndex orphanParent;
  {
    chain::ReaderLock lock(t.chain->engineMu);
    orphanParent = t.chain.TipBI();
  }
  orphanParent.Hash.fill(0x3c);
  ASSERT_TRUE(p->Send("headers", EncodeHeaders(Branch(t.chain.params, orphanParent, 2'000, 5))));
  (void)SentUntilSync(*p, t.Version());
  // Headers on a block this node does not know prove no tip.
  EXPECT_EQ(t.node->SyncSnapshot().RemoteTip, 0);
  EXPECT_EQ(info.Count("[Sync] IBD in progress, skipping aggressive reorg progress=0.00 local_tip=0 remote_tip=0"), 1u);
  EXPECT_EQ(info.Count("seed divergence"), 0u);
}

TEST(ReorgGate, NodesOnEqualWorkTipsKeepThemInTheRig) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  BudgetScope budgets;
  InfoLog info;
  NetnsRig rig(3);  // A - B - C
  ASSERT_EQ(rig.Error(), "");
  TestNode a, b, c;
  std::vector<Hash32> tips;
  std::vector<std::vector<Hash32>> branches;
  for (auto [node, tag] : {std::pair{&a, 1}, std::pair{&b, 2}, std::pair{&c, 3}}) {
    chain::WriterLock lock(node->chain->engineMu);
    branches.push_back(node->chain.Extend(5, uint64_t(tag)));
    tips.push_back(branches.back().back());
  }
  b.node->SyncFollowSeed = true;
  const std::string listenA = rig.Addr(0, 1) + ":18444", listenC = rig.Addr(2, 1) + ":18444";
  ASSERT_TRUE(rig.RunIn(0, [&] { a.Start(listenA); }));
  ASSERT_TRUE(rig.RunIn(2, [&] { c.Start(listenC); }));
  ASSERT_TRUE(rig.RunIn(1, [&] {
    b.Start("");
    EXPECT_TRUE(b.node->dialAndHandle(listenA));
    EXPECT_TRUE(b.node->dialAndHandle(listenC));
  }));
  // B, outbound to both, took in each one's five headers and fetched their blocks as side blocks.
  for (int i : {0, 2}) {
    ASSERT_TRUE(WaitUntil([&] {
      chain::ReaderLock lock(b.chain->engineMu);
      for (const Hash32& h : branches[size_t(i)]) {
        if (auto bi = b.chain->GetBI(h); !bi || !*bi) return false;
      }
      return true;
    })) << i;
  }
  EXPECT_EQ(TipOf(*a.chain.chain), tips[0]);
  EXPECT_EQ(TipOf(*b.chain.chain), tips[1]);
  EXPECT_EQ(TipOf(*c.chain.chain), tips[2]);
  EXPECT_EQ(info.Count("seed divergence"), 0u);
}

// --- serving --------------------------------------------------------------------------------------

TEST(Serving, GetHeadersAndGetBlocksAnswerBoundedPages) {
  TestNode t;
  const auto blocks = t.Extend(2'100);
  t.Start();
  auto p = Connected(t, 8);
  ASSERT_TRUE(p);
  Hash32 unknown{};
  unknown.fill(0x42);
  std::vector<Bytes> payloads;
  ASSERT_TRUE(p->Send("getheaders", EncodeGetHeaders({unknown}, Hash32{})));
  ASSERT_TRUE(p->Send("getblocks", EncodeGetHeaders({unknown}, Hash32{})));
  ASSERT_TRUE(p->Send("getheaders", EncodeGetHeaders({blocks.back()}, Hash32{})));
  ASSERT_TRUE(p->Send("getblocks", EncodeGetHeaders({blocks.back()}, Hash32{})));
  ASSERT_EQ(SentUntilSync(*p, t.Version(), &payloads),
            (std::vector<std::string>{"headers", "inv", "headers", "inv"}));
  auto hs = DecodeHeaders(payloads[0]);
  ASSERT_TRUE(hs);
  ASSERT_EQ(hs->size(), 2'000u);  // from height 0
  {
    chain::ReaderLock lock(t.chain->engineMu);
    auto raw = t.chain->RawBlockBytes(blocks[0]);
    ASSERT_TRUE(raw && *raw);
    EXPECT_TRUE(std::equal((*hs)[1].begin(), (*hs)[1].end(), (*raw)->begin()));
  }
  auto invs = DecodeInv(payloads[1]);
  ASSERT_TRUE(invs);
  ASSERT_EQ(invs->size(), 500u);
  EXPECT_EQ((*invs)[1], (InvVector{kInvBlock, blocks[0]}));
  EXPECT_EQ(payloads[2], EncodeHeaders({}));
  EXPECT_EQ(payloads[3], EncodeInv({}));
}

TEST(Serving, RequestsBeforeTheHandshakeAreAnsweredAfterIt) {
  TestNode t;
  const auto blocks = t.Extend(5);
  t.Start();
  auto p = ScriptedPeer::Dial(t.node->BoundAddr(), 9, t.Magic());
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Send("getheaders", EncodeGetHeaders({blocks[1]}, Hash32{})));
  ASSERT_TRUE(p->Send("getheaders", EncodeGetHeaders({blocks[3]}, Hash32{})));  // the later one counts
  ASSERT_TRUE(p->Send("getblocks", EncodeGetHeaders({blocks[2]}, Hash32{})));
  p->Handshake(t.Version());
  Bytes headers, inv;
  ASSERT_EQ(p->NextCmd(&headers), "headers");
  ASSERT_EQ(p->NextCmd(&inv), "inv");
  auto hs = DecodeHeaders(headers);
  ASSERT_TRUE(hs);
  ASSERT_EQ(hs->size(), 1u);
  EXPECT_EQ(chain::ParseHeader80((*hs)[0])->HashLE(), blocks[4]);
  EXPECT_EQ(inv, EncodeInv({{kInvBlock, blocks[3]}, {kInvBlock, blocks[4]}}));
}

// --- predicates -----------------------------------------------------------------------------------

TEST(StoreErrors, BenignAndLikelyInvalid) {
  struct Case {
    std::optional<Error> err;
    bool benign, invalid;
  } cases[] = {
      {std::nullopt, false, false},
      {Error(ErrorId{"unknown prev"}), true, false},
      {Error(ErrorId{"Unknown Prev"}), true, true},  // benign by lower case, invalid by exact case
      {Error(ErrorId{"stale tip"}), true, true},
      {Error(ErrorId{"block already exists"}), true, true},
      {Error(ErrorId{"duplicate block"}), true, false},
      {Error(ErrorId{"bad merkle root"}), false, true},
  };
  for (const auto& tc : cases) {
    const std::string name = tc.err ? tc.err->message() : "no error";
    EXPECT_EQ(isBenignStoreBlockErr(tc.err), tc.benign) << name;
    EXPECT_EQ(isLikelyInvalidBlockErr(tc.err), tc.invalid) << name;
  }
}

}  // namespace
}  // namespace kwo::p2p::testing
