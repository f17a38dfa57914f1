// Shared helpers of the libFuzzer targets: a check that stops the run with a readable message, and
// small views of the input. Every target decodes outside bytes exactly as the node or wallet would and
// then checks what must hold for any input: no crash, no sanitizer report, and round trips where an
// encoder exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "base/bytes.h"

#define FUZZ_CHECK(cond)                                                                      \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", #cond, __FILE__, __LINE__);    \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

namespace kwo::fuzz {

inline ByteSpan Input(const uint8_t* data, size_t size) { return ByteSpan(data, size); }
inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}
inline bool StartsWith(ByteSpan whole, ByteSpan prefix) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}
inline bool SameBytes(ByteSpan a, ByteSpan b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// A scratch file made once per run under /tmp, for readers that take a path; name tells targets
// apart in a listing.
inline std::string MakeScratchFile(const char* name) {
  std::string tmpl = std::string("/tmp/kwo-fuzz-") + name + "-XXXXXX";
  const int fd = mkstemp(tmpl.data());
  FUZZ_CHECK(fd >= 0);
  close(fd);
  return tmpl;
}

}  // namespace kwo::fuzz
