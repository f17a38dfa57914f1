// The checked locks: each guard holds its lock in the mode it names for exactly its scope, and a
// wait releases the mutex while it blocks. (The compile-time contracts are checked by the clang
// build; these check that the wrappers really lock.)
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "base/mutex.h"

namespace kwo {
namespace {

// What another thread may take while the guard is held: probed from a second thread, since a
// try-lock on a lock the probing thread holds itself is undefined.
struct Probe {
  bool exclusive = false;
  bool shared = false;
};

Probe ProbeFromOtherThread(SharedMutex& mu) {
  Probe p;
  std::thread([&] {
    if (mu.TryLock()) {
      p.exclusive = true;
      mu.Unlock();
    }
    if (mu.TryLockShared()) {
      p.shared = true;
      mu.UnlockShared();
    }
  }).join();
  return p;
}

TEST(CheckedLocks, GuardsHoldTheirModeForTheirScope) {
  struct Case {
    const char* name;
    std::function<Probe(SharedMutex&)> whileHeld;
    Probe want;
  };
  const Case cases[] = {
      {"writer", [](SharedMutex& mu) { WriterLock lock(mu); return ProbeFromOtherThread(mu); }, {false, false}},
      {"reader", [](SharedMutex& mu) { ReaderLock lock(mu); return ProbeFromOtherThread(mu); }, {false, true}},
  };
  for (const Case& c : cases) {
    SharedMutex mu;
    const Probe held = c.whileHeld(mu);
    EXPECT_EQ(held.exclusive, c.want.exclusive) << c.name;
    EXPECT_EQ(held.shared, c.want.shared) << c.name;
    const Probe after = ProbeFromOtherThread(mu);
    EXPECT_TRUE(after.exclusive && after.shared) << c.name << ": released at the end of the scope";
  }
}

TEST(CheckedLocks, MutexLockExcludesOthersUntilItsScopeEnds) {
  Mutex mu;
  auto freeForOthers = [&] {
    bool got = false;
    std::thread([&] {
      if (mu.TryLock()) {
        got = true;
        mu.Unlock();
      }
    }).join();
    return got;
  };
  {
    MutexLock lock(mu);
    EXPECT_FALSE(freeForOthers());
  }
  EXPECT_TRUE(freeForOthers());
}

TEST(CheckedLocks, WaitReleasesTheMutexAndHoldsItAgainOnReturn) {
  Mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread setter([&] {
    // Once the waiter holds mu, this thread gets it only while the waiter is inside Wait, so a
    // wait that kept the mutex would never return.
    MutexLock lock(mu);
    ready = true;
    cv.notify_all();
  });
  {
    MutexLock lock(mu);
    while (!ready) lock.Wait(cv);
    EXPECT_TRUE(ready);
    bool othersGotIt = false;
    std::thread([&] {
      if (mu.TryLock()) {
        othersGotIt = true;
        mu.Unlock();
      }
    }).join();
    EXPECT_FALSE(othersGotIt) << "held again after the wait";
  }
  setter.join();
}

TEST(CheckedLocks, WaitForReturnsHoldingTheMutexWithoutANotification) {
  Mutex mu;
  std::condition_variable cv;
  MutexLock lock(mu);
  lock.WaitFor(cv, std::chrono::milliseconds(1));
  bool othersGotIt = false;
  std::thread([&] {
    if (mu.TryLock()) {
      othersGotIt = true;
      mu.Unlock();
    }
  }).join();
  EXPECT_FALSE(othersGotIt);
}

}  // namespace
}  // namespace kwo
