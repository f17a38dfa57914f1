#include "syncmgr/manager.h"

#include <gtest/gtest.h>

#include <chrono>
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
  explicit RecordingPeer(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  void PenalizeSlow() override { ++penalties; }
  Status SendGetDataBlock(const Hash32& h) override {
    if (failNext) {
      failNext = false;
      return Fail(ErrorId{"send failed"});
    }
    sent.push_back(h);
    return Ok();
  }
  std::vector<Hash32> sent;
  int penalties = 0;
  bool failNext = false;

 private:
  std::string id_;
};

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
  m->AddToQueue({H(1), H(2), H(1)});
  EXPECT_EQ(m->QueueLen(), 2u);
  m->Fill({&p});  // H(1) in flight, H(2) queued
  m->AddToQueue({H(1), H(2), H(3)});
  EXPECT_EQ(m->QueueLen(), 2u);
  EXPECT_EQ(m->InFlightCount(), 1u);
  m->AddToQueue({});
  EXPECT_EQ(m->QueueLen(), 2u);
}

TEST_F(ManagerTest, OnePassFillsUpToTheLimit) {
  auto m = New(2, 30s, clock);
  RecordingPeer p("a:1");
  m->AddToQueue({H(1), H(2), H(3)});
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
  m->AddToQueue({H(1), H(2)}, "a:1");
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
  m->AddToQueue({H(1), H(2)}, "a:1");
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
  m->AddToQueue({H(1), H(2), H(3)});
  p.failNext = true;
  m->Fill({&p});
  EXPECT_TRUE(p.sent.empty());
  EXPECT_EQ(m->QueueLen(), 3u);
  m->Fill({&p});
  EXPECT_EQ(p.sent, (std::vector<Hash32>{H(1), H(2), H(3)}));
}

TEST_F(ManagerTest, QueueIsBounded) {
  auto m = New(2, 30s, clock);
  std::vector<Hash32> many;
  for (int i = 0; i < 100; ++i) many.push_back(H(uint8_t(i)));
  m->AddToQueue(many);
  EXPECT_EQ(m->QueueLen(), kQueueFactor * 2);
}

TEST_F(ManagerTest, UnservedHashIsDroppedAfterThreeExpiries) {
  auto m = New(1, 1s, clock);
  RecordingPeer p("a:1");
  m->AddToQueue({H(1)}, "a:1");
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

TEST_F(ManagerTest, ExpiryCostsOnlyAnAnnouncer) {
  auto m = New(1, 1s, clock);
  RecordingPeer y("y:1");
  m->AddToQueue({H(1)}, "x:1");  // announced by x, served by nobody
  m->Fill({&y});
  clock.Advance(2s);
  m->Fill({&y});
  EXPECT_EQ(y.sent.size(), 2u);
  EXPECT_EQ(y.penalties, 0);
}

// A block that arrived and was let go unstored (its parent never came in time) is wanted again
// before everything else, and a full send queue hands a batch back in its order.
TEST_F(ManagerTest, BlocksLetGoAndRefusedSendsAreAskedFirst) {
  auto m = New(2, 30s, clock);
  RecordingPeer p("a:1");
  m->AddToQueue({H(1), H(2), H(3), H(4)});
  m->Fill({&p});
  m->OnBlock(H(1));
  m->OnBlock(H(2));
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
  m->AddToQueue({H(1), H(2), H(3), H(4), H(5), H(6)});
  EXPECT_TRUE(m->Wait(0ns));
  m->Fill({&p});  // four in flight, two queued
  m->OnBlock(H(1));
  EXPECT_FALSE(m->Wait(0ns));
  m->OnBlock(H(2));
  EXPECT_TRUE(m->Wait(0ns));
  m->Requeue(H(1));
  EXPECT_TRUE(m->Wait(0ns));
}

// The block the chain waits for (the first wanted) is asked of a second peer once it is older than
// twice the median delivery time; the first keeps its request and is charged only at its own
// time-out. Later blocks are left alone.
TEST_F(ManagerTest, TheLowestBlockIsAskedOfAnotherPeerAfterAShortWait) {
  auto m = New(8, 30s, clock);
  RecordingPeer a("a:1"), b("b:1");
  m->AddToQueue({H(1), H(2), H(3), H(4), H(5)}, "a:1");
  m->Fill({&a});
  clock.Advance(1s);
  for (uint8_t i : {2, 3, 4}) m->OnBlock(H(i));  // delivered in 1 s
  EXPECT_EQ(m->HurryAfter(), 2s);
  clock.Advance(1s);  // H(1) is 2 s old: not yet
  m->Fill({&a, &b});
  EXPECT_TRUE(b.sent.empty());
  clock.Advance(1ms);
  m->Fill({&a, &b});
  EXPECT_EQ(b.sent, (std::vector<Hash32>{H(1)}));
  m->Fill({&a, &b});  // once only
  EXPECT_EQ(b.sent.size(), 1u);
  EXPECT_EQ(m->InFlightCount(), 2u);
  EXPECT_EQ(a.penalties, 0);
  clock.Advance(30s);
  m->Fill({&a, &b});  // both requests of a expire at a's cost
  EXPECT_EQ(a.penalties, 2);
  EXPECT_EQ(b.penalties, 0);
}

// The second peer asked stands in for a first that left.
TEST_F(ManagerTest, SecondAskSurvivesTheFirstPeerLeaving) {
  auto m = New(8, 30s, clock);
  RecordingPeer a("a:1"), b("b:1");
  m->AddToQueue({H(1)});
  m->Fill({&a});
  clock.Advance(3s);
  m->Fill({&a, &b});
  ASSERT_EQ(b.sent, (std::vector<Hash32>{H(1)}));
  m->Fill({&b});  // a left: H(1) stays with b, not asked a third time
  EXPECT_EQ(b.sent.size(), 1u);
  EXPECT_EQ(m->InFlightCount(), 1u);
  EXPECT_EQ(m->QueueLen(), 0u);
}

// A headers answer names the blocks from the node's tip on: new hashes listed before ones already
// wanted were lost on the way and come first. With no room for blocks ahead of their parents the
// driver asks only for the first wanted, which is what frees the room.
TEST_F(ManagerTest, BlocksFoundMissingBelowWantedOnesComeFirst) {
  auto m = New(8, 30s, clock);
  RecordingPeer p("a:1");
  m->AddToQueue({H(3), H(4)});
  m->Fill({&p});
  m->AddToQueue({H(1), H(2), H(3), H(4), H(5)});
  EXPECT_EQ(m->QueueLen(), 3u);
  m->Fill({&p}, false);
  EXPECT_EQ(p.sent, (std::vector<Hash32>{H(3), H(4), H(1)}));
  m->Fill({&p}, false);  // H(2) is not the first wanted while H(1) is in flight
  EXPECT_EQ(p.sent.size(), 3u);
  m->Fill({&p});
  EXPECT_EQ(p.sent, (std::vector<Hash32>{H(3), H(4), H(1), H(2), H(5)}));
}

}  // namespace
}  // namespace kwo::syncmgr
