// Shared pieces of the pool commands: the pool file's path rule and the answer writer.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace kwo::cmd {

// -pool-config trimmed when not blank; else <datadir or ".">/pool/pool-config.json, cleaned.
std::string poolPathFromFlags(std::string_view datadir, std::string_view pool_config);
// Standard output: indent 2, one newline, <, >, & escaped.
void writePoolJSON(const json::Value& v);

}  // namespace kwo::cmd
