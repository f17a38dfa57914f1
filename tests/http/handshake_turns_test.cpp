// The order in which handshake steps get the loop, with one step out at a time (one loop thread):
// an address that finishes its handshakes is never ranked behind addresses that abandon theirs, a
// client arriving behind a deep queue of first steps from as many addresses is served within a
// bounded time, and the queue never holds more first steps than the loop could answer in that
// time (the oldest are dropped, unsigned).
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "http/handshake_turns.h"

namespace kwo::http {
namespace {

using namespace std::chrono_literals;

// Runs the turns as they are handed out, recording whose step went and whether it was to go; a
// step stays out until the test says Done, as a loop thread's would until its signature is made.
struct Rig {
  Rig() : turns(1, 64, 30s, &clock) {}

  uint64_t First(const std::string& key) {
    return turns.Queue(key, true, [this, key](bool go) { ran.push_back({key, go}); });
  }
  void Later(const std::string& key) {
    turns.Queue(key, false, [this, key](bool go) { ran.push_back({key, go}); });
  }
  // A whole handshake of key's: its first step, the client's answer, its last step, then the end.
  void Handshake(const std::string& key, HandshakeTurns::End how) {
    First(key);
    turns.Done();
    if (how == HandshakeTurns::End::Finished) {
      Later(key);
      turns.Done();
    }
    turns.Ended(key, how);
  }
  // First steps from prefix0, prefix1, ... in that order.
  void Firsts(const std::string& prefix, int n) {
    for (int a = 0; a < n; ++a) First(prefix + std::to_string(a));
  }
  // n steps end, each letting the next go; where the steps handed out from here begin in ran.
  size_t Go(int n) {
    const size_t from = ran.size();
    for (int i = 0; i < n; ++i) turns.Done();
    return from;
  }
  // Where key's first step went among those handed out since `from` (counting steps that went):
  // ran.size() when it has not gone.
  size_t PlaceOf(const std::string& key, size_t from) const {
    size_t place = 0;
    for (size_t i = from; i < ran.size(); ++i) {
      if (ran[i].first == key && ran[i].second) return place;
      if (ran[i].second) ++place;
    }
    return ran.size();
  }

  struct Step {
    std::string first;
    bool second;
  };
  ManualClock clock{std::chrono::system_clock::time_point{}};
  HandshakeTurns turns;
  std::vector<Step> ran;
};

// An address that has finished many handshakes lately (a NAT, a browser opening several
// connections) and a fresh one both begin ahead of addresses that each left a handshake
// unfinished, however many of those wait.
TEST(HandshakeTurnsOrder, AFinishedHandshakeNeverCountsAgainstItsAddress) {
  for (int finished : {1, 20, 200}) {
    SCOPED_TRACE(finished);
    Rig rig;
    for (int i = 0; i < finished; ++i) rig.Handshake("busy", HandshakeTurns::End::Finished);
    for (int a = 0; a < 100; ++a) rig.Handshake("drop" + std::to_string(a), HandshakeTurns::End::Dropped);
    // One step out keeps the rest queued: the abandoning addresses first, then the busy one and a
    // fresh one.
    rig.First("holder");
    rig.Firsts("drop", 100);
    rig.First("busy");
    rig.First("fresh");
    const size_t from = rig.Go(110);
    EXPECT_LT(rig.PlaceOf("busy", from), 2u) << "behind addresses that abandoned their handshakes";
    EXPECT_LT(rig.PlaceOf("fresh", from), 2u);
  }
}

// Thousands of first steps from as many addresses, none known before, queued longer than the
// short bound: a client arriving now goes within a step or two, not behind all of them.
TEST(HandshakeTurnsOrder, AClientArrivingNowIsNotBehindADeepQueueOfFirstSteps) {
  Rig rig;
  rig.First("holder");
  rig.Firsts("flood", 600);
  rig.clock.Advance(HandshakeTurns::kDeep + 1ms);
  rig.First("now");
  rig.First("after");
  const size_t from = rig.Go(602);
  EXPECT_LT(rig.PlaceOf("now", from), 2u) << "served in arrival order behind the queue";
  EXPECT_LT(rig.PlaceOf("after", from), 2u);
  // The older steps went after them, the newest of those first.
  EXPECT_EQ(rig.PlaceOf("flood599", from), 2u);
  // While the queue is short it is served in arrival order.
  Rig calm;
  calm.First("holder");
  calm.Firsts("a", 5);
  const size_t at = calm.Go(5);
  for (int a = 0; a < 5; ++a) EXPECT_EQ(calm.PlaceOf("a" + std::to_string(a), at), size_t(a));
}

// More first steps than the loop can answer within the bound: the oldest are dropped at once,
// unsigned (their turn says not to go), so the queue holds no more than the bound's worth.
TEST(HandshakeTurnsOrder, TheQueueHoldsNoMoreThanTheLoopAnswersWithinTheBound) {
  Rig rig;
  rig.First("holder");
  const int n = int(3 * HandshakeTurns::kQueueFloor);
  rig.Firsts("flood", n);
  EXPECT_LE(rig.turns.Queued(), HandshakeTurns::kQueueFloor);
  size_t dropped = 0;
  for (const auto& s : rig.ran) {
    if (s.second) continue;
    // The oldest went first: flood0, flood1, ...
    EXPECT_EQ(s.first, "flood" + std::to_string(dropped));
    ++dropped;
  }
  EXPECT_GE(dropped, size_t(n) - HandshakeTurns::kQueueFloor);
}

// First steps keep arriving as fast as the loop serves them, or faster: a step passed over by
// newer ones is still served (told to go) within a client's wait, never only dropped at its end.
TEST(HandshakeTurnsOrder, AStepPassedOverIsServedWithinTheBoundWhileNewOnesKeepArriving) {
  for (double perStep : {1.0, 2.7}) {
    SCOPED_TRACE(perStep);
    Rig rig;
    rig.First("holder");
    rig.Firsts("flood", 600);
    rig.clock.Advance(HandshakeTurns::kDeep + 1ms);
    double owed = 0;
    int n = 0;
    const auto arrive = [&] {
      for (owed += perStep; owed >= 1; owed -= 1) rig.First("new" + std::to_string(n++));
    };
    arrive();
    rig.First("honest");
    const auto queuedAt = rig.clock.Now();
    const size_t from = rig.ran.size();
    // A step a millisecond, each one signed, with new first steps arriving after each.
    while (rig.PlaceOf("honest", from) == rig.ran.size() && rig.clock.Now() - queuedAt < 40s) {
      arrive();
      rig.clock.Advance(1ms);
      rig.turns.Begun();
      rig.turns.Done();
    }
    ASSERT_NE(rig.PlaceOf("honest", from), rig.ran.size()) << "the step passed over was never served";
    EXPECT_LT(rig.clock.Now() - queuedAt, 30s);
    for (const auto& s : rig.ran) EXPECT_FALSE(s.first == "honest" && !s.second) << "dropped unsigned";
  }
}

// A first step whose connection ended while it waited leaves the queue at once: its turn (and
// what it holds, such as its connection) is let go and never runs, and the others go on in order.
TEST(HandshakeTurnsOrder, AStepWhoseConnectionEndedLeavesTheQueueAtOnce) {
  Rig rig;
  rig.First("holder");
  rig.First("a");
  auto held = std::make_shared<int>(0);
  const uint64_t gone = rig.turns.Queue("b", true, [&rig, held](bool go) { rig.ran.push_back({"b", go}); });
  rig.First("c");
  ASSERT_EQ(rig.turns.Queued(), 3u);
  rig.turns.Withdraw(gone);
  EXPECT_EQ(rig.turns.Queued(), 2u);
  EXPECT_EQ(held.use_count(), 1) << "the withdrawn turn is still held";
  rig.turns.Withdraw(gone);  // twice is nothing
  const size_t from = rig.Go(3);
  EXPECT_EQ(rig.PlaceOf("a", from), 0u);
  EXPECT_EQ(rig.PlaceOf("c", from), 1u);
  for (const auto& s : rig.ran) EXPECT_NE(s.first, "b");
}

// An address with handshakes in progress (a NAT with two phones behind it) weighs more than the
// fresh addresses of a flood that never ends: its step still goes within the bound, on the deep
// queue's turns for its oldest step, never only at its drop.
TEST(HandshakeTurnsOrder, AHeavierAddressIsServedWithinTheBoundBehindAnEndlessFloodOfLighterOnes) {
  Rig rig;
  rig.First("nat");
  rig.turns.Done();
  rig.First("nat");
  rig.First("holder");
  rig.turns.Done();  // nat has two in progress; holder's step is out
  rig.First("nat");
  rig.Firsts("fresh", 600);
  rig.clock.Advance(HandshakeTurns::kDeep + 1ms);
  const auto queuedAt = rig.clock.Now();
  const size_t from = rig.ran.size();
  int n = 0;
  while (rig.PlaceOf("nat", from) == rig.ran.size() && rig.clock.Now() - queuedAt < 40s) {
    rig.First("more" + std::to_string(n++));
    rig.clock.Advance(1ms);
    rig.turns.Begun();
    rig.turns.Done();
  }
  ASSERT_NE(rig.PlaceOf("nat", from), rig.ran.size()) << "behind lighter addresses for good";
  EXPECT_LT(rig.clock.Now() - queuedAt, 30s);
}

// The queue's bound follows the handshakes the loop made: turns that made nothing (their
// connection had gone, or found no room) do not raise it.
TEST(HandshakeTurnsOrder, TurnsThatMadeNothingDoNotRaiseTheBound) {
  Rig rig;
  for (int i = 0; i < 20000; ++i) {
    rig.First("x" + std::to_string(i));
    rig.turns.Done();
  }
  rig.clock.Advance(1s);
  rig.First("holder");
  const int n = int(3 * HandshakeTurns::kQueueFloor);
  rig.Firsts("flood", n);
  EXPECT_LE(rig.turns.Queued(), HandshakeTurns::kQueueFloor);
  EXPECT_TRUE(rig.turns.Full());
}

}  // namespace
}  // namespace kwo::http
