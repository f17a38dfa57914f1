#include "base/timefmt.h"

#include <ctime>

namespace kwo {

std::string FormatRFC3339(int64_t unix_seconds) {
  time_t t = time_t(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::string base = FormatRFC3339(secs);
  if (frac == 0) return base;
  char digits[16];
  std::snprintf(digits, sizeof digits, ".%09lld", (long long)frac);
  std::string f(digits);
  while (f.back() == '0') f.pop_back();
  base.insert(base.size() - 1, f);
  return base;
}

const SystemClock& SystemClock::Instance() {
  static const SystemClock c;
  return c;
}

}  // namespace kwo
