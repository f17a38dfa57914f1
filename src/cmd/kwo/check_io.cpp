// Bounded reads and line output shared by the check commands.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/gofmt.h"
#include "cmd/kwo/check_cmds.h"

namespace kwo::cmd {
namespace {

Error sysError(std::string_view op, const std::string& what, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return Errorf("%s %s: %s", op, what, text);
}

Error tooLarge() { return Errorf("input larger than %d bytes", kMaxCheckInputBytes); }

}  // namespace

Result<std::string> readAllBounded(std::FILE* f) {
  std::string out;
  char buf[65536];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    if (out.size() + n > kMaxCheckInputBytes) {
      SecureWipe(buf, sizeof buf);
      return Fail(tooLarge());
    }
    out.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        SecureWipe(buf, sizeof buf);
        return Fail(sysError("read", "input", errno));
      }
      break;
    }
  }
  // The input may be a mnemonic: leave no copy of it on the stack.
  SecureWipe(buf, sizeof buf);
  return out;
}

Result<std::string> readFileBounded(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(sysError("read", path, err));
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > kMaxCheckInputBytes) {
      SecureWipe(buf, sizeof buf);
      ::close(fd);
      return Fail(tooLarge());
    }
    out.append(buf, size_t(n));
  }
  SecureWipe(buf, sizeof buf);
  ::close(fd);
  return out;
}

void putLine(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
}

}  // namespace kwo::cmd
