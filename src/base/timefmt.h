#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kwo {

// Every time of day the program prints goes through here.

// RFC 3339 in UTC with second precision: "2026-12-14T08:08:35Z".
std::string FormatRFC3339(int64_t unix_seconds);
// With nanoseconds, trailing zeros trimmed: "2026-12-14T08:08:35.25Z".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// The same in the machine's local time zone with its offset ("2026-12-14T09:08:35.25+01:00"); an
// offset of zero is written "Z".
std::string FormatRFC3339NanoLocal(std::chrono::system_clock::time_point t);
// Reads an RFC 3339 date-time: "2026-12-14T08:08:35Z", an optional fraction of a second, and "Z"
// or a "+hh:mm"/"-hh:mm" offset. Fields out of range (a 31st of April, second 60) give nothing.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);
// The log line stamp in the machine's local time zone, second precision: "2026/12/14 08:08:35".
std::string FormatLogTime(int64_t unix_seconds);

// A clock that code which waits, expires or bans is handed, so tests can move time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  int64_t UnixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  static const SystemClock& Instance();
};

// A clock that reads start when it is made and then runs rate times as fast as the real one (the
// real time that passes is measured on the monotonic clock). A test chain's miner reads it, so
// its blocks lie a spacing apart while everything that waits or expires keeps real time.
class ScaledClock final : public Clock {
 public:
  ScaledClock(std::chrono::system_clock::time_point start, int64_t rate)
      : start_(start), rate_(rate), base_(std::chrono::steady_clock::now()) {}
  std::chrono::system_clock::time_point Now() const override {
    const auto real = std::chrono::steady_clock::now() - base_;
    return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(real * rate_);
  }

 private:
  std::chrono::system_clock::time_point start_;
  int64_t rate_;
  std::chrono::steady_clock::time_point base_;
};

// A clock a test moves by hand. The code under test reads it from its own threads while the test
// moves it, so the time is one atomic value (a copy takes the time it reads).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point t) : ticks_(t.time_since_epoch().count()) {}
  ManualClock(const ManualClock& o) : Clock(o), ticks_(o.ticks_.load()) {}
  ManualClock& operator=(const ManualClock& o) {
    ticks_.store(o.ticks_.load());
    return *this;
  }
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks_.load()));
  }
  void Advance(std::chrono::nanoseconds d) {
    ticks_.fetch_add(std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count());
  }
  void Set(std::chrono::system_clock::time_point t) { ticks_.store(t.time_since_epoch().count()); }

 private:
  std::atomic<std::chrono::system_clock::rep> ticks_;
};

}  // namespace kwo
