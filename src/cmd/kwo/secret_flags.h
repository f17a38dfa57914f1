// Secret options (RPC tokens, passwords): a value given directly, a file holding it, or an
// environment variable, in that order of preference.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kwo::cmd {

// The trimmed explicit value if it is not blank; else, when a file path is given (trimmed), the
// file's trimmed content ("read secret file %s: %w", "secret file %s is empty"; the environment
// is then never consulted); else the trimmed value of the named variable when it is set ("environment
// variable %s is set but empty"); else "" and no error, and the caller decides what that means.
// A secret file larger than 1 MiB is refused as a read error.
Result<std::string> resolveSecretFlag(std::string_view explicit_value, std::string_view file,
                                      std::string_view env);

}  // namespace kwo::cmd
