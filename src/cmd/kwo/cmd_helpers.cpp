/*
 * Splits a comma-separated list into trimmed, non-empty items in input order, so " a, ,b," gives
 * "a" and "b".
 */
#include "cmd/kwo/cmd_helpers.h"

#include "base/strings.h"

namespace kwo::cmd {

std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = s.find(',');
    if (std::string_view item = TrimSpace(s.substr(0, comma)); !item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace kwo::cmd
