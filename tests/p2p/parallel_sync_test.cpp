// The parallel download against peers as they come: a peer still in its handshake, a peer that
// proves the chain and never serves it, and an inbound peer announcing made-up blocks. Real
// connections (a socket pair per dialled peer, loopback for the inbound one), driven by the node's
// own driver or, where time matters, by its clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "chain/engine_lock.h"
#include "rig.h"
#include "syncmgr/manager.h"

using namespace kwo;
using namespace kwo::p2p;
using namespace kwo::p2p::testing;
using namespace std::chrono_literals;

namespace {

int64_t HeightOf(TestNode& t) {
  chain::ReaderLock lock(t.chain->engineMu);
  return t.chain->TipHeight().value_or(-1);
}

// The headers of fx's chain after its genesis block.
Bytes HeadersOf(chain::testing::Node& fx) {
  chain::ReaderLock lock(fx->engineMu);
  return EncodeHeaders(*fx->HeadersAfter(*hash::ParseHex32LE(fx.params.GenesisHashHex), 2'000));
}

// The commands p receives until it has been quiet for quiet.
std::vector<std::string> CommandsUntilQuiet(ScriptedPeer& p, std::chrono::milliseconds quiet) {
  std::vector<std::string> cmds;
  while (true) {
    p.Conn().SetReadDeadline(net::DeadlineIn(quiet));
    auto f = ReadFrameCapped(p.Conn(), kMaxFramePayload, nullptr);
    if (!f) return cmds;
    cmds.emplace_back(CommandName(f->Cmd));
  }
}

// A node with the parallel download and the chain fx of blocks blocks its peers serve.
struct Download {
  explicit Download(int blocks) {
    (void)ServingChain(fx, blocks, 0);
    t.ParallelDownload();
    t.Start("");
  }
  chain::testing::Node fx{QuietParams()};
  TestNode t;
};

// A node with the parallel download on its own clock (started at T0) and the 300-block chain fx
// its peers serve.
struct ClockedDownload {
  ClockedDownload() {
    (void)ServingChain(fx, 300, 0);
    t.ParallelDownload();
    t.Start("");
  }
  chain::testing::Node fx{QuietParams()};
  ManualClock clock{T0()};
  TestNode t{clock};

  // A dialled peer that has proved fx's chain by its headers and sends nothing of its own, on a
  // slow link: the reader's own deadlines for a begun frame leave its frames room on a loaded
  // machine (their pace is the node's clock, moved by the test).
  std::unique_ptr<ScriptedPeer> SlowProver(const std::string& name) {
    t.node->FrameGrace = std::chrono::duration_cast<std::chrono::milliseconds>(3 * kRigWait);
    t.node->FrameStall = t.node->FrameGrace;
    auto p = ScriptedPeer::Outbound(*t.node, name, t.Magic());
    if (!p) return nullptr;
    p->AnswerHandshake(t.Version());
    EXPECT_TRUE(p->Send("headers", HeadersOf(fx)));
    p->Sync(t.Version());
    return p;
  }
  // A dialled peer serving fx's chain, once the node knows it proved the whole of it.
  std::unique_ptr<ScriptedPeer> Server(const std::string& name) {
    auto p = ScriptedPeer::Outbound(*t.node, name, t.Magic());
    if (!p) return nullptr;
    p->AnswerHandshake(t.Version());
    p->StartServing(fx);
    EXPECT_TRUE(WaitUntil([&] {
      auto policy = t.node->policyOf(name);
      if (!policy) return false;
      NodeLock lock(policy->mu);
      return policy->provenTip == 300;
    }));
    return p;
  }
  // The download's ticks over window of the node's clock, 250 ms apart, each once the serving
  // peer has answered what it was asked; step runs first in each.
  void TickBeside(syncmgr::Manager& mgr, const std::string& serving, std::chrono::nanoseconds window,
                  const std::function<void()>& step = {}) {
    for (auto elapsed = 0ms; elapsed < window; elapsed += 250ms) {
      if (step) step();
      (void)WaitUntil([&] { return mgr.InFlightOf(serving) == 0; });
      std::this_thread::sleep_for(2ms);
      clock.Advance(250ms);
      t.node->parallelSyncTick();
    }
  }
};

// Only headers proven by their work name the parallel download's blocks: an inbound peer sending,
// again and again, an inv of 2,048 made-up hashes that ends with a block the download wants neither
// grows the queue past its bound nor gets a made-up hash asked of the peer serving the chain. Before,
// the made-up hashes went to the front of the queue, past its bound, and were asked first.
TEST(ParallelSync, MadeUpInvHashesNeverReachTheQueue) {
  BudgetScope budgets;
  chain::testing::Node fx(QuietParams());
  const std::vector<Hash32> served = ServingChain(fx, 300, 0);
  TestNode t;
  t.ParallelDownload();
  t.Start();
  auto mgr = t.node->parallelSyncManager();
  ASSERT_TRUE(mgr);
  auto attacker = ScriptedPeer::Dial(t.node->BoundAddr(), 2, t.Magic());
  ASSERT_TRUE(attacker);
  attacker->Handshake(t.Version());
  auto serving = ScriptedPeer::Outbound(*t.node, "198.18.1.2:18444", t.Magic());
  ASSERT_TRUE(serving);
  serving->AnswerHandshake(t.Version());
  serving->StartServing(fx);
  std::set<Hash32> madeUp;
  size_t most = 0;
  for (uint32_t round = 0; round < 40; ++round) {
    std::vector<InvVector> invs;
    for (uint32_t i = 0; i < 2'048; ++i) {
      Hash32 h = NumHash(round * 4'096 + i);
      h[30] = 0x77;
      madeUp.insert(h);
      invs.push_back({kInvBlock, h});
    }
    invs.push_back({kInvBlock, served.back()});
    if (!attacker->Send("inv", EncodeInv(invs))) break;
    if (round % 8 == 7) {
      attacker->Sync(t.Version());  // every inv so far handled
      most = std::max(most, mgr->QueueLen());
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return HeightOf(t) == 300; })) << "height " << HeightOf(t);
  most = std::max(most, mgr->QueueLen());
  EXPECT_LE(most, syncmgr::kQueueFactor * size_t(mgr->MaxInFlight()));
  size_t askedMadeUp = 0;
  for (const InvVector& v : serving->GetDataSeen()) askedMadeUp += madeUp.count(v.Hash);
  EXPECT_EQ(askedMadeUp, 0u);
  serving->StopServing();
}

// A connection still in its handshake (a stopped process accepts one all the same) is asked for no
// block, while a peer past it serves the whole chain. Before, every connected outbound peer was
// given block requests from the moment it connected.
TEST(ParallelSync, APeerInItsHandshakeGetsNoBlockRequest) {
  BudgetScope budgets;
  Download d(200);
  auto& [fx, t] = d;
  auto waiting = ScriptedPeer::Outbound(*t.node, "198.18.1.3:18444", t.Magic());
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->NextCmdPast("inv"), "version");  // never answered
  auto serving = ScriptedPeer::Outbound(*t.node, "198.18.1.2:18444", t.Magic());
  ASSERT_TRUE(serving);
  serving->AnswerHandshake(t.Version());
  serving->StartServing(fx);
  EXPECT_TRUE(WaitUntil([&] { return HeightOf(t) == 200; })) << "height " << HeightOf(t);
  for (const std::string& c : CommandsUntilQuiet(*waiting, 300ms)) EXPECT_NE(c, "getdata");
  serving->StopServing();
}

// The parallel download takes no hash from an inv, so it asks no peer for inv pages: a peer past
// its handshake is asked for headers only. Before, each peer was sent getblocks at its handshake and
// again at every block stored once the old window ran dry, and over a 32 kbit/s link the pages of
// 500 (18 KB each) crowded out the blocks (900-960 KB a link for a 600 KB chain).
TEST(ParallelSync, NoPeerIsAskedForInvPages) {
  BudgetScope budgets;
  Download d(20);
  auto& t = d.t;
  auto peer = ScriptedPeer::Outbound(*t.node, "198.18.1.2:18444", t.Magic());
  ASSERT_TRUE(peer);
  peer->AnswerHandshake(t.Version());
  const std::vector<std::string> cmds = CommandsUntilQuiet(*peer, 500ms);
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "getheaders"), cmds.end());
  EXPECT_EQ(std::find(cmds.begin(), cmds.end(), "getblocks"), cmds.end());
}

// A peer that proves the chain with its headers and never serves a block gets nothing new once it
// is late, its blocks go to the peer that serves, and it is dropped within seconds of the blocks it
// was asked for (the node's clock), and not dialled again at once. Before, it kept its share of the
// window and every block it held waited for the 30 s time-out.
TEST(ParallelSync, ASilentPeerIsDroppedWithinSeconds) {
  BudgetScope budgets;
  ClockedDownload d;
  auto& [fx, clock, t] = d;
  const std::string silentName = "198.18.1.3:18444";
  auto silent = ScriptedPeer::Outbound(*t.node, silentName, t.Magic());
  ASSERT_TRUE(silent);
  silent->AnswerHandshake(t.Version());
  ASSERT_TRUE(silent->Send("headers", HeadersOf(fx)));
  silent->Sync(t.Version());
  t.node->parallelSyncTick();  // the silent peer, alone, is given the first blocks
  auto serving = ScriptedPeer::Outbound(*t.node, "198.18.1.2:18444", t.Magic());
  ASSERT_TRUE(serving);
  serving->AnswerHandshake(t.Version());
  serving->StartServing(fx);
  const std::string servingName = "198.18.1.2:18444";
  auto mgr = t.node->parallelSyncManager();
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(WaitUntil([&] {  // the serving peer has proven the chain too
    auto policy = t.node->policyOf(servingName);
    if (!policy) return false;
    NodeLock lock(policy->mu);
    return policy->provenTip == 300;
  }));
  auto elapsed = 0ms;
  while (t.ConnOf(silentName) != nullptr && elapsed < 30s) {
    // The serving peer answers what it was asked before the clock moves on.
    (void)WaitUntil([&] { return mgr->InFlightOf(servingName) == 0; });
    std::this_thread::sleep_for(2ms);
    clock.Advance(250ms);
    elapsed += 250ms;
    t.node->parallelSyncTick();
  }
  // Seconds, not the 30 s time-out; past the floor a slow link's block needs.
  EXPECT_LE(elapsed, syncmgr::kMinDropAfter + 1s);
  EXPECT_FALSE(t.node->canDialNow(silentName).first);
  EXPECT_TRUE(t.ConnOf(servingName));
  EXPECT_TRUE(WaitUntil([&] {
    clock.Advance(250ms);
    t.node->parallelSyncTick();
    std::this_thread::sleep_for(5ms);
    return HeightOf(t) == 300;
  })) << "height " << HeightOf(t);
  serving->StopServing();
}

// The bytes of one frame, as a peer writes them.
Bytes FrameBytes(uint32_t magic, std::string_view cmd, ByteSpan payload) {
  net::BufferConn out(Bytes{});
  EXPECT_TRUE(WriteFrame(out, magic, cmd, payload));
  return out.Written();
}

// A slow peer answering the node's requests in order is serving: while its answer to the node's
// headers poll, asked before its blocks, comes in over its slow link, the blocks wait behind it,
// and the peer is not dropped though another peer delivers all the while, past the drop time.
// Before, it was dropped mid-answer at the drop time from its blocks' ask.
TEST(ParallelSync, APeerAnsweringAHeadersPollIsServing) {
  BudgetScope budgets;
  ClockedDownload d;
  auto& [fx, clock, t] = d;
  const std::string slowName = "198.18.1.3:18444", servingName = "198.18.1.2:18444";
  auto slow = d.SlowProver(slowName);
  ASSERT_TRUE(slow);
  // The node's headers poll, then its first blocks, asked of the slow peer alone.
  t.node->pollHeadersTick(slowName, *t.ConnOf(slowName), t.node->policyOf(slowName).get(), true);
  clock.Advance(1ms);
  t.node->parallelSyncTick();
  auto mgr = t.node->parallelSyncManager();
  ASSERT_TRUE(mgr);
  ASSERT_GT(mgr->InFlightOf(slowName), 0u);
  // Its answer begins: the frame's header and a few headers.
  const Bytes answer = FrameBytes(t.Magic(), "headers", HeadersOf(fx));
  ASSERT_TRUE(slow->Conn().Write(ByteSpan(answer).first(kFrameHeaderLen + 400)));
  ASSERT_TRUE(WaitUntil([&] { return mgr->Answering(slowName); }));
  auto serving = d.Server(servingName);
  ASSERT_TRUE(serving);
  d.TickBeside(*mgr, servingName, syncmgr::kMinDropAfter + 5s);
  EXPECT_TRUE(t.ConnOf(slowName)) << "dropped while answering";
  EXPECT_TRUE(t.node->canDialNow(slowName).first);
  // The rest of the answer: the peer is heard out.
  ASSERT_TRUE(slow->Conn().Write(ByteSpan(answer).subspan(kFrameHeaderLen + 400)));
  slow->Sync(t.Version());
  EXPECT_FALSE(mgr->Answering(slowName));
  EXPECT_TRUE(t.ConnOf(slowName));
  serving->StopServing();
}

// The block inv pages a peer answers getblocks with, back to back: count pages naming fx's chain.
Bytes InvPagesOf(uint32_t magic, chain::testing::Node& fx, int count) {
  std::vector<InvVector> invs;
  const auto headers = DecodeHeaders(HeadersOf(fx));
  for (const Header80& raw : *headers) invs.push_back({kInvBlock, chain::ParseHeader80(raw)->HashLE()});
  Bytes out;
  for (int i = 0; i < count; ++i) {
    const Bytes page = FrameBytes(magic, "inv", EncodeInv(invs));
    out.insert(out.end(), page.begin(), page.end());
  }
  return out;
}

// A slow peer whose link carries frames of its own at its link's rate (inv pages, as answers to the
// node's getblocks), for longer than the drop time, is sending, not silent: the blocks asked of it
// wait behind those frames. Here about 3.5 KB a second of the node's clock, as over a 32 kbit/s link,
// while another peer delivers all the while. The slow peer is neither dropped nor charged, and
// serves its blocks once its frames are in. Before, it was dropped as serving nothing at the drop
// time from its blocks' ask, and over three 32 kbit/s links the download lost its honest peers one
// by one.
TEST(ParallelSync, APeerWhoseLinkCarriesOtherFramesIsSendingNotSilent) {
  BudgetScope budgets;
  ClockedDownload d;
  auto& [fx, clock, t] = d;
  const std::string slowName = "198.18.1.3:18444", servingName = "198.18.1.2:18444";
  auto slow = d.SlowProver(slowName);
  ASSERT_TRUE(slow);
  // Its first blocks, asked of it alone.
  t.node->parallelSyncTick();
  auto mgr = t.node->parallelSyncManager();
  ASSERT_TRUE(mgr);
  ASSERT_GT(mgr->InFlightOf(slowName), 0u);
  auto serving = d.Server(servingName);
  ASSERT_TRUE(serving);
  const Bytes frames = InvPagesOf(t.Magic(), fx, 7);
  const auto window = syncmgr::kMinDropAfter + 5s;
  const size_t piece = frames.size() / size_t(window / 250ms);
  size_t sent = 0;
  d.TickBeside(*mgr, servingName, window, [&] {
    EXPECT_TRUE(slow->Conn().Write(ByteSpan(frames).subspan(sent, piece)));
    sent += piece;
  });
  EXPECT_TRUE(t.ConnOf(slowName)) << "dropped while its link carried its frames";
  EXPECT_TRUE(t.node->canDialNow(slowName).first);
  // The rest of its frames, then its blocks.
  ASSERT_LT(sent, frames.size());
  ASSERT_TRUE(slow->Conn().Write(ByteSpan(frames).subspan(sent)));
  slow->Sync(t.Version());
  slow->StartServing(fx);
  EXPECT_TRUE(WaitUntil([&] {
    clock.Advance(250ms);
    t.node->parallelSyncTick();
    std::this_thread::sleep_for(5ms);
    return HeightOf(t) == 300;
  })) << "height " << HeightOf(t);
  EXPECT_TRUE(t.ConnOf(slowName));
  EXPECT_EQ(t.BanScore(slowName), 0);
  slow->StopServing();
  serving->StopServing();
}

// A peer proving a long run of valid headers that branches low and carries less work than the
// chain the others serve, and serving none of it, costs the download nothing: whichever came
// first, the fork is asked (if at all) only of the peer that proved it, the honest peer is asked
// for no block of it and charged nothing, and the node reaches the honest tip. Alike for the fork
// peer dialled by the node and connecting to it. Before, every proven header was queued whatever
// its work, the fork's blocks were asked of the honest peer (its tip's height covered them) and
// cost it ban points at each time-out.
TEST(ParallelSync, ALowWorkForkIsNeverAskedOfHonestPeers) {
  BudgetScope budgets;
  chain::testing::Node fx(QuietParams());
  (void)ServingChain(fx, 300, 0);
  chain::testing::Node fork(QuietParams());
  const std::vector<Hash32> shared = ServingChain(fork, 10, 0);
  const std::vector<Hash32> forked = ServingChain(fork, 150, 0, 99);
  {
    chain::ReaderLock lock(fx->engineMu);
    ASSERT_TRUE(*fx->GetBI(shared.back()));  // the fork branches at height 10
  }
  const std::set<Hash32> forkBlocks(forked.begin(), forked.end());
  for (bool inbound : {false, true}) {
    SCOPED_TRACE(inbound ? "inbound fork peer" : "outbound fork peer");
    TestNode t;
    t.ParallelDownload();
    t.Start();
    std::unique_ptr<ScriptedPeer> liar;
    if (inbound) {
      liar = ScriptedPeer::Dial(t.node->BoundAddr(), 4, t.Magic());
      ASSERT_TRUE(liar);
      liar->Handshake(t.Version());
    } else {
      liar = ScriptedPeer::Outbound(*t.node, "198.18.1.4:18444", t.Magic());
      ASSERT_TRUE(liar);
      liar->AnswerHandshake(t.Version());
    }
    ASSERT_TRUE(liar->Send("headers", HeadersOf(fork)));  // proven, unasked, first
    liar->Sync(t.Version());
    const std::string honestName = "198.18.1.2:18444";
    auto honest = ScriptedPeer::Outbound(*t.node, honestName, t.Magic());
    ASSERT_TRUE(honest);
    honest->AnswerHandshake(t.Version());
    honest->StartServing(fx);
    EXPECT_TRUE(WaitUntil([&] { return HeightOf(t) == 300; })) << "height " << HeightOf(t);
    size_t askedFork = 0;
    for (const InvVector& v : honest->GetDataSeen()) askedFork += forkBlocks.count(v.Hash);
    EXPECT_EQ(askedFork, 0u);
    EXPECT_EQ(t.BanScore(honestName), 0);
    EXPECT_TRUE(t.ConnOf(honestName));
    honest->StopServing();
  }
}

// A peer that answers each block it is asked for with the asked header over another body is
// dropped at its first such answer, said so, and the block is asked of the honest peer at once:
// the download completes without waiting for a time-out or a round of headers (the node's clock
// moves less than either). Before, the wrong block counted as delivered, failed later in the store
// (or, held ahead of its parent, without a word) and was not asked again until the next headers.
TEST(ParallelSync, APeerAnsweringAnotherBodyIsDroppedAndItsBlocksAskedElsewhere) {
  BudgetScope budgets;
  LineLog lines;
  ClockedDownload d;
  auto& [fx, clock, t] = d;
  const std::string liarName = "198.18.1.5:18444", honestName = "198.18.1.2:18444";
  auto liar = ScriptedPeer::Outbound(*t.node, liarName, t.Magic());
  ASSERT_TRUE(liar);
  liar->AnswerHandshake(t.Version());
  ServeOptions wrong;
  wrong.wrongBodies = true;
  liar->StartServing(fx, wrong);
  auto honest = ScriptedPeer::Outbound(*t.node, honestName, t.Magic());
  ASSERT_TRUE(honest);
  honest->AnswerHandshake(t.Version());
  honest->StartServing(fx);
  // The node's clock follows the time that passes, up to 1.8 s: below the time-out and the gap
  // before headers are asked again.
  for (int i = 0; i < 900 && HeightOf(t) < 300; ++i) {
    std::this_thread::sleep_for(2ms);
    clock.Advance(2ms);
  }
  EXPECT_EQ(HeightOf(t), 300);
  EXPECT_GE(liar->BlocksServed(), 1u);
  EXPECT_FALSE(t.ConnOf(liarName));
  EXPECT_GE(lines.Count({"reason=wrong_block"}), 1u);
  EXPECT_EQ(t.BanScore(honestName), 0);
  honest->StopServing();
  liar->StopServing();
}

// The frames p receives until a getdata comes; its entries (empty when none came).
// The next getdata the peer hears within wait (past whatever else the node says meanwhile); none
// when it hears none.
std::vector<InvVector> NextGetData(ScriptedPeer& p, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    p.Conn().SetReadDeadline(until);
    auto f = ReadFrameCapped(p.Conn(), kMaxFramePayload, nullptr);
    if (!f) return {};
    if (CommandName(f->Cmd) == "getdata") return *DecodeInv(f->Payload);
  }
  return {};
}

bool Names(const std::vector<InvVector>& invs, const Hash32& h) {
  return std::any_of(invs.begin(), invs.end(), [&](const InvVector& v) { return v.Hash == h; });
}

// A peer proves a heavier branch than the chain the honest peer serves and then never serves it:
// it stays connected and silent, hangs up, or is an inbound peer (never asked for blocks). The
// node fetches the honest chain beside the branch, asks the honest peer for no block of the
// branch, charges it nothing and reaches its tip. Before, the heavier branch stayed the only chain wanted and the download
// stood still at the branch point for good.
TEST(ParallelSync, AHeavierChainNobodyServesNeverStopsTheServedOne) {
  BudgetScope budgets;
  chain::testing::Node fx(QuietParams());
  (void)ServingChain(fx, 60, 0);
  chain::testing::Node fork(QuietParams());
  (void)ServingChain(fork, 10, 0);
  const std::vector<Hash32> branch = ServingChain(fork, 60, 0, 99);  // 70 blocks' work against 60
  const std::set<Hash32> branchBlocks(branch.begin(), branch.end());
  enum class Shape { silent, hangsUp, inbound };
  for (Shape shape : {Shape::silent, Shape::hangsUp, Shape::inbound}) {
    SCOPED_TRACE(shape == Shape::silent ? "silent" : shape == Shape::hangsUp ? "hangs up" : "inbound");
    ManualClock clock{T0()};
    TestNode t{clock};
    t.ParallelDownload();
    t.Start();
    std::unique_ptr<ScriptedPeer> prover;
    if (shape == Shape::inbound) {
      prover = ScriptedPeer::Dial(t.node->BoundAddr(), 4, t.Magic());
      ASSERT_TRUE(prover);
      prover->Handshake(t.Version());
    } else {
      prover = ScriptedPeer::Outbound(*t.node, "198.18.1.4:18444", t.Magic());
      ASSERT_TRUE(prover);
      prover->AnswerHandshake(t.Version());
    }
    ASSERT_TRUE(prover->Send("headers", HeadersOf(fork)));  // proven, unasked, first
    prover->Sync(t.Version());
    if (shape == Shape::hangsUp) prover->StopServing();
    const std::string honestName = "198.18.1.2:18444";
    auto honest = ScriptedPeer::Outbound(*t.node, honestName, t.Magic());
    ASSERT_TRUE(honest);
    honest->AnswerHandshake(t.Version());
    honest->StartServing(fx);
    auto mgr = t.node->parallelSyncManager();
    ASSERT_TRUE(mgr);
    auto elapsed = 0ms;
    while (HeightOf(t) < 60 && elapsed < 60s) {
      // The honest peer answers what it was asked before the clock moves on.
      (void)WaitUntil([&] { return mgr->InFlightOf(honestName) == 0; });
      std::this_thread::sleep_for(2ms);
      clock.Advance(250ms);
      elapsed += 250ms;
      t.node->parallelSyncTick();
    }
    EXPECT_EQ(HeightOf(t), 60);
    size_t askedBranch = 0;
    for (const InvVector& v : honest->GetDataSeen()) askedBranch += branchBlocks.count(v.Hash);
    EXPECT_EQ(askedBranch, 0u);
    EXPECT_EQ(t.BanScore(honestName), 0);
    EXPECT_TRUE(t.ConnOf(honestName));
    honest->StopServing();
  }
}

// Drives t's download on its clock in steps of 250 ms for up to limit, calling each(elapsed) after
// every step until it returns true. Before the clock moves on, the honest peer (honestName, the
// only one asked for the chain from the node's height from up to top) answers what it was asked
// and the node stores it, so that the node's clock measures the download and not how busy the
// machine is.
void DriveUntil(TestNode& t, ManualClock& clock, ScriptedPeer& honest, const std::string& honestName, int64_t from,
                int64_t top, std::chrono::milliseconds limit,
                const std::function<bool(std::chrono::milliseconds)>& each) {
  auto mgr = t.node->parallelSyncManager();
  auto elapsed = 0ms;
  while (elapsed < limit && !each(elapsed)) {
    if (mgr) {
      (void)WaitUntil([&] {
        return mgr->InFlightOf(honestName) == 0 &&
               HeightOf(t) >= std::min<int64_t>(top, from + int64_t(honest.BlocksServed()));
      });
    }
    std::this_thread::sleep_for(2ms);
    clock.Advance(250ms);
    elapsed += 250ms;
    t.node->parallelSyncTick();
  }
}

// The height peer addr has proven to t with its headers; -1 when it is not connected.
int64_t ProvenTipOf(TestNode& t, const std::string& addr) {
  auto policy = t.node->policyOf(addr);
  if (!policy) return -1;
  NodeLock lock(policy->mu);
  return policy->provenTip;
}

// An honest outbound peer serving fx's chain (its tip at height), its chain proven and wanted
// before the test's clock moves: the clock measures the download, not the handshake. Null (with a
// test failure) when it is not.
std::unique_ptr<ScriptedPeer> HonestServing(TestNode& t, chain::testing::Node& fx, const std::string& name,
                                            const Hash32& tip, int64_t height) {
  auto honest = ScriptedPeer::Outbound(*t.node, name, t.Magic());
  if (!honest) {
    ADD_FAILURE() << "no connection for " << name;
    return nullptr;
  }
  honest->AnswerHandshake(t.Version());
  honest->StartServing(fx);
  if (!WaitUntil([&] { return ProvenTipOf(t, name) == height; })) {
    ADD_FAILURE() << name << " proved its chain to height " << ProvenTipOf(t, name) << ", not " << height;
    return nullptr;
  }
  (void)WaitUntil([&] { return t.node->parallelSyncManager()->Wants(tip) || HeightOf(t) == height; });
  return honest;
}

// A branch on block 10 of a ServingChain that a prover offers: tag picks the branch. The node under
// test is given the 10 blocks first, so that only the branch's own blocks are asked of the prover.
struct HeavierFork {
  explicit HeavierFork(uint64_t tag, int64_t n) {
    (void)ServingChain(node, 10, 0);
    blocks = ServingChain(node, n, 0, tag);
  }
  chain::testing::Node node{QuietParams()};
  std::vector<Hash32> blocks;
};

// A peer alone proves a heavier chain (70 blocks' work against the 60 an honest peer serves) and
// holds the blocks asked of it: never serving them, or serving one every 13 s (just inside the
// drop time) or every 16.5 s. The honest chain is fetched beside it from the start and reached
// within seconds; the prover is dropped about the drop time after its blocks were asked, however
// it crawls, is not dialled again at once, and when it comes back and proves its chain again it
// is asked for nothing; the honest peer is neither charged nor closed. Before, the heavier chain
// was the one goal: the download stood still until its prover was said silent, and for good while
// it delivered a block within each drop time.
TEST(ParallelSync, AChainItsSoleProverHoldsBackNeverStopsTheServedOne) {
  BudgetScope budgets;
  chain::testing::Node fx(QuietParams());
  const std::vector<Hash32> served = ServingChain(fx, 60, 0);
  HeavierFork fork(99, 60);
  struct Case {
    const char* name;
    std::chrono::milliseconds pace;  // zero: never serves
  };
  for (const Case& c : {Case{"silent", 0ms}, Case{"a block every 13 s", 13s}, Case{"a block every 16.5 s", 16500ms}}) {
    SCOPED_TRACE(c.name);
    ManualClock clock{T0()};
    TestNode t{clock};
    CopyBlocks(fx, t, {served.begin(), served.begin() + 10});
    t.ParallelDownload();
    t.Start();
    const std::string proverName = "198.18.1.4:18444", honestName = "198.18.1.2:18444";
    auto prover = ScriptedPeer::Outbound(*t.node, proverName, t.Magic());
    ASSERT_TRUE(prover);
    prover->AnswerHandshake(t.Version());
    ASSERT_TRUE(prover->Send("headers", HeadersOf(fork.node)));
    prover->Sync(t.Version());
    // Alone, it is asked for the first blocks of its chain before the honest peer delivers a thing.
    auto mgr = t.node->parallelSyncManager();
    ASSERT_TRUE(mgr);
    t.node->parallelSyncTick();
    ASSERT_TRUE(WaitUntil([&] { return mgr->InFlightOf(proverName) > 0; }));
    if (c.pace > 0ms) {
      ServeOptions crawl;
      crawl.clock = &clock;
      crawl.pace = c.pace;
      prover->StartServing(fork.node, crawl);
    }
    auto honest = HonestServing(t, fx, honestName, served.back(), 60);
    ASSERT_TRUE(honest);
    // Dropped: not to be dialled again for a while (said as the drop is decided; the connection's
    // own thread closes it after).
    std::optional<std::chrono::milliseconds> reached, dropped;
    DriveUntil(t, clock, *honest, honestName, 10, 60, 40s, [&](std::chrono::milliseconds at) {
      if (!reached && HeightOf(t) == 60) reached = at;
      if (!dropped && !t.node->canDialNow(proverName).first) dropped = at;
      return reached && dropped;
    });
    ASSERT_TRUE(reached) << "height " << HeightOf(t);
    EXPECT_LE(*reached, 10s);
    ASSERT_TRUE(dropped);
    EXPECT_LE(*dropped, syncmgr::kMinDropAfter + 1s);
    EXPECT_TRUE(WaitUntil([&] { return t.ConnOf(proverName) == nullptr; }));
    EXPECT_EQ(t.BanScore(honestName), 0);
    EXPECT_TRUE(t.ConnOf(honestName));
    prover->StopServing();
    // Back on a new connection, proving the same chain: not trusted with it for a while.
    auto back = ScriptedPeer::Outbound(*t.node, proverName, t.Magic());
    ASSERT_TRUE(back);
    back->AnswerHandshake(t.Version());
    ASSERT_TRUE(back->Send("headers", HeadersOf(fork.node)));
    back->Sync(t.Version());
    for (int i = 0; i < 4; ++i) {
      clock.Advance(1s);
      t.node->parallelSyncTick();
    }
    for (const std::string& cmd : CommandsUntilQuiet(*back, 300ms)) EXPECT_NE(cmd, "getdata");
    honest->StopServing();
  }
}

// Two peers each prove a heavier branch than the chain the honest peer serves, serve none of it,
// and take turns proving a little more than the other every 2 s, so that the heaviest changes
// sides at every turn. The honest chain is reached within seconds and its peer is neither charged
// nor closed. Before, each turn made the other branch the one goal, ended the other's requests
// and cleared its debt, so that neither was ever found silent and the download stood still.
TEST(ParallelSync, ProversTakingTurnsInTheLeadNeverStopTheServedChain) {
  BudgetScope budgets;
  chain::testing::Node fx(QuietParams());
  const std::vector<Hash32> served = ServingChain(fx, 60, 0);
  HeavierFork f(99, 60), g(98, 61);
  ManualClock clock{T0()};
  TestNode t{clock};
  CopyBlocks(fx, t, {served.begin(), served.begin() + 10});
  t.ParallelDownload();
  t.Start();
  const std::string honestName = "198.18.1.2:18444";
  auto fPeer = ScriptedPeer::Outbound(*t.node, "198.18.1.4:18444", t.Magic());
  auto gPeer = ScriptedPeer::Outbound(*t.node, "198.18.1.5:18444", t.Magic());
  ASSERT_TRUE(fPeer && gPeer);
  fPeer->AnswerHandshake(t.Version());
  gPeer->AnswerHandshake(t.Version());
  ASSERT_TRUE(fPeer->Send("headers", HeadersOf(f.node)));
  fPeer->Sync(t.Version());
  auto honest = HonestServing(t, fx, honestName, served.back(), 60);
  ASSERT_TRUE(honest);
  int turn = 0;
  std::optional<std::chrono::milliseconds> reached;
  DriveUntil(t, clock, *honest, honestName, 10, 60, 30s, [&](std::chrono::milliseconds at) {
    if (HeightOf(t) == 60) {
      reached = at;
      return true;
    }
    if (at % 2s == 0ms) {
      // The one behind proves two blocks more than the other has.
      HeavierFork& next = turn % 2 == 0 ? g : f;
      ScriptedPeer& peer = turn % 2 == 0 ? *gPeer : *fPeer;
      if (turn > 0) (void)ServingChain(next.node, 4, 0, turn % 2 == 0 ? 98 : 99);
      (void)peer.Send("headers", HeadersOf(next.node));
      ++turn;
    }
    return false;
  });
  ASSERT_TRUE(reached) << "height " << HeightOf(t) << " after " << turn << " turns";
  EXPECT_LE(*reached, 10s);
  EXPECT_EQ(t.BanScore(honestName), 0);
  EXPECT_TRUE(t.ConnOf(honestName));
  honest->StopServing();
}

// Past this node's reorganisation limit (5 blocks here), a heavier branch is never the goal: a
// peer proving and serving one is asked for none of its blocks while the node takes the honest
// chain, and the same blocks pushed unasked, refused by the store for that limit, cost their
// sender nothing (the refusal is this node's own policy). Before, the branch became the only chain
// wanted (the node stood still below the honest tip), was fetched, and each refused block cost its
// sender 60 points.
TEST(ParallelSync, ABranchPastTheReorgLimitIsNeverTheGoalAndCostsItsSenderNothing) {
  BudgetScope budgets;
  params::ChainParams limited = QuietParams();
  limited.MaxReorgDepth = 5;
  chain::testing::Node fx(QuietParams());
  const std::vector<Hash32> honestBlocks = ServingChain(fx, 40, 0);
  chain::testing::Node fork(QuietParams());
  (void)ServingChain(fork, 20, 0);
  const std::vector<Hash32> branch = ServingChain(fork, 25, 0, 99);  // 45 blocks' work against 40
  const std::set<Hash32> branchBlocks(branch.begin(), branch.end());
  TestNode t(SystemClock::Instance(), limited);
  CopyBlocks(fx, t, {honestBlocks.begin(), honestBlocks.begin() + 30});  // 10 below the branch point
  t.ParallelDownload();
  t.Start("");
  const std::string proverName = "198.18.1.4:18444", honestName = "198.18.1.2:18444";
  auto prover = ScriptedPeer::Outbound(*t.node, proverName, t.Magic());
  ASSERT_TRUE(prover);
  prover->AnswerHandshake(t.Version());
  ASSERT_TRUE(prover->Send("headers", HeadersOf(fork)));
  prover->Sync(t.Version());
  prover->StartServing(fork);
  auto honest = ScriptedPeer::Outbound(*t.node, honestName, t.Magic());
  ASSERT_TRUE(honest);
  honest->AnswerHandshake(t.Version());
  honest->StartServing(fx);
  EXPECT_TRUE(WaitUntil([&] { return HeightOf(t) == 40; })) << "height " << HeightOf(t);
  size_t askedBranch = 0;
  for (const InvVector& v : prover->GetDataSeen()) askedBranch += branchBlocks.count(v.Hash);
  EXPECT_EQ(askedBranch, 0u);
  EXPECT_EQ(t.BanScore(proverName), 0);
  EXPECT_EQ(t.BanScore(honestName), 0);
  // Pushed unasked: the 20 lighter ones are kept aside, the 5 that would move the chain 20 blocks
  // back are refused.
  const std::string pusherName = "198.18.1.6:18444";
  auto pusher = ScriptedPeer::Outbound(*t.node, pusherName, t.Magic());
  ASSERT_TRUE(pusher);
  pusher->AnswerHandshake(t.Version());
  for (const Hash32& h : branch) {
    Bytes raw;
    {
      chain::ReaderLock lock(fork->engineMu);
      raw = **fork->RawBlockBytes(h);
    }
    ASSERT_TRUE(pusher->Send("block", raw));
  }
  pusher->Sync(t.Version());
  EXPECT_EQ(HeightOf(t), 40);
  EXPECT_EQ(t.BanScore(pusherName), 0);
  EXPECT_TRUE(t.ConnOf(pusherName));
  honest->StopServing();
  prover->StopServing();
}

// A block that waited for its parent is judged as its own sender's: when the store refuses it on
// the arrival of its parent from another peer, its sender is charged, not the parent's, and its
// chain is never asked for again. Before, a held block's refusal cost nobody anything (and its
// delivery was credited to the parent's sender), and the refused block was asked again.
TEST(ParallelSync, AHeldBlockIsJudgedAsItsOwnSendersAndItsRefusedChainIsLeft) {
  BudgetScope budgets;
  ManualClock clock{T0()};
  TestNode t{clock};
  t.ParallelDownload();
  t.Start("");
  chain::BlockIndex genesis;
  {
    chain::ReaderLock lock(t.chain->engineMu);
    genesis = t.chain.TipBI();
  }
  using chain::testing::Spec;
  const std::vector<wire::BlockV1> blocks =
      MineBranch(t.chain.params, genesis, {Spec(7), Spec(7).Extra({chain::testing::TransparentSpend(1)}), Spec(7)});
  const Hash32 b1 = blocks[0].Header.HashLE(), b2 = blocks[1].Header.HashLE(), b3 = blocks[2].Header.HashLE();
  const std::string firstName = "198.18.1.3:18444", laterName = "198.18.1.2:18444";
  auto first = ScriptedPeer::Outbound(*t.node, firstName, t.Magic());
  ASSERT_TRUE(first);
  first->AnswerHandshake(t.Version());
  ASSERT_TRUE(first->Send("headers", HeadersFrame(blocks)));
  first->Sync(t.Version());
  // Alone, it is asked for all three. (Whether by this pass or the node's own loop, which may have
  // asked already while the Sync above read past its getdata: the requests show in the download.)
  t.node->parallelSyncTick();
  auto mgr = t.node->parallelSyncManager();
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(WaitUntil([&] {
    return mgr->InFlightOf(firstName) == 3 && mgr->Wants(b1) && mgr->Wants(b2) && mgr->Wants(b3);
  }));
  ASSERT_TRUE(first->Send("block", blocks[1].Serialize()));  // held: its parent is not stored
  first->Sync(t.Version());
  auto later = ScriptedPeer::Outbound(*t.node, laterName, t.Magic());
  ASSERT_TRUE(later);
  later->AnswerHandshake(t.Version());
  ASSERT_TRUE(later->Send("headers", HeadersFrame(blocks)));
  later->Sync(t.Version());
  // The block the chain waits for is late: asked of the other peer. (The node's own loop ticks too,
  // on its own time: a round that found nothing late yet is followed by another.)
  std::vector<InvVector> askedLater;
  for (int round = 0; round < 5 && !Names(askedLater, b1); ++round) {
    clock.Advance(2s);
    t.node->parallelSyncTick();
    askedLater = NextGetData(*later, 1s);
  }
  ASSERT_TRUE(Names(askedLater, b1));
  ASSERT_TRUE(later->Send("block", blocks[0].Serialize()));  // stored; the held block is refused
  later->Sync(t.Version());
  EXPECT_EQ(HeightOf(t), 1);
  EXPECT_EQ(t.BanScore(firstName), 60);
  EXPECT_EQ(t.BanScore(laterName), 0);
  // Neither peer is asked for the refused block or the one on it again.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(2s);
    t.node->parallelSyncTick();
  }
  for (ScriptedPeer* p : {first.get(), later.get()}) {
    for (const std::string& c : CommandsUntilQuiet(*p, 300ms)) EXPECT_NE(c, "getdata");
  }
}

}  // namespace
