// The public encrypted output feed: fixed windows of 2048 privacy outputs, the same for every
// client, so the request names no wallet and the service learns nothing about whose outputs are
// whose. A window answer is a large document (thousands of encrypted notes), so a finished one is
// kept for a short time and shared: one node call per window and interval however many wallets
// ask, and concurrent requests for a window wait for the one call in flight.
//
// Threads: any number of requests at once; the cache's mutex is held only around its map, never
// across the node call or the encoding.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/server.h"

namespace kwo::product::web {

class Front;

inline constexpr uint64_t kOutputFeedWindow = 2048;
inline constexpr std::chrono::seconds kOutputFeedReuse{2};
inline constexpr size_t kOutputFeedCachedWindows = 32;

// "start" trimmed as a decimal unsigned 64-bit number; anything else is 0.
uint64_t parseOutputFeedStart(std::string_view text);
// The start rounded down to a whole window.
constexpr uint64_t alignOutputFeedStart(uint64_t start) { return start & ~(kOutputFeedWindow - 1); }

// A finished window answer: the encoded body around the one member that differs between the
// requests of a window, the start they asked for. Served as kept, never copied per request; for
// clients that accept gzip the two parts are also kept compressed, each on its own (the first
// ends on a byte boundary with a full flush, the second starts a fresh stream, so neither refers
// into the other), and a request's number goes between them as a stored block, its CRC-32 combined
// into the trailer.
struct OutputFeedWindow {
  std::string beforeRequestedStart;  // ends just before the number
  std::string afterRequestedStart;   // begins just after it
  std::string deflatedBefore;        // raw DEFLATE, not final, ends byte-aligned
  std::string deflatedAfter;         // raw DEFLATE, final block last
  uint32_t crcBefore = 0, crcAfter = 0;
  std::string Body(uint64_t requestedStart) const;
  // The trailer of the answer as a gzip member (the kept compressed parts around the request's
  // number as a stored block) whose requested start is written as number.
  std::string GzipTrailer(std::string_view number) const;
  // Compresses the two parts (once, when the window is built).
  Status Compress();
};

// Whether an Accept-Encoding value takes gzip (a "gzip" or "x-gzip" token without q=0).
bool acceptsGzip(std::string_view acceptEncoding);

class OutputFeedCache {
 public:
  using Builder = std::function<Result<std::shared_ptr<const OutputFeedWindow>>()>;
  // The window answer of aligned, built by build when none younger than kOutputFeedReuse is kept.
  // While one request builds a window, the others wait and share its outcome; a failed build is
  // not kept, and a build that failed while builderGone() says its own client went away lets a
  // waiter build anew instead of sharing that failure.
  Result<std::shared_ptr<const OutputFeedWindow>> Get(uint64_t aligned, std::chrono::system_clock::time_point now,
                                                      const Builder& build, const std::function<bool()>& builderGone)
      EXCLUDES(mu_);

 private:
  struct Slot {
    bool building = false;
    uint64_t generation = 0;
    std::optional<Result<std::shared_ptr<const OutputFeedWindow>>> last;  // of the latest build
    bool lastRetryable = false;
    std::chrono::system_clock::time_point builtAt{};
    std::list<uint64_t>::iterator lru;
  };
  void touch(uint64_t aligned, Slot& s) REQUIRES(mu_);
  void evict() REQUIRES(mu_);

  Mutex mu_;
  std::condition_variable cv_;
  // Shared with the requests waiting on a slot, so that dropping it from the map never pulls it
  // from under them.
  std::map<uint64_t, std::shared_ptr<Slot>> slots_ GUARDED_BY(mu_);
  std::list<uint64_t> recent_ GUARDED_BY(mu_);  // most recently used first
};

http::Response handleClientScanOutputs(Front& f, http::Request& r);

}  // namespace kwo::product::web
