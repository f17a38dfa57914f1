// Ending the process on a broken invariant of start-up (bad built-in constants, a refused
// override, a release-profile mismatch).
#pragma once

#include <string_view>

namespace kwo {

// Writes message and a newline to standard error, flushes every stream and ends the process
// with status 2 without running destructors (other threads may still hold state).
[[noreturn]] void Abort(std::string_view message);

}  // namespace kwo
