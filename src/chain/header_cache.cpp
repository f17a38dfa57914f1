/*
 * Keeps the same hashes in a map for look-up and a deque for age, changing both under one hold of
 * the mutex so that they stay in step.
 */
#include "chain/header_cache.h"

namespace kwo::chain {

std::optional<HeaderCache::Header> HeaderCache::Get(const Hash32& hash) const {
  MutexLock lock(mu_);
  auto it = entries_.find(hash);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void HeaderCache::Put(const Hash32& hash, const Header& header) {
  if (capacity_ == 0) return;
  MutexLock lock(mu_);
  // Queuing a duplicate would make order_ longer than entries_ and evict headers too early.
  if (!entries_.emplace(hash, header).second) return;
  order_.push_back(hash);
  while (order_.size() > capacity_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

void HeaderCache::Clear() {
  MutexLock lock(mu_);
  entries_.clear();
  order_.clear();
}

size_t HeaderCache::Size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace kwo::chain
