// Locks the compiler can check: the standard library's std::mutex and std::shared_mutex carry no
// thread-safety attributes, so these thin wrappers say what they are (capabilities) and what their
// operations do, and the scoped guards below tell the analysis when a lock is held. Members they
// protect say GUARDED_BY(mu), functions that need them REQUIRES(mu) (see base/thread_annotations.h).
//
// Use the guards: MutexLock for a Mutex, WriterLock and ReaderLock for a SharedMutex or any other
// reader/writer capability with the same operations (the chain engine's lock among them). The
// operations are deliberately not named lock()/unlock(): a standard guard (std::lock_guard,
// std::unique_lock) would hold the lock unseen by the analysis, so it does not compile with them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace kwo {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope; can wait on a condition variable, releasing the mutex meanwhile.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Blocks until cv is notified (or wakes spuriously); the mutex is held again on return, so the
  // caller re-checks its condition in a loop, where the analysis sees the guarded reads.
  void Wait(std::condition_variable& cv) { cv.wait(lk_); }
  // As Wait, returning after d at the latest.
  template <class Rep, class Period>
  void WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d) {
    cv.wait_for(lk_, d);
  }
  // As Wait, returning at t at the latest.
  template <class Clock, class Duration>
  void WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t) {
    cv.wait_until(lk_, t);
  }

 private:
  std::unique_lock<std::mutex> lk_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  bool TryLockShared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a reader/writer capability exclusively for its scope.
template <class M>
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  M& mu_;
};

// Holds a reader/writer capability shared for its scope.
template <class M>
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(M& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  M& mu_;
};

}  // namespace kwo
