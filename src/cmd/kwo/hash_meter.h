// The miner's hash rate: the nonce search's workers count the hashes they tried, and a line with
// the rate over the last interval (hashes per second of search time, so the node's waits between
// blocks do not dilute it) and the worker count is printed at most once per interval while the
// search goes on; `kwo mine` ends with the rate over its whole run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace kwo::cmd {

class HashMeter {
 public:
  using TimeSource = std::function<std::chrono::steady_clock::time_point()>;
  using LineSink = std::function<void(const std::string&)>;

  // prefix opens every line ("[Mine]"); threads is the search's worker count; every is the least
  // time between two rate lines.
  HashMeter(std::string prefix, unsigned threads, std::chrono::nanoseconds every, LineSink sink,
            TimeSource now = &std::chrono::steady_clock::now);
  HashMeter(const HashMeter&) = delete;
  HashMeter& operator=(const HashMeter&) = delete;

  // A search begins and ends: only the time in between counts toward the rate.
  void SearchStarted() EXCLUDES(mu_);
  void SearchEnded() EXCLUDES(mu_);
  // A worker tried hashes more hashes; prints the interval's line when it is due.
  void Counted(uint64_t hashes) EXCLUDES(mu_);
  // "<prefix> hashrate=%d H/s threads=%d hashes=%d search_time=%s": the form of every line, here
  // over everything counted so far and opened by the given prefix.
  std::string TotalLine(std::string_view prefix) EXCLUDES(mu_);

 private:
  struct Span {
    uint64_t hashes = 0;
    std::chrono::nanoseconds busy{0};
  };
  // Moves the search time up to now into the interval and the total.
  void settle(std::chrono::steady_clock::time_point now) REQUIRES(mu_);
  std::string line(std::string_view prefix, const Span& s) const;

  const std::string prefix_;
  const unsigned threads_;
  const std::chrono::nanoseconds every_;
  const LineSink sink_;
  const TimeSource now_;
  std::atomic<uint64_t> pending_{0};       // hashes not yet moved into the spans
  std::atomic<int64_t> nextDueNanos_{0};   // steady-clock time of the next line, read without the lock
  Mutex mu_;
  bool searching_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point mark_ GUARDED_BY(mu_);  // search time counted up to here
  std::chrono::steady_clock::time_point lastLine_ GUARDED_BY(mu_);
  Span interval_ GUARDED_BY(mu_);
  Span total_ GUARDED_BY(mu_);
};

}  // namespace kwo::cmd
