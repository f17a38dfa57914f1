// The dispatcher: the first argument names the command, the rest go to its handler.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace kwo::cmd {

// The usage text (38 lines) to out.
void usage(std::FILE* out = stdout);

// Runs the command named by argv[1] with argv[2...] and returns the exit status: the handler's
// own, or 2 for no command or an unknown one (after the usage text; an unknown name other than a
// request for help is first named on standard error: unknown command "X"). Archived and removed
// names end the process with status 2.
int Dispatch(std::span<const std::string> argv);

// "<cmd> is disabled in single-XolunNative production mode; use <replacement> instead" on
// standard error, then the process ends with status 2.
[[noreturn]] void cmdArchivedDisabled(std::string_view cmd, std::string_view replacement);
// "<name> is disabled in PQ-only production mode; use Xolun-v3/ML-KEM wallet flows instead" on
// standard error, then the process ends with status 2.
[[noreturn]] void removedToolDisabled(std::string_view name);

}  // namespace kwo::cmd
