/*
 * Prints a last message after pending standard output, then exits without running atexit handlers.
 */
#include "base/process.h"

#include <cstdio>
#include <cstdlib>

namespace kwo {

void Abort(std::string_view message) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(nullptr);
  std::_Exit(2);
}

}  // namespace kwo
