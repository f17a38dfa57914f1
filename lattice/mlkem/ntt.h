// The number-theoretic transform's constant tables, and AVX2 versions of the transform, its
// inverse and the vector dot product that give the same 16-bit values as the portable code in
// mlkem.cpp (every product is the same Montgomery reduction, every sum the same wrap).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "mlkem/arith.h"

namespace kwo::lattice::mlkem::ntt {

constexpr uint32_t BitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// Constant tables, derived at compile time from the primitive 256th root of unity zeta = 17.
struct Tables {
  // zeta^BitRev7(i) in Montgomery form, for the butterflies.
  std::array<int16_t, 128> zetas{};
  // zeta^(2 BitRev7(i) + 1) in Montgomery form, for the degree-one products.
  std::array<int16_t, 128> gammas{};
};

constexpr Tables MakeTables() {
  using namespace arith;
  Tables t;
  for (uint32_t i = 0; i < 128; ++i) {
    t.zetas[i] = Centre(int32_t(int64_t(PowMod(17, BitRev7(i))) * kR % kQ));
    t.gammas[i] = Centre(int32_t(int64_t(PowMod(17, 2 * BitRev7(i) + 1)) * kR % kQ));
  }
  return t;
}
inline constexpr Tables kTables = MakeTables();

// Multiplying by this with FqMul after the inverse butterflies removes both the factor 128 of
// the inverse transform and the 2^-16 that the Montgomery products left: 128^-1 * 2^32 mod q.
inline constexpr int16_t kInvNttFactor =
    arith::Centre(int32_t(int64_t(arith::PowMod(128, arith::kQ - 2)) * arith::kR2 % arith::kQ));
// FqMul by 2^32 mod q turns a product's a*b*2^-16 back into a*b.
inline constexpr int16_t kToNormal = arith::Centre(arith::kR2);

bool Avx2Available();
// Forward transform with the final reduction (the portable Ntt).
void NttAvx2(int16_t r[256]);
// Inverse transform with the final scaling (the portable InvNtt).
void InvNttAvx2(int16_t r[256]);
// out = sum over j < 3 of a[j] ∘ b[j] times 2^-16, odd[j][i] being b[j][2i+1] * gamma_i (the
// portable DotNtt and its cache).
void DotNttAvx2(int16_t out[256], const int16_t* const a[3], const int16_t* const b[3], const int16_t* const odd[3]);

// out[i] = Compress_10(a[i] mod q) (the portable CompressU before packing).
void Compress10Avx2(uint16_t out[256], const int16_t a[256]);

// a[i] = Decompress_10 of the i-th packed ten-bit value of in (320 bytes, and in must allow
// reading 12 bytes past them): the portable DecompressU.
void Decompress10Avx2(int16_t out[256], const uint8_t* in);

// Uniform rejection for the matrix with AVX-512 (used with the vector code where the CPU has
// AVX-512VL): the portable loop's result, candidates appended to out from ctr while fewer than 256.
bool Avx512Available();
unsigned RejectUniformAvx512(int16_t* out, unsigned ctr, const uint8_t* buf, size_t len);

}  // namespace kwo::lattice::mlkem::ntt
