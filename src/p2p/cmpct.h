// Compact block relay and the ring payload sidecar: the per-peer record of a compact block that
// waits for its missing transactions, the rebuild of the block from it, and the node's memory of
// sidecars that arrived before their block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "p2p/codec.h"
#include "p2p/node_lock.h"
#include "wire/tx.h"
#include "wire/xolun/native_tx.h"

namespace kwo::p2p {

// Most pending compact blocks per peer; beyond it the oldest is dropped without a request.
inline constexpr size_t CmpctPendingMaxEntries = 128;
// A record older than this is given up and its whole block requested.
inline constexpr auto CmpctPendingMaxAge = std::chrono::seconds(30);
// Least time between two requests for one record's missing transactions.
inline constexpr auto CmpctPendingRetryAfter = std::chrono::seconds(12);
// Repeated requests before a record is given up.
inline constexpr int CmpctPendingMaxRetries = 2;
// Most transaction ids all pending records of one peer hold together: 128 records of the largest
// compact block would otherwise pin about 12 million ids per peer.
inline constexpr size_t CmpctPendingMaxTotalIDs = 200'000;

// Sidecars held for blocks not stored yet: at most this many, and this many payload bytes.
inline constexpr size_t kSidecarCacheMaxEntries = 64;
inline constexpr size_t kSidecarCacheMaxBytes = size_t(64) << 20;

using TimePoint = std::chrono::system_clock::time_point;

struct pendingCompactBlock {
  Header80 header80{};
  std::vector<Hash32> txids;  // block order
  std::map<Hash32, wire::TxV1> txs;
  std::set<Hash32> missing;
  TimePoint createdAt{};
  TimePoint lastReqAt{};
  int retries = 0;
};

// Header, CompactSize count, each transaction of txids from txs with its witness; the 80 header
// bytes alone when any transaction is absent (which then fails to parse as a block).
Bytes assembleBlock(const pendingCompactBlock& p);

// Sidecars whose block is unknown, newest last; the oldest give way beyond the bounds. They are
// never written to the store from here: the block's arrival takes one out and stores it through the
// engine, which checks it against the block's commitment.
class SidecarCache {
 public:
  // Holds txs for hash (bytes: its size on the wire), replacing an earlier one for the same hash.
  void Put(const Hash32& hash, std::vector<wire::XolunNativeTxV1> txs, size_t bytes) EXCLUDES(mu_);
  // Removes and returns the sidecar of hash.
  std::optional<std::vector<wire::XolunNativeTxV1>> Take(const Hash32& hash) EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);
  size_t Bytes() const EXCLUDES(mu_);

 private:
  struct entry {
    Hash32 hash{};
    std::vector<wire::XolunNativeTxV1> txs;
    size_t bytes = 0;
  };
  void eraseLocked(std::list<entry>::iterator it) REQUIRES(mu_);
  mutable NodeMutex mu_;
  std::list<entry> order_ GUARDED_BY(mu_);
  std::map<Hash32, std::list<entry>::iterator> byHash_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace kwo::p2p
