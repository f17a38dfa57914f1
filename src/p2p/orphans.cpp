/*
 * Keeps early blocks in one arrival-ordered list, which owns them, indexed by hash and by parent
 * through list iterators. Put adds at the back and lets go from the front; TakeChildren empties
 * one parent's group. Both remove through eraseLocked, which keeps the indexes and the byte total
 * in step.
 */
#include "p2p/orphans.h"

namespace kwo::p2p {

std::vector<OrphanBlocks::letGo> OrphanBlocks::Put(wire::BlockV1 b, std::optional<chain::RingPayload> payload,
                                                   std::string from) {
  size_t bytes = b.Serialize().size();
  if (payload) {
    for (const auto& tx : *payload) bytes += tx.SerializeFull().size();
  }
  const Hash32 hash = b.Header.HashLE();
  std::vector<letGo> out;
  if (bytes > kMaxOrphanBytes) {
    out.push_back({hash, b.Header.PrevHash, std::move(from)});
    return out;
  }
  NodeLock lock(mu_);
  // The older copy goes first, so its bytes do not count against the new one. Its hash stays held,
  // so it is not reported as let go.
  if (auto it = byHash_.find(hash); it != byHash_.end()) eraseLocked(it->second);
  // With 30 MiB held and 3 MiB arriving, the front goes until at most 29 MiB remain.
  while (!order_.empty() && (order_.size() >= kMaxOrphanBlocks || bytes_ + bytes > kMaxOrphanBytes)) {
    out.push_back({order_.front().block.Header.HashLE(), order_.front().block.Header.PrevHash, order_.front().from});
    eraseLocked(order_.begin());
  }
  const Hash32 parent = b.Header.PrevHash;
  order_.push_back(entry{std::move(b), std::move(payload), bytes, std::move(from)});
  const iter it = std::prev(order_.end());
  byHash_[hash] = it;
  byParent_.emplace(parent, it);
  bytes_ += bytes;
  return out;
}

std::vector<OrphanBlocks::entry> OrphanBlocks::TakeChildren(const Hash32& parent) {
  std::vector<entry> out;
  NodeLock lock(mu_);
  auto [lo, hi] = byParent_.equal_range(parent);
  // Collected first, because eraseLocked removes byParent_ entries and would invalidate the range
  // being walked.
  std::vector<iter> found;
  for (auto it = lo; it != hi; ++it) found.push_back(it->second);
  for (iter it : found) {
    out.push_back(std::move(*it));
    eraseLocked(it);
  }
  return out;
}

size_t OrphanBlocks::Size() const {
  NodeLock lock(mu_);
  return order_.size();
}

size_t OrphanBlocks::Bytes() const {
  NodeLock lock(mu_);
  return bytes_;
}

bool OrphanBlocks::Has(const Hash32& hash) const {
  NodeLock lock(mu_);
  return byHash_.count(hash) != 0;
}

void OrphanBlocks::eraseLocked(iter it) {
  const Hash32 hash = it->block.Header.HashLE();
  byHash_.erase(hash);
  auto [lo, hi] = byParent_.equal_range(it->block.Header.PrevHash);
  // Siblings share this key, so the iterator picks out the one entry to drop.
  for (auto p = lo; p != hi; ++p) {
    if (p->second == it) {
      byParent_.erase(p);
      break;
    }
  }
  bytes_ -= it->bytes;
  order_.erase(it);
}

}  // namespace kwo::p2p
