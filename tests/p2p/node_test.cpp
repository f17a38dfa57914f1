// The node record: construction defaults, budgets, setters, status views, start and stop, the peer
// table and the frame writer's deadline. Network traffic only on loopback.
#include "p2p/node.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <thread>

#include "chain/engine_calls.h"
#include "mempool/mempool_v21.h"
#include "mempool/transparent.h"
#include "net/tcp.h"
#include "node_support.h"
#include "p2p/frame.h"
#include "p2p/relay_identity.h"
#include "support/node_fixture.h"

using namespace kwo;
using namespace kwo::p2p;
using namespace kwo::p2p::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Both pool headers together: the transparent pool's record keeps its name.
static_assert(sizeof(mempool::Entry) > 0);

// Counts this process's threads from /proc/self/task, where Linux keeps one directory for each
// thread. Names that begin with a dot are skipped, as "." and ".." are not threads. The result is
// 0 when the directory cannot be opened.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Waits (without a time assertion) until cond holds; gives up after a generous bound.
template <class F>
bool Eventually(F cond) {
  // The bound is 2000 sleeps of 5 ms, so about 10 s at the least before it gives up. cond is
  // called many times, and once more for the result even after it has held, so it must be cheap
  // and free of side effects.
  for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(milliseconds(5));
  return cond();
}

// The node takes the address of params, and BareNode also hands it the address of clock. Both are
// members here, so they outlive the nodes that a test body makes as locals. The budgets member
// resets the process-wide settings before the body runs and gives them back after it.
class NodeTest : public ::testing::Test {
 protected:
  BudgetScope budgets;
  ManualClock clock{T0()};
  params::ChainParams params;
};

// A negative count becomes the default of 8 at construction and a positive one is kept. Zero stays
// 0 until Start, which turns it into 8, so the value must be read again after Start.
TEST_F(NodeTest, MinPeersDefaults) {
  EXPECT_EQ(NewNode(&params, nullptr, nullptr, "", "", {}, -1)->MinPeers, 8);
  EXPECT_EQ(NewNode(&params, nullptr, nullptr, "", "", {}, 5)->MinPeers, 5);
  auto n = NewNode(&params, nullptr, nullptr, "", "", {}, 0);
  EXPECT_EQ(n->MinPeers, 0);
  ASSERT_TRUE(n->Start());
  EXPECT_EQ(n->MinPeers, 8);
}

TEST_F(NodeTest, SeedLists) {
  params.Seeds = {"203.0.113.1:9000"};
  params.DNSSeeds = {"seed.example.org"};
  params.RelayGateways = {"wss://gw.example.org"};
  auto fromChain = NewNode(&params, nullptr, nullptr, "", "", {}, 0);
  EXPECT_EQ(fromChain->Seeds, params.Seeds);
  EXPECT_EQ(fromChain->DNSSeeds, params.DNSSeeds);
  EXPECT_EQ(fromChain->RelayURLs, params.RelayGateways);
  EXPECT_TRUE(fromChain->RelayBootstrapHosts.empty());
  // A seed list given to the constructor takes the place of the chain's list and is not merged
  // with it.
  auto own = NewNode(&params, nullptr, nullptr, "", "", {"198.51.100.2:1"}, 0);
  EXPECT_EQ(own->Seeds, std::vector<std::string>{"198.51.100.2:1"});
  // Emptied by the host before Start: Start fills them from the chain again.
  own->Seeds.clear();
  own->DNSSeeds.clear();
  ASSERT_TRUE(own->Start());
  EXPECT_EQ(own->Seeds, params.Seeds);
  EXPECT_EQ(own->DNSSeeds, params.DNSSeeds);
}

TEST_F(NodeTest, VerificationBudgetsFromTheParameters) {
  // A refill of 0 is derived as half of max but at least 10'000: 30'000 gives 15'000, while 12'000
  // would give 6'000 and gets 10'000. A percentage of 0 or above 100 counts as 20, so 30'000 and
  // 15'000 give ring values of 6'000 and 3'000; with max 3 the ring share is 1, not 0. A derived
  // refill is written back to the parameters unless the overridden flag is set. With max 0 the
  // defaults stay in force and the parameters keep their 0.
  struct Case {
    uint64_t max, refill;
    bool overridden;
    uint32_t pct;
    uint64_t wantMax, wantRefill, wantRingMax, wantRingRefill, wantWrittenBack;
  } cases[] = {
      {30'000, 0, false, 0, 30'000, 15'000, 6'000, 3'000, 15'000},
      {30'000, 0, true, 0, 30'000, 15'000, 6'000, 3'000, 0},
      {12'000, 0, false, 0, 12'000, 10'000, 2'400, 2'000, 10'000},
      {15'000, 0, false, 0, 15'000, 10'000, 3'000, 2'000, 10'000},
      {3, 0, false, 0, 3, 10'000, 1, 2'000, 10'000},
      {5'000'000, 2'500'000, false, 20, 5'000'000, 2'500'000, 1'000'000, 500'000, 2'500'000},
      {0, 0, false, 50, 400'000, 200'000, 200'000, 100'000, 0},
      {0, 0, false, 101, 400'000, 200'000, 80'000, 40'000, 0},
  };
  for (const auto& c : cases) {
    // NewNode changes process-wide budgets, so each row starts from the defaults again. The rows
    // with max 0 expect 400'000 and 200'000, which the row of 5'000'000 before them has changed.
    BudgetScope fresh;
    params::ChainParams p;
    p.VerifyBudgetMax = c.max;
    p.VerifyBudgetRefillPerS = c.refill;
    p.VerifyBudgetRefillOverridden = c.overridden;
    p.RingQuotaPct = c.pct;
    auto n = NewNode(&p, nullptr, nullptr, "", "", {}, 0);
    SCOPED_TRACE(c.max);
    EXPECT_EQ(VerifyBudgetMax, c.wantMax);
    EXPECT_EQ(VerifyBudgetRefillPerS, c.wantRefill);
    EXPECT_EQ(RingBudgetMax, c.wantRingMax);
    EXPECT_EQ(RingBudgetRefillPerS, c.wantRingRefill);
    EXPECT_EQ(p.VerifyBudgetRefillPerS, c.wantWrittenBack);
  }
}

TEST_F(NodeTest, Setters) {
  auto n = BareNode(&params, clock);
  struct Case {
    // A bound of 0 or -1 is replaced by its own default, 8440 or 8450, without touching the other
    // one: {-1, 9500} becomes 8440 to 9500. An upper bound below the lower one is raised to it, so
    // {9000, 8000} becomes the single port 9000.
    int lo, hi, wantLo, wantHi;
  } cases[] = {{0, 0, 8440, 8450}, {9000, 8000, 9000, 9000}, {-1, 9500, 8440, 9500}, {100, 200, 100, 200}};
  for (const auto& c : cases) {
    n->SetRelayPortRange(c.lo, c.hi);
    EXPECT_EQ(n->RelayPortMin, c.wantLo);
    EXPECT_EQ(n->RelayPortMax, c.wantHi);
  }
  n->SetRelayURLs({"wss://a", "wss://b"});
  EXPECT_EQ(n->RelayURLs.size(), 2u);
  // An empty list clears the URLs; the setter does not fall back to the chain's gateways.
  n->SetRelayURLs({});
  EXPECT_TRUE(n->RelayURLs.empty());
  n->SetRelayPrefer443(true);
  n->SetRelayInsecureSkipVerify(true);
  EXPECT_TRUE(n->RelayPrefer443 && n->RelayInsecureSkipVerify);
  n->SetAutoNATMapping(false);
  // The flag is read under its mutex. The lock is declared after n, so it is released before n is
  // destroyed.
  NodeLock lock(n->natMu);
  EXPECT_FALSE(n->natAutoMap);
}

TEST_F(NodeTest, RelayIdentityGivesTheNodeID) {
  auto n = BareNode(&params, clock);
  auto id = std::make_shared<RelayIdentity>();
  id->NodeID[0] = 0x42;
  n->SetRelayIdentity(id);
  EXPECT_EQ(n->NodeID, id->NodeID);
  EXPECT_EQ(n->RelayIdent, id);
  // Taking the identity away clears only the pointer; the node keeps the ID it got from it.
  n->SetRelayIdentity(nullptr);
  EXPECT_EQ(n->RelayIdent, nullptr);
  EXPECT_EQ(n->NodeID, id->NodeID);
}

TEST_F(NodeTest, SyncSnapshotOfAChain) {
  EXPECT_EQ(BareNode(&params, clock)->SyncSnapshot().Status, "unknown");

  // A chain without even a genesis block has no head, so the height is -1 and the status
  // "starting". HeadHeightOr returns its fallback in that case, here 0.
  chain::testing::Node headless(chain::testing::EasyParams(), /*withGenesis=*/false);
  auto n = NewNode(&headless.params, nullptr, headless.chain.get(), "", "", {}, 0);
  auto s = n->SyncSnapshot();
  EXPECT_EQ(s.CurrentHeight, -1);
  EXPECT_EQ(s.Status, "starting");
  EXPECT_EQ(s.Progress, 0);
  EXPECT_EQ(chain::HeadHeightOr(*headless.chain, 0), 0);

  chain::testing::Node cn;
  {
    // The engine lock is held only while the chain grows, and is released before the node is asked
    // for a snapshot.
    chain::WriterLock lock(cn->engineMu);
    cn.Extend(50, 1);
  }
  auto m = NewNode(&cn.params, nullptr, cn.chain.get(), "", "", {}, 0);
  EXPECT_EQ(m->SyncSnapshot().Status, "syncing");  // no remote tip yet
  m->noteRemoteTip(200);
  m->noteRemoteTip(100);  // lower: no change
  s = m->SyncSnapshot();
  EXPECT_EQ(s.CurrentHeight, 50);
  EXPECT_EQ(s.RemoteTip, 200);
  EXPECT_EQ(s.Status, "syncing");
  // Progress is the own height over the remote tip: 50 / 200 = 0.25.
  EXPECT_DOUBLE_EQ(s.Progress, 0.25);
  {
    chain::WriterLock lock(cn->engineMu);
    cn.Extend(160, 2);
  }
  s = m->SyncSnapshot();
  EXPECT_EQ(s.CurrentHeight, 210);
  EXPECT_EQ(s.Status, "synced");
  // 210 / 200 would be more than 1, so progress is capped at 1 once the chain has passed the
  // remote tip.
  EXPECT_EQ(s.Progress, 1);
}

TEST_F(NodeTest, BlocksPerSecond) {
  auto n = BareNode(&params, clock);
  // Takes and releases syncMu on every call, so the lock is free again before the next
  // noteSyncedBlock.
  auto bps = [&] {
    NodeLock lock(n->syncMu);
    return n->syncBPS;
  };
  n->noteSyncedBlock(1);
  EXPECT_EQ(bps(), 0);
  clock.Advance(milliseconds(500));
  n->noteSyncedBlock(2);
  // The first block has no earlier one to measure from and leaves the rate at 0. The second comes
  // 0.5 s later, and 1 / 0.5 = 2 is taken as it is.
  EXPECT_DOUBLE_EQ(bps(), 2);
  clock.Advance(seconds(1));
  n->noteSyncedBlock(300);
  // Later samples are smoothed: one block in 1 s is a rate of 1, and 0.8 * 2 + 0.2 * 1 = 1.8. The
  // jump in height from 2 to 300 does not matter, as calls are counted and not heights.
  EXPECT_DOUBLE_EQ(bps(), 1.8);
  NodeLock lock(n->syncMu);
  EXPECT_EQ(n->syncBlockCount, 3);
  // The height of a synced block also raises the remote tip.
  EXPECT_EQ(n->syncRemoteTip, 300);
  EXPECT_EQ(n->syncLastBlock, clock.Now());
}

TEST_F(NodeTest, PeerTableAndSnapshots) {
  auto n = BareNode(&params, clock);
  auto pipe1 = net::Pipe("a", "10.0.0.2:9000");
  auto pipe2 = net::Pipe("a", "10.0.0.10:9000");
  ASSERT_TRUE(pipe1 && pipe2);
  std::shared_ptr<net::Conn> c2 = std::move(pipe1->first);
  std::shared_ptr<net::Conn> c10 = std::move(pipe2->first);
  auto pol10 = newPeerPolicy(&params, clock);
  ASSERT_TRUE(n->registerPeer("10.0.0.2:9000", c2, false, "10.0.0", nullptr));
  ASSERT_TRUE(n->registerPeer("10.0.0.10:9000", c10, true, "10.0.0", pol10));
  {
    NodeLock lock(pol10->mu);
    // Set before addBan, because the ban trigger text records the command that was last seen.
    pol10->lastCmd = "tx";
  }
  pol10->addBan(25);
  n->noteTxRateLimit("10.0.0.10:9000", seconds(10));
  // This address is not in the peer table. It counts in TxRateLimitStats below but adds no row to
  // the snapshot.
  n->noteTxRateLimit("10.0.0.99:9000", seconds(1));

  auto snap = n->PeersSnapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].Addr, "10.0.0.10:9000");  // byte order: "1" < "2"
  EXPECT_TRUE(snap[0].Inbound);
  EXPECT_EQ(snap[0].BanScore, 25);
  EXPECT_EQ(snap[0].LastCmd, "tx");
  EXPECT_EQ(snap[0].LastBanTrigger, "cmd=tx points=25 score=25");
  EXPECT_TRUE(snap[0].TxRateLimited);
  EXPECT_EQ(snap[1].Addr, "10.0.0.2:9000");
  // This peer was registered with a null policy, so its score is 0 and its texts are empty.
  EXPECT_EQ(snap[1].BanScore, 0);
  EXPECT_FALSE(snap[1].TxRateLimited);
  EXPECT_EQ(json::Marshal(snap[1].ToJSON()),
            R"({"addr":"10.0.0.2:9000","inbound":false,"ban_score":0,"last_cmd":"","last_ban_trigger":"","tx_rate_limited":false})");
  EXPECT_EQ(n->PeerCount(), 2);

  // The first number is the total of limits noted, the second those still running. After 2 s the
  // limit of 1 s has ended and the one of 10 s has not, which gives 2 and 1; the total never falls
  // with time.
  EXPECT_EQ(n->TxRateLimitStats(), std::make_pair(uint64_t(2), uint64_t(2)));
  clock.Advance(seconds(2));
  EXPECT_EQ(n->TxRateLimitStats(), std::make_pair(uint64_t(2), uint64_t(1)));
  clock.Advance(seconds(10));
  EXPECT_FALSE(n->PeersSnapshot()[0].TxRateLimited);

  // A newer connection under the same text keeps its entry when the older one leaves.
  auto pipe3 = net::Pipe("a", "10.0.0.2:9000");
  std::shared_ptr<net::Conn> c3 = std::move(pipe3->first);
  ASSERT_TRUE(n->registerPeer("10.0.0.2:9000", c3, false, "10.0.0", nullptr));
  // The entry is matched by connection as well as by address. c3 took over the entry of c2, so
  // this call finds another connection there and the count stays 2.
  n->unregisterPeer("10.0.0.2:9000", c2.get());
  EXPECT_EQ(n->PeerCount(), 2);
  n->unregisterPeer("10.0.0.2:9000", c3.get());
  n->unregisterPeer("10.0.0.10:9000", c10.get());
  EXPECT_EQ(n->PeerCount(), 0);
  EXPECT_TRUE(n->PeersSnapshot().empty());
  EXPECT_EQ(n->policyOf("10.0.0.10:9000"), nullptr);
}

TEST_F(NodeTest, PeerVerifyBudgetsOrder) {
  auto pipe = net::Pipe();
  ASSERT_TRUE(pipe);
  std::shared_ptr<net::Conn> conn = std::move(pipe->first);
  auto n = BareNode(&params, clock);
  // Set before the policies are made, since each starts with a full budget of this size. The fake
  // clock stands still, so nothing is refilled and the peer that spends 10 shows exactly 90.
  VerifyBudgetMax = 100;
  for (const char* a : {"10.0.0.3:1", "10.0.0.1:1", "10.0.0.2:1"}) {
    ASSERT_TRUE(n->registerPeer(a, conn, false, "10.0.0", newPeerPolicy(&params, clock)));
  }
  n->policyOf("10.0.0.2:1")->ConsumeVerifyBudget(10);
  auto rows = n->PeerVerifyBudgets();
  ASSERT_EQ(rows.size(), 3u);
  // The peer with the fewest tokens comes first; those with equal tokens follow in address order,
  // not in the order of registration.
  EXPECT_EQ(rows[0]["peer"], "10.0.0.2:1");
  EXPECT_EQ(rows[0]["tokens"], 90);
  EXPECT_EQ(rows[1]["peer"], "10.0.0.1:1");
  EXPECT_EQ(rows[2]["peer"], "10.0.0.3:1");
  EXPECT_EQ(json::Marshal(rows[2]), R"({"peer":"10.0.0.3:1","tokens":100,"last_cmd":"","last_ban_trigger":""})");
  EXPECT_TRUE(BareNode(&params, clock)->PeerVerifyBudgets().empty());
}

TEST_F(NodeTest, BusyListenPortStartsNothing) {
  auto taken = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  ConsoleCapture console;
  auto n = BareNode(&params, clock, (*taken)->Addr());
  Status st = n->Start();
  ASSERT_FALSE(st);
  ASSERT_EQ(console.lines.size(), 1u);
  EXPECT_EQ(console.lines[0], "listen failed addr=" + (*taken)->Addr() + " err=" + st.error().message() + "\n");
  EXPECT_EQ(n->TasksRunning(), 0u);
  EXPECT_FALSE(n->StopCh().Done());
  // Stop also works after a failed Start, and only then is the stop channel done.
  n->Stop();
  EXPECT_TRUE(n->StopCh().Done());
}

TEST_F(NodeTest, StopEndsEveryThreadAndFreesThePort) {
  // A sanitizer's runtime starts a thread of its own beside the program's first one, for good: one
  // started and ended first puts it in the count before.
  std::thread([] {}).join();
  const size_t before = ThreadCount();
  auto n = BareNode(&params, clock, "127.0.0.1:0");
  ASSERT_TRUE(n->Start());
  // Port 0 lets the system choose, so the real address is known only after Start. It is used for
  // the dial and to bind the same port again below.
  const std::string addr = n->BoundAddr();
  ASSERT_FALSE(addr.empty());
  EXPECT_GE(n->TasksRunning(), 4u);  // accept loop and three periodic tasks

  // A connected peer: its handler is one more thread, ended by Stop.
  auto c = net::Dial(addr, seconds(5));
  ASSERT_TRUE(c);
  ASSERT_TRUE(Eventually([&] { return n->PeerCount() == 1; }));
  EXPECT_EQ(n->PeersSnapshot()[0].Inbound, true);
  n->Stop();
  // A second Stop must do no harm.
  n->Stop();
  EXPECT_EQ(n->TasksRunning(), 0u);
  EXPECT_EQ(n->PeerCount(), 0);
  EXPECT_EQ(ThreadCount(), before);
  // The peer sees the end of the stream.
  uint8_t b;
  EXPECT_FALSE((*c)->Read(std::span<uint8_t>(&b, 1)));

  // Binding the very same address succeeds only if Stop has closed the listener.
  auto again = BareNode(&params, clock, addr);
  ASSERT_TRUE(again->Start());
  again.reset();  // the destructor stops it
  EXPECT_EQ(ThreadCount(), before);
}

TEST_F(NodeTest, ConnectOnlyDialFailure) {
  // Loopback is this node, which it never dials; the test's namespace has no route to this one.
  const std::string addr = "198.18.0.1:9";
  ConsoleCapture console;
  // The spaces around the address show that it is trimmed, as the log lines carry it without them.
  // In this mode Start makes the dial itself and returns its error.
  auto n = NewNode(&params, nullptr, nullptr, "", " " + addr + " ", {}, 0);
  Status st = n->Start();
  ASSERT_FALSE(st);
  ASSERT_EQ(console.lines.size(), 4u);
  EXPECT_EQ(console.lines[0], "connect dial start addr=" + addr + "\n");
  EXPECT_EQ(console.lines[1], "dial tcp start addr=" + addr + "\n");
  EXPECT_EQ(console.lines[2], "dial tcp failed addr=" + addr + " err=" + st.error().message() + "\n");
  EXPECT_EQ(console.lines[3], "connect dial failed addr=" + addr + " err=" + st.error().message() + "\n");
}

TEST_F(NodeTest, WriteToAPeerThatNeverReadsEndsAtTheDeadline) {
  auto n = BareNode(&params, clock);
  n->WriteTimeout = milliseconds(200);
  // The far end stays open in pipe->second and is never read. The write therefore blocks until its
  // deadline instead of failing on a closed link.
  auto pipe = net::Pipe("local", "10.0.0.7:9000");
  ASSERT_TRUE(pipe);
  std::shared_ptr<net::Conn> ours = std::move(pipe->first);
  // The handler registers the peer and reads until the link is shut down.
  std::thread handler([&] { n->handleConn(ours, true); });
  ASSERT_TRUE(Eventually([&] { return n->PeerCount() == 1; }));

  const Bytes big(8 << 20, 0x55);  // far more than the socket buffers hold
  // A send only places the frame in the peer's queue, so neither caller waits on the stuck link:
  // the first frame is taken, the second (a broadcast) finds the queue full and is refused at once.
  ASSERT_TRUE(n->writePeer("10.0.0.7:9000", *ours, "block", big));
  Status other = n->writePeer("10.0.0.7:9000", *ours, "inv", big);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrSendQueueFull)) << other.error().message();
  // The writer's frame runs out of time and the link is shut down: the handler ends and the peer
  // is unregistered.
  handler.join();
  EXPECT_EQ(n->PeerCount(), 0);
}

TEST_F(NodeTest, WritePeerFramesWithTheChainMagic) {
  params.Magic = 0xd9b4bef9;
  auto n = BareNode(&params, clock);
  auto pipe = net::Pipe("local", "10.0.0.8:9000");
  ASSERT_TRUE(pipe);
  // With no entry in the peer table there is no queue to use, and the frame goes straight to the
  // connection. It is small enough for the socket buffer, so one thread can write it and then read
  // it back.
  ASSERT_TRUE(n->writePeer("10.0.0.8:9000", *pipe->first, "ping", Bytes{1, 2, 3}));  // not registered
  auto f = ReadFrameCapped(*pipe->second, 0, CapsFor(&params));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Magic, params.Magic);
  EXPECT_EQ(CommandName(f->Cmd), "ping");
  EXPECT_EQ(f->Payload, (Bytes{1, 2, 3}));
}

TEST(EngineLock, NeverTakenUnderANodeLock) {
  chain::testing::Node cn;
  NodeMutex mu;
  EXPECT_EQ(chain::NodeLocksHeld(), 0);
  // In a debug build the block runs in a child process that must die with this message, so the
  // locks here are untouched. With NDEBUG it simply runs in this process and both locks are
  // released at its end.
  EXPECT_DEBUG_DEATH(
      {
        NodeLock lock(mu);
        chain::ReaderLock engine(cn->engineMu);
      },
      "taken while a peer network lock is held");
  // The engine can still be read afterwards and stands at the genesis block, height 0.
  EXPECT_EQ(chain::HeadHeightOr(*cn.chain, -1), 0);
}

}  // namespace
