/*
 * Resolves a secret by trying three sources in turn. Once a file is named, or the variable is
 * found set, that source settles the outcome, errors included, so a mistake there is reported
 * instead of being hidden by a fallback.
 */
#include "base/secret_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/bounded_read.h"
#include "base/bytes.h"
#include "base/gofmt.h"
#include "base/strings.h"

namespace kwo {
namespace {

// No token or password comes near this; the cap keeps a mistaken path (a device, a log) from
// filling memory.
constexpr size_t kMaxSecretFileBytes = 1 << 20;

Result<std::string> ReadSecretFile(const std::string& path) {
  return ReadFileBounded(path, kMaxSecretFileBytes,
                         Errorf("read %s: file larger than %d bytes", path, kMaxSecretFileBytes));
}

}  // namespace

Result<std::string> resolveSecretFlag(std::string_view explicit_value, std::string_view file,
                                      std::string_view env) {
  if (std::string_view v = TrimSpace(explicit_value); !v.empty()) return std::string(v);

  if (const std::string path(TrimSpace(file)); !path.empty()) {
    auto content = ReadSecretFile(path);
    if (!content) return Fail(Errorf("read secret file %s: %w", path, content.error()));
    // Copied before the wipe below, because TrimSpace returns a view into content.
    std::string secret(TrimSpace(*content));
    SecureWipe(content->data(), content->size());
    if (secret.empty()) return Fail(Errorf("secret file %s is empty", path));
    return secret;
  }

  if (const std::string name(TrimSpace(env)); !name.empty()) {
    // An unset variable falls through to the empty result, while one holding only white space is
    // an error.
    if (const char* v = std::getenv(name.c_str())) {
      std::string secret(TrimSpace(v));
      if (secret.empty()) return Fail(Errorf("environment variable %s is set but empty", name));
      return secret;
    }
  }
  return std::string();
}

}  // namespace kwo
