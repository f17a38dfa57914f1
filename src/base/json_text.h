// Writing JSON text piece by piece, for documents too large to build as a tree first.
#pragma once

#include <string>
#include <string_view>

namespace kwo::json {

// Appends s as a JSON string exactly as Marshal writes a string value.
void AppendText(std::string& out, std::string_view s);

}  // namespace kwo::json
