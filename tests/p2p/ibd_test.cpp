// Header polling, the per-peer block-download window and the node side of the parallel download,
// driven by direct calls on a fake clock; the frames are read from the far end of a socket pair.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "log/log.h"
#include "p2p/ibd.h"
#include "rig.h"
#include "syncmgr/manager.h"
#include "support/time_scale.h"

using namespace kwo;
using namespace kwo::p2p;
using namespace kwo::p2p::testing;
using namespace std::chrono_literals;

namespace {

// The process log's lines while alive.
class LogLines {
 public:
  LogLines() {
    log::SetSinkForTest([this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(l);
    });
  }
  ~LogLines() { log::SetSinkForTest(nullptr); }
  size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::vector<InvVector> Blocks(uint32_t n, uint32_t from = 0) {
  std::vector<InvVector> v;
  for (uint32_t i = from; i < from + n; ++i) v.push_back({kInvBlock, NumHash(i)});
  return v;
}

class IBDTest : public ::testing::Test {
 protected:
  IBDTest() {
    auto p = net::Pipe("198.18.0.2:18444", "198.18.0.1:18444");
    EXPECT_TRUE(p);
    far = std::move(p->first);
    conn = std::shared_ptr<net::Conn>(std::move(p->second));
    policy = newPeerPolicy(&t.chain.params, clock);
  }
  Node& n() { return *t.node; }
  // The commands the node sent since the last call: a marker frame closes the list, so "nothing
  // sent" needs no waiting.
  std::vector<std::string> Sent(std::vector<Bytes>* payloads = nullptr) {
    EXPECT_TRUE(n().writePeer(kPeer, *conn, "ping", {}));
    std::vector<std::string> cmds;
    while (true) {
      far->SetReadDeadline(net::DeadlineIn(kRigWait));
      auto f = ReadFrameCapped(*far, kMaxFramePayload, nullptr);
      if (!f) {
        ADD_FAILURE() << "read failed";
        return cmds;
      }
      std::string c(CommandName(f->Cmd));
      if (c == "ping") return cmds;
      cmds.push_back(c);
      if (payloads != nullptr) payloads->push_back(std::move(f->Payload));
    }
  }
  template <class F>
  auto Locked(F f) {
    NodeLock lock(policy->mu);
    return f(*policy);
  }

  static inline const std::string kPeer = "198.18.0.2:18444";
  BudgetScope budgets;
  LogLines logs;
  ManualClock clock{T0()};
  TestNode t{clock};
  std::unique_ptr<net::Conn> far;
  std::shared_ptr<net::Conn> conn;
  std::shared_ptr<peerPolicy> policy;
};

TEST_F(IBDTest, WindowSendsSixtyFourThenRefillsOnceHalfHasDrained) {
  n().ibdQueueBlocks(kPeer, *policy, Blocks(100));
  n().ibdFlushWindow(kPeer, *conn, *policy);
  std::vector<Bytes> payloads;
  ASSERT_EQ(Sent(&payloads), std::vector<std::string>{"getdata"});
  EXPECT_EQ(*DecodeInv(payloads[0]), Blocks(64));
  // One getdata per arrived block would run into the serving peer's getdata limits.
  for (uint32_t i = 0; i < 31; ++i) {
    n().ibdBlockArrived(kPeer, *policy, NumHash(i), true);
    n().ibdFlushWindow(kPeer, *conn, *policy);
    n().ibdMaybePage(kPeer, *conn, *policy);  // window not drained: no page request
    ASSERT_TRUE(Sent().empty()) << i;
  }
  n().ibdBlockArrived(kPeer, *policy, NumHash(31), true);
  n().ibdFlushWindow(kPeer, *conn, *policy);
  payloads.clear();
  ASSERT_EQ(Sent(&payloads), std::vector<std::string>{"getdata"});
  EXPECT_EQ(*DecodeInv(payloads[0]), Blocks(32, 64));
  for (uint32_t i = 32; i < 64; ++i) n().ibdBlockArrived(kPeer, *policy, NumHash(i), true);
  n().ibdFlushWindow(kPeer, *conn, *policy);
  payloads.clear();
  ASSERT_EQ(Sent(&payloads), std::vector<std::string>{"getdata"});
  EXPECT_EQ(*DecodeInv(payloads[0]), Blocks(4, 96));
  n().ibdFlushWindow(kPeer, *conn, *policy);  // queue empty
  EXPECT_TRUE(Sent().empty());
  // The window does not look for duplicates: its producers do.
  Locked([](peerPolicy& p) {
    p.ibdQueue = {{kInvBlock, NumHash(0)}, {kInvBlock, NumHash(0)}};
    p.ibdInFlight.clear();
    return 0;
  });
  n().ibdFlushWindow(kPeer, *conn, *policy);
  payloads.clear();
  ASSERT_EQ(Sent(&payloads).size(), 1u);
  EXPECT_EQ(DecodeInv(payloads[0])->size(), 2u);
}

TEST_F(IBDTest, QueueSkipsInFlightAndIsBounded) {
  Locked([](peerPolicy& p) { return p.ibdInFlight.insert(NumHash(1)), 0; });
  n().ibdQueueBlocks(kPeer, *policy, Blocks(3));
  EXPECT_EQ(Locked([](peerPolicy& p) { return p.ibdQueue.size(); }), 2u);
  EXPECT_TRUE(Locked([](peerPolicy& p) { return p.ibdActive; }));
  n().ibdQueueBlocks(kPeer, *policy, Blocks(50'000, 10));
  EXPECT_EQ(Locked([](peerPolicy& p) { return p.ibdQueue.size(); }), kIBDQueueMax);
}

// A fast download outruns the peer's getdata limits; a refused getdata leaves its blocks in flight
// for good, so the window holds its requests back instead, and sends them once the peer admits.
TEST_F(IBDTest, WindowKeepsWithinThePeersGetdataLimits) {
  uint32_t next = 0;
  auto drainAndFlush = [&] {  // every block in flight arrived, and the page cycle queued more
    Locked([](peerPolicy& p) { return p.ibdInFlight.clear(), 0; });
    n().ibdQueueBlocks(kPeer, *policy, Blocks(uint32_t(kIBDWindow), next));
    next += uint32_t(kIBDWindow);
    n().ibdFlushWindow(kPeer, *conn, *policy);
    return Sent().size();
  };
  size_t sent = 0;
  for (int i = 0; i < 150; ++i) sent += drainAndFlush();  // the clock stands still
  EXPECT_EQ(sent, size_t(kIBDGetdataBurst));
  clock.Advance(1s);
  for (int i = 0; i < 60; ++i) sent += drainAndFlush();
  EXPECT_EQ(sent, size_t(kIBDGetdataBurst + kIBDGetdataPerS));
  // However fast the bucket refills, no more than the peer's count per window.
  for (int s = 0; s < 10; ++s) {
    clock.Advance(5s);
    for (int i = 0; i < 120; ++i) sent += drainAndFlush();
  }
  EXPECT_EQ(sent, kIBDGetdataPerWindow);
  EXPECT_LT(kIBDGetdataPerWindow, size_t(kMaxGetdataPerWindow));
  clock.Advance(kCountWindow);
  EXPECT_EQ(drainAndFlush(), 1u);  // held requests go out once the peer admits them again
}

// After a full headers answer the next headers are asked for while the window still has work, not
// once it has drained; once until they come (or the stall time has passed).
TEST_F(IBDTest, NextHeadersAskedBeforeTheWindowDrains) {
  n().ibdQueueBlocks(kPeer, *policy, Blocks(uint32_t(kIBDHeadersLowWater) + 1));
  n().ibdNoteHeaders(*policy, kIBDFullHeaders);
  n().ibdFlushWindow(kPeer, *conn, *policy);
  EXPECT_EQ(Sent(), std::vector<std::string>{"getdata"});  // enough queued: no headers yet
  Locked([](peerPolicy& p) { return p.ibdInFlight.clear(), 0; });
  n().ibdFlushWindow(kPeer, *conn, *policy);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"getheaders", "getdata"}));
  Locked([](peerPolicy& p) { return p.ibdInFlight.clear(), 0; });
  n().ibdFlushWindow(kPeer, *conn, *policy);
  EXPECT_EQ(Sent(), std::vector<std::string>{"getdata"});  // asked already
  n().ibdNoteHeaders(*policy, kIBDFullHeaders - 1);          // the peer's last headers
  n().ibdQueueBlocks(kPeer, *policy, Blocks(10, 1'000));
  Locked([](peerPolicy& p) { return p.ibdInFlight.clear(), 0; });
  n().ibdFlushWindow(kPeer, *conn, *policy);
  EXPECT_EQ(Sent(), std::vector<std::string>{"getdata"});
}

TEST_F(IBDTest, PageLengthDecidesTheNextRequest) {
  struct Case {
    int64_t pageLen;
    int64_t remoteTip;
    bool asks;
  };
  const int64_t local = 3;
  t.Extend(local);
  for (const Case& c : {Case{500, 0, true}, Case{499, local, false}, Case{499, 0, false}, Case{499, local + 5, true}}) {
    SCOPED_TRACE(c.pageLen);
    SCOPED_TRACE(c.remoteTip);
    clock.Advance(1s);
    Locked([&](peerPolicy& p) {
      p.ibdActive = true;
      p.ibdLastPageLen = c.pageLen;
      return 0;
    });
    {
      NodeLock lock(n().syncMu);
      n().syncRemoteTip = c.remoteTip;
    }
    n().ibdMaybePage(kPeer, *conn, *policy);
    EXPECT_EQ(Sent(), c.asks ? std::vector<std::string>{"getblocks"} : std::vector<std::string>{});
    EXPECT_EQ(Locked([](peerPolicy& p) { return p.ibdActive; }), c.asks);
  }
}

TEST_F(IBDTest, InvPageAnswersTheRequest) {
  n().ibdSendGetBlocks(kPeer, *conn, *policy);
  ASSERT_EQ(Sent(), std::vector<std::string>{"getblocks"});
  n().ibdNoteInv(*policy, 0);
  EXPECT_FALSE(Locked([](peerPolicy& p) { return p.ibdActive || p.ibdAwaitingInv; }));
  EXPECT_TRUE(Locked([](peerPolicy& p) { return p.ibdSawInv; }));
  n().ibdNoteInv(*policy, 500);  // not awaited: the page length stays
  EXPECT_EQ(Locked([](peerPolicy& p) { return p.ibdLastPageLen; }), 0);
}

TEST_F(IBDTest, GetBlocksAtMostOncePerGap) {
  n().ibdSendGetBlocks(kPeer, *conn, *policy);
  const TimePoint first = clock.Now();
  clock.Advance(100ms);
  n().ibdSendGetBlocks(kPeer, *conn, *policy);
  EXPECT_EQ(Sent(), std::vector<std::string>{"getblocks"});
  EXPECT_EQ(Locked([](peerPolicy& p) { return p.ibdLastGetBlk; }), first);
  EXPECT_EQ(Locked([](peerPolicy& p) { return p.ibdLastKick; }), first + 100ms);
  clock.Advance(650ms);
  n().ibdSendGetBlocks(kPeer, *conn, *policy);
  EXPECT_EQ(Sent(), std::vector<std::string>{"getblocks"});
}

TEST_F(IBDTest, FailingLocatorSendsAndRecordsNothing) {
  auto bare = NewNode(&t.chain.params, nullptr, nullptr, "", "", {}, 0);
  bare->clock = &clock;
  bare->ibdSendGetBlocks(kPeer, *conn, *policy);
  bare->pollHeadersTick(kPeer, *conn, policy.get(), true);
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(Locked([](peerPolicy& p) { return p.ibdActive || p.ibdAwaitingInv; }));
  EXPECT_EQ(Locked([](peerPolicy& p) { return p.ibdLastGetBlk; }), TimePoint{});
}

TEST_F(IBDTest, HeaderTickRetriesAStallOnlyForOutboundPeers) {
  n().ibdSendGetBlocks(kPeer, *conn, *policy);
  ASSERT_EQ(Sent(), std::vector<std::string>{"getblocks"});
  n().pollHeadersTick(kPeer, *conn, policy.get(), true);  // not yet 3 s
  EXPECT_EQ(Sent(), std::vector<std::string>{"getheaders"});
  clock.Advance(3s + 1ms);
  n().pollHeadersTick(kPeer, *conn, policy.get(), false);
  n().pollHeadersTick(kPeer, *conn, nullptr, true);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"getheaders", "getheaders"}));
  n().pollHeadersTick(kPeer, *conn, policy.get(), true);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"getblocks", "getheaders"}));
  EXPECT_EQ(logs.Count("[IBD] stall detected; retry getblocks peer=" + kPeer), 1u);
}

// Headers the peer proved past this node's tip are held here already: the poll asks from the end
// of them, so the answer carries only what is new. Asked from this node's tip, a peer 2,000 blocks
// ahead sent the same 2,000 headers at every poll, 40 s of a 32 kbit/s link each time, and the
// blocks waited behind them.
TEST_F(IBDTest, PollAsksFromThePeersProvenTipWhileBehindIt) {
  const Hash32 proven = NumHash(77);
  struct Case {
    const char* name;
    int64_t height;  // the peer's proven tip; this node's is 0
    bool first;      // proven heads the locator
  } cases[] = {{"proven above the tip", 50, true}, {"proven at the tip", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    policy = newPeerPolicy(&t.chain.params, clock);
    Locked([&](peerPolicy& p) { return p.provenTip = c.height, p.provenTipHash = proven, 0; });
    n().pollHeadersTick(kPeer, *conn, policy.get(), false);
    std::vector<Bytes> payloads;
    ASSERT_EQ(Sent(&payloads), std::vector<std::string>{"getheaders"});
    auto m = DecodeGetHeaders(payloads[0]);
    ASSERT_TRUE(m);
    ASSERT_FALSE(m->Locator.empty());
    EXPECT_EQ(m->Locator.front() == proven, c.first);
    EXPECT_EQ(m->Locator.size(), c.first ? 2u : 1u);  // the chain's own locator follows
  }
}

TEST_F(IBDTest, ColdStartKick) {
  struct Case {
    const char* name;
    bool outbound;
    bool sawInv;
    std::chrono::milliseconds sinceHandshake;
    std::chrono::milliseconds sinceKick;
    bool kicks;
  };
  for (const Case& c : {Case{"kick", true, false, 2001ms, 5001ms, true},
                        Case{"inbound", false, false, 2001ms, 5001ms, false},
                        Case{"saw inv", true, true, 2001ms, 5001ms, false},
                        Case{"handshake 2 s", true, false, 2000ms, 5001ms, false},
                        Case{"kick 5 s", true, false, 2001ms, 5000ms, false}}) {
    SCOPED_TRACE(c.name);
    clock.Advance(1h);
    const TimePoint now = clock.Now();
    Locked([&](peerPolicy& p) {
      p.ibdActive = true;
      p.ibdAwaitingInv = false;
      p.ibdSawInv = c.sawInv;
      p.ibdHandshakeAt = now - c.sinceHandshake;
      p.ibdLastKick = now - c.sinceKick;
      return 0;
    });
    const size_t before = logs.Count("[IBD] cold-start kick; resend getblocks peer=" + kPeer);
    n().pollHeadersTick(kPeer, *conn, policy.get(), c.outbound);
    const std::vector<std::string> want =
        c.kicks ? std::vector<std::string>{"getblocks", "getheaders"} : std::vector<std::string>{"getheaders"};
    EXPECT_EQ(Sent(), want);
    EXPECT_EQ(logs.Count("[IBD] cold-start kick; resend getblocks peer=" + kPeer) - before, c.kicks ? 1u : 0u);
  }
}

TEST(ProgressBar, Widths) {
  EXPECT_EQ(ProgressBar(0.0), std::string(20, '-'));
  EXPECT_EQ(ProgressBar(0.974), std::string(19, '#') + "-");
  EXPECT_EQ(ProgressBar(1.0), std::string(20, '#'));
}

TEST_F(IBDTest, ProgressLine) {
  t.Extend(2);
  n().noteRemoteTip(4);
  n().pollProgressTick(kPeer);
  const std::string want = "[Sync] syncing [##########----------] 50.00% (2/4) bps=0.00 peer=" + kPeer;
  EXPECT_EQ(logs.Count(want), 1u) << ::testing::PrintToString(logs.Lines());
}

TEST_F(IBDTest, CancelledPollerReturns) {
  Context ctx = Context::WithCancel(Context::Background());
  std::thread poller([&] { n().startHeaderPoller(ctx, kPeer, conn, policy, true); });
  ctx.Cancel();
  poller.join();
  EXPECT_TRUE(Sent().empty());
}

// An expired request of the parallel download is said and named as the peer's last command, and
// costs no ban points, however often: a slow peer is asked less, never banned or closed. Before, each
// expiry cost 2 points and an outbound peer at the threshold was closed and banned.
TEST_F(IBDTest, PenalizeSlowPeerNeverBans) {
  for (bool inbound : {false, true}) {
    SCOPED_TRACE(inbound);
    auto p = net::Pipe(kPeer, "198.18.0.1:18444");
    ASSERT_TRUE(p);
    std::shared_ptr<net::Conn> c(std::move(p->second));
    auto pol = newPeerPolicy(&t.chain.params, clock);
    {
      NodeLock lock(pol->mu);
      pol->banScore = kBanThreshold - 4;
    }
    ASSERT_TRUE(n().registerPeer(kPeer, c, inbound, "198.18.0", pol));
    for (int i = 0; i < 5; ++i) n().penalizeSlowPeer(kPeer);
    {
      NodeLock lock(pol->mu);
      EXPECT_EQ(pol->lastCmd, "sync_timeout");
      EXPECT_EQ(pol->banScore, kBanThreshold - 4);
    }
    EXPECT_TRUE(n().writePeer(kPeer, *c, "ping", {}));  // still open
    n().penalizeSlowPeer("198.18.9.9:1");  // unknown: nothing
    n().unregisterPeer(kPeer, c.get());
  }
}

// Only outbound peers past their handshake are listed, each with how far its proven headers hold
// the chain the download fetches.
TEST_F(IBDTest, ParallelPeersAreOutboundPastTheirHandshake) {
  auto in = net::Pipe("198.18.0.3:1", "x");
  auto out = net::Pipe("198.18.0.4:1", "y");
  auto early = net::Pipe("198.18.0.5:1", "z");
  ASSERT_TRUE(in && out && early);
  ASSERT_TRUE(n().registerPeer("198.18.0.3:1", std::shared_ptr<net::Conn>(std::move(in->second)), true, "198.18.0",
                               newPeerPolicy(&t.chain.params, clock)));
  auto outPolicy = newPeerPolicy(&t.chain.params, clock);
  ASSERT_TRUE(n().registerPeer("198.18.0.4:1", std::shared_ptr<net::Conn>(std::move(out->second)), false,
                               "198.18.0", outPolicy));
  ASSERT_TRUE(n().registerPeer("198.18.0.5:1", std::shared_ptr<net::Conn>(std::move(early->second)), false,
                               "198.18.0", newPeerPolicy(&t.chain.params, clock)));
  {
    NodeLock lock(n().peersMu);
    n().peerEstablished.insert("198.18.0.3:1");
    n().peerEstablished.insert("198.18.0.4:1");
  }
  std::vector<syncmgr::Wanted> run;
  for (uint32_t i = 1; i <= 42; ++i) run.push_back({NumHash(1'000 + i), i});
  (void)n().bestHeaders.OfferRun("198.18.0.4:1", true, run, hash::U256(42), hash::U256(0));
  {
    NodeLock lock(outPolicy->mu);
    outPolicy->provenTip = 90;  // a height alone proves nothing of the chain fetched
  }
  auto peers = n().parallelSyncPeers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]->ID(), "198.18.0.4:1");
  EXPECT_EQ(peers[0]->ProvenTip(), 42);
  // A request goes out as a getdata of one block.
  ASSERT_TRUE(peers[0]->SendGetDataBlock(NumHash(7)));
  out->first->SetReadDeadline(net::DeadlineIn(kRigWait));
  auto f = ReadFrameCapped(*out->first, kMaxFramePayload, nullptr);
  ASSERT_TRUE(f);
  EXPECT_EQ(CommandName(f->Cmd), "getdata");
  EXPECT_EQ(*DecodeInv(f->Payload), Blocks(1, 7));
}

// The handshake records its time, which arms the poller's cold-start kick.
TEST(IBDHandshake, RecordsTheHandshakeTime) {
  BudgetScope budgets;
  ManualClock clock{T0()};
  TestNode t(clock);
  t.Start();
  auto p = ScriptedPeer::Dial(t.node->BoundAddr(), 2, t.Magic());
  ASSERT_TRUE(p);
  p->Handshake(t.Version());
  p->Sync(t.Version());
  auto policy = t.node->policyOf(p->Name());
  ASSERT_TRUE(policy);
  NodeLock lock(policy->mu);
  EXPECT_EQ(policy->ibdHandshakeAt, T0());
}

TEST(ParallelSync, ManagerOnlyWithTheWatchdog) {
  BudgetScope budgets;
  ManualClock clock{T0()};
  for (bool watchdog : {false, true}) {
    SCOPED_TRACE(watchdog);
    TestNode t(clock);
    t.node->ParallelSyncEnable = true;
    t.node->WatchdogEnable = watchdog;
    t.Start();
    auto mgr = t.node->parallelSyncManager();
    ASSERT_EQ(mgr != nullptr, watchdog);
    auto policy = newPeerPolicy(&t.chain.params, clock);
    std::vector<syncmgr::Wanted> proven;
    for (const InvVector& v : Blocks(5)) proven.push_back({v.Hash, int64_t(proven.size()) + 1});
    // A run with more work than the node's tip.
    if (!t.node->parallelQueueProven("198.18.0.2:1", false, proven, hash::U256(1) << 128)) {
      t.node->ibdQueueBlocks("198.18.0.2:1", *policy, Blocks(5));
    }
    NodeLock lock(policy->mu);
    EXPECT_EQ(policy->ibdQueue.size(), watchdog ? 0u : 5u);
    if (mgr) {
      EXPECT_EQ(mgr->QueueLen(), 5u);
      EXPECT_EQ(mgr->MaxInFlight(), 128);
    }
  }
}

// The Manager sends while it holds its lock, so its requests never wait for room in a peer's send
// queue, even on that peer's own handler thread, where an ordinary send waits while the queue is
// over half full: one peer that stops reading would otherwise hold every other peer's handler on
// the Manager's lock. With room left the request is placed at once; without, it fails at once
// (ErrSendQueueFull) and the Manager puts its hashes back.
TEST(ParallelSync, RequestsNeverWaitForRoom) {
  BudgetScope budgets;
  TestNode t;
  t.node->WriteTimeout = kwo::testing::Scaled(std::chrono::seconds(5));
  t.ParallelDownload();
  t.Start("");
  const std::string name = "198.18.1.2:18444";
  auto p = ScriptedPeer::Outbound(*t.node, name, t.Magic());
  ASSERT_TRUE(p);
  p->AnswerHandshake(t.Version());
  // The node marks the handshake done once it has read the verack, on the peer's own thread.
  ASSERT_TRUE(WaitUntil([&] {
    NodeLock lock(t.node->peersMu);
    return t.node->peerEstablished.contains(name);
  }));
  auto conn = t.ConnOf(name);
  ASSERT_TRUE(conn);
  // The peer reads nothing more: fill its queue until a send is refused.
  const Bytes big(size_t{1} << 20, 0x11);
  bool full = false;
  for (int i = 0; i < 256 && !full; ++i) {
    Status st = t.node->writePeer(name, *conn, "inv", big);
    full = !st && st.error().Is(ErrSendQueueFull);
  }
  ASSERT_TRUE(full);
  std::unique_ptr<syncmgr::Peer> peer;
  for (auto& sp : t.node->parallelSyncPeers()) {
    if (sp->ID() == name) peer = std::move(sp);
  }
  ASSERT_TRUE(peer);
  setHandlerThreadConn(conn.get());
  Status st = peer->SendGetDataBlocks({NumHash(1), NumHash(2)});
  setHandlerThreadConn(nullptr);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(t.ConnOf(name));  // the peer was not dropped for a wait that ran out
}

}  // namespace
