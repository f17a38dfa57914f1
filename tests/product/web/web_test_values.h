// Values and a text helper the front tests share: the admin token's headers, the console
// password they sign up with, and a count of occurrences in a served page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kwo::product::web {

inline const std::vector<std::pair<std::string, std::string>> kAdmin = {{"Authorization", "Bearer admin-token"}};
inline constexpr std::string_view kPassword = "correct horse battery";

// How often needle occurs in hay, without overlaps.
inline size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace kwo::product::web
