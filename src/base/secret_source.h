// Secrets (RPC tokens, passwords, data keys): a value given directly, a file holding it, or an
// environment variable, in that order of preference. The command flags and the merchant service
// resolve their secrets through this one function, so both read a secret the same way.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kwo {

// The trimmed explicit value if it is not blank; else, when a file path is given (trimmed), the
// file's trimmed content ("read secret file %s: %w", "secret file %s is empty"; the environment
// is then never consulted); else the trimmed value of the named variable when it is set ("environment
// variable %s is set but empty"); else "" and no error, and the caller decides what that means.
// A secret file larger than 1 MiB is refused as a read error.
Result<std::string> resolveSecretFlag(std::string_view explicit_value, std::string_view file,
                                      std::string_view env);

// The merchant service's name for the same resolution: one body, two names.
inline constexpr auto& resolveToken = resolveSecretFlag;

}  // namespace kwo
