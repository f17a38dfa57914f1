/*
 * Tests who may take the store's lock file. Lock files are written by hand with a chosen owner and
 * age, or left by a real helper process, and AcquireLock must then either take them over or refuse
 * and leave them untouched. The owner's pid, its host name and the file's modification time decide
 * the outcome, so the helpers below control all three.
 */
#include "store/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/gofmt.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/tempdir.h"

namespace kwo::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A process id that existed a moment ago and has been reaped.
pid_t DeadPid() {
  pid_t pid = fork();
  // The child uses _exit so that it runs none of the exit handlers and flushes none of the buffers
  // copied from the test process.
  if (pid == 0) _exit(0);
  int status = 0;
  // Reaping matters: until it is waited for, an ended child is a zombie whose pid still counts as
  // existing.
  waitpid(pid, &status, 0);
  return pid;
}

// Sets the age by moving the access and modification times back. The inner scope closes the stream
// first, since a later flush would set the modification time to now again.
void WriteLock(const std::string& path, const std::string& text, int age_seconds) {
  {
    std::ofstream f(path, std::ios::trunc);
    f << text;
  }
  struct timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= age_seconds;
  ts[1] = ts[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Lock, TakeoverTable) {
  const std::string host = HostName();
  ASSERT_FALSE(host.empty());
  const pid_t dead = DeadPid();
  const pid_t live = getpid();
  struct Case {
    const char* name;
    std::string text;
    int age;
    bool taken;
  };
  // On this host a dead pid is taken over at any age and a live one is kept at any age. Without a
  // usable pid the age decides: 119 s is refused, 121 s is taken. A different host name is refused
  // even with a dead pid or an old file.
  const Case cases[] = {
      {"dead pid", Sprintf("pid=%d\nstarted_unix_nano=1\nhostname=%s\n", dead, host), 0, true},
      {"dead pid, no host line", Sprintf("pid=%d\n", dead), 0, true},
      {"dead pid, blanks", Sprintf("  pid =  %d  \r\n\n  junk line \n hostname = %s \n", dead, host), 0, true},
      {"live pid", Sprintf("pid=%d\nhostname=%s\n", live, host), 0, false},
      {"live pid, old file", Sprintf("pid=%d\nhostname=%s\n", live, host), 100000, false},
      {"pid 0, fresh", "pid=0\n", 0, false},
      {"pid 0, 119 s", "pid=0\n", 119, false},
      {"pid 0, 121 s", "pid=0\n", 121, true},
      {"no pid, fresh", Sprintf("hostname=%s\n", host), 0, false},
      {"no pid, old", Sprintf("hostname=%s\n", host), 300, true},
      {"pid not a number, fresh", "pid=12ab\n", 5, false},
      {"pid not a number, old", "pid=12ab\n", 121, true},
      {"negative pid, old", "pid=-5\n", 121, true},
      {"empty file, fresh", "", 0, false},
      {"empty file, old", "", 121, true},
      {"other host, dead pid", Sprintf("pid=%d\nhostname=%s-elsewhere\n", dead, host), 0, false},
      {"other host, old, no pid", Sprintf("hostname=%s-elsewhere\n", host), 100000, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "LOCK";
    WriteLock(path, c.text, c.age);
    auto lock = AcquireLock(path);
    EXPECT_EQ(lock.has_value(), c.taken) << c.name;
    if (lock) {
      // Compares just the first line: for pid 4321 that is 4 + 4 + 1 = 9 characters, "pid=", the
      // digits and the newline.
      EXPECT_EQ(ReadText(path).substr(0, 4 + std::to_string(live).size() + 1), Sprintf("pid=%d\n", live)) << c.name;
      lock->Release();
      EXPECT_FALSE(fs::exists(path)) << c.name;
    } else {
      EXPECT_EQ(lock.error().message(), "datadir is locked (another process may be running)") << c.name;
      EXPECT_EQ(ReadText(path), c.text) << c.name;  // a held lock is left alone
    }
  }
}

TEST(Lock, OwnerLinesAndRelease) {
  TempDir dir;
  const std::string path = dir / "LOCK";
  auto lock = AcquireLock(path);
  ASSERT_TRUE(lock);
  const std::string text = ReadText(path);
  const std::string head = Sprintf("pid=%d\nstarted_unix_nano=", int64_t(getpid()));
  ASSERT_EQ(text.substr(0, head.size()), head);
  EXPECT_TRUE(text.ends_with(Sprintf("\nhostname=%s\n", HostName())));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);

  // Held by a live owner, even once old: refused, file untouched.
  WriteLock(path, text, 1000);
  EXPECT_FALSE(AcquireLock(path));
  // Ownership travels with the move: releasing the new object must remove the file.
  LockFile moved = std::move(*lock);
  EXPECT_TRUE(moved.held());
  moved.Release();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(AcquireLock(path));
}

// A process that holds the lock is never displaced: another writer is refused until the holder
// is gone, then takes the file it left behind over at once.
TEST(Lock, HolderInAnotherProcess) {
  TempDir dir;
  kwo::testing::ChildProcess child("store_crash_child", {"hold", dir / "LOCK"});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.WaitReady());
  auto refused = AcquireLock(dir / "LOCK");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrLocked));
  child.CloseStdin();
  // Closing stdin ends the helper's read loop, and it exits without releasing. The wait reaps it,
  // so its pid is really gone before the second attempt.
  child.Wait();
  EXPECT_TRUE(fs::exists(dir / "LOCK"));
  EXPECT_TRUE(AcquireLock(dir / "LOCK"));
}

}  // namespace
}  // namespace kwo::store
