// Which inbound peer makes room for a newcomer when every inbound slot is taken. Connections that
// only hold a slot must not keep honest peers out, while a newcomer (or a crowd of them from a few
// networks) must not be able to push out the peers that serve this node. Nothing a connection can
// do cheaply counts: a frame now and then (a keep-alive) buys no protection. Protected first, in
// this order, each from the peers still unprotected:
//   - one peer of each of a few network groups, the groups picked by a hash under this process's
//     secret key so that no one can choose which;
//   - the peers with the lowest round trip (from a getheaders of this node to its answer);
//   - those that most recently delivered a new transaction, and a new block;
//   - the longest-connected half of the rest.
// Of the rest, the youngest connection of the network group holding the most of them goes: a
// crowd from few networks pays for its own churn, and a peer alone in its group goes last.
// Before all of this, a peer whose address is discouraged for not reading (discouraged.h) goes,
// the youngest of them first: it has shown it costs the node, and nothing it did since protects it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace kwo::p2p {

inline constexpr size_t kEvictProtectGroups = 4;
inline constexpr size_t kEvictProtectByLatency = 8;
inline constexpr size_t kEvictProtectByTx = 4;
inline constexpr size_t kEvictProtectByBlock = 4;

// What a registered peer last did (times of the node's clock, as nanoseconds since its epoch; 0 for
// never). Written by the connection's threads without a lock, read when choosing whom to evict.
struct peerActivity {
  std::atomic<int64_t> connectedAt{0};
  // The last bytes that arrived (a frame's progress included); shown when the peer is evicted, no
  // protection.
  std::atomic<int64_t> lastRecv{0};
  // When the frame now arriving began (0: none): a slow link carrying a large frame is busy, and
  // what was asked after it waits behind it.
  std::atomic<int64_t> frameSince{0};
  std::atomic<int64_t> lastBlock{0};
  std::atomic<int64_t> lastTx{0};
  // When the oldest unanswered getheaders to the peer left (0: none), and the shortest round trip
  // measured from one to its answer, in nanoseconds (0: none measured).
  std::atomic<int64_t> headersAskedAt{0};
  std::atomic<int64_t> minRoundTrip{0};
  // Its address was discouraged for not reading when it connected.
  std::atomic<bool> discouraged{false};

  void noteHeadersAsked(int64_t now) {
    int64_t none = 0;
    headersAskedAt.compare_exchange_strong(none, now);
  }
  void noteHeadersAnswered(int64_t now) {
    const int64_t at = headersAskedAt.exchange(0);
    if (at == 0 || now < at) return;
    const int64_t rtt = std::max<int64_t>(now - at, 1);
    int64_t cur = minRoundTrip.load();
    while ((cur == 0 || rtt < cur) && !minRoundTrip.compare_exchange_weak(cur, rtt)) {
    }
  }
};

inline int64_t activityStamp(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One inbound peer that may be evicted.
struct evictionCandidate {
  std::string addr;
  std::string group;  // netGroupKey of addr
  int64_t connectedAt = 0;
  int64_t minRoundTrip = 0;  // 0: none measured
  int64_t lastBlock = 0, lastTx = 0;
  bool discouraged = false;
};

// The address of the peer to evict, or nothing when every candidate is protected.
std::optional<std::string> chooseEvictionVictim(std::vector<evictionCandidate> candidates);

}  // namespace kwo::p2p
