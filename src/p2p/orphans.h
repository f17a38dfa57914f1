// Blocks of the parallel download that arrived before their parent. Blocks asked of several peers
// at once come back out of order; storing one whose parent is not stored yet fails, and fetching it
// again later would cost the whole download another round. They wait here, each with the payload
// that came with it, until their parent is stored, and are bounded in count and bytes. The oldest
// give way; the caller hands each block let go back to the download (asked again, first) and
// charges its sender as for a block that does not connect.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string>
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
    std::string from;  // the peer that sent it
  };
  // A block let go to make room, and its sender.
  struct letGo {
    Hash32 hash{};
    Hash32 parent{};
    std::string from;
  };
  // Holds b, sent by from (replacing an earlier copy of it), with the payload that came with it.
  // Returns the blocks let go for room (b itself when it alone is over the bound).
  std::vector<letGo> Put(wire::BlockV1 b, std::optional<chain::RingPayload> payload, std::string from)
      EXCLUDES(mu_);
  // Removes and returns the blocks whose parent is parent, oldest first.
  std::vector<entry> TakeChildren(const Hash32& parent) EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);
  size_t Bytes() const EXCLUDES(mu_);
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
