// Arithmetic modulo q = 3329 for ML-KEM: Montgomery and Barrett reduction on 16-bit lanes, and
// the rounding maps Compress_d / Decompress_d computed without a division instruction (a
// hardware divide on secret data would leak timing). Header-only so the tests can sweep every
// input.
#pragma once

#include <cstdint>

namespace kwo::lattice::mlkem::arith {

inline constexpr int16_t kQ = 3329;
// q^-1 mod 2^16, as a signed 16-bit value (62209 - 65536).
inline constexpr int16_t kQInv = -3327;

constexpr int32_t PowMod(int32_t base, uint32_t e) {
  int64_t r = 1, b = base % kQ;
  while (e) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return int32_t(r);
}

// Centred representative in (-q/2, q/2].
constexpr int16_t Centre(int32_t v) {
  v %= kQ;
  if (v < 0) v += kQ;
  return int16_t(v > kQ / 2 ? v - kQ : v);
}

inline constexpr int32_t kR = (1 << 16) % kQ;                 // Montgomery factor 2^16 mod q
inline constexpr int32_t kR2 = int32_t(int64_t(kR) * kR % kQ);  // 2^32 mod q

// a * 2^-16 mod q, for |a| <= q * 2^15; the result lies in (-q, q).
inline int16_t MontReduce(int32_t a) {
  int16_t t = int16_t(uint16_t(uint32_t(a) * uint16_t(kQInv)));
  return int16_t((a - int32_t(t) * kQ) >> 16);
}

// a * b * 2^-16 mod q.
inline int16_t FqMul(int16_t a, int16_t b) { return MontReduce(int32_t(a) * b); }

// a mod q, centred: the result lies in [-(q-1)/2, (q-1)/2] for every 16-bit a.
inline int16_t BarrettReduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  int16_t t = int16_t((v * a + (1 << 25)) >> 26);
  return int16_t(a - t * kQ);
}

// a mod q in [0, q) for every 16-bit a.
inline uint16_t Normalize(int16_t a) {
  int16_t r = BarrettReduce(a);
  r = int16_t(r + ((r >> 15) & kQ));
  return uint16_t(r);
}

// floor(n / q) for 0 <= n < 2^24 by multiplication: 2^48 / q rounded up is exact in this range
// (the rounding error times n stays below 2^48 / q).
inline uint32_t DivQ(uint32_t n) {
  constexpr uint64_t kM = ((uint64_t(1) << 48) + kQ - 1) / kQ;
  return uint32_t((uint64_t(n) * kM) >> 48);
}

// Compress_d(x) = round(2^d * x / q) mod 2^d for x in [0, q), 1 <= d <= 11.
template <unsigned D>
inline uint16_t Compress(uint16_t x) {
  static_assert(D >= 1 && D <= 11);
  return uint16_t(DivQ((uint32_t(x) << D) + kQ / 2) & ((1u << D) - 1));
}

// Decompress_d(y) = round(q * y / 2^d), halves rounded up.
template <unsigned D>
inline int16_t Decompress(uint16_t y) {
  return int16_t((uint32_t(y) * kQ + (1u << (D - 1))) >> D);
}

}  // namespace kwo::lattice::mlkem::arith
