// The engine-wide reader/writer lock of the chain object. Writers are preferred: once a writer
// waits, new readers queue behind it, so a steady stream of queries cannot starve block storage.
// Not re-entrant. Usable with std::unique_lock (exclusive) and std::shared_lock (shared).
#pragma once

#include <pthread.h>

namespace kwo::chain {

class EngineMutex {
 public:
  EngineMutex();
  ~EngineMutex();
  EngineMutex(const EngineMutex&) = delete;
  EngineMutex& operator=(const EngineMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace kwo::chain
