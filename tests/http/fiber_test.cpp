// Fibers on their own: a handler's frames survive any number of suspensions and resumptions from
// any thread, the current fiber is right on every side of a switch, and the threads that resumed
// a fiber go on working afterwards. Run under ThreadSanitizer too: its record of each thread's and
// each fiber's calls must stay balanced across every switch, or the tool faults reading it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "http/fiber.h"

namespace kwo::http {
namespace {

// A fiber that suspends thousands of times, resumed in turn by two threads (the pool's threads
// resume a waiting handler wherever one is free), keeps its frames, and each thread still takes a
// lock and starts a thread of its own between resumptions.
TEST(Fiber, ManySuspensionsResumedFromAnyThread) {
  constexpr int kRounds = 20000;
  int seen = 0;
  bool inside = true;
  Fiber f([&] {
    int local = 0;  // lives on the fiber's stack across every suspension
    for (int i = 0; i < kRounds; ++i) {
      inside = inside && Fiber::Current() != nullptr;
      ++local;
      Fiber::Current()->Suspend();
    }
    seen = local;
  });
  ASSERT_TRUE(f.ok());
  std::mutex mu;
  std::condition_variable turn;
  int resumes = 0;
  bool ended = false;
  auto resumer = [&](int parity) {
    std::unique_lock lock(mu);
    for (;;) {
      turn.wait(lock, [&] { return ended || resumes % 2 == parity; });
      if (ended) return;
      // Resumed under the lock: never from two threads at once.
      ended = f.Resume();
      ++resumes;
      EXPECT_EQ(Fiber::Current(), nullptr);
      turn.notify_all();
    }
  };
  std::thread a(resumer, 0), b(resumer, 1);
  a.join();
  b.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(f.Suspended());
  EXPECT_TRUE(inside);
  EXPECT_EQ(seen, kRounds);
  EXPECT_EQ(resumes, kRounds + 1);
  // The threads' own records are intact: another thread and a lock work as before.
  std::thread([&] { std::lock_guard lock(mu); }).join();
}

// A fiber resumed from inside another fiber: each side sees itself as current, and the outer one
// is current again once the inner one suspends or ends.
TEST(Fiber, NestedResumeRestoresTheCurrentFiber) {
  std::vector<int> order;
  Fiber* outerSelf = nullptr;
  Fiber inner([&] {
    order.push_back(2);
    Fiber::Current()->Suspend();
    order.push_back(4);
  });
  Fiber outer([&] {
    outerSelf = Fiber::Current();
    order.push_back(1);
    EXPECT_FALSE(inner.Resume());
    EXPECT_EQ(Fiber::Current(), outerSelf);
    order.push_back(3);
    Fiber::Current()->Suspend();
    EXPECT_TRUE(inner.Resume());
    EXPECT_EQ(Fiber::Current(), outerSelf);
    order.push_back(5);
  });
  EXPECT_FALSE(outer.Resume());
  EXPECT_EQ(outerSelf, &outer);
  EXPECT_EQ(Fiber::Current(), nullptr);
  EXPECT_TRUE(outer.Resume());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace kwo::http
