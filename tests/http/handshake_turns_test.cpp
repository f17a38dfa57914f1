// The order in which handshake steps get the loop, with one step out at a time (one loop thread):
// an address that finishes its handshakes is never ranked behind addresses that abandon theirs, a
// client arriving behind a deep queue of first steps from as many addresses is served within a
// bounded time, and the queue never holds more first steps than the loop could answer in that
// time (the oldest are dropped, unsigned).
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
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

  void First(const std::string& key) {
    turns.Queue(key, true, [this, key](bool go) { ran.push_back({key, go}); });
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

}  // namespace
}  // namespace kwo::http
