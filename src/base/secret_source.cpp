#include "base/secret_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/gofmt.h"
#include "base/strings.h"

namespace kwo {
namespace {

// No token or password comes near this; the cap keeps a mistaken path (a device, a log) from
// filling memory.
constexpr size_t kMaxSecretFileBytes = 1 << 20;

Error SysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return Errorf("%s %s: %s", op, path, text);
}

Result<std::string> ReadSecretFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > kMaxSecretFileBytes) {
      SecureWipe(out.data(), out.size());
      ::close(fd);
      return Fail(Errorf("read %s: file larger than %d bytes", path, kMaxSecretFileBytes));
    }
    out.append(buf, size_t(n));
  }
  SecureWipe(buf, sizeof buf);
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> resolveSecretFlag(std::string_view explicit_value, std::string_view file,
                                      std::string_view env) {
  if (std::string_view v = TrimSpace(explicit_value); !v.empty()) return std::string(v);

  if (const std::string path(TrimSpace(file)); !path.empty()) {
    auto content = ReadSecretFile(path);
    if (!content) return Fail(Errorf("read secret file %s: %w", path, content.error()));
    std::string secret(TrimSpace(*content));
    SecureWipe(content->data(), content->size());
    if (secret.empty()) return Fail(Errorf("secret file %s is empty", path));
    return secret;
  }

  if (const std::string name(TrimSpace(env)); !name.empty()) {
    if (const char* v = std::getenv(name.c_str())) {
      std::string secret(TrimSpace(v));
      if (secret.empty()) return Fail(Errorf("environment variable %s is set but empty", name));
      return secret;
    }
  }
  return std::string();
}

}  // namespace kwo
