// The public encrypted output feed: fixed windows of 2048 privacy outputs, the same for every
// client, so the request names no wallet and the service learns nothing about whose outputs are
// whose. A window answer is a large document (thousands of encrypted notes, tens of megabytes), so
// it is written once per window and sharing interval and kept only in compressed form: one node
// call per window and interval however many wallets ask, concurrent requests for a window share
// the one build, and plain answers are inflated from the kept form as they are sent.
//
// A new window's answer starts as soon as the node's records are checked: the document is then
// written and compressed on a thread of the cache's own while every request for the window sends
// what is ready. The kept windows are bounded in bytes, in count and by age (nothing outlives the
// sharing interval), and only a few windows are built at once, so neither a long chain nor many
// clients asking for different windows make the service's memory grow.
//
// Threads: any number of requests at once. The cache's mutex is held only around its map and
// counters, never across the node call or the writing; a window's own mutex only around its pieces.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/server.h"

namespace kwo::product::web {

class Front;

inline constexpr uint64_t kOutputFeedWindow = 2048;
inline constexpr std::chrono::seconds kOutputFeedReuse{2};

struct OutputFeedLimits {
  // The compressed bytes of the kept windows, counted as written so far.
  size_t bytes = size_t{256} << 20;
  size_t windows = 32;
  // Windows built at once (node call, checks, writing); further builds wait for a place.
  size_t builds = 2;
};

// "start" trimmed as a decimal unsigned 64-bit number; anything else is 0.
uint64_t parseOutputFeedStart(std::string_view text);
// The start rounded down to a whole window.
constexpr uint64_t alignOutputFeedStart(uint64_t start) { return start & ~(kOutputFeedWindow - 1); }

// Whether an Accept-Encoding value takes gzip (a "gzip" or "x-gzip" token without q=0).
bool acceptsGzip(std::string_view acceptEncoding);

// A window answer as kept: the document around the one member that differs between the requests
// of a window, the start they asked for. The part before it is kept only as raw DEFLATE (not final,
// ending byte-aligned on a full flush), in pieces that grow with the compressor's output, readable
// while it is written; the short part after it is kept plain and as a DEFLATE stream of its own. A
// gzip answer is the header, the first stream, the request's number as a stored block, the second
// stream and the trailer with the CRC-32 of the whole answer combined from its parts.
class OutputFeedWindow {
 public:
  // What follows the first part, fixed once the window is finished.
  struct Tail {
    uint64_t plainBefore = 0;  // bytes of the first part, plain
    uint32_t crcBefore = 0;
    std::string after;  // the part after the requested start, plain
    std::string deflatedAfter;
    uint32_t crcAfter = 0;
  };
  struct Progress {
    uint64_t deflated = 0;  // compressed bytes of the first part kept so far
    bool finished = false;
    bool failed = false;
  };

  // The writer's side, called by the one build.
  void Append(std::string_view deflated) EXCLUDES(mu_);
  // Ends the window: the first part had plainBefore bytes with CRC-32 crcBefore; after follows the
  // requested start. Fails the window when after cannot be compressed.
  void Finish(uint64_t plainBefore, uint32_t crcBefore, std::string after) EXCLUDES(mu_);
  void Fail() EXCLUDES(mu_);

  // Waits up to wait until more than have compressed bytes are kept or the writing has ended.
  Progress WaitBeyond(uint64_t have, std::chrono::milliseconds wait) const EXCLUDES(mu_);
  // Kept compressed bytes of the first part from offset; fewer than asked at the end of what is kept.
  size_t ReadDeflated(uint64_t offset, std::span<uint8_t> out) const EXCLUDES(mu_);
  bool Finished() const EXCLUDES(mu_);
  bool Failed() const EXCLUDES(mu_);
  // The tail of a finished window (unset before).
  Tail FinishedTail() const EXCLUDES(mu_);
  // What the window holds: its pieces as allocated and its tail.
  size_t HeldBytes() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  mutable std::condition_variable grown_;
  std::vector<std::unique_ptr<uint8_t[]>> pieces_ GUARDED_BY(mu_);  // kOutputFeedPiece bytes each
  uint64_t deflated_ GUARDED_BY(mu_) = 0;
  bool finished_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
  Tail tail_ GUARDED_BY(mu_);
};

class OutputFeedCache {
 public:
  // What the first step of a build (the node call and the checks of its records) hands over: the
  // window, not yet written, and the work that writes it. The cache runs write on a thread of its
  // own; write ends the window with Finish or Fail.
  struct Build {
    std::shared_ptr<OutputFeedWindow> window;
    std::function<void()> write;
  };
  using Builder = std::function<Result<Build>()>;

  explicit OutputFeedCache(OutputFeedLimits limits = {}) : limits_(limits) {}
  // Waits for the windows still being written.
  ~OutputFeedCache();
  OutputFeedCache(const OutputFeedCache&) = delete;
  OutputFeedCache& operator=(const OutputFeedCache&) = delete;

  // The window answer of aligned, built by build when none younger than kOutputFeedReuse is kept;
  // it may still be being written. While one request builds a window the others wait and share its
  // outcome; a failed build is not kept, and a build that failed once the requester's context had
  // ended lets a waiter build anew instead of sharing that failure. A build waits for a place among
  // limits.builds, and gives up when the requester's context ends meanwhile. *started (when given)
  // says whether this request's build made the window.
  Result<std::shared_ptr<const OutputFeedWindow>> Get(uint64_t aligned, std::chrono::system_clock::time_point now,
                                                      const Builder& build, const Context& requester,
                                                      bool* started = nullptr) EXCLUDES(mu_);

  // The bytes the kept windows hold, and how many are kept.
  size_t HeldBytes() EXCLUDES(mu_);
  size_t KeptWindows() EXCLUDES(mu_);

 private:
  struct Slot {
    bool building = false;  // the first step of a build is under way
    uint64_t generation = 0;
    std::optional<Result<std::shared_ptr<const OutputFeedWindow>>> last;  // of the latest build
    bool lastRetryable = false;
    std::chrono::system_clock::time_point builtAt{};
    std::list<uint64_t>::iterator lru;
  };
  bool fresh(const Slot& s, std::chrono::system_clock::time_point now) const;
  void touch(uint64_t aligned, Slot& s) REQUIRES(mu_);
  // Drops failed and stale windows, then the least recently used past the count and byte bounds.
  void evict(std::chrono::system_clock::time_point now) REQUIRES(mu_);
  void evictPastBounds() REQUIRES(mu_);
  size_t heldBytes() const REQUIRES(mu_);
  // Runs a window's writing on a thread of its own (on this one when no thread can be started).
  void startWrite(std::function<void()> write) EXCLUDES(mu_);
  void writeDone(uint64_t id) EXCLUDES(mu_);
  // The writer threads that have ended, out of the table, to be joined without the lock.
  std::vector<std::thread> takeEnded() REQUIRES(mu_);

  const OutputFeedLimits limits_;
  Mutex mu_;
  std::condition_variable cv_;
  // Shared with the requests waiting on a slot, so that dropping it from the map never pulls it
  // from under them.
  std::map<uint64_t, std::shared_ptr<Slot>> slots_ GUARDED_BY(mu_);
  std::list<uint64_t> recent_ GUARDED_BY(mu_);  // most recently used first
  size_t builds_ GUARDED_BY(mu_) = 0;           // holding a place, from the node call to the last byte
  uint64_t nextWriter_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::thread> writers_ GUARDED_BY(mu_);
  std::vector<uint64_t> ended_ GUARDED_BY(mu_);
};

http::Response handleClientScanOutputs(Front& f, http::Request& r);

}  // namespace kwo::product::web
