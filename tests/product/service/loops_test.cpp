// The background loops with counting passes and 50 ms periods. Only lower bounds of time are
// asserted (a pass may start late on a busy machine, never early), plus what holds whatever the
// timing: no overlap, at most one pass per period, nothing after the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "product/service/loops.h"
#include "product/service/service.h"
#include "support/tempdir.h"

namespace kwo::product::service {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
constexpr auto kPeriod = 50ms;

// Records when each pass starts and fails the test if two passes of one loop ever overlap.
class CountingPass {
 public:
  explicit CountingPass(std::chrono::milliseconds firstPassLength = 0ms) : firstLength_(firstPassLength) {}
  Pass fn() {
    return [this](const Context&) {
      EXPECT_FALSE(inside_.exchange(true)) << "passes overlap";
      const auto t = steady::now();
      bool first;
      {
        MutexLock l(mu_);
        first = starts_.empty();
        starts_.push_back(t);
      }
      if (first) std::this_thread::sleep_for(firstLength_);
      inside_ = false;
    };
  }
  std::vector<steady::time_point> starts() {
    MutexLock l(mu_);
    return starts_;
  }
  size_t count() { return starts().size(); }
  // Waits (without a time limit of its own: ctest's time-out bounds it) for n passes.
  void waitFor(size_t n) {
    while (count() < n) std::this_thread::sleep_for(1ms);
  }

 private:
  std::chrono::milliseconds firstLength_;
  std::atomic<bool> inside_{false};
  Mutex mu_;
  std::vector<steady::time_point> starts_ GUARDED_BY(mu_);
};

// The period a time falls in, counted from the loop's start.
int64_t cellOf(steady::time_point t, steady::time_point start) { return (t - start) / kPeriod; }

TEST(PeriodicLoop, FirstPassAfterOnePeriodAndLongPassesCollapseTicks) {
  CountingPass counting(120ms);
  Context ctx = Context::WithCancel(Context::Background());
  const auto start = steady::now();
  std::thread loop([&] { runPeriodicLoop(ctx, kPeriod, counting.fn(), start); });
  counting.waitFor(6);
  ctx.Cancel();
  loop.join();

  auto starts = counting.starts();
  ASSERT_GE(starts.size(), 6u);
  EXPECT_GE(starts[0] - start, kPeriod) << "nothing runs within the first period";
  // The 120 ms first pass lets two ticks fall due; they make one immediate pass, not two, so no two
  // passes ever start within one period.
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GT(cellOf(starts[i], start), cellOf(starts[i - 1], start)) << "pass " << i;
  EXPECT_GE(starts[1] - starts[0], 120ms);
}

TEST(PeriodicLoop, CancelDuringAPassLetsItFinishAndStartsNoOther) {
  std::atomic<int> started{0}, finished{0};
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> cancelled{false};
  Pass pass = [&](const Context& c) {
    ++started;
    while (!cancelled) std::this_thread::sleep_for(1ms);
    // The pass sees the end and still runs to its own end.
    EXPECT_TRUE(c.Done());
    std::this_thread::sleep_for(2 * kPeriod);
    ++finished;
  };
  std::thread loop([&] { runPeriodicLoop(ctx, kPeriod, pass); });
  while (started == 0) std::this_thread::sleep_for(1ms);
  ctx.Cancel();
  cancelled = true;
  loop.join();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(finished, 1);
}

TEST(PeriodicLoop, AContextEndedBeforeTheFirstTickRunsNothing) {
  std::atomic<int> passes{0};
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  runPeriodicLoop(ctx, kPeriod, [&](const Context&) { ++passes; });
  EXPECT_EQ(passes, 0);
}

class ServiceLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.DBPath = dir_ / "m.sqlite";
    c.WalletsRoot = dir_ / "wallets";
    c.DataEncryptionKey = std::string(64, 'b');
    c.WebhookInterval = kPeriod;
    c.BackgroundSyncInterval = 2 * kPeriod;
    auto s = NewService(c);
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
  }
  kwo::testing::TempDir dir_;
  std::unique_ptr<Service> svc_;
};

TEST_F(ServiceLoopsTest, TwoLoopsOnTheirOwnPeriodsOutliveCloseButNotTheObject) {
  CountingPass webhook, runtime;
  const auto start = steady::now();
  svc_->startLoops(Context::Background(), webhook.fn(), runtime.fn());
  // A second start must not add a second pair of loops.
  CountingPass extra;
  svc_->startLoops(Context::Background(), extra.fn(), extra.fn());

  webhook.waitFor(1);
  runtime.waitFor(1);
  EXPECT_GE(webhook.starts()[0] - start, kPeriod);
  EXPECT_GE(runtime.starts()[0] - start, 2 * kPeriod);

  // Close ends the database, not the loops.
  ASSERT_TRUE(svc_->Close());
  const size_t before = webhook.count();
  webhook.waitFor(before + 1);

  // The destructor ends and joins both loops: nothing runs once it returns.
  svc_.reset();
  const size_t w = webhook.count(), r = runtime.count();
  std::this_thread::sleep_for(3 * kPeriod);
  EXPECT_EQ(webhook.count(), w);
  EXPECT_EQ(runtime.count(), r);
  EXPECT_EQ(extra.count(), 0u);
}

TEST_F(ServiceLoopsTest, TheStartContextEndsTheLoops) {
  CountingPass webhook, runtime;
  Context ctx = Context::WithCancel(Context::Background());
  svc_->startLoops(ctx, webhook.fn(), runtime.fn());
  webhook.waitFor(1);
  ctx.Cancel();
  // Give a loop that missed the end every chance to run again.
  std::this_thread::sleep_for(4 * kPeriod);
  const size_t w = webhook.count(), r = runtime.count();
  std::this_thread::sleep_for(4 * kPeriod);
  EXPECT_EQ(webhook.count(), w);
  EXPECT_EQ(runtime.count(), r);
}

}  // namespace
}  // namespace kwo::product::service
