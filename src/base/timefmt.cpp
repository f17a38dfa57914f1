/*
 * Turns time points into text and RFC 3339 text back into time points. The formatters go through
 * strftime for whole seconds, and those with sub-second precision first split the time point and
 * add the fraction as text. Parsing checks fixed positions and field ranges first, then computes
 * the day count by integer arithmetic. Only the local formatters depend on the process's time
 * zone.
 */
#include "base/timefmt.h"

#include <cstdio>
#include <ctime>
#include <utility>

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
  // strftime returns 0 when the text and its terminator do not fit, so a layout that needs more
  // than 63 characters would give an empty string.
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

// Whole seconds since the epoch and the nanoseconds past them (always 0..999999999, also before
// 1970).
std::pair<int64_t, int64_t> splitNanos(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder: -1 ns
  // gives 0 s and -1, and borrowing a second makes that -1 s and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  return {secs, frac};
}

// ".d..." for a nonzero nanosecond count, with its trailing zeros dropped.
std::string fractionDigits(int64_t frac) {
  char digits[16];
  // Padding to nine digits keeps the place value: 5000000 becomes ".005000000", then ".005".
  // Callers skip a zero count, which would leave a bare ".".
  std::snprintf(digits, sizeof digits, ".%09lld", (long long)frac);
  std::string f(digits);
  while (f.back() == '0') f.pop_back();
  return f;
}

}  // namespace

std::string FormatRFC3339(int64_t unix_seconds) { return formatUnix(unix_seconds, "%Y-%m-%dT%H:%M:%SZ", false); }

std::string FormatLogTime(int64_t unix_seconds) { return formatUnix(unix_seconds, "%Y/%m/%d %H:%M:%S", true); }

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point tp) {
  const auto [secs, frac] = splitNanos(tp);
  std::string base = FormatRFC3339(secs);
  if (frac == 0) return base;
  // The base ends in "Z", and the fraction belongs just before it.
  base.insert(base.size() - 1, fractionDigits(frac));
  return base;
}

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  // Reads exactly n decimal digits at pos; out is written only when all of them are there.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int Y = 0, M = 0, D = 0, h = 0, m = 0, sec = 0;
  // The length test must come first, since the separators are indexed directly. Twenty is the 19
  // characters up to the seconds plus at least one for the zone, which also makes s[19] readable
  // below.
  if (s.size() < 20 || !digits(0, 4, Y) || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      s[10] != 'T' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec)) {
    return std::nullopt;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (M < 1 || M > 12 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  // The month has been range-checked by now, so it can index kDays.
  if (D < 1 || D > kDays[M - 1] + ((M == 2 && leap) ? 1 : 0)) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.' || s[pos] == ',') {
    ++pos;
    const size_t start = pos;
    // ".25" adds 2 * 100000000 and 5 * 10000000, giving 250000000. After nine digits scale is 0,
    // so further digits are accepted but add nothing.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // Local time is ahead of UTC for "+", so the offset is subtracted later: 09:08:35+01:00 has
    // offset 3600 and means 08:08:35Z.
    offset = (s[pos] == '-' ? -1 : 1) * int64_t(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Days from the civil date (proleptic Gregorian), so no time-zone state of the process is read.
  const int y = M <= 2 ? Y - 1 : Y;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Years are counted from March, which puts the leap day last: 1 March is day 0 and 29 February
  // day 365. For 1970-01-01, era 4, yoe 369 and doy 306 give doe 135080 and days 0.
  const int doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = int64_t(era) * 146097 + doe - 719468;
  const int64_t unix = days * 86400 + h * 3600 + m * 60 + sec - offset;
  // The clock counts nanoseconds in 64 bits (about 1677 to 2262): a time outside that range has no
  // value to return, and converting it would overflow.
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;
  if (unix > kLimit || unix < -kLimit) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(unix) +
                                                                      std::chrono::nanoseconds(nanos)));
}

std::string FormatRFC3339NanoLocal(std::chrono::system_clock::time_point tp) {
  const auto [secs, frac] = splitNanos(tp);
  const time_t t = time_t(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::string out(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm));
  if (frac != 0) out += fractionDigits(frac);
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is written separately, so the divisions work on a positive value: -19800 gives
  // "-05:30".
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
