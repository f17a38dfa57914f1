/*
 * Counts hashes from worker threads and reports hash rates, per interval and in total. Counted
 * adds to pending_ without the lock; settle, called with mu_ held, moves that count and the search
 * time since mark_ into both spans. Only time between SearchStarted and SearchEnded counts.
 */
#include "cmd/kwo/hash_meter.h"

#include <utility>

#include "base/gofmt.h"

namespace kwo::cmd {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

namespace {
int64_t sinceEpoch(steady_clock::time_point t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

HashMeter::HashMeter(std::string prefix, unsigned threads, nanoseconds every, LineSink sink, TimeSource now)
    : prefix_(std::move(prefix)), threads_(threads), every_(every), sink_(std::move(sink)), now_(std::move(now)) {
  MutexLock lock(mu_);
  lastLine_ = now_();
  mark_ = lastLine_;
  nextDueNanos_.store(sinceEpoch(lastLine_ + every_));
}

void HashMeter::settle(steady_clock::time_point now) {
  // Reads and clears in one step, so hashes added meanwhile are not lost.
  const uint64_t h = pending_.exchange(0);
  interval_.hashes += h;
  total_.hashes += h;
  if (searching_ && now > mark_) {
    interval_.busy += now - mark_;
    total_.busy += now - mark_;
  }
  mark_ = now;
}

// Settles before setting the flag, so the idle time up to now is not counted; SearchEnded settles
// before clearing it, so the last stretch is.
void HashMeter::SearchStarted() {
  MutexLock lock(mu_);
  settle(now_());
  searching_ = true;
}

void HashMeter::SearchEnded() {
  MutexLock lock(mu_);
  settle(now_());
  searching_ = false;
}

void HashMeter::Counted(uint64_t hashes) {
  pending_.fetch_add(hashes);
  const steady_clock::time_point now = now_();
  if (sinceEpoch(now) < nextDueNanos_.load()) return;
  std::string out;
  {
    MutexLock lock(mu_);
    if (now - lastLine_ < every_) return;  // another worker printed it
    settle(now);
    out = line(prefix_, interval_);
    interval_ = Span{};
    lastLine_ = now;
    nextDueNanos_.store(sinceEpoch(now + every_));
  }
  // Called after mu_ is released, so a slow sink does not hold up the other workers.
  sink_(out);
}

std::string HashMeter::TotalLine(std::string_view prefix) {
  MutexLock lock(mu_);
  settle(now_());
  return line(prefix, total_);
}

std::string HashMeter::line(std::string_view prefix, const Span& s) const {
  const double secs = std::chrono::duration<double>(s.busy).count();
  // No search time gives 0 instead of a division by zero; 3000000 hashes in 1.5 s give 2000000
  // H/s.
  const uint64_t rate = secs > 0 ? uint64_t(double(s.hashes) / secs) : 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.busy);
  return Sprintf("%s hashrate=%d H/s threads=%d hashes=%d search_time=%s", prefix, rate, threads_, s.hashes,
                 FormatDuration(ms));
}

}  // namespace kwo::cmd
