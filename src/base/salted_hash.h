// Hashers for in-memory tables keyed by bytes that a peer chooses (transaction ids, key images,
// block and commitment hashes). Taking "the first 8 bytes" of such a key lets a peer grind keys
// that all land in one bucket and turn every lookup into a list walk; SipHash-2-4 under a key
// drawn once per process from the OS source leaves it nothing to grind against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kwo {

// SipHash-2-4 of data under the 16-byte key (k0 little-endian first).
uint64_t SipHash24(uint64_t k0, uint64_t k1, std::span<const uint8_t> data);

// The process-wide random key, drawn on first use.
const std::array<uint64_t, 2>& ProcessHashKey();

// Hash functor for std::unordered_map/set over byte containers and strings.
struct SaltedHasher {
  template <size_t N>
  size_t operator()(const std::array<uint8_t, N>& b) const noexcept {
    return Hash(std::span<const uint8_t>(b.data(), b.size()));
  }
  size_t operator()(std::string_view s) const noexcept {
    return Hash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
  size_t operator()(uint64_t v) const noexcept {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
    return Hash(std::span<const uint8_t>(b, 8));
  }

 private:
  static size_t Hash(std::span<const uint8_t> data) noexcept {
    const auto& k = ProcessHashKey();
    return size_t(SipHash24(k[0], k[1], data));
  }
};

}  // namespace kwo
