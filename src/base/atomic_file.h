// Whole-file replacement that a concurrent reader never sees half done, and an exclusive lock that
// serialises load-change-save cycles of one file across processes.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace kwo {

// Creates dir and its missing ancestors with the given mode (existing ones are left as they are).
Status MkdirAll(const std::string& dir, mode_t mode);

// Writes data to a temporary file of the given mode in path's directory, flushes it to disk, renames
// it over path and flushes the directory, so that path holds either the old or the new content.
// On failure the temporary file is removed and path is untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// An exclusive flock(2) on a separate lock file, held until the object is destroyed. The lock lives
// on its own file because the data file is replaced by rename: a lock on the old inode would not
// stop a writer that opened the new one.
class ExclusiveFileLock {
 public:
  // Blocks until the lock on lock_path is held; the lock file is created with mode 0600.
  static Result<ExclusiveFileLock> Acquire(const std::string& lock_path);

  ExclusiveFileLock(ExclusiveFileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ExclusiveFileLock& operator=(ExclusiveFileLock&& o) noexcept;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  ~ExclusiveFileLock();

 private:
  explicit ExclusiveFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kwo
