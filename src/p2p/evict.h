// Which inbound peer makes room for a newcomer when every inbound slot is taken. Connections that
// only hold a slot must not keep honest peers out, while a newcomer (or a crowd of them from a few
// networks) must not be able to push out the peers that serve this node. So a few peers are
// protected first: those that most recently delivered a new block, those that most recently
// delivered a new transaction, and one from each of a few network groups, the groups picked by a
// hash under this process's secret key so that no one can choose which; of the rest, the one that
// has been idle longest (no frame received) goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace kwo::p2p {

inline constexpr size_t kEvictProtectByBlock = 4;
inline constexpr size_t kEvictProtectByTx = 4;
inline constexpr size_t kEvictProtectGroups = 4;

// What a registered peer last did (times of the node's clock, as nanoseconds since its epoch; 0 for
// never). Written by the connection's threads without a lock, read when choosing whom to evict.
struct peerActivity {
  std::atomic<int64_t> connectedAt{0};
  std::atomic<int64_t> lastRecv{0};
  std::atomic<int64_t> lastBlock{0};
  std::atomic<int64_t> lastTx{0};
};

inline int64_t activityStamp(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One inbound peer that may be evicted.
struct evictionCandidate {
  std::string addr;
  std::string group;  // netGroupKey of addr
  int64_t connectedAt = 0, lastRecv = 0, lastBlock = 0, lastTx = 0;
};

// The address of the peer to evict, or nothing when every candidate is protected.
std::optional<std::string> chooseEvictionVictim(std::vector<evictionCandidate> candidates);

}  // namespace kwo::p2p
