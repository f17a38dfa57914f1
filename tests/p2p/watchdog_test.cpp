// The stall watchdog's tick on a fake clock over a real chain, with connections registered in the
// peer table that record what was written to them and whether they were closed.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "capture_conn.h"
#include "chain/engine_calls.h"
#include "dbkeys/dbkeys.h"
#include "rig.h"

using namespace kwo;
using namespace kwo::p2p;
using namespace kwo::p2p::testing;
using namespace std::chrono_literals;

namespace {

// A node over a chain of tipHeight blocks, outbound and inbound capture connections registered,
// the watchdog begun at T0 and its first tick (which only notes the height) taken.
struct Watched {
  explicit Watched(int64_t tipHeight = 10, int outbound = 3, int inbound = 1, int64_t remoteTip = 10) {
    if (tipHeight > 0) hashes = t.Extend(tipHeight);
    for (int i = 0; i < outbound + inbound; ++i) {
      const bool in = i >= outbound;
      const std::string addr = "198.18.0." + std::to_string(i + 2) + ":18444";
      auto c = std::make_shared<CaptureConn>(false, &n());
      EXPECT_TRUE(n().registerPeer(addr, c, in, "198.18.0", nullptr));
      addrOf[c.get()] = addr;
      (in ? inConns : outConns).push_back(c);
    }
    SetRemote(remoteTip);
    n().watchdogBegin(clock.Now());
    n().watchdogTick(clock.Now());
  }
  Node& n() { return *t.node; }
  void SetRemote(int64_t remote) {
    NodeLock lock(n().syncMu);
    n().syncRemoteTip = remote;
  }
  // Moves the clock to T0 + at and ticks; then, as the handlers and the dialer would, the closed
  // outbound links leave the table and fresh ones take their places.
  void TickAt(std::chrono::nanoseconds at) {
    clock.Set(T0() + std::chrono::duration_cast<std::chrono::system_clock::duration>(at));
    n().watchdogTick(clock.Now());
    for (auto& c : outConns) {
      if (!c->Closed()) continue;
      n().unregisterPeer(addrOf[c.get()], c.get());
      dropped.push_back(c);
      auto fresh = std::make_shared<CaptureConn>(false, &n());
      const std::string addr = "198.18.1." + std::to_string(++replacements) + ":18444";
      EXPECT_TRUE(n().registerPeer(addr, fresh, false, "198.18.1", nullptr));
      addrOf[fresh.get()] = addr;
      c = fresh;
    }
  }
  // getheaders frames the first inbound peer (never dropped) received.
  int Kicks() {
    int k = 0;
    for (const auto& [cmd, p] : inConns.at(0)->Frames()) k += cmd == "getheaders";
    return k;
  }
  // Outbound links closed so far, and inbound ones.
  int OutboundClosed() const {
    int k = int(dropped.size());
    for (const auto& c : outConns) k += c->Closed();
    return k;
  }
  int InboundClosed() const {
    int k = 0;
    for (const auto& c : inConns) k += c->Closed();
    return k;
  }
  int64_t Tip() { return chain::HeadHeightOr(*t.chain.chain, -1); }

  BudgetScope budgets;
  ManualClock clock{T0()};
  TestNode t{clock};
  std::vector<Hash32> hashes;
  std::vector<std::shared_ptr<CaptureConn>> outConns, inConns, dropped;
  std::map<const CaptureConn*, std::string> addrOf;
  int replacements = 0;
};

TEST(Watchdog, OutOfRangeSettingsAreReplacedAtStart) {
  struct Case {
    const char* name;
    std::function<void(Node&)> set;
    std::function<bool(const Node&)> inForce;
  };
  const std::vector<Case> cases = {
      {"drop frac 0.95", [](Node& n) { n.WatchdogDropFrac = 0.95; }, [](const Node& n) { return n.WatchdogDropFrac == 0.5; }},
      {"drop frac 0.9", [](Node& n) { n.WatchdogDropFrac = 0.9; }, [](const Node& n) { return n.WatchdogDropFrac == 0.9; }},
      {"drop frac 0", [](Node& n) { n.WatchdogDropFrac = 0; }, [](const Node& n) { return n.WatchdogDropFrac == 0.5; }},
      {"check every 0", [](Node& n) { n.WatchdogCheckEvery = 0s; },
       [](const Node& n) { return n.WatchdogCheckEvery == 5min; }},
      {"ibd lag 0", [](Node& n) { n.WatchdogIBDLag = 0; }, [](const Node& n) { return n.WatchdogIBDLag == 200; }},
      {"rollback n 0", [](Node& n) { n.WatchdogRollbackN = 0; }, [](const Node& n) { return n.WatchdogRollbackN == 1; }},
      {"rollback gap 0", [](Node& n) { n.WatchdogRollbackMin = 0s; },
       [](const Node& n) { return n.WatchdogRollbackMin == 6h; }},
      {"level thresholds 0 stay", [](Node& n) { n.WatchdogLevel1After = n.WatchdogLevel2After = n.WatchdogLevel3After = 0s; },
       [](const Node& n) {
         return n.WatchdogLevel1After == 0s && n.WatchdogLevel2After == 0s && n.WatchdogLevel3After == 0s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetScope budgets;
    ManualClock clock{T0()};
    TestNode t{clock};
    t.node->WatchdogEnable = true;
    c.set(*t.node);
    t.Start("");  // the replacements land in the fields a status view reads
    EXPECT_TRUE(c.inForce(*t.node));
  }
}

TEST(Watchdog, DropsARoundedShareOfOutboundPeersOnly) {
  struct Case {
    int outbound, inbound;
    double frac;
    int closed;
  };
  for (const Case& c : {Case{3, 0, 0.5, 2}, Case{2, 0, 0.5, 1}, Case{1, 0, 0.5, 0}, Case{3, 3, 0.5, 2},
                        Case{4, 0, 0.1, 1}, Case{4, 0, 0, 0}, Case{0, 2, 0.5, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.outbound << " out " << c.inbound << " in frac " << c.frac);
    Watched w(1, c.outbound, c.inbound);
    w.n().dropOutboundFrac(c.frac);
    EXPECT_EQ(w.OutboundClosed(), c.closed);
    EXPECT_EQ(w.InboundClosed(), 0);
  }
}

TEST(Watchdog, LevelsEscalateWithTheirOwnRepeatGaps) {
  Watched w;  // tip 10, remote tip 10: near the tip
  struct Step {
    std::chrono::minutes at;
    int kicks;           // getheaders received by a peer, so far
    int outboundClosed;  // so far
    int64_t tip;
  };
  const std::vector<Step> steps = {
      {29min, 0, 0, 10},  {30min, 1, 0, 10},  {34min, 1, 0, 10}, {35min, 2, 0, 10},
      {60min, 3, 2, 10},  {65min, 4, 2, 10},  {74min, 5, 2, 10}, {75min, 5, 4, 10},
      // Level 3: rewind one block and ask again (levels 1 and 2 act first on the same tick).
      {120min, 7, 6, 9},
      // The stall clock restarted at the rewind: nothing until level 1's threshold again.
      {125min, 7, 6, 9}, {149min, 7, 6, 9}, {150min, 8, 6, 9},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    w.TickAt(s.at);
    EXPECT_EQ(w.Kicks(), s.kicks);
    EXPECT_EQ(w.OutboundClosed(), s.outboundClosed);
    EXPECT_EQ(w.InboundClosed(), 0);
    EXPECT_EQ(w.Tip(), s.tip);
  }
  EXPECT_EQ(w.n().watchdogLastRollback, T0() + 120min);
}

TEST(Watchdog, RewindWaitsForItsOwnGapAndKeepsDetachedBlocksUnderPruning) {
  Watched w;
  w.n().SyncPruneDetached = true;
  w.n().WatchdogLevel3After = 0s;
  w.TickAt(1min);
  EXPECT_EQ(w.Tip(), 9);
  // The tip moved down, not up: still a stall, but the next rewind waits WatchdogRollbackMin.
  w.TickAt(2min);
  w.TickAt(6h);
  EXPECT_EQ(w.Tip(), 9);
  w.TickAt(6h + 1min);
  EXPECT_EQ(w.Tip(), 8);
  chain::ReaderLock lock(w.t.chain->engineMu);
  for (size_t i : {w.hashes.size() - 1, w.hashes.size() - 2}) {
    auto bi = w.t.chain->GetBI(w.hashes[i]);
    auto raw = w.t.chain->RawBlockBytes(w.hashes[i]);
    ASSERT_TRUE(bi && raw);
    EXPECT_TRUE(bi->has_value() && raw->has_value());
  }
}

TEST(Watchdog, RemoteTipDecidesWhichLevelsAct) {
  struct Case {
    int64_t remote;
    bool drops, rewinds;
  };
  // Tip 10, IBD lag 200, all thresholds passed.
  for (const Case& c : {Case{0, false, false}, Case{211, false, false}, Case{210, true, false}, Case{17, true, false},
                        Case{16, true, true}, Case{5, true, true}}) {
    SCOPED_TRACE(c.remote);
    Watched w(10, 3, 1, c.remote);
    w.n().WatchdogIBDLag = 200;
    w.TickAt(3h);
    EXPECT_EQ(w.Kicks(), c.rewinds ? 2 : 1);
    EXPECT_EQ(w.OutboundClosed() > 0, c.drops);
    EXPECT_EQ(w.Tip(), c.rewinds ? 9 : 10);
    EXPECT_EQ(w.n().watchdogLastRollback != TimePoint{}, c.rewinds);
  }
}

TEST(Watchdog, RewindAtHeightZeroChangesNothing) {
  Watched w(0, 2, 0, 1);
  w.n().WatchdogRollbackN = 5;
  w.TickAt(2h);
  EXPECT_EQ(w.Tip(), 0);
  EXPECT_EQ(w.n().watchdogLastRollback, T0() + 2h);
  EXPECT_EQ(w.n().watchdogLastHeight, 0);
  EXPECT_EQ(w.n().watchdogStallStart, T0() + 2h);
}

TEST(Watchdog, StallClockRestartsWithoutPeersAndWhenTheTipRises) {
  {
    Watched w(10, 0, 0);
    for (auto at : {1h, 5h, 10h}) w.TickAt(at);
    EXPECT_EQ(w.n().watchdogLastKick, TimePoint{});
    EXPECT_EQ(w.n().watchdogLastDrop, TimePoint{});
    EXPECT_EQ(w.n().watchdogLastRollback, TimePoint{});
    EXPECT_EQ(w.n().watchdogStallStart, T0() + 10h);
  }
  {
    Watched w;
    w.TickAt(29min);
    w.t.Extend(1);
    w.SetRemote(11);
    w.TickAt(29min + 30s);  // the rise restarts the clock here
    w.TickAt(59min);
    EXPECT_EQ(w.Kicks(), 0);
    w.TickAt(59min + 30s);
    EXPECT_EQ(w.Kicks(), 1);
  }
}

TEST(Watchdog, FailedRewindStillCountsAndRestartsFromTheTarget) {
  Watched w;
  w.t.chain.params.MaxReorgDepth = 1;  // the engine refuses a rewind of 3
  w.n().WatchdogRollbackN = 3;
  w.TickAt(2h);
  EXPECT_EQ(w.Tip(), 10);
  EXPECT_EQ(w.n().watchdogLastRollback, T0() + 2h);
  EXPECT_EQ(w.n().watchdogLastHeight, 7);
  EXPECT_EQ(w.n().watchdogStallStart, T0() + 2h);
  // The unchanged tip is above the target: taken as movement, the clock restarts.
  w.TickAt(2h + 5min);
  EXPECT_EQ(w.n().watchdogLastHeight, 10);
  EXPECT_EQ(w.n().watchdogStallStart, T0() + 2h + 5min);
}

TEST(Watchdog, LocatorThatCannotBeBuiltSendsNothingButRecordsTheKick) {
  Watched w;
  // The tip stays readable; the walk back from it breaks at the missing parent record.
  ASSERT_TRUE(w.t.chain.db->Del(dbkeys::BlockIndex(w.hashes[w.hashes.size() - 2])));
  w.n().broadcastGetHeaders();
  EXPECT_EQ(w.Kicks(), 0);
  w.TickAt(30min);
  EXPECT_EQ(w.Kicks(), 0);
  EXPECT_EQ(w.n().watchdogLastKick, T0() + 30min);
}

}  // namespace
