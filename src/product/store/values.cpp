/*
 * Converts record times between memory, stored whole Unix seconds and JSON text, and decoded JSON
 * numbers into counts; the epoch means unset in each form, and a number outside the range of a
 * count is clamped to 0 or the largest count instead of raising an error.
 */
#include "product/store/values.h"

#include <cmath>
#include <limits>

#include "base/timefmt.h"

namespace kwo::product::store {

Time fromUnix(int64_t v) {
  if (v <= 0) return Time{};
  return Time{std::chrono::seconds(v)};
}

int64_t toUnix(Time t) {
  if (t == Time{}) return 0;
  // The fraction is dropped: 12.9 s is stored as 12.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string TimeText(Time t) {
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  return FormatRFC3339Nano(t);
}

uint64_t asUint64(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_unsigned:
      return v.get<uint64_t>();
    case json::Value::value_t::number_integer: {
      const int64_t i = v.get<int64_t>();
      return i > 0 ? uint64_t(i) : 0;
    }
    case json::Value::value_t::number_float: {
      const double d = v.get<double>();
      if (!(d > 0)) return 0;  // also NaN
      const double r = std::round(d);
      // 2^64 is exactly representable; converting it or anything above is undefined, so clamp.
      if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
      return uint64_t(r);
    }
    default:
      return 0;
  }
}

}  // namespace kwo::product::store
