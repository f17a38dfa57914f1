// Running the companion's own executable as a build child: the program is this executable as the
// kernel knows it (never a search of PATH, never argv[0]: the request on the child's standard input
// carries a mnemonic, so the program that reads it must be exactly ourselves), started with
// posix_spawn and one argument, never through a shell. Standard input is written while standard
// output and error are read, all three in one poll loop, so a large request cannot deadlock against
// a child that writes before it reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kwo::companion {

// Environment entries every build child gets on top of ours. The lattice run time takes the
// minimum stack of the threads it starts from the first; the second switches a Windows build of
// the executable onto its stack-safe path and means nothing elsewhere.
inline constexpr std::string_view kChildMinThreadStackEnv = "KWO_LATTICE_MIN_THREAD_STACK_BYTES";
inline constexpr std::string_view kChildMinThreadStackValue = "536870912";
inline constexpr std::string_view kChildWindowsStackSafeEnv = "KWO_WINDOWS_STACK_SAFE";
inline constexpr std::string_view kChildWindowsStackSafeValue = "1";

// What is kept of a child's output: standard output whole up to 128 MiB (a larger answer is not
// one the companion can use), the last 1 MiB of standard error (the end holds the crash lines).
inline constexpr size_t kChildStdoutLimit = size_t(128) << 20;
inline constexpr size_t kChildStderrTail = size_t(1) << 20;

// After a time-out the child is killed and given this long to be reaped.
inline constexpr int kChildKillGraceSeconds = 5;

inline const ErrorId ErrChildKillNoExit{"process timeout; kill initiated but child did not exit promptly"};

// The path of the running executable (/proc/self/exe), read once per process; every later call
// gets the first answer, success or error.
Result<std::string> selfExecutablePath();

// One child to run: the program, its one argument and what goes to its standard input.
struct clientChildCommand {
  std::string program;
  std::string command;
  std::string_view input;
};

// What became of a run.
struct clientChildOutcome {
  std::string stdoutText;  // whole, at most kChildStdoutLimit bytes
  std::string stderrText;  // the last kChildStderrTail bytes
  pid_t pid = -1;          // the child's process id, once started
  int exitStatus = -1;     // when the child exited
  int termSignal = 0;      // when a signal ended it
  bool timedOut = false;
  // The run's error: a failure to start ("fork/exec ..."), "exit status N", "signal: <name>", or
  // the kill-without-exit text; none for status 0.
  std::optional<Error> err;
};

// Starts the child and waits for it. A time-out of 0 or less waits as long as the child runs. A
// positive time-out kills the child when it passes and waits up to kChildKillGraceSeconds more:
// timedOut is set, and err is the child's end or ErrChildKillNoExit when it did not end.
clientChildOutcome clientRunCommandWithTimeout(const clientChildCommand& cmd, int timeoutSeconds);

// "exit status N" / "signal: segmentation fault" for a waitpid status.
std::string clientExitText(int waitStatus);

}  // namespace kwo::companion
