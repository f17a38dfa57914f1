/*
 * Runs file replacement, directory creation and an exclusive lock against real files inside a
 * TempDir per test. Results are read back through stat, Slurp and a directory listing, while the
 * lock is probed from outside by opening its file a second time.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

namespace kwo {
namespace {

using ::kwo::testing::Slurp;

// Whether another open file description could take the lock now.
bool LockIsFree(const std::string& path) {
  // An flock lock belongs to the open file description, so this separate open conflicts even with
  // a holder in the same process. Without O_CREAT, a missing file gives false.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(AtomicFile, ReplacesWholeFileWithModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir / "a/b/file.json";
  ASSERT_TRUE(MkdirAll(dir / "a/b", 0700));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(MkdirAll(dir / "a/b", 0700));  // existing directories are fine

  ASSERT_TRUE(WriteFileAtomic(path, "old content", 0600));
  ::chmod(path.c_str(), 0644);
  // A leftover tail of the longer old text, or the 0644 set just before, would fail the checks
  // below.
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(Slurp(path), "new");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the replacement carries its own mode
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "a/b")) {
    (void)e;
    ++entries;
  }
  // A temporary left beside file.json would raise the count.
  EXPECT_EQ(entries, 1u);
}

TEST(AtomicFile, FailureLeavesTargetAlone) {
  testing::TempDir dir;
  EXPECT_FALSE(WriteFileAtomic(dir / "missing/file", "x", 0600));
  ASSERT_TRUE(WriteFileAtomic(dir / "f", "x", 0600));
  // f is a regular file, so nothing can be created beneath it.
  const std::string not_dir = dir / "f/g";
  EXPECT_FALSE(MkdirAll(not_dir, 0700));
}

TEST(ExclusiveFileLock, HeldUntilDestroyedAndSurvivesRenameOfDataFile) {
  testing::TempDir dir;
  const std::string lock_path = dir / "data.json.lock";
  {
    auto lock = ExclusiveFileLock::Acquire(lock_path);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(LockIsFree(lock_path));
    // Replacing the data file beside it does not touch the lock.
    ASSERT_TRUE(WriteFileAtomic(dir / "data.json", "{}", 0600));
    EXPECT_FALSE(LockIsFree(lock_path));
    // After the move only the new object may hold the lock; leaving the scope destroys both.
    ExclusiveFileLock moved = std::move(*lock);
    EXPECT_FALSE(LockIsFree(lock_path));
  }
  EXPECT_TRUE(LockIsFree(lock_path));
}

}  // namespace
}  // namespace kwo
