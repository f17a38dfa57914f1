// The OS CSPRNG: everything private (keys, decoys, shuffles, witnesses, tokens) draws from here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace kwo {

// Fills buf from getrandom(2); aborts the process if the kernel source fails (never falls back).
void RandomFill(std::span<uint8_t> buf);
Bytes RandomBytes(size_t n);
uint64_t RandomUint64();
// Uniform in [0, bound) by rejection sampling; bound must be > 0.
uint64_t RandomBelow(uint64_t bound);

// Fisher-Yates shuffle driven by RandomBelow.
template <class T>
void SecureShuffle(std::vector<T>& v) {
  for (size_t i = v.size(); i > 1; --i) {
    size_t j = size_t(RandomBelow(uint64_t(i)));
    std::swap(v[i - 1], v[j]);
  }
}

}  // namespace kwo
