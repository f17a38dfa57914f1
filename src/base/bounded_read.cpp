/*
 * Reads a file in 64 KiB chunks and gives up with the caller's error when the next chunk would
 * pass the cap, so the limit rests on bytes actually read, not on a size reported beforehand.
 */
#include "base/bounded_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/gofmt.h"

namespace kwo {

Error ErrnoError(std::string_view op, const std::string& what, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return Errorf("%s %s: %s", op, what, text);
}

Result<std::string> ReadFileBounded(const std::string& path, size_t max, const Error& too_large) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because the calls below, close in particular, may change errno.
      const int err = errno;
      SecureWipe(buf, sizeof buf);
      SecureWipe(out.data(), out.size());
      ::close(fd);
      return Fail(ErrnoError("read", path, err));
    }
    if (n == 0) break;
    // Tested before appending, so out never exceeds max; a file of exactly max bytes is accepted.
    if (out.size() + size_t(n) > max) {
      SecureWipe(buf, sizeof buf);
      SecureWipe(out.data(), out.size());
      ::close(fd);
      return Fail(too_large);
    }
    out.append(buf, size_t(n));
  }
  SecureWipe(buf, sizeof buf);
  ::close(fd);
  return out;
}

}  // namespace kwo
