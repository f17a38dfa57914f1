// Bounded reads and line output shared by the check commands.
#include <cerrno>

#include "base/bounded_read.h"
#include "base/bytes.h"
#include "base/gofmt.h"
#include "cmd/kwo/check_cmds.h"

namespace kwo::cmd {
namespace {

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
        return Fail(ErrnoError("read", "input", errno));
      }
      break;
    }
  }
  // The input may be a mnemonic: leave no copy of it on the stack.
  SecureWipe(buf, sizeof buf);
  return out;
}

Result<std::string> readFileBounded(const std::string& path) {
  return ReadFileBounded(path, kMaxCheckInputBytes, tooLarge());
}

void putLine(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
}

}  // namespace kwo::cmd
