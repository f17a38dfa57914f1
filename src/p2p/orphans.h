// Blocks of the parallel download that arrived before their parent. Blocks asked of several peers
// at once come back out of order; storing one whose parent is not stored yet fails, and fetching it
// again later would cost the whole download another round. They wait here, each with the payload
// that came with it, until their parent is stored, and are bounded in count and bytes (the oldest
// give way: a later headers answer names them again).
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"
#include "chain/payload.h"
#include "p2p/node_lock.h"
#include "wire/tx.h"

namespace kwo::p2p {

inline constexpr size_t kMaxOrphanBlocks = 1'024;
inline constexpr size_t kMaxOrphanBytes = size_t{32} << 20;

class OrphanBlocks {
 public:
  struct entry {
    wire::BlockV1 block;
    std::optional<chain::RingPayload> payload;
    size_t bytes = 0;
  };
  // Holds b (replacing an earlier copy of it) with the payload that came with it.
  void Put(wire::BlockV1 b, std::optional<chain::RingPayload> payload) EXCLUDES(mu_);
  // Removes and returns the blocks whose parent is parent, oldest first.
  std::vector<entry> TakeChildren(const Hash32& parent) EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);
  bool Has(const Hash32& hash) const EXCLUDES(mu_);

 private:
  using iter = std::list<entry>::iterator;
  void eraseLocked(iter it) REQUIRES(mu_);
  mutable NodeMutex mu_;
  std::list<entry> order_ GUARDED_BY(mu_);  // oldest first
  std::map<Hash32, iter> byHash_ GUARDED_BY(mu_);
  std::multimap<Hash32, iter> byParent_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace kwo::p2p
