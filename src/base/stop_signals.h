// The stop signals of the long-running commands (node, merchant service, companion): SIGINT and
// SIGTERM, blocked so that only the thread that waits for them with sigwait takes them and the
// command stops in order instead of being ended by the default action.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace kwo {

// Blocks SIGINT and SIGTERM on the calling thread and returns the set. Call it before any other
// thread starts: threads inherit the mask. Children started by posix_spawn with their own mask
// (the companion's build children) are not affected.
inline sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace kwo
