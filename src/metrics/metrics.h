// The node's health figures: eighteen process-wide counters the node's sampler stores once a
// second, served as Prometheus text at "/metrics". Each value is one atomic: readers may see
// values of different sampling passes, never a torn one.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kwo::metrics {

inline std::atomic<int64_t> PeersCount{0};
inline std::atomic<int64_t> ChainHeight{0};
inline std::atomic<int64_t> MempoolTxs{0};
inline std::atomic<int64_t> MempoolBytes{0};
inline std::atomic<int64_t> MempoolEvictedTotal{0};
inline std::atomic<int64_t> MempoolRejectedLowFeeTotal{0};
inline std::atomic<int64_t> P2PTxRateLimitDropsTotal{0};
inline std::atomic<int64_t> P2PTxRateLimitActivePeers{0};
inline std::atomic<int64_t> P2PHardBansTotal{0};
inline std::atomic<int64_t> P2PHardBanRejectsTotal{0};
inline std::atomic<int64_t> P2PHardBanActiveIPs{0};
inline std::atomic<int64_t> P2PHardBanActiveCIDR24{0};
inline std::atomic<int64_t> P2PGetAddrSentTotal{0};
inline std::atomic<int64_t> P2PGetAddrServedTotal{0};
inline std::atomic<int64_t> P2PAddrReceivedTotal{0};
inline std::atomic<int64_t> P2PAddrSentTotal{0};
inline std::atomic<int64_t> P2PAddrStoredTotal{0};
inline std::atomic<int64_t> P2PAddrDroppedTotal{0};

inline const ErrorId ErrAlreadyStarted{"metrics: endpoint already started"};

// The exposition text as it stands now; each value is read once, right before its line.
std::string Render();

// Listens on listen ("host:port") and serves the endpoint on background threads. A listen error
// comes back at once; later serving problems only end single connections.
Status Start(std::string_view listen);
// Closes the endpoint and waits for its threads. Idempotent; a later Start may serve again.
void Stop();
// The bound address ("127.0.0.1:40123"), empty while not serving.
std::string Addr();

}  // namespace kwo::metrics
