#include "store/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <string>

#include "base/gofmt.h"
#include "store/store.h"
#include "store/text.h"

namespace kwo::store {
namespace detail {

std::map<std::string, std::string> ParseLockLines(std::string_view text) {
  std::map<std::string, std::string> kv;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    kv[std::string(TrimSpace(line.substr(0, eq)))] = std::string(TrimSpace(line.substr(eq + 1)));
  }
  return kv;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace detail

namespace {

using detail::ParseInt;
using detail::ParseLockLines;

bool ReadAllAt(int fd, std::string& out) {
  char buf[4096];
  off_t off = 0;
  while (out.size() < (1u << 16)) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    off += n;
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

// flock that retries on signals; returns the errno of the failure or 0.
int FlockRetry(int fd, int op) {
  while (flock(fd, op) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

void LockFile::Release() {
  if (fd_ < 0) return;
  // Remove while still holding the flock, so a process inspecting the file never sees it
  // unlocked with our pid in it.
  unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool CanStealLock(int fd, const Clock& clock) {
  std::string text;
  std::optional<int64_t> pid;
  if (ReadAllAt(fd, text)) {
    auto kv = ParseLockLines(text);
    // A lock taken on another machine (shared storage) cannot be judged by our process table.
    if (auto it = kv.find("hostname"); it != kv.end() && !it->second.empty()) {
      std::string self = HostName();
      if (!self.empty() && it->second != self) return false;
    }
    if (auto it = kv.find("pid"); it != kv.end()) pid = ParseInt(it->second);
  }
  struct stat st {};
  if (pid && *pid > 0 && stat("/proc/self", &st) == 0) {
    std::string proc = "/proc/" + std::to_string(*pid);
    if (stat(proc.c_str(), &st) == 0) return false;
    return errno == ENOENT;
  }
  if (fstat(fd, &st) != 0) return false;
  auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return clock.Now() - mtime >= kStaleLockAge;
}

Result<LockFile> AcquireLock(const std::string& path, const Clock& clock) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Held for the life of the lock: another opener inspecting the file sees it taken even
      // before the owner lines are written. A filesystem without flock falls back to the lines.
      int ferr = FlockRetry(fd, LOCK_EX);
      (void)ferr;
      auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
      std::string text = Sprintf("pid=%d\nstarted_unix_nano=%d\nhostname=%s\n", int64_t(getpid()), int64_t(now),
                                 HostName());
      if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0 || !WriteAll(fd, text)) {
        unlink(path.c_str());
        close(fd);
        return Fail(ErrLocked);
      }
      return LockFile(fd, path);
    }
    if (errno != EEXIST || attempt == 1) return Fail(ErrLocked);

    int ofd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ofd < 0) {
      if (errno == ENOENT) continue;  // released meanwhile: try to create it again
      return Fail(ErrLocked);
    }
    // A live owner holds the flock. Holding it ourselves also keeps two processes that both
    // judge the same file stale from each removing the other's new lock.
    int ferr = FlockRetry(ofd, LOCK_EX | LOCK_NB);
    if (ferr == EWOULDBLOCK) {
      close(ofd);
      return Fail(ErrLocked);
    }
    struct stat a {}, b {};
    bool same = fstat(ofd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    if (!same) {
      close(ofd);
      continue;  // replaced while we looked: judge the new file on the second attempt
    }
    if (!CanStealLock(ofd, clock)) {
      close(ofd);
      return Fail(ErrLocked);
    }
    int rc = unlink(path.c_str());
    int uerr = errno;
    close(ofd);
    if (rc != 0 && uerr != ENOENT) return Fail(ErrLocked);
  }
  return Fail(ErrLocked);
}

}  // namespace kwo::store
