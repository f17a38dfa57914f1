// Positional parameters, decoded leniently as every method expects: absent, null or non-array
// params read as an empty list; an element of the wrong JSON type reads as the zero value of the
// expected type while the others keep theirs. Integers written with a fraction or an exponent,
// negative numbers for an unsigned slot and numbers beyond the type read as 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kwo::rpc {

class Params {
 public:
  explicit Params(const nlohmann::json& raw) : raw_(raw) {}

  std::vector<std::string> Strings() const;
  std::vector<int64_t> Int64s() const;
  std::vector<uint64_t> Uint64s() const;
  // Mixed lists: each element as parsed, for methods that look at the type themselves.
  std::vector<nlohmann::json> Values() const;

 private:
  const nlohmann::json& raw_;
};

}  // namespace kwo::rpc
