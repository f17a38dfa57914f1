// Small helpers shared by the commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kwo::cmd {

// The trimmed, non-empty items of a comma-separated text, in order; duplicates stay.
std::vector<std::string> splitCSV(std::string_view s);

}  // namespace kwo::cmd
