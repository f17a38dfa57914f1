// Twiddle factors of the number-theoretic transform, computed at compile time. Shared by the
// portable and the vector code, which must produce identical results.
#pragma once

#include <cstdint>

#include "crypto/dilithium/poly.h"

namespace kwo::crypto::dilithium::internal {
namespace tables {

// --- transform constants, derived at compile time from the 512th root of unity 1753 ---------

constexpr int64_t PowMod(int64_t b, int64_t e) {
  int64_t r = 1;
  b %= kQ;
  if (b < 0) b += kQ;
  while (e > 0) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}
constexpr int32_t Centred(int64_t x) {
  x %= kQ;
  if (x < 0) x += kQ;
  if (x > kQ / 2) x -= kQ;
  return int32_t(x);
}
constexpr unsigned BitRev8(unsigned k) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((k >> i) & 1u) << (7 - i);
  return r;
}

constexpr int64_t kMont = (int64_t(1) << 32) % kQ;       // 2^32 mod q
constexpr int64_t kMontInv = PowMod(kMont, kQ - 2);      // 2^-32 mod q
static_assert(uint32_t(kQ) * kQInv == 1u);

// zetas[k] = 1753^brv(k) * 2^32 mod q, centred, and the same times q^-1 mod 2^32.
struct Zetas {
  int32_t z[kN];
  int32_t zq[kN];
};
constexpr Zetas MakeZetas() {
  Zetas t{};
  for (unsigned k = 0; k < unsigned(kN); ++k) {
    t.z[k] = Centred(PowMod(1753, BitRev8(k)) * kMont);
    t.zq[k] = int32_t(uint32_t(t.z[k]) * kQInv);
  }
  return t;
}
inline constexpr Zetas kZetas = MakeZetas();
static_assert(kZetas.z[1] == 25847);  // 1753^128 * 2^32 mod q

// The inverse transform's scaling 2^64 / 256 (leaves one factor 2^32 after the Montgomery step).
inline constexpr int32_t kInvScale = Centred(PowMod(2, 56));
static_assert(kInvScale == 41978);
// Its last layer folds the scaling into the twiddle: -zeta_1 * scale * 2^-32.
inline constexpr int32_t kInvLast = Centred(Centred(-int64_t(kZetas.z[1]) * kInvScale) * kMontInv);
inline constexpr int32_t kInvLastQ = int32_t(uint32_t(kInvLast) * kQInv);
inline constexpr int32_t kInvScaleQ = int32_t(uint32_t(kInvScale) * kQInv);

}  // namespace tables
}  // namespace kwo::crypto::dilithium::internal
