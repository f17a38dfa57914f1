// The data-directory lock file: one writer per store. The file holds the owner's process id, the
// time it took the lock and its host name, so a lock left behind by a process that ended can be
// recognised and taken over.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace kwo::store {

// A lock file without a usable pid is taken over once it is this old.
inline constexpr std::chrono::seconds kStaleLockAge{120};

// An open lock file. Release (or destruction) closes and removes it.
class LockFile {
 public:
  LockFile() = default;
  LockFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  LockFile(LockFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { Release(); }

  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  void Release();

 private:
  int fd_ = -1;
  std::string path_;
};

// Creates the lock file at path exclusively and writes the owner lines. An existing file is taken
// over only when it is stale (CanStealLock); otherwise "datadir is locked (another process may be
// running)".
Result<LockFile> AcquireLock(const std::string& path, const Clock& clock = SystemClock::Instance());

// Whether the lock file content (read from the file at path, already open as fd) names an owner
// that is gone: a different host name means held; a pid above 0 means stale exactly when no such
// process exists here; without a usable pid (or without a process table) the file must have been
// last modified kStaleLockAge ago or more; when even that cannot be read the lock is held.
bool CanStealLock(int fd, const Clock& clock = SystemClock::Instance());

// This machine's host name ("" when it cannot be read).
std::string HostName();

}  // namespace kwo::store
