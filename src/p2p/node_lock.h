// The peer network's own locks. Each marks the holding thread for the chain engine's debug check:
// the engine lock is never taken while one of these is held (a thread waiting for the engine would
// stall every peer queued behind the lock it holds).
#pragma once

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "chain/engine_lock.h"

namespace kwo::p2p {

class CAPABILITY("mutex") NodeMutex {
 public:
  NodeMutex() = default;
  NodeMutex(const NodeMutex&) = delete;
  NodeMutex& operator=(const NodeMutex&) = delete;

  void Lock() ACQUIRE() {
    mu_.Lock();
    chain::NoteNodeLockTaken();
  }
  void Unlock() RELEASE() {
    chain::NoteNodeLockReleased();
    mu_.Unlock();
  }

 private:
  Mutex mu_;
};

// Holds a NodeMutex for its scope.
using NodeLock = kwo::WriterLock<NodeMutex>;

}  // namespace kwo::p2p
