/*
 * Replaces files so that readers see either the old or the new content, creates directory chains,
 * and serialises processes through a lock file. WriteFileAtomic writes a temporary file beside the
 * target, syncs it, renames it over the target and then syncs the directory. It takes no lock
 * itself; callers that need exclusion hold an ExclusiveFileLock around their work.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kwo {
namespace {

// The error number is a parameter so that callers can save errno before cleanup calls overwrite
// it.
Error SysError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

Status FsyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  const int rc = ::fsync(fd);
  // Saved here because close may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SysError("fsync", path, err));
  return Ok();
}

}  // namespace

// Creates each missing level in turn, so mode, reduced by the umask, applies to every directory it
// makes. Levels created before a failure remain.
Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(cur.c_str(), mode) == 0) continue;
    // An existing entry is acceptable if it is a directory, which also covers another process
    // creating it at the same moment. stat follows symbolic links, so a link to a directory
    // passes.
    if (errno != EEXIST) return Fail(SysError("mkdir", cur.string(), errno));
    struct stat st {};
    if (::stat(cur.c_str(), &st) != 0) return Fail(SysError("stat", cur.string(), errno));
    if (!S_ISDIR(st.st_mode)) return Fail("mkdir " + cur.string() + ": not a directory");
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";
  // The temporary file shares the target's directory because rename cannot cross file systems.
  // mkstemp fills in the XXXXXX in place, so tmpl then holds the real name.
  std::string tmpl = (std::filesystem::path(dir) / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(SysError("create temporary file in", dir, errno));
  auto abandon = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  // mkstemp creates the file with mode 0600, and fchmod sets the requested mode without applying
  // the umask.
  if (::fchmod(fd, mode) != 0) return abandon(SysError("chmod", tmpl, errno));
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(SysError("write", tmpl, errno));
    }
    off += size_t(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target name
  // on incomplete content.
  if (::fsync(fd) != 0) return abandon(SysError("fsync", tmpl, errno));
  // abandon is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(SysError("close", tmpl, err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(SysError("rename", path, err));
  }
  // The rename is durable only once the directory entry is on disk.
  return FsyncPath(dir, O_RDONLY | O_DIRECTORY);
}

Result<ExclusiveFileLock> ExclusiveFileLock::Acquire(const std::string& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("open lock file", lock_path, errno));
  // Blocks until the lock is free; a signal merely restarts the wait.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return Fail(SysError("lock", lock_path, err));
  }
  return ExclusiveFileLock(fd);
}

// Releases the lock held so far, then takes over the other descriptor and sets it to -1 there, so
// that only one object closes it.
ExclusiveFileLock& ExclusiveFileLock::operator=(ExclusiveFileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

ExclusiveFileLock::~ExclusiveFileLock() {
  // Closing the descriptor releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kwo
