// Small text helpers shared by the store's option parsing and lock file reading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kwo::store::detail {

inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The lock file's "key=value" lines, keys and values trimmed; lines without "=" and empty lines are
// skipped, and a later key replaces an earlier one.
std::map<std::string, std::string> ParseLockLines(std::string_view text);
// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseInt(std::string_view s);

}  // namespace kwo::store::detail
