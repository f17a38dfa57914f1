// A bound, in bytes, on the memory that clients make a server hold: request heads and bodies being
// received, answers waiting to leave, shared data an answer keeps alive. One budget per server,
// with a share per client address, so one address (or a few) cannot take everything while others
// wait. Nothing here allocates: a caller takes bytes before it lets a buffer grow and gives them
// back when the buffer is freed; a caller that finds no room waits (reads nothing more, so the
// socket's own window holds the client back) and is told when bytes come back.
//
// Usable by any server that reads from clients (the HTTP server, the relay gateway): it knows only
// keys (a client's address) and byte counts. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace kwo::http {

class ByteBudget {
 public:
  // total: the bound over every key; perKey: the bound for one key (0 for total).
  ByteBudget(uint64_t total, uint64_t perKey);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Which bound a take found too short: the whole budget's, or the key's own share (checked
  // first: a key at its share waits for its own bytes, whatever the rest of the budget holds).
  enum class Short { None, Total, Key };

  // A key's entry, joined by whoever holds bytes under it for a while (a connection's holds), so
  // that their takes and gives reach it without a lookup by key. Its counts are the budget's,
  // under its lock. Forgotten once nobody has joined it and it holds nothing.
  class Share {
   public:
    const std::string& Key() const { return *key_; }

   private:
    friend class ByteBudget;
    uint64_t holds() const { return used_ > owed_ ? used_ - owed_ : 0; }
    uint64_t used_ = 0;
    uint64_t owed_ = 0;
    size_t joined_ = 0;
    const std::string* key_ = nullptr;  // the map's own copy
  };
  Share* Join(const std::string& key) EXCLUDES(mu_);
  // Joins a share already joined by another (no look-up by key).
  Share* Join(Share& share) EXCLUDES(mu_);
  void Leave(Share* share) EXCLUDES(mu_);
  // As the calls by key below, through a joined share. Force takes n bytes whatever the bounds
  // say: for memory that already exists (an answer built), so that it counts and holds back
  // further reads until it is freed.
  Short Take(Share& share, uint64_t n) EXCLUDES(mu_);
  void Force(Share& share, uint64_t n) EXCLUDES(mu_);
  void Give(Share& share, uint64_t n) EXCLUDES(mu_);
  // Takes n bytes for key when both bounds leave room (Short::None); nothing is taken otherwise. A
  // key's share is never below kFloor, so a small share still lets a client's buffers start.
  Short Take(const std::string& key, uint64_t n) EXCLUDES(mu_);
  bool TryTake(const std::string& key, uint64_t n) { return Take(key, n) == Short::None; }
  // What a take for key could have now: room in the whole budget and in key's share.
  struct Room {
    uint64_t total = 0;
    uint64_t key = 0;
  };
  Room RoomFor(const std::string& key) const EXCLUDES(mu_);
  Room RoomFor(const Share& share) const EXCLUDES(mu_);
  // Gives n bytes back (at most what key holds) and tells the listener that room was made.
  void Give(const std::string& key, uint64_t n) EXCLUDES(mu_);

  // Bytes of key's that a connection the server has closed to make room for others still holds:
  // they are as good as given back (its owner gives them once it has wound down), so the room they
  // stand for can be taken at once. Key's next gives settle the mark first.
  void Owe(const std::string& key, uint64_t n) EXCLUDES(mu_);

  // Heard (outside the lock) after a Give, with the key that gave: a waiter of that key, or one
  // short of the whole budget, may now find room. Set once, before use.
  void OnFreed(std::function<void(const std::string& key)> f) { onFreed_ = std::move(f); }

  // Whether the whole budget has at least n bytes of room, read without the lock: a hint, for a
  // caller that takes bytes once they have arrived and would otherwise have to ask first how many
  // there are.
  bool PlentyOfRoom(uint64_t n) const {
    const uint64_t inUse = inUse_.load(std::memory_order_relaxed);
    return inUse < total_ && total_ - inUse >= n;
  }

  uint64_t Used() const EXCLUDES(mu_);
  uint64_t UsedBy(const std::string& key) const EXCLUDES(mu_);
  uint64_t Total() const { return total_; }
  uint64_t PerKey() const { return perKey_; }

  static constexpr uint64_t kFloor = 64u << 10;

 private:
  const uint64_t total_;
  const uint64_t perKey_;
  std::function<void(const std::string&)> onFreed_;
  mutable Mutex mu_;
  // Node-based: a share stays where it is while the map grows.
  using Uses = std::unordered_map<std::string, Share>;

  // The key's share, made when it has none.
  Share& entry(const std::string& key) REQUIRES(mu_);
  Short take(Share& share, uint64_t n) REQUIRES(mu_);
  void force(Share& share, uint64_t n) REQUIRES(mu_);
  // Gives back at most what the share holds; how much it gave.
  uint64_t give(Share& share, uint64_t n) REQUIRES(mu_);
  Room roomFor(const Share* share) const REQUIRES(mu_);
  // Forgets the share once nobody has joined it and it holds nothing.
  void settle(Share& share) REQUIRES(mu_);

  // Publishes used_ less owed_ for PlentyOfRoom.
  void publish() REQUIRES(mu_) { inUse_.store(used_ > owed_ ? used_ - owed_ : 0, std::memory_order_relaxed); }

  uint64_t used_ GUARDED_BY(mu_) = 0;
  uint64_t owed_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> inUse_{0};
  Uses byKey_ GUARDED_BY(mu_);  // the keys holding bytes or joined
};

// Bytes held against a budget under one key, given back when it ends; it joins the key's share
// for its life, so nothing it does looks the key up. AtLeast asks for room; ShrinkTo gives back.
// Not thread-safe: one owner.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(ByteBudget* b, const std::string& key) : b_(b), share_(b != nullptr ? b->Join(key) : nullptr) {}
  // A second hold under the key of sibling (which stays joined meanwhile), joined without a look-up.
  struct Beside {};
  BudgetHold(Beside, const BudgetHold& sibling)
      : b_(sibling.b_), share_(sibling.b_ != nullptr ? sibling.b_->Join(*sibling.share_) : nullptr) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() {
    Reset();
    if (b_ != nullptr) b_->Leave(share_);
  }

  // Holds at least n bytes: Short::None when it already did or room was found; otherwise which
  // bound was short, and nothing more is held.
  ByteBudget::Short AtLeast(uint64_t n) {
    if (b_ == nullptr || n <= held_) return ByteBudget::Short::None;
    const ByteBudget::Short s = b_->Take(*share_, n - held_);
    if (s == ByteBudget::Short::None) held_ = n;
    return s;
  }
  // Holds at least n bytes whatever the bounds say.
  void ForceAtLeast(uint64_t n) {
    if (b_ == nullptr || n <= held_) return;
    b_->Force(*share_, n - held_);
    held_ = n;
  }
  // Holds exactly n bytes when that is less than now (a buffer shrank).
  void ShrinkTo(uint64_t n) {
    if (b_ == nullptr || n >= held_) return;
    b_->Give(*share_, held_ - n);
    held_ = n;
  }
  void Reset() { ShrinkTo(0); }
  uint64_t Held() const { return held_; }
  const std::string& Key() const { return share_->Key(); }
  // What a take could have now, in the whole budget and in the key's share.
  ByteBudget::Room Room() const { return b_->RoomFor(*share_); }

 private:
  ByteBudget* b_ = nullptr;
  ByteBudget::Share* share_ = nullptr;
  uint64_t held_ = 0;
};

}  // namespace kwo::http
