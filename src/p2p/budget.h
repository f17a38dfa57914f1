// Node-wide byte budgets. Memory a peer can make the node hold (a frame still arriving, a compact
// block waiting for its transactions) is taken from a budget shared by all peers before it is
// allocated, and given back when the memory goes, so that many peers together cannot hold more
// than the budget whatever each of them declares.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace kwo::p2p {

class ByteBudget {
 public:
  explicit ByteBudget(uint64_t cap) : cap_(cap) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes n bytes when they fit under the cap; false takes nothing.
  bool TryTake(uint64_t n) {
    uint64_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (n > cap_ || cur > cap_ - n) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  // Takes n bytes whether or not they fit: for memory the node holds without refusal (an answer to
  // its own request), counted so that others see the budget as full.
  void Force(uint64_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void Give(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  uint64_t InUse() const { return used_.load(std::memory_order_relaxed); }
  uint64_t Cap() const { return cap_; }

 private:
  const uint64_t cap_;
  std::atomic<uint64_t> used_{0};
};

// Bytes taken from a budget on behalf of one holder, given back when the holder goes. Move-only.
class ByteHold {
 public:
  ByteHold() = default;
  explicit ByteHold(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
  ByteHold(ByteHold&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  ByteHold& operator=(ByteHold&& o) noexcept {
    if (this != &o) {
      Release();
      budget_ = std::move(o.budget_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ByteHold(const ByteHold&) = delete;
  ByteHold& operator=(const ByteHold&) = delete;
  ~ByteHold() { Release(); }

  // Takes n more bytes; false (nothing taken) when the budget has no room. Without a budget every
  // take succeeds and nothing is counted.
  bool Grow(uint64_t n) {
    if (!budget_ || n == 0) return true;
    if (!budget_->TryTake(n)) return false;
    bytes_ += n;
    return true;
  }
  // Takes n more bytes even past the cap (ByteBudget::Force).
  void Force(uint64_t n) {
    if (!budget_ || n == 0) return;
    budget_->Force(n);
    bytes_ += n;
  }
  uint64_t Bytes() const { return bytes_; }
  void Release() {
    if (budget_ && bytes_ != 0) budget_->Give(bytes_);
    bytes_ = 0;
  }

 private:
  std::shared_ptr<ByteBudget> budget_;
  uint64_t bytes_ = 0;
};

}  // namespace kwo::p2p
