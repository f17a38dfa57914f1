#include "chain/engine_lock.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/process.h"

namespace kwo::chain {
namespace {

// A failing lock call means a broken invariant (double unlock, re-entry); continuing would
// corrupt chain state, so the process ends.
void Check(int rc, const char* what) {
  if (rc != 0) Abort(std::string("engine lock: ") + what + ": " + std::strerror(rc));
}

thread_local int nodeLocksHeld = 0;

void CheckNoNodeLock() {
#ifndef NDEBUG
  if (nodeLocksHeld != 0) Abort("engine lock: taken while a peer network lock is held");
#endif
}

}  // namespace

void NoteNodeLockTaken() { ++nodeLocksHeld; }
void NoteNodeLockReleased() { --nodeLocksHeld; }
int NodeLocksHeld() { return nodeLocksHeld; }

EngineMutex::EngineMutex() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr), "attr init");
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP), "attr kind");
  Check(pthread_rwlock_init(&rw_, &attr), "init");
  pthread_rwlockattr_destroy(&attr);
}

EngineMutex::~EngineMutex() { pthread_rwlock_destroy(&rw_); }

void EngineMutex::Lock() {
  CheckNoNodeLock();
  Check(pthread_rwlock_wrlock(&rw_), "wrlock");
}
bool EngineMutex::TryLock() {
  CheckNoNodeLock();
  const int rc = pthread_rwlock_trywrlock(&rw_);
  if (rc == EBUSY) return false;
  Check(rc, "trywrlock");
  return true;
}
void EngineMutex::Unlock() { Check(pthread_rwlock_unlock(&rw_), "unlock"); }
void EngineMutex::LockShared() {
  CheckNoNodeLock();
  int rc;
  // EAGAIN: the reader count is at its maximum for a moment; wait for one to leave.
  while ((rc = pthread_rwlock_rdlock(&rw_)) == EAGAIN) sched_yield();
  Check(rc, "rdlock");
}
bool EngineMutex::TryLockShared() {
  CheckNoNodeLock();
  const int rc = pthread_rwlock_tryrdlock(&rw_);
  if (rc == EBUSY || rc == EAGAIN) return false;
  Check(rc, "tryrdlock");
  return true;
}
void EngineMutex::UnlockShared() { Check(pthread_rwlock_unlock(&rw_), "unlock"); }

}  // namespace kwo::chain
