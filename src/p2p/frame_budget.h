// Who holds the node-wide frame budget. Each connection's reader has one FrameHolder: the bytes its
// unfinished frame has taken from the budget and when that frame began. When a frame finds the
// budget full, room is made by dropping the connection that holds the most of it the longest
// (bytes times age), never the one asking with a smaller, newer frame: a peer that pins the budget
// with frames it never finishes loses its connection to the next honest frame, instead of the
// honest frame waiting for the pinned bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/thread_annotations.h"
#include "p2p/node_lock.h"

namespace kwo::p2p {

class FrameHolder {
 public:
  // drop ends the connection (from another thread: it only shuts the link down).
  explicit FrameHolder(std::function<void()> drop) : drop_(std::move(drop)) {}

  // A frame began (its first byte arrived) / ended; Held: what it has taken from the budget.
  void Begin() {
    startNs_.store(nowNs(), std::memory_order_relaxed);
    held_.store(0, std::memory_order_relaxed);
  }
  void SetHeld(uint64_t n) { held_.store(n, std::memory_order_relaxed); }
  void End() { held_.store(0, std::memory_order_relaxed); }
  uint64_t Held() const { return held_.load(std::memory_order_relaxed); }
  // Held bytes times the age of the frame, in byte-milliseconds.
  double Weight(int64_t nowNs) const;
  // Whether the connection was dropped to make room.
  bool Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  static int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  friend class FrameHolders;
  std::function<void()> drop_;
  std::atomic<uint64_t> held_{0};
  std::atomic<int64_t> startNs_{0};
  std::atomic<bool> dropped_{false};
};

class FrameHolders {
 public:
  // A holder for a new connection; Leave when it closes.
  std::shared_ptr<FrameHolder> Join(std::function<void()> drop) EXCLUDES(mu_);
  void Leave(const FrameHolder* h) EXCLUDES(mu_);
  // Drops the holder other than asker with the greatest weight. Unless force, only one weighing
  // more than asker would with want more bytes. The holder dropped, or null (its bytes come back
  // once its reader ends: Held() falls to 0).
  std::shared_ptr<FrameHolder> DropHeaviest(const FrameHolder& asker, uint64_t want, bool force) EXCLUDES(mu_);

 private:
  mutable NodeMutex mu_;
  std::vector<std::shared_ptr<FrameHolder>> holders_ GUARDED_BY(mu_);
};

}  // namespace kwo::p2p
