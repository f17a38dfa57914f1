// The engine-wide reader/writer lock of the chain object. Writers are preferred: once a writer
// waits, new readers queue behind it, so a steady stream of queries cannot starve block storage.
// Not re-entrant. It is a capability for the thread-safety analysis: the engine's methods say
// REQUIRES(engineMu) or REQUIRES_SHARED(engineMu), and a caller holds it through WriterLock
// (exclusive) or ReaderLock (shared) below.
#pragma once

#include <pthread.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kwo::chain {

class CAPABILITY("mutex") EngineMutex {
 public:
  EngineMutex();
  ~EngineMutex();
  EngineMutex(const EngineMutex&) = delete;
  EngineMutex& operator=(const EngineMutex&) = delete;

  void Lock() ACQUIRE();
  bool TryLock() TRY_ACQUIRE(true);
  void Unlock() RELEASE();
  void LockShared() ACQUIRE_SHARED();
  bool TryLockShared() TRY_ACQUIRE_SHARED(true);
  void UnlockShared() RELEASE_SHARED();

 private:
  pthread_rwlock_t rw_;
};

// The peer network's own locks (the peer table, a peer's policy or write lock, the ban and sync
// records) are never held while engineMu is taken: a thread waiting for the engine would stall
// every other peer behind the lock it holds. Those locks mark the calling thread while held (see
// p2p/node_lock.h); in debug builds taking engineMu on a marked thread ends the process.
void NoteNodeLockTaken();
void NoteNodeLockReleased();
// How many of those locks the calling thread holds now.
int NodeLocksHeld();

// The guards callers of the engine take: `chain::WriterLock lock(chain.engineMu);` around an
// operation that writes chain state, `chain::ReaderLock` around queries.
using WriterLock = kwo::WriterLock<EngineMutex>;
using ReaderLock = kwo::ReaderLock<EngineMutex>;

}  // namespace kwo::chain
