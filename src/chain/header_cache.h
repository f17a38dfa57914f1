// A bounded in-memory cache of 80-byte block headers by block hash. Serving a headers request
// reads up to 2,000 headers; without the cache each one costs a whole raw block read. A header
// never changes under its hash (the hash is the double SHA-256 of those 80 bytes), so an entry is
// never stale; the oldest entries give way once the cache is full.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>

#include "base/bytes.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "pow/header.h"

namespace kwo::chain {

inline constexpr size_t kHeaderCacheEntries = 200'000;

class HeaderCache {
 public:
  using Header = std::array<uint8_t, pow::kHeaderSize>;

  explicit HeaderCache(size_t capacity = kHeaderCacheEntries) : capacity_(capacity) {}
  HeaderCache(const HeaderCache&) = delete;
  HeaderCache& operator=(const HeaderCache&) = delete;

  std::optional<Header> Get(const Hash32& hash) const EXCLUDES(mu_);
  // Keeps header under hash; a hash already present keeps its place.
  void Put(const Hash32& hash, const Header& header) EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);
  // Forgets every entry: after the engine deletes raw blocks, so that a header is served only
  // while its block is stored, as without the cache.
  void Clear() EXCLUDES(mu_);

 private:
  const size_t capacity_;
  // A leaf: held only for the map step, never across a store read or another lock.
  mutable Mutex mu_;
  // Ordered by hash rather than hashed: the keys are block hashes a peer may choose.
  std::map<Hash32, Header> entries_ GUARDED_BY(mu_);
  std::deque<Hash32> order_ GUARDED_BY(mu_);  // insertion order, oldest first
};

}  // namespace kwo::chain
