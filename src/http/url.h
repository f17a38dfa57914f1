// Percent-decoding of request paths and query parts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kwo::http {

inline const ErrorId ErrBadEscape{"invalid URL escape"};

// Decodes %XX escapes; with plusIsBlank (query parts) '+' becomes a blank. A '%' not followed by
// two hex digits is ErrBadEscape.
Result<std::string> PercentDecode(std::string_view s, bool plusIsBlank);

}  // namespace kwo::http
