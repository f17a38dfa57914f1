/*
 * Draws random bytes straight from the kernel; the integer and bounded forms build on RandomFill.
 */
#include "base/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kwo {

void RandomFill(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // getrandom may return fewer bytes than asked, so done carries the offset into the next call.
    ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: getrandom failed\n", stderr);
      std::abort();
    }
    done += size_t(n);
  }
}

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  RandomFill(b);
  return b;
}

uint64_t RandomUint64() {
  uint8_t b[8];
  RandomFill(b);
  return GetU64LE(b);
}

uint64_t RandomBelow(uint64_t bound) {
  if (bound <= 1) return 0;
  // Reject the top partial block so every residue is equally likely.
  uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  for (;;) {
    uint64_t v = RandomUint64();
    // With bound 10 the six topmost values are drawn again; a power of two rejects none.
    if (v <= limit) return v % bound;
  }
}

}  // namespace kwo
