/*
 * Counts bytes against two bounds, one for the whole budget and one for each key, with every count
 * changed under one mutex. A take checks both bounds before it changes anything, while a force
 * skips them, so a count may stand above its bound. Takes and gives reach a key's entry through a
 * joined share or by a map look-up, and both ways end in the same private helpers, which expect
 * the lock held.
 */
#include "http/budget.h"

#include <algorithm>

namespace kwo::http {

ByteBudget::ByteBudget(uint64_t total, uint64_t perKey)
    : total_(total), perKey_(perKey == 0 || perKey > total ? total : perKey) {}

ByteBudget::Share* ByteBudget::Join(const std::string& key) {
  MutexLock lock(mu_);
  Share& share = entry(key);
  ++share.joined_;
  return &share;
}

ByteBudget::Share* ByteBudget::Join(Share& share) {
  MutexLock lock(mu_);
  ++share.joined_;
  return &share;
}

ByteBudget::Share& ByteBudget::entry(const std::string& key) {
  auto [it, made] = byKey_.try_emplace(key);
  // Set once, when made: a joined share's key is read outside the lock.
  if (made) it->second.key_ = &it->first;
  return it->second;
}

void ByteBudget::Leave(Share* share) {
  MutexLock lock(mu_);
  // The entry may be erased here, so the caller's pointer is dead once this returns.
  --share->joined_;
  settle(*share);
}

void ByteBudget::settle(Share& share) {
  if (share.used_ == 0 && share.joined_ == 0) byKey_.erase(*share.key_);
}

ByteBudget::Short ByteBudget::take(Share& share, uint64_t n) {
  // With a total of 1 MiB and perKey_ at 16 KiB the bound is 64 KiB; with a total of 32 KiB it is
  // 32 KiB.
  const uint64_t keyBound = std::max(perKey_, std::min(kFloor, total_));
  // Subtracting from the bound, after n is known to fit in it, keeps a huge n from wrapping a sum.
  // Owed bytes still count against the key here; only the total check below leaves them out.
  if (n > keyBound || share.used_ > keyBound - n) return Short::Key;
  const uint64_t inUse = used_ > owed_ ? used_ - owed_ : 0;
  if (n > total_ || inUse > total_ - n) return Short::Total;
  used_ += n;
  share.used_ += n;
  publish();
  return Short::None;
}

ByteBudget::Short ByteBudget::Take(Share& share, uint64_t n) {
  MutexLock lock(mu_);
  return take(share, n);
}

ByteBudget::Short ByteBudget::Take(const std::string& key, uint64_t n) {
  MutexLock lock(mu_);
  Share& share = entry(key);
  const Short s = take(share, n);
  // A refused take may have just made the entry; this drops it again, so refusals leave no empty
  // keys behind.
  settle(share);
  return s;
}

ByteBudget::Room ByteBudget::roomFor(const Share* share) const {
  const uint64_t mine = share == nullptr ? 0 : share->used_;
  const uint64_t keyBound = std::max(perKey_, std::min(kFloor, total_));
  const uint64_t inUse = used_ > owed_ ? used_ - owed_ : 0;
  return Room{.total = inUse >= total_ ? 0 : total_ - inUse, .key = mine >= keyBound ? 0 : keyBound - mine};
}

ByteBudget::Room ByteBudget::RoomFor(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = byKey_.find(key);
  return roomFor(it == byKey_.end() ? nullptr : &it->second);
}

ByteBudget::Room ByteBudget::RoomFor(const Share& share) const {
  MutexLock lock(mu_);
  return roomFor(&share);
}

void ByteBudget::force(Share& share, uint64_t n) {
  used_ += n;
  share.used_ += n;
  publish();
}

void ByteBudget::Force(Share& share, uint64_t n) {
  MutexLock lock(mu_);
  force(share, n);
}

// With 100 bytes used and 40 of them owed, giving 60 leaves 40 used and none owed: the total's
// room grows by 20, not 60.
uint64_t ByteBudget::give(Share& share, uint64_t n) {
  n = std::min(n, share.used_);
  share.used_ -= n;
  used_ -= n;
  // Bytes owed are the first given back: the room they stood for was taken already.
  const uint64_t settled = std::min(n, share.owed_);
  share.owed_ -= settled;
  owed_ -= settled;
  publish();
  return n;
}

void ByteBudget::Give(Share& share, uint64_t n) {
  {
    MutexLock lock(mu_);
    n = give(share, n);
  }
  // The share is joined by the caller, so its key stays while the listener hears it.
  if (onFreed_ && n > 0) onFreed_(share.Key());
}

void ByteBudget::Give(const std::string& key, uint64_t n) {
  {
    MutexLock lock(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return;
    n = give(it->second, n);
    settle(it->second);
  }
  if (onFreed_ && n > 0) onFreed_(key);
}

void ByteBudget::Owe(const std::string& key, uint64_t n) {
  MutexLock lock(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  // Capped at what is not yet owed, so marking the same bytes twice cannot push owed_ above used_.
  n = std::min(n, it->second.holds());
  it->second.owed_ += n;
  owed_ += n;
  publish();
}

uint64_t ByteBudget::Used() const {
  MutexLock lock(mu_);
  return used_;
}

uint64_t ByteBudget::UsedBy(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = byKey_.find(key);
  return it == byKey_.end() ? 0 : it->second.used_;
}

}  // namespace kwo::http
