// A child process's wall clock set to start at a given Unix time and run `speed` times the real
// rate, by preloading the fake-clock library; the monotonic clocks stay real, so timed waits keep
// their length, and the binary under test is unchanged.
//
// The library is preloaded directly rather than through its `faketime` wrapper: the wrapper keeps a
// shared-memory segment and semaphore named after its process id and removes them only on a clean
// exit, so a wrapper killed by a test leaves them behind, and a later wrapper that happens to get
// the same process id fails at start ("sem_open: File exists").
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace kwo::testing {

// The preloaded fake-clock library, or empty when it is not installed.
inline std::string FakeClockLibrary() {
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                        "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1", "/usr/lib/faketime/libfaketimeMT.so.1"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "";
}

// "YYYY-MM-DD HH:MM:SS" in UTC.
inline std::string FakeTimeText(int64_t unix) {
  const std::time_t t = std::time_t(unix);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The environment entries that put a child on the fake clock.
inline std::vector<std::string> FakeClockEnv(int64_t start, int speed = 1) {
  std::string spec = "FAKETIME=@" + FakeTimeText(start);
  if (speed != 1) spec += " x" + std::to_string(speed);
  return {"LD_PRELOAD=" + FakeClockLibrary(), spec, "FAKETIME_DONT_FAKE_MONOTONIC=1", "NO_FAKE_STAT=1"};
}

}  // namespace kwo::testing
