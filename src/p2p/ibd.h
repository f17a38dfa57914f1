// Constants of header polling and the per-peer block-download window.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kwo::p2p {

inline constexpr size_t kIBDWindow = 64;             // block requests in flight per peer
inline constexpr int64_t kIBDFullPage = 500;         // block entries after which the next page follows at once
inline constexpr size_t kIBDQueueMax = 4'096;        // block requests waiting per peer; more are dropped
inline constexpr auto kGetBlocksGap = std::chrono::milliseconds(750);
inline constexpr auto kPollHeadersEvery = std::chrono::seconds(15);
inline constexpr auto kPollProgressEvery = std::chrono::seconds(30);
inline constexpr auto kIBDStallAfter = std::chrono::seconds(3);
inline constexpr auto kColdStartAfterHandshake = std::chrono::seconds(2);
inline constexpr auto kColdStartKickGap = std::chrono::seconds(5);
inline constexpr int kProgressBarWidth = 20;
inline constexpr int64_t kSlowPeerPoints = 2;

// The progress bar: round(progress × width) "#" (none unless progress > 0), then "-" up to width.
std::string ProgressBar(double progress);

}  // namespace kwo::p2p
