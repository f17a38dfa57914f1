/*
 * Turns a JSON array into a list of one C++ type. Each public method hands Each a small lambda
 * that decides what a single element becomes, so the list keeps the array's length and order even
 * where elements have the wrong type.
 */
#include "rpc/params.h"

#include <limits>

namespace kwo::rpc {

namespace {

template <class T, class F>
std::vector<T> Each(const nlohmann::json& raw, F one) {
  std::vector<T> out;
  if (!raw.is_array()) return out;
  out.reserve(raw.size());
  for (const auto& e : raw) out.push_back(one(e));
  return out;
}

}  // namespace

std::vector<std::string> Params::Strings() const {
  return Each<std::string>(raw_, [](const nlohmann::json& e) { return e.is_string() ? e.get<std::string>() : std::string(); });
}

std::vector<int64_t> Params::Int64s() const {
  return Each<int64_t>(raw_, [](const nlohmann::json& e) -> int64_t {
    // Tested first because is_number_integer is also true for unsigned values; 9223372036854775808
    // would otherwise wrap to a negative number instead of reading as 0.
    if (e.is_number_unsigned()) {
      const uint64_t u = e.get<uint64_t>();
      return u <= uint64_t(std::numeric_limits<int64_t>::max()) ? int64_t(u) : 0;
    }
    return e.is_number_integer() ? e.get<int64_t>() : 0;
  });
}

std::vector<uint64_t> Params::Uint64s() const {
  return Each<uint64_t>(raw_, [](const nlohmann::json& e) -> uint64_t {
    if (e.is_number_unsigned()) return e.get<uint64_t>();
    if (e.is_number_integer()) {
      const int64_t v = e.get<int64_t>();
      return v < 0 ? 0 : uint64_t(v);
    }
    return 0;
  });
}

std::vector<nlohmann::json> Params::Values() const {
  return Each<nlohmann::json>(raw_, [](const nlohmann::json& e) { return e; });
}

}  // namespace kwo::rpc
