// Limits of tests that depend on the machine's speed: a whole HTTP exchange, a wait for a process
// to start, answer or stop. They are written for an unloaded machine and stretched by one setting,
// KWO_TEST_TIME_SCALE (a number of at least 1, default 1), so a busy or small machine raises the
// one value instead of failing cases that were only slow. Limits that are the behaviour under test
// (a server's own time-out, a deadline the code must keep) are never scaled.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

namespace kwo::testing {

// The factor from KWO_TEST_TIME_SCALE; an absent, unreadable or smaller value counts as 1.
inline double TimeScale() {
  static const double scale = [] {
    const char* v = std::getenv("KWO_TEST_TIME_SCALE");
    if (v == nullptr || *v == '\0') return 1.0;
    char* end = nullptr;
    const double s = std::strtod(v, &end);
    if (end == v || *end != '\0' || !(s >= 1.0) || s > 1000.0) return 1.0;
    return s;
  }();
  return scale;
}

// d stretched by the factor, in the same unit (rounded up, so a scaled limit is never shorter).
template <class Rep, class Period>
std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> d) {
  const double n = static_cast<double>(d.count()) * TimeScale();
  auto r = static_cast<Rep>(n);
  if (static_cast<double>(r) < n) ++r;
  return std::chrono::duration<Rep, Period>(r);
}

}  // namespace kwo::testing
