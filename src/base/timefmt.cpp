#include "base/timefmt.h"

#include <cstdio>
#include <ctime>

namespace kwo {

namespace {

// unix_seconds broken down in UTC or in the local zone, written with the strftime layout.
std::string formatUnix(int64_t unix_seconds, const char* layout, bool local) {
  const time_t t = time_t(unix_seconds);
  struct tm tm {};
  if (local) {
    localtime_r(&t, &tm);
  } else {
    gmtime_r(&t, &tm);
  }
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string FormatRFC3339(int64_t unix_seconds) { return formatUnix(unix_seconds, "%Y-%m-%dT%H:%M:%SZ", false); }

std::string FormatLogTime(int64_t unix_seconds) { return formatUnix(unix_seconds, "%Y/%m/%d %H:%M:%S", true); }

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

std::string FormatRFC3339NanoLocal(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  const time_t t = time_t(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::string out(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm));
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", (long long)frac);
    std::string f(digits);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', int(a / 3600 % 100), int(a / 60 % 60));
  return out + zone;
}

const SystemClock& SystemClock::Instance() {
  static const SystemClock c;
  return c;
}

}  // namespace kwo
