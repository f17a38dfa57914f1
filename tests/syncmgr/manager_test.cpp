#include "syncmgr/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kwo::syncmgr {
namespace {

using namespace std::chrono_literals;

Hash32 H(uint8_t b) {
  Hash32 h{};
  h[0] = b;
  h[31] = 0x5a;
  return h;
}

// A peer that records what the Manager asks of it.
class RecordingPeer final : public Peer {
 public:
  explicit RecordingPeer(std::string id, int64_t tip = INT64_MAX) : tip(tip), id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  void PenalizeSlow() override { ++penalties; }
  int64_t ProvenTip() const override { return tip; }
  void DropUnserving() override { ++drops; }
  std::optional<std::chrono::system_clock::time_point> StreamingSince() const override { return streaming; }
  Status SendGetDataBlock(const Hash32& h) override {
    if (failNext) {
      failNext = false;
      return Fail(ErrorId{"send failed"});
    }
    sent.push_back(h);
    return Ok();
  }
  Status SendGetDataBlocks(const std::vector<Hash32>& hs) override {
    KWO_TRY(Peer::SendGetDataBlocks(hs));
    batches.push_back(hs.size());
    return Ok();
  }
  std::vector<Hash32> sent;
  std::vector<size_t> batches;  // entries of each getdata sent
  int penalties = 0;
  int drops = 0;
  bool failNext = false;
  int64_t tip;
  std::optional<std::chrono::system_clock::time_point> streaming;  // a frame of its arriving since

 private:
  std::string id_;
};

// Many distinct hashes: N(n) at height n.
Hash32 N(uint32_t n) {
  Hash32 h{};
  for (int i = 0; i < 4; ++i) h[size_t(i)] = uint8_t(n >> (8 * i));
  h[31] = 0xa5;
  return h;
}

// A chain of proven headers N(1) .. N(n), each at its height.
std::vector<Wanted> Chain(uint32_t n) {
  std::vector<Wanted> out;
  for (uint32_t i = 1; i <= n; ++i) out.push_back({N(i), i});
  return out;
}

// Blocks of proven headers: H(b) at height b.
std::vector<Wanted> W(std::initializer_list<uint8_t> bs) {
  std::vector<Wanted> out;
  for (uint8_t b : bs) out.push_back({H(b), int64_t(b)});
  return out;
}

struct ManagerTest : ::testing::Test {
  ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
};

TEST_F(ManagerTest, DefaultsAndLimits) {
  auto m = New(0, 0ns, clock);
  EXPECT_EQ(m->MaxInFlight(), 128);
  EXPECT_EQ(m->Timeout(), 30s);
  m->SetMaxInFlight(5);
  EXPECT_EQ(m->MaxInFlight(), 5);
  m->SetMaxInFlight(-1);
  EXPECT_EQ(m->MaxInFlight(), 128);
}

TEST_F(ManagerTest, AddToQueueSkipsKnownHashes) {
  auto m = New(1, 30s, clock);
  RecordingPeer p("a:1");
  m->AddToQueue(W({1, 2, 1}));
  EXPECT_EQ(m->QueueLen(), 2u);
  m->Fill({&p});  // H(1) in flight, H(2) queued
  m->AddToQueue(W({1, 2, 3}));
  EXPECT_EQ(m->QueueLen(), 2u);
  EXPECT_EQ(m->InFlightCount(), 1u);
  m->AddToQueue({});
  EXPECT_EQ(m->QueueLen(), 2u);
}

TEST_F(ManagerTest, OnePassFillsUpToTheLimit) {
  auto m = New(2, 30s, clock);
  RecordingPeer p("a:1");
  m->AddToQueue(W({1, 2, 3}));
  m->Fill({});
  EXPECT_TRUE(p.sent.empty());
  m->Fill({&p});
  EXPECT_EQ(p.sent, (std::vector<Hash32>{H(1), H(2)}));
  EXPECT_EQ(m->QueueLen(), 1u);
  EXPECT_EQ(m->InFlightCount(), 2u);
  m->OnBlock(H(1));
  m->OnBlock(H(9));  // never asked for: nothing happens
  m->Fill({&p});
  EXPECT_EQ(p.sent.back(), H(3));
  EXPECT_EQ(m->QueueLen(), 0u);
}

TEST_F(ManagerTest, ExpiryRequeuesAtTheFront) {
  auto m = New(1, 10s, clock);
  RecordingPeer p("a:1");
  m->AddToQueue(W({1, 2}));
  m->Fill({&p});
  clock.Advance(10s);  // exactly the time-out: still in flight
  m->Fill({&p});
  EXPECT_EQ(p.sent.size(), 1u);
  EXPECT_EQ(p.penalties, 0);
  clock.Advance(1ns);
  m->Fill({&p});  // expired, back in front of H(2), sent again
  EXPECT_EQ(p.sent, (std::vector<Hash32>{H(1), H(1)}));
  EXPECT_EQ(p.penalties, 1);
  EXPECT_EQ(m->QueueLen(), 1u);
}

// A peer that left takes its requests with it: the next pass asks the others at once, and nobody
// is penalised for them.
TEST_F(ManagerTest, RequestsOfAPeerThatLeftAreAskedAgainAtOnce) {
  auto m = New(4, 30s, clock);
  RecordingPeer a("a:1"), b("b:1");
  m->AddToQueue(W({1, 2}));
  m->Fill({&a});
  ASSERT_EQ(a.sent.size(), 2u);
  m->Fill({&b});
  EXPECT_EQ(b.sent, (std::vector<Hash32>{H(1), H(2)}));
  EXPECT_EQ(a.penalties + b.penalties, 0);
  EXPECT_EQ(m->InFlightCount(), 2u);
}

TEST_F(ManagerTest, FailedSendRequeuesAndEndsThePass) {
  auto m = New(4, 30s, clock);
  RecordingPeer p("a:1");
  m->AddToQueue(W({1, 2, 3}));
  p.failNext = true;
  m->Fill({&p});
  EXPECT_TRUE(p.sent.empty());
  EXPECT_EQ(m->QueueLen(), 3u);
  m->Fill({&p});
  EXPECT_EQ(p.sent, (std::vector<Hash32>{H(1), H(2), H(3)}));
}

// Nothing passes the queue's bound, and only blocks this node asked for and lost go first: a lost
// block takes the newest queued block's place, and a block never delivered cannot be handed back.
TEST_F(ManagerTest, QueueIsBoundedAndOnlyLostBlocksComeFirst) {
  auto m = New(2, 1s, clock);
  RecordingPeer p("a:1");
  std::vector<Wanted> many;
  for (int i = 1; i <= 100; ++i) many.push_back({H(uint8_t(i)), i});
  m->AddToQueue(many);
  EXPECT_EQ(m->QueueLen(), kQueueFactor * 2);
  m->Fill({&p});  // H(1) and H(2) in flight; two more fit in the queue
  m->AddToQueue(many);
  ASSERT_EQ(m->QueueLen(), kQueueFactor * 2);
  m->Requeue(H(99));  // never delivered: nobody asked for it
  EXPECT_FALSE(m->Wants(H(99)));
  clock.Advance(2s);
  m->Fill({&p});  // both expire, take the two newest places, and are asked again first
  EXPECT_EQ(m->QueueLen(), kQueueFactor * 2 - 2);
  EXPECT_EQ(p.sent, (std::vector<Hash32>{H(1), H(2), H(1), H(2)}));
  EXPECT_FALSE(m->Wants(H(uint8_t(2 + kQueueFactor * 2))));  // the newest gave way
}

TEST_F(ManagerTest, UnservedHashIsDroppedAfterThreeExpiries) {
  auto m = New(1, 1s, clock);
  RecordingPeer p("a:1");
  m->AddToQueue(W({1}));
  m->Fill({&p});
  for (int i = 0; i < kMaxExpiries; ++i) {
    clock.Advance(2s);
    m->Fill({&p});
  }
  EXPECT_EQ(p.sent.size(), size_t(kMaxExpiries));
  EXPECT_EQ(m->QueueLen(), 0u);
  EXPECT_EQ(m->InFlightCount(), 0u);
  EXPECT_EQ(p.penalties, kMaxExpiries);
}

// A block goes only to a peer whose proven tip reaches it; one nobody has proven waits queued
// without holding back the blocks behind it.
TEST_F(ManagerTest, BlocksAreAskedOnlyOfPeersThatProvedThem) {
  auto m = New(8, 30s, clock);
  RecordingPeer low("low:1", 1), high("high:1", 3);
  m->AddToQueue(W({4, 1, 2, 3}));
  m->Fill({&low});
  EXPECT_EQ(low.sent, (std::vector<Hash32>{H(1)}));
  m->Fill({&low, &high});
  EXPECT_EQ(high.sent, (std::vector<Hash32>{H(2), H(3)}));
  EXPECT_EQ(m->QueueLen(), 1u);
  EXPECT_TRUE(m->Wants(H(4)));
}

// A block that arrived and was let go unstored (its parent never came in time) is wanted again
// before everything else, and a full send queue hands a batch back in its order.
TEST_F(ManagerTest, BlocksLetGoAndRefusedSendsAreAskedFirst) {
  auto m = New(2, 30s, clock);
  RecordingPeer p("a:1");
  m->AddToQueue(W({1, 2, 3, 4}));
  m->Fill({&p});
  m->OnBlock(H(1), "a:1", true);
  m->OnBlock(H(2), "a:1", true);
  m->Requeue(H(2));
  m->Requeue(H(2));  // once is enough
  EXPECT_EQ(m->QueueLen(), 3u);
  p.failNext = true;  // the peer's queue is full: nothing is lost
  m->Fill({&p});
  EXPECT_EQ(m->QueueLen(), 3u);
  m->Fill({&p});
  EXPECT_EQ(p.sent, (std::vector<Hash32>{H(1), H(2), H(2), H(3)}));
}

// Arrivals that drain half the requests with hashes still queued wake the driver; a quiet
// Manager lets it sleep the whole wait.
TEST_F(ManagerTest, WaitReturnsEarlyOnlyWithWork) {
  auto m = New(4, 30s, clock);
  RecordingPeer p("a:1");
  EXPECT_FALSE(m->Wait(1ms));
  m->AddToQueue(W({1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(m->Wait(0ns));
  m->Fill({&p});  // four in flight, two queued
  m->OnBlock(H(1));
  EXPECT_FALSE(m->Wait(0ns));
  m->OnBlock(H(2));
  EXPECT_TRUE(m->Wait(0ns));
  m->Requeue(H(1));
  EXPECT_TRUE(m->Wait(0ns));
}

// A request older than three times the median delivery time is asked of a second peer (once) when
// it is the block the chain waits for, or when its peer has delivered nothing for that long; the
// first peer keeps its request and is charged only at its own time-out.
TEST_F(ManagerTest, LateRequestsAreAskedOfAnotherPeer) {
  auto m = New(8, 30s, clock);
  RecordingPeer a("a:1"), b("b:1");
  m->AddToQueue(W({1, 2, 3, 4, 5}));
  m->Fill({&a});
  clock.Advance(1s);
  for (uint8_t i : {2, 3, 4}) m->OnBlock(H(i), "a:1", true);  // delivered in 1 s
  EXPECT_EQ(m->LateAfter(), 3s);
  clock.Advance(2s);  // H(1) and H(5) are 3 s old: not yet
  m->Fill({&a, &b});
  EXPECT_TRUE(b.sent.empty());
  clock.Advance(1ms);
  m->Fill({&a, &b});
  EXPECT_EQ(b.sent, (std::vector<Hash32>{H(1)}));  // a delivered 2 s ago: H(5) waits its turn
  clock.Advance(1s);
  m->Fill({&a, &b});  // a has delivered nothing for 3 s
  EXPECT_EQ(b.sent, (std::vector<Hash32>{H(1), H(5)}));
  m->Fill({&a, &b});  // once only
  EXPECT_EQ(b.sent.size(), 2u);
  EXPECT_EQ(m->InFlightCount(), 2u);
  EXPECT_EQ(a.penalties, 0);
  clock.Advance(31s);
  m->Fill({&a, &b});  // both requests of a expire at a's cost
  EXPECT_EQ(a.penalties, 2);
  EXPECT_EQ(b.penalties, 0);
}

// The second peer asked stands in for a first that left.
TEST_F(ManagerTest, SecondAskSurvivesTheFirstPeerLeaving) {
  auto m = New(8, 30s, clock);
  RecordingPeer a("a:1"), b("b:1");
  m->AddToQueue(W({1}));
  m->Fill({&a});
  clock.Advance(3s);
  m->Fill({&a, &b});
  ASSERT_EQ(b.sent, (std::vector<Hash32>{H(1)}));
  m->Fill({&b});  // a left: H(1) stays with b, not asked a third time
  EXPECT_EQ(b.sent.size(), 1u);
  EXPECT_EQ(m->InFlightCount(), 1u);
  EXPECT_EQ(m->QueueLen(), 0u);
}

// Blocks handed in later never go ahead of those queued; with no room for blocks ahead of their
// parents the driver asks only for the lowest wanted, which is what frees the room.
TEST_F(ManagerTest, WithoutRoomOnlyTheLowestWantedIsAsked) {
  auto m = New(8, 30s, clock);
  RecordingPeer p("a:1");
  m->AddToQueue(W({3, 4}));
  m->Fill({&p});
  m->AddToQueue(W({1, 2, 3, 4, 5}));
  EXPECT_EQ(m->QueueLen(), 3u);
  m->Fill({&p}, false);
  EXPECT_EQ(p.sent, (std::vector<Hash32>{H(3), H(4), H(1)}));
  m->Fill({&p}, false);  // H(2) is not the first wanted while H(1) is in flight
  EXPECT_EQ(p.sent.size(), 3u);
  m->Fill({&p});
  EXPECT_EQ(p.sent, (std::vector<Hash32>{H(3), H(4), H(1), H(2), H(5)}));
}

// Serves what a peer holds: every open ask of it, or only its oldest (a slow peer).
void Deliver(Manager& m, RecordingPeer& p, size_t& done, bool oldestOnly) {
  for (; done < p.sent.size(); ++done) {
    m.OnBlock(p.sent[done], p.ID(), true);
    if (oldestOnly) {
      ++done;
      return;
    }
  }
}

// Requests follow delivery: a peer serving one block a round while another serves all it holds
// ends up with a small share of the window, and the blocks it held are asked of the fast one.
TEST_F(ManagerTest, ASlowPeersShareShrinks) {
  auto m = New(32, 30s, clock);
  RecordingPeer fast("fast:1"), slow("slow:1");
  m->AddToQueue(Chain(500));
  size_t fastDone = 0, slowDone = 0;
  m->Fill({&fast, &slow});
  EXPECT_EQ(m->InFlightOf("slow:1"), kNewPeerShare);  // a few each at the start
  for (int round = 0; round < 12; ++round) {
    clock.Advance(100ms);
    Deliver(*m, fast, fastDone, false);
    Deliver(*m, slow, slowDone, true);
    m->Fill({&fast, &slow});
  }
  EXPECT_LE(m->InFlightOf("slow:1") * 4, m->InFlightOf("fast:1"));
  EXPECT_GT(fast.sent.size(), 6 * slow.sent.size());
}

// A peer that delivers nothing while another delivers gets nothing new once it is late, its blocks
// go to the other, and it is dropped within seconds (not after a 30 s time-out per block).
TEST_F(ManagerTest, ASilentPeerGetsNothingNewAndIsDropped) {
  auto m = New(16, 30s, clock);
  RecordingPeer serving("serving:1"), silent("silent:1");
  m->AddToQueue(Chain(400));
  size_t done = 0;
  m->Fill({&serving, &silent});
  const size_t first = silent.sent.size();
  EXPECT_EQ(first, 8u);
  auto elapsed = 0ms;
  while (silent.drops == 0 && elapsed < 30s) {
    clock.Advance(100ms);
    elapsed += 100ms;
    Deliver(*m, serving, done, false);
    m->Fill({&serving, &silent});
  }
  EXPECT_EQ(silent.drops, 1);
  EXPECT_LE(elapsed, kMinDropAfter + 200ms);
  EXPECT_EQ(silent.sent.size(), first);
  EXPECT_EQ(m->InFlightOf("silent:1"), 0u);
  EXPECT_EQ(silent.penalties, 0);
}

// A peer owing blocks is judged by them alone: a block it hands in that settles nothing it owes
// (its request ended when the other peer delivered it first, or nobody asked it of anyone) leaves
// the debt standing, and the peer is dropped within the drop time like any that delivers nothing.
// Before, any block it sent cleared its debt, and one every few seconds kept it for good.
TEST_F(ManagerTest, AStaleDeliveryClearsNoDebt) {
  struct Case {
    const char* name;
    bool askedOfAnother;  // the stale block: one the serving peer delivered, or one never asked
  };
  for (const Case& c : {Case{"a block the other peer delivered first", true}, Case{"a block nobody asked", false}}) {
    SCOPED_TRACE(c.name);
    auto m = New(16, 30s, clock);
    RecordingPeer serving("serving:1"), owing("owing:1");
    m->AddToQueue(Chain(400));
    m->Fill({&serving, &owing});
    ASSERT_GT(owing.sent.size(), 0u);
    size_t done = 0;
    uint32_t made = 10'000;
    auto elapsed = 0ms;
    while (owing.drops == 0 && elapsed < 40s) {
      clock.Advance(100ms);
      elapsed += 100ms;
      Deliver(*m, serving, done, false);
      if (elapsed % 5s == 0ms) {
        const Hash32 stale = c.askedOfAnother && done > 0 ? serving.sent[done - 1] : N(++made);
        m->OnBlock(stale, "owing:1", true);
      }
      m->Fill({&serving, &owing});
    }
    EXPECT_EQ(owing.drops, 1);
    EXPECT_LE(elapsed, kMinDropAfter + 200ms);
    EXPECT_EQ(serving.drops + serving.penalties, 0);
  }
}

// A peer that alone proved a run of blocks (above what the other peer proved) and delivers one of
// them every 13 s, just inside the drop time, is judged by the block the download waits on from
// it: that block's timer runs from its ask, and the delivery of another stops nothing. It is
// dropped about the drop time after its first blocks were asked, and the peer serving the rest is
// neither dropped nor charged. Before, each delivery cleared its debt, and it held its blocks for
// good.
TEST_F(ManagerTest, APeerCrawlingThroughBlocksOnlyItServesIsJudged) {
  auto m = New(16, 30s, clock);
  RecordingPeer honest("honest:1", 400), crawler("crawler:1");
  // 401 to 440: only the crawler proved them; handed in first, so that it holds some from the start.
  const std::vector<Wanted> all = Chain(440);
  m->AddToQueue({all.begin() + 400, all.end()});
  m->AddToQueue({all.begin(), all.begin() + 400});
  std::set<Hash32> onlyCrawler;
  for (uint32_t i = 401; i <= 440; ++i) onlyCrawler.insert(N(i));
  size_t done = 0, crawled = 0;
  auto elapsed = 0ms;
  std::optional<std::chrono::milliseconds> forkAsked;  // when the crawler was first asked one of its own
  m->Fill({&honest, &crawler});
  while (crawler.drops == 0 && elapsed < 90s) {
    if (!forkAsked && std::any_of(crawler.sent.begin(), crawler.sent.end(), [&](const Hash32& h) { return onlyCrawler.count(h) != 0; })) {
      forkAsked = elapsed;
    }
    clock.Advance(100ms);
    elapsed += 100ms;
    Deliver(*m, honest, done, false);
    if (elapsed % 13s == 0ms) {
      // Its oldest block still wanted.
      while (crawled < crawler.sent.size() && !m->Wants(crawler.sent[crawled])) ++crawled;
      if (crawled < crawler.sent.size()) m->OnBlock(crawler.sent[crawled++], "crawler:1", true);
    }
    m->Fill({&honest, &crawler});
  }
  EXPECT_EQ(crawler.drops, 1);
  ASSERT_TRUE(forkAsked);
  EXPECT_LE(elapsed - *forkAsked, kMinDropAfter + 1s);
  EXPECT_EQ(honest.drops + honest.penalties, 0);
  // What only the crawler proved stays wanted and is asked of nobody else.
  EXPECT_TRUE(m->Wants(N(440)));
  for (const Hash32& h : honest.sent) EXPECT_NE(h, N(401));
}

// A peer that alone proved a run of blocks and whose link carries a frame of its own (a slow link
// sending at its rate, the blocks asked of it behind that frame) is not judged while the frame
// comes, however long, up to a cap sized to its pace (kServingDropCap request time-outs here); one
// whose link is quiet is judged at the drop time as before. Beside it another peer delivers the
// rest all the while. Before, a frame 40 s long on a 32 kbit/s link cost its sender its place at
// the drop time, and a slow sole holder was closed or dropped once a run.
TEST_F(ManagerTest, ASoleHolderIsJudgedOnlyOnceItsLinkIsQuietOrPastItsCap) {
  struct Case {
    const char* name;
    std::chrono::milliseconds streams;   // how long its link carries a frame from the start
    std::chrono::milliseconds delivers;  // when it delivers what it was asked; zero: never
    std::optional<std::chrono::nanoseconds> droppedBy;  // nullopt: never dropped
  };
  const std::chrono::nanoseconds cap = kServingDropCap * 30s;
  for (const Case& c : {
           Case{"quiet link", 0ms, 0ms, kMinDropAfter + 1s},
           Case{"a frame of 40 s, then its blocks", 40s, 41s, std::nullopt},
           Case{"a frame of 40 s, then quiet", 40s, 0ms, 40s + kMinDropAfter + 1s},
           Case{"frames for ever, never its blocks", 200s, 0ms, cap + 1s},
       }) {
    SCOPED_TRACE(c.name);
    auto m = New(16, 30s, clock);
    RecordingPeer honest("honest:1", 400), sole("sole:1");
    const std::vector<Wanted> all = Chain(440);
    m->AddToQueue({all.begin() + 400, all.end()});  // 401 to 440: only the sole holder proved them
    m->AddToQueue({all.begin(), all.begin() + 400});
    const auto start = clock.Now();
    if (c.streams > 0ms) sole.streaming = start;
    size_t done = 0, soleDone = 0;
    auto elapsed = 0ms;
    std::optional<std::chrono::milliseconds> dropped;
    while (elapsed < 220s) {
      m->Fill({&honest, &sole});
      if (sole.drops > 0) {
        dropped = elapsed;
        break;
      }
      clock.Advance(250ms);
      elapsed += 250ms;
      if (elapsed >= c.streams) sole.streaming.reset();
      Deliver(*m, honest, done, false);
      if (c.delivers > 0ms && elapsed >= c.delivers) Deliver(*m, sole, soleDone, false);
    }
    if (c.droppedBy) {
      ASSERT_TRUE(dropped);
      EXPECT_LE(*dropped, *c.droppedBy);
      EXPECT_GE(*dropped, *c.droppedBy - kMinDropAfter);
    } else {
      EXPECT_FALSE(dropped) << "at " << dropped->count() << " ms";
    }
    EXPECT_EQ(honest.drops, 0);
  }
}

// The download is never left with no one to ask: of two peers, one holding back the block only it
// proved (delivering all else) and one that delivered once and then nothing, judged in the same
// pass, the first is dropped and the second stays, the last one to ask. Before, both were dropped.
TEST_F(ManagerTest, TheLastPeerIsKept) {
  auto m = New(16, 30s, clock);
  RecordingPeer quiet("quiet:1", 40), holding("holding:1");  // only the holding peer proved 41
  const std::vector<Wanted> all = Chain(41);
  m->AddToQueue({all.back()});  // asked of the holding peer first
  m->AddToQueue(all);
  m->Fill({&quiet, &holding});
  ASSERT_FALSE(quiet.sent.empty());
  m->OnBlock(quiet.sent.front(), quiet.ID(), true);  // its only delivery, at the asks' time
  size_t done = 0;
  for (auto elapsed = 0ms; elapsed < 20s && holding.drops == 0; elapsed += 100ms) {
    clock.Advance(100ms);
    for (; done < holding.sent.size(); ++done) {
      if (holding.sent[done] != N(41)) m->OnBlock(holding.sent[done], holding.ID(), true);
    }
    m->Fill({&quiet, &holding});
  }
  EXPECT_EQ(holding.drops, 1);
  EXPECT_EQ(quiet.drops, 0);
}

// A peer that delivered all it was asked owes nothing: while another peer goes on delivering the
// blocks only it proved, slowly, for longer than the drop time, the first waits for more without
// being dropped.
TEST_F(ManagerTest, APeerThatDeliveredAllItWasAskedOwesNothing) {
  auto m = New(16, 30s, clock);
  RecordingPeer done("done:1", 10), longer("longer:1");
  m->AddToQueue(Chain(100));  // 11 to 100: only the longer peer proved them
  size_t doneN = 0, longerN = 0;
  for (auto elapsed = 0ms; elapsed < 40s; elapsed += 100ms) {
    m->Fill({&done, &longer});
    clock.Advance(100ms);
    Deliver(*m, done, doneN, false);
    if (elapsed % 1s == 0ms) Deliver(*m, longer, longerN, true);
  }
  EXPECT_EQ(done.drops, 0);
  EXPECT_EQ(longer.drops, 0);
  EXPECT_GE(doneN, 1u);
}

// A change of the wanted chain takes the old chain's blocks out of the queue and out of flight at
// no peer's cost: they are neither asked again nor charged at their time-out, and a peer left with
// none of them owes nothing. Blocks on both chains stay where they are. Before, nothing took the
// blocks of a chain out once queued.
TEST_F(ManagerTest, ReplaceLeavesTheOldChainAtNoPeersCost) {
  auto m = New(4, 10s, clock);
  RecordingPeer a("a:1"), b("b:1");
  m->AddToQueue(W({1, 2, 3, 4, 5, 6}));
  m->Fill({&a, &b});
  ASSERT_EQ(m->InFlightCount(), 4u);
  m->Replace(W({1, 7, 8}));  // H(1) on both chains
  EXPECT_TRUE(m->Wants(H(1)));
  for (uint8_t gone : {2, 3, 4, 5, 6}) EXPECT_FALSE(m->Wants(H(gone))) << int(gone);
  EXPECT_EQ(m->InFlightCount(), 1u);
  EXPECT_EQ(m->QueueLen(), 2u);
  clock.Advance(11s);
  m->Fill({&a, &b});
  EXPECT_EQ(a.penalties + b.penalties, 1);  // only H(1), still wanted, expired
  for (const Hash32& h : a.sent) EXPECT_NE(h, H(2));
  size_t asked = 0;
  for (RecordingPeer* p : {&a, &b}) {
    for (const Hash32& h : p->sent) asked += h == H(7) || h == H(8);
  }
  EXPECT_EQ(asked, 2u);
}

// A peer that alone proved what it was asked (nobody else to compare it with) and delivers nothing
// is not dropped, however long it holds its requests, before or after a delivery: with nobody
// delivering the fault may be the node's own link. A peer compared with others that deliver is
// dropped as before.
TEST_F(ManagerTest, APeerAloneWithItsBlocksIsNotDropped) {
  auto m = New(16, 30s, clock);
  RecordingPeer alone("alone:1"), other("other:1", -1);  // the other proved none of it
  m->AddToQueue(Chain(40));
  const auto passFor = [&](std::chrono::milliseconds d) {
    for (auto elapsed = 0ms; elapsed < d; elapsed += 250ms) {
      m->Fill({&alone, &other});
      clock.Advance(250ms);
    }
  };
  passFor(40s);
  EXPECT_EQ(alone.drops + other.drops, 0);
  ASSERT_FALSE(alone.sent.empty());
  m->OnBlock(alone.sent.front(), "alone:1", true);
  passFor(40s);
  EXPECT_EQ(alone.drops + other.drops, 0);
}

// A switch of the wanted chain keeps the record of delivered blocks whole: a block that left with
// the old chain, came back with the next and was delivered again is still known when it is let go
// unstored, however many blocks were delivered since (up to the record's bound). Before, the switch
// left a stale entry in the record's order, which later pushed the block out early.
TEST_F(ManagerTest, ASwitchKeepsTheDeliveredRecordWhole) {
  auto m = New(128, 30s, clock);
  RecordingPeer a("a:1");
  m->AddToQueue(Chain(1));
  m->Fill({&a});
  m->OnBlock(N(1), "a:1", true);
  m->Replace({});         // the old chain leaves, and N(1) with it
  m->Replace(Chain(1));   // and comes back
  m->Fill({&a});
  m->OnBlock(N(1), "a:1", true);
  std::vector<Wanted> more;
  for (uint32_t i = 2; i <= kDeliveredKept; ++i) more.push_back({N(i), i});
  m->AddToQueue(more);
  for (const Wanted& w : more) m->OnBlock(w.hash);
  m->Requeue(N(1));
  EXPECT_TRUE(m->Wants(N(1)));
}

// A block handed back as wrong (another body under the asked header) is asked of another peer at
// the next pass, first of all, without waiting for its time-out; one let go unstored again and
// again is given up after kMaxExpiries.
TEST_F(ManagerTest, AWrongAnswerIsAskedElsewhereAtOnce) {
  auto m = New(8, 30s, clock);
  RecordingPeer liar("liar:1"), honest("honest:1");
  m->AddToQueue(W({1, 2}));
  m->Fill({&liar});
  ASSERT_EQ(liar.sent, (std::vector<Hash32>{H(1), H(2)}));
  m->OnWrongBlock(H(1), "honest:1");  // not asked of that peer: nothing
  EXPECT_EQ(m->QueueLen(), 0u);
  m->OnWrongBlock(H(1), "liar:1");
  EXPECT_EQ(m->QueueLen(), 1u);
  EXPECT_TRUE(m->Wait(0ns));
  m->Fill({&honest});  // the liar is gone: both go to the honest peer
  EXPECT_EQ(std::set<Hash32>(honest.sent.begin(), honest.sent.end()), (std::set<Hash32>{H(1), H(2)}));
  for (int i = 0; i < kMaxExpiries; ++i) {
    m->OnBlock(H(1), "honest:1", true);
    m->Requeue(H(1));  // refused by the store once more
    m->Fill({&honest});
  }
  EXPECT_FALSE(m->Wants(H(1)));
  EXPECT_EQ(honest.penalties, 0);
}

// One block served every period by a peer that holds some.
void ServeOldest(Manager& m, RecordingPeer& p, size_t& done) {
  if (done < p.sent.size()) m.OnBlock(p.sent[done++], p.ID(), true);
}

// Slow honest peers (a block every 6 s, as over a 12 kbit/s link) beside a fast one, or alone: they
// start with a few requests, get fewer as they deliver little, are never charged for slowness and
// never dropped, and the download completes. Before, a new peer got the mean share, most of it
// expired at the time-out at the peer's cost, and a peer that delivered nothing for 5 s while
// another delivered was dropped.
TEST_F(ManagerTest, SlowPeersAreAskedLessNeverChargedOrDropped) {
  struct Case {
    const char* name;
    int slow;
    bool fast;
    uint32_t blocks;
  };
  for (const Case& c : {Case{"fast beside slow", 1, true, 2'000}, Case{"all slow", 3, false, 40}}) {
    SCOPED_TRACE(c.name);
    auto m = New(128, 30s, clock);
    std::vector<std::unique_ptr<RecordingPeer>> slow;
    for (int i = 0; i < c.slow; ++i) slow.push_back(std::make_unique<RecordingPeer>("slow" + std::to_string(i) + ":1"));
    RecordingPeer fast("fast:1");
    std::vector<Peer*> list;
    for (auto& p : slow) list.push_back(p.get());
    if (c.fast) list.push_back(&fast);
    m->AddToQueue(Chain(c.blocks));
    m->Fill(list);
    for (auto& p : slow) EXPECT_LE(m->InFlightOf(p->ID()), kNewPeerShare);
    std::vector<size_t> done(slow.size());
    size_t fastDone = 0;
    auto elapsed = 0ms;
    while ((m->QueueLen() > 0 || m->InFlightCount() > 0) && elapsed < 600s) {
      clock.Advance(100ms);
      elapsed += 100ms;
      if (elapsed % 6s == 0ms) {
        for (size_t i = 0; i < slow.size(); ++i) ServeOldest(*m, *slow[i], done[i]);
      }
      Deliver(*m, fast, fastDone, false);
      m->Fill(list);
    }
    EXPECT_EQ(m->QueueLen() + m->InFlightCount(), 0u);
    // Three slow peers together take about a third of one's time for all blocks (240 s).
    if (!c.fast) {
      EXPECT_LE(elapsed, 120s);
    }
    for (auto& p : slow) {
      EXPECT_EQ(p->penalties, 0) << p->ID();
      EXPECT_EQ(p->drops, 0) << p->ID();
    }
    EXPECT_EQ(fast.penalties + fast.drops, 0);
  }
}

// A slow honest peer (a block every 2.3 s, as over a 32 kbit/s link) that answers the node's requests
// in order: every 30 s a headers poll, whose answer takes 16 s on its link, goes ahead of the
// blocks asked after it.
struct SlowServer {
  explicit SlowServer(std::string id, std::chrono::milliseconds phase) : peer(std::move(id)), phase(phase) {}
  RecordingPeer peer;
  std::chrono::milliseconds phase;
  std::vector<std::chrono::system_clock::time_point> askedAt;  // of each entry of peer.sent
  size_t done = 0;
  std::optional<std::chrono::system_clock::time_point> pollAt, streamingUntil;

  void noteAsked(std::chrono::system_clock::time_point now) {
    while (askedAt.size() < peer.sent.size()) askedAt.push_back(now);
  }
  // One step of 100 ms at elapsed; whether it delivered a block.
  bool step(Manager& m, std::chrono::system_clock::time_point now, std::chrono::milliseconds elapsed) {
    if ((elapsed + phase) % 30s == 14s && !pollAt) pollAt = now;
    if (streamingUntil) {
      if (now < *streamingUntil) return false;
      streamingUntil.reset();
      m.OnAnswerEnded(peer.ID());
    }
    if (elapsed % 2300ms != 0ms) return false;
    while (done < peer.sent.size() && !m.Wants(peer.sent[done])) ++done;
    // In order: the blocks asked before the poll, then its answer, then the rest.
    if (pollAt && (done == peer.sent.size() || askedAt[done] > *pollAt)) {
      m.OnAnswerBegun(peer.ID(), *pollAt);
      streamingUntil = now + 16s;
      pollAt.reset();
      return false;
    }
    if (done == peer.sent.size()) return false;
    m.OnBlock(peer.sent[done++], peer.ID(), true);
    return true;
  }
};

// Slow honest peers that answer in order beside a fast peer that proves the same chain and serves
// most of it, then goes on serving, goes silent or hangs up near the tip: no slow peer is dropped
// or charged, and the download completes on them; a silent fast peer is the one dropped. Before, a
// slow peer owing a block for the drop time was dropped whenever the fast one had delivered since,
// though every block it held was proved by the others and it was busy answering the node.
TEST_F(ManagerTest, ASlowCoProverBesideAFastPeerIsNotDropped) {
  enum class Fast { serves, silent, hangsUp };
  struct Case {
    const char* name;
    Fast fast;
  };
  for (const Case& c : {Case{"fast serves on", Fast::serves}, Case{"fast goes silent near the tip", Fast::silent},
                        Case{"fast hangs up near the tip", Fast::hangsUp}}) {
    SCOPED_TRACE(c.name);
    constexpr uint32_t kBlocks = 2'000;
    auto m = New(128, 30s, clock);
    RecordingPeer fast("fast:1");
    std::vector<std::unique_ptr<SlowServer>> slow;
    for (int i = 0; i < 3; ++i) {
      slow.push_back(std::make_unique<SlowServer>("slow" + std::to_string(i) + ":1", std::chrono::milliseconds(10'000 * i)));
    }
    m->AddToQueue(Chain(kBlocks));
    size_t fastDone = 0;
    auto elapsed = 0ms;
    while ((m->QueueLen() > 0 || m->InFlightCount() > 0) && elapsed < 900s) {
      std::vector<Peer*> list;
      for (auto& p : slow) list.push_back(&p->peer);
      const bool fastListed = c.fast == Fast::serves || fastDone < kBlocks - 100 ||
                              (c.fast == Fast::silent && fast.drops == 0);
      if (fastListed) list.push_back(&fast);
      m->Fill(list);
      for (auto& p : slow) p->noteAsked(clock.Now());
      clock.Advance(100ms);
      elapsed += 100ms;
      for (auto& p : slow) p->step(*m, clock.Now(), elapsed);
      if (c.fast == Fast::serves || fastDone < kBlocks - 100) Deliver(*m, fast, fastDone, false);
    }
    EXPECT_EQ(m->QueueLen() + m->InFlightCount(), 0u);
    for (auto& p : slow) {
      EXPECT_EQ(p->peer.drops, 0) << p->peer.ID();
      EXPECT_EQ(p->peer.penalties, 0) << p->peer.ID();
    }
    EXPECT_EQ(fast.drops, c.fast == Fast::silent ? 1 : 0);
  }
}

// A serving node takes getdata from one peer at most from a bucket of 120 refilled 25 a second and
// 200 a minute, and bans a peer past that. With a slow peer holding the block the chain waits for
// and a fast peer answering block by block (each arrival wakes a pass), the fast peer's getdata
// stay within both, each carrying a batch. Before, every pass sent it a getdata of a block or two.
TEST_F(ManagerTest, GetdataStaysWithinWhatAServerAdmits) {
  auto m = New(128, 30s, clock);
  RecordingPeer fast("fast:1"), slow("slow:1");
  const std::vector<Wanted> chain = Chain(40'000);
  size_t handed = 0;
  auto handIn = [&] {
    if (m->QueueLen() >= 1'024 || handed == chain.size()) return;
    const size_t n = std::min<size_t>(1'024, chain.size() - handed);
    m->AddToQueue({chain.begin() + std::ptrdiff_t(handed), chain.begin() + std::ptrdiff_t(handed + n)});
    handed += n;
  };
  handIn();
  double tokens = 120;
  auto refilled = clock.Now();
  std::deque<std::chrono::system_clock::time_point> window;
  size_t refused = 0, getdata = 0, fastDone = 0, slowDone = 0;
  auto serverTakes = [&](size_t batches) {
    for (; getdata < batches; ++getdata) {
      const auto now = clock.Now();
      tokens = std::min(120.0, tokens + std::chrono::duration<double>(now - refilled).count() * 25);
      refilled = now;
      while (!window.empty() && now - window.front() >= 60s) window.pop_front();
      if (tokens < 1 || window.size() >= 200) {
        ++refused;
        continue;
      }
      tokens -= 1;
      window.push_back(now);
    }
  };
  m->Fill({&fast, &slow});
  serverTakes(fast.batches.size());
  for (auto elapsed = 0ms; elapsed < 180s; elapsed += 5ms) {
    clock.Advance(5ms);
    if (elapsed % 20s == 0ms) ServeOldest(*m, slow, slowDone);
    if (fastDone < fast.sent.size()) m->OnBlock(fast.sent[fastDone++], "fast:1", true);
    handIn();
    m->Fill({&fast, &slow});
    serverTakes(fast.batches.size());
  }
  EXPECT_EQ(refused, 0u);
  ASSERT_FALSE(fast.batches.empty());
  EXPECT_GE(double(fast.sent.size()) / double(fast.batches.size()), 8.0);
  EXPECT_GE(fastDone, 10'000u);  // the pace still lets a fast peer serve over 50 blocks a second
}

}  // namespace
}  // namespace kwo::syncmgr
