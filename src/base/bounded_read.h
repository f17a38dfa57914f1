// Whole-file reads with a size cap, for files that may hold secrets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kwo {

// "<op> <what>: <strerror text>" with the first letter of the system text lowered, the form our
// file errors take everywhere.
Error ErrnoError(std::string_view op, const std::string& what, int err);

// All bytes of path. Fails with "open <path>: ..." or "read <path>: ...", or with too_large once
// the file holds more than max bytes. Every buffer that held file bytes is wiped before return,
// except the result itself.
Result<std::string> ReadFileBounded(const std::string& path, size_t max, const Error& too_large);

}  // namespace kwo
