// Constants of header polling and the per-peer block-download window.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kwo::p2p {

inline constexpr size_t kIBDWindow = 64;             // block requests in flight per peer
inline constexpr int64_t kIBDFullPage = 500;         // block entries after which the next page follows at once
inline constexpr size_t kIBDQueueMax = 4'096;        // block requests waiting per peer; more are dropped
inline constexpr int64_t kIBDFullHeaders = 2'000;    // headers in an answer after which the peer has more
// The window's getdata pace: under the peer's getdata bucket (120, 25 a second) and its count of
// 200 a minute, with room left for the node's other getdata (transactions, compact fallbacks).
inline constexpr int64_t kIBDGetdataBurst = 100;
inline constexpr int64_t kIBDGetdataPerS = 20;
inline constexpr size_t kIBDGetdataPerWindow = 180;
inline constexpr auto kIBDPaceEvery = std::chrono::milliseconds(200);  // retry of a held window
// The parallel download's driver: a pass every kParallelPassEvery (sooner when woken), the stop
// signal looked at every kParallelStopCheck, and headers asked again once the chain has stood
// still for kParallelResumeGap below a proven tip (and at most that often).
// The resume gap doubles with each round that brought no block, up to kParallelResumeMaxGap; each
// round asks every peer.
inline constexpr auto kParallelPassEvery = std::chrono::milliseconds(500);
inline constexpr auto kParallelStopCheck = std::chrono::milliseconds(100);
inline constexpr auto kParallelResumeGap = std::chrono::seconds(2);
inline constexpr auto kParallelResumeMaxGap = std::chrono::seconds(32);
// With the parallel download, an inv naming unknown blocks asks its sender for headers at most this
// often: the inv itself queues nothing.
inline constexpr auto kInvHeadersGap = std::chrono::seconds(2);
// Longest stretch of a download's commits without a durable point, and the check of it.
inline constexpr auto kDurableEvery = std::chrono::milliseconds(250);
inline constexpr auto kDurableTickEvery = std::chrono::milliseconds(50);
inline constexpr size_t kIBDHeadersLowWater = 2 * kIBDWindow;  // queued requests below which the next headers are asked
inline constexpr auto kGetBlocksGap = std::chrono::milliseconds(750);
inline constexpr auto kPollHeadersEvery = std::chrono::seconds(15);
inline constexpr auto kPollProgressEvery = std::chrono::seconds(30);
// A getheaders unanswered this long while its peer's link sends is asked again all the same.
inline constexpr auto kHeadersAnswerOverdue = std::chrono::seconds(120);
inline constexpr auto kIBDStallAfter = std::chrono::seconds(3);
inline constexpr auto kColdStartAfterHandshake = std::chrono::seconds(2);
inline constexpr auto kColdStartKickGap = std::chrono::seconds(5);
inline constexpr int kProgressBarWidth = 20;

// The progress bar: round(progress × width) "#" (none unless progress > 0), then "-" up to width.
std::string ProgressBar(double progress);

}  // namespace kwo::p2p
