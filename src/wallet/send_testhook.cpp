// Test-only stopping points of a send (see send_testhook.h).
#include "wallet/send_testhook.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kwo::wallet {

// Compares the step a send has reached with two environment variables, read anew on each call, and
// kills or suspends the process on an exact match.
void SendTestHook(std::string_view step) {
  const char* kill = std::getenv("KWO_TEST_SEND_KILL_AT");
  if (kill != nullptr && step == kill) std::raise(SIGKILL);
  const char* pause = std::getenv("KWO_TEST_SEND_PAUSE_AT");
  if (pause != nullptr && step == pause) {
    const std::string line = "send paused at " + std::string(step) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed before the stop, or a suspended process could keep the line in its buffer.
    std::fflush(stdout);
    std::raise(SIGSTOP);
  }
}

}  // namespace kwo::wallet
