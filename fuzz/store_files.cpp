// The store's files as a damaged or hostile disk could hold them: the single-file backend's map file
// (read as given, and with its checksum made right, so the reader past the checksum is reached) and
// the lock file's owner lines, through the same lock-takeover judgement the store makes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz.h"
#include "hash/hash.h"
#include "store/filekv.h"
#include "store/lock.h"
#include "store/text.h"

using namespace kwo;

namespace {

// One scratch file for the whole run.
const std::string& ScratchPath() {
  static const std::string path = fuzz::MakeScratchFile("lock");
  return path;
}

void CheckMap(ByteSpan file) {
  auto kv = store::DecodeMapFile(file);
  if (!kv) return;
  // Keys strictly ascending and nothing else in the file: it is exactly the encoding of its map.
  FUZZ_CHECK(fuzz::SameBytes(store::EncodeMapFile(*kv), file));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);
  CheckMap(in);
  Bytes sealed(in.begin(), in.end());
  Append(sealed, hash::Sha256(in));
  CheckMap(sealed);

  const std::string_view text = fuzz::Text(data, size);
  const auto lines = store::detail::ParseLockLines(text);
  for (const auto& [k, v] : lines) {
    FUZZ_CHECK(k.find('\n') == std::string::npos && v.find('\n') == std::string::npos);
    FUZZ_CHECK(store::detail::TrimSpace(k) == k && store::detail::TrimSpace(v) == v);
    if (auto n = store::detail::ParseInt(v)) {
      FUZZ_CHECK(!v.empty());
    }
  }

  // A lock file written long ago by someone: held or stale, never a crash.
  const std::string& path = ScratchPath();
  const int fd = open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  size_t off = 0;
  while (off < size) {
    const ssize_t n = write(fd, data + off, size - off);
    FUZZ_CHECK(n > 0);
    off += size_t(n);
  }
  const ManualClock clock(std::chrono::system_clock::now() + std::chrono::hours(1));
  (void)store::CanStealLock(fd, clock);  // either answer is right for some file; it must only read
  close(fd);
  return 0;
}
