/*
 * Exercises contexts, thread groups and the console sink, with real threads where blocking or
 * joining is the point. The deadline tests hand the context a clock that they move themselves, so
 * an hour can pass without sleeping and the results follow from the Advance calls. Thread group
 * bodies receive a stop context and report back through atomics, which the tests read once the
 * group has stopped or a flag has been seen. The console test installs a sink that refers to a
 * local vector, so it has to take the sink out again.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/console.h"
#include "base/threads.h"

using namespace kwo;
using namespace std::chrono_literals;

namespace {

ManualClock MakeClock() { return ManualClock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))); }

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  // Err() converts to true while the context still runs and to false once it holds the reason for
  // its end.
  EXPECT_TRUE(bg.Err());
  bg.Cancel();  // the root cannot be cancelled
  EXPECT_TRUE(bg.Err());
  EXPECT_FALSE(bg.HasDeadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelEndsTheContextAndItsChildrenOnly) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  Context grandchild = Context::WithCancel(child);
  Context sibling = Context::WithCancel(Context::Background());

  child.Cancel();
  EXPECT_TRUE(parent.Err());
  EXPECT_TRUE(sibling.Err());
  for (const Context* c : {&child, &grandchild}) {
    auto err = c->Err();
    ASSERT_FALSE(err);
    EXPECT_TRUE(Is(err.error(), ErrContextCanceled));
    EXPECT_EQ(err.error().message(), "context canceled");
    EXPECT_TRUE(c->Done());
  }
  // A child made from an ended context starts ended.
  Context late = Context::WithCancel(child);
  EXPECT_TRUE(late.Done());
}

TEST(Context, DeadlineFollowsTheHandedClock) {
  ManualClock clock = MakeClock();
  Context ctx = Context::WithTimeout(Context::Background(), 10s, clock);
  ASSERT_TRUE(ctx.HasDeadline());
  EXPECT_EQ(ctx.Deadline(), clock.Now() + 10s);
  EXPECT_TRUE(ctx.Err());
  clock.Advance(9s);
  EXPECT_TRUE(ctx.Err());
  // 9s and 1s add up to exactly the 10s timeout, so a context counts as ended at its deadline, not
  // only after it.
  clock.Advance(1s);
  auto err = ctx.Err();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "context deadline exceeded");
  EXPECT_TRUE(Is(err.error(), ErrContextDeadlineExceeded));
  // The first reason stays: a later Cancel does not turn an expiry into a cancel.
  ctx.Cancel();
  EXPECT_TRUE(Is(ctx.Err().error(), ErrContextDeadlineExceeded));
}

TEST(Context, ChildDeadlineIsNeverLaterThanItsParents) {
  ManualClock clock = MakeClock();
  Context parent = Context::WithTimeout(Context::Background(), 5s, clock);
  Context longer = Context::WithTimeout(parent, 1h, clock);
  Context shorter = Context::WithTimeout(parent, 1s, clock);
  // One hour would outlast the parent's 5s and is cut down to the parent's deadline; 1s ends
  // sooner and is kept.
  EXPECT_EQ(longer.Deadline(), parent.Deadline());
  EXPECT_EQ(shorter.Deadline(), clock.Now() + 1s);
  clock.Advance(5s);
  EXPECT_TRUE(Is(longer.Err().error(), ErrContextDeadlineExceeded));
  EXPECT_TRUE(Is(shorter.Err().error(), ErrContextDeadlineExceeded));
}

TEST(Context, WaitEndsOnCancelFromAnotherThread) {
  Context ctx = Context::WithCancel(Context::Background());
  // The cancel may come before or after Wait starts to block, and Wait has to return in both
  // orders.
  std::thread canceller([&] { ctx.Cancel(); });
  ctx.Wait();  // returns only because of the cancel; a hang is the failure
  canceller.join();
  EXPECT_TRUE(Is(ctx.Err().error(), ErrContextCanceled));
}

// A hand-moved clock that another thread may read while the test moves it.
class SharedManualClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_.load()));
  }
  // The addition is atomic, so a concurrent Now() reads either the old or the new time. One hour
  // converts to 3600 here.
  void Advance(std::chrono::seconds d) { seconds_ += d.count(); }

 private:
  std::atomic<int64_t> seconds_{1'700'000'000};
};

TEST(Context, WaitEndsWhenAHandMovedClockPassesTheDeadline) {
  SharedManualClock clock;
  // Advance only changes a number and notifies nobody, so a Wait that is already blocked has to
  // look at the clock again by itself to notice that the hour has passed.
  Context ctx = Context::WithTimeout(Context::Background(), 1h, clock);
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    ctx.Wait();
    ended = true;
  });
  clock.Advance(1h);
  waiter.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(Is(ctx.Err().error(), ErrContextDeadlineExceeded));
}

TEST(Context, WaitForGivesUpWithoutAnEnd) {
  Context ctx = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  ctx.Cancel();
  // The context has already ended, so this returns at once instead of using up the hour.
  EXPECT_TRUE(ctx.WaitFor(1h));
}

TEST(ThreadGroup, StopEndsLoopsAndJoinsEveryThread) {
  ThreadGroup group;
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.Start("loop", [&](const Context& stop) {
      // A false result is only a timeout and sends the loop round again. Stop has to wake this
      // wait, or the join would last up to an hour.
      while (!stop.WaitFor(1h)) {
      }
      ++finished;
    }));
  }
  EXPECT_EQ(group.Running(), 4u);
  group.Stop();
  EXPECT_EQ(finished.load(), 4);  // joined: every loop has run to its end
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_TRUE(Is(group.StopSignal().Err().error(), ErrContextCanceled));
  // Nothing starts after a stop, so nothing can escape the join.
  EXPECT_FALSE(group.Start("late", [&](const Context&) { ++finished; }));
  group.Stop();
  EXPECT_EQ(finished.load(), 4);
}

TEST(ThreadGroup, EndedThreadsAreNotHeldForever) {
  ThreadGroup group;
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(group.Start("short", [&](const Context&) { ++done; }));
  while (done.load() < 50) std::this_thread::yield();
  // Had the group let go of none of its ended threads, it would now hold 50 + 1 = 51. A count
  // below 50 therefore means that at least two have been released.
  ASSERT_TRUE(group.Start("long", [](const Context& stop) { stop.Wait(); }));
  // The short threads may not all have flagged their end yet, but most of them have been joined.
  EXPECT_LT(group.Held(), 50u);
  EXPECT_GE(group.Running(), 1u);
  group.Stop();
  EXPECT_EQ(group.Held(), 0u);
}

TEST(ThreadGroup, StopFromOneOfItsOwnThreads) {
  ThreadGroup group;
  std::atomic<bool> otherEnded{false};
  ASSERT_TRUE(group.Start("other", [&](const Context& stop) {
    stop.Wait();
    otherEnded = true;
  }));
  std::atomic<bool> sawOtherEnded{false}, finished{false};
  ASSERT_TRUE(group.Start("stopper", [&](const Context&) {
    group.Stop();  // joins "other", leaves itself
    sawOtherEnded = otherEnded.load();
    // Stored after sawOtherEnded, so once the main thread sees finished it also sees the value to
    // check.
    finished = true;  // the last touch of this test's variables
  }));
  while (!finished.load()) std::this_thread::yield();
  EXPECT_TRUE(sawOtherEnded);
  // The stopper may still be returning from its function at this point. A thread cannot join
  // itself, so the group has to give it up without a join.
  EXPECT_EQ(group.Held(), 0u);
  EXPECT_FALSE(group.Start("late", [](const Context&) {}));
}

TEST(ThreadGroup, EndsWithItsParentContext) {
  Context node = Context::WithCancel(Context::Background());
  ThreadGroup group(node);
  std::atomic<bool> saw{false};
  ASSERT_TRUE(group.Start("loop", [&](const Context& stop) {
    stop.Wait();
    saw = true;
  }));
  node.Cancel();
  // Stop joins the loop's thread, so saw is settled before it is read.
  group.Stop();
  EXPECT_TRUE(saw);
}

TEST(Console, LinesFromManyThreadsArriveWhole) {
  std::vector<std::string> lines;
  // The sink appends to a plain vector without a lock, so it relies on the console to call it for
  // one line at a time.
  console::SetSinkForTest([&](const std::string& l) { lines.push_back(l); });
  std::vector<std::thread> ts;
  // t is captured by value because the loop goes on changing it while the started threads run.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 100; ++i) console::Linef("peer accepted remote=%s local=%s", "10.0.0." + std::to_string(t), "x");
    });
  for (auto& t : ts) t.join();
  console::Line("dial failed addr=1.2.3.4:1\n");
  console::SetSinkForTest(nullptr);
  // 4 threads with 100 lines each, plus the one written after the joins, give 401, and that one
  // must come last.
  ASSERT_EQ(lines.size(), 401u);
  for (size_t i = 0; i < 400; ++i) {
    EXPECT_TRUE(lines[i].starts_with("peer accepted remote=10.0.0.")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" local=x\n")) << lines[i];
  }
  EXPECT_EQ(lines.back(), "dial failed addr=1.2.3.4:1\n");  // no second newline
}

}  // namespace
