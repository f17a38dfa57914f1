/*
 * Computes SipHash-2-4 by feeding eight-byte words through SipState, and supplies the per-process
 * key. Hashes under that key differ from one run to the next, so they must not be stored or sent.
 */
#include "base/salted_hash.h"

#include <bit>

#include "base/rand.h"

namespace kwo {
namespace {

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  // Shifting in the highest byte first reads little-endian on any host.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
  void Absorb(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t SipHash24(uint64_t k0, uint64_t k1, std::span<const uint8_t> data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const size_t full = data.size() / 8 * 8;
  for (size_t i = 0; i < full; i += 8) s.Absorb(Load64(data.data() + i));
  // The final word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes below
  // it: for 10 bytes, 10 goes in bits 56 to 63 and bytes 8 and 9 in bits 0 to 15.
  uint64_t last = uint64_t(data.size() & 0xff) << 56;
  for (size_t i = full; i < data.size(); ++i) last |= uint64_t(data[i]) << (8 * (i - full));
  s.Absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const std::array<uint64_t, 2>& ProcessHashKey() {
  // A function-local static is initialised once, thread-safely; RandomFill aborts rather than
  // return a weak key.
  static const std::array<uint64_t, 2> key = [] {
    std::array<uint64_t, 2> k{};
    RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(k.data()), sizeof k));
    return k;
  }();
  return key;
}

}  // namespace kwo
