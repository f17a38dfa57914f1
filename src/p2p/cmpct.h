// Compact block relay and the ring payload sidecar: the per-peer record of a compact block that
// waits for its missing transactions, the rebuild of the block from it, and the node's memory of
// sidecars that arrived before their block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "p2p/budget.h"
#include "p2p/codec.h"
#include "p2p/node_lock.h"
#include "wire/tx.h"
#include "wire/xolun/native_tx.h"

namespace kwo::p2p {

// Most pending compact blocks per peer. A peer that announces a second block while one waits gets
// that block requested whole.
inline constexpr size_t CmpctPendingMaxEntries = 1;
// A record older than this is given up and its whole block requested, whether or not the peer
// sends anything more (the node sweeps every kCmpctExpiryEvery).
inline constexpr auto CmpctPendingMaxAge = std::chrono::seconds(30);
inline constexpr auto kCmpctExpiryEvery = std::chrono::seconds(1);
// Least time between two requests for one record's missing transactions.
inline constexpr auto CmpctPendingRetryAfter = std::chrono::seconds(12);
// Repeated requests before a record is given up.
inline constexpr int CmpctPendingMaxRetries = 2;
// Most transaction ids one pending record holds; a larger compact block is requested whole.
inline constexpr size_t CmpctPendingMaxTotalIDs = 200'000;
// Bytes all pending records of the node hold together (estimated as below); a compact block that
// finds no room is requested whole.
inline constexpr uint64_t kCmpctPendingMaxBytes = uint64_t{32} << 20;
// The estimate: per id its place in txids and its node in missing; per transaction taken from the
// pool twice its serialised size (the parsed form) and its map node.
inline constexpr uint64_t kCmpctPendingIDBytes = 128;
inline constexpr uint64_t kCmpctPendingTxOverhead = 256;

// Sidecars held for blocks not stored yet: at most this many, and this many payload bytes.
inline constexpr size_t kSidecarCacheMaxEntries = 64;
inline constexpr size_t kSidecarCacheMaxBytes = size_t(64) << 20;

using TimePoint = std::chrono::system_clock::time_point;

struct pendingCompactBlock {
  Header80 header80{};
  std::vector<Hash32> txids;  // block order, each id once
  std::map<Hash32, wire::TxV1> txs;
  std::set<Hash32> missing;
  TimePoint createdAt{};
  TimePoint lastReqAt{};
  int retries = 0;
  // Serialised bytes (with witness) of the transactions in txs.
  uint64_t txBytes = 0;
  // The record's share of the node's pending budget, given back when the record goes.
  ByteHold hold;
};

// Header, CompactSize count, each transaction of txids from txs with its witness; the 80 header
// bytes alone when any transaction is absent (which then fails to parse as a block).
Bytes assembleBlock(const pendingCompactBlock& p);

// How filling a record from its ids ended.
enum class cmpctFill {
  complete,   // every transaction at hand
  waiting,    // missing holds the rest
  collision,  // an id repeats: the ids cannot name the block's transactions one to one
  noRoom,     // the record's hold could not grow for a transaction taken from the pool
};

// Fills p.txs and p.missing from p.txids, looking each id up once with have (which may be empty:
// everything is missing). Stops at the first repeated id, before anything more is looked up.
cmpctFill fillFromPool(pendingCompactBlock& p, const std::function<std::optional<wire::TxV1>(const Hash32&)>& have);

// Whether a blocktxn answer of raws can complete p before any of them is parsed: exactly one
// transaction per missing id, and the block within blockLimit bytes.
bool blockTxnFits(const pendingCompactBlock& p, const std::vector<Bytes>& raws, uint64_t blockLimit);

// Files a received transaction under id: false when id was not asked for or is already filled, so
// that each transaction of a block is held once.
bool fillMissing(pendingCompactBlock& p, const Hash32& id, wire::TxV1 tx, uint64_t rawSize);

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
