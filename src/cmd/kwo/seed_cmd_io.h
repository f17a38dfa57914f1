// Output and time text shared by the seed manifest and rollout commands.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace kwo::cmd {

// Writes the error's message as one line on stderr; the command's exit code.
inline int stop(const Error& err) {
  const std::string line = err.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

// Writes text to stdout at once, so output stays in order with a child's or a server's.
inline void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// t in whole UTC seconds, "2006-01-02T15:04:05Z".
inline std::string rfc3339Seconds(std::chrono::system_clock::time_point t) {
  return FormatRFC3339(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace kwo::cmd
