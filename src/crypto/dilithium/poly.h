// Internal building blocks of the Dilithium2 signature scheme: ring arithmetic over
// Z_q[X]/(X^256 + 1), the number-theoretic transform, rounding, sampling and bit packing.
// Exposed for the package's own tests; other code uses dilithium.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/dilithium/dilithium.h"

namespace kwo::crypto::dilithium::internal {

inline constexpr int kN = 256;
inline constexpr int32_t kQ = 8380417;
inline constexpr uint32_t kQInv = 58728449;  // q^-1 mod 2^32
inline constexpr int kD = 13;
inline constexpr int kK = 4;
inline constexpr int kL = 4;
inline constexpr int32_t kEta = 2;
inline constexpr int kTau = 39;
inline constexpr int32_t kBeta = kTau * kEta;  // 78
inline constexpr int32_t kGamma1 = 1 << 17;
inline constexpr int32_t kGamma2 = (kQ - 1) / 88;
inline constexpr int kOmega = 80;

inline constexpr size_t kCrhBytes = 64;
inline constexpr size_t kTrBytes = 32;
inline constexpr size_t kPolyT1Bytes = 320;   // 10 bits per coefficient
inline constexpr size_t kPolyT0Bytes = 416;   // 13 bits
inline constexpr size_t kPolyEtaBytes = 96;   // 3 bits
inline constexpr size_t kPolyZBytes = 576;    // 18 bits
inline constexpr size_t kPolyW1Bytes = 192;   // 6 bits

static_assert(kPublicKeyBytes == kSeedBytes + kK * kPolyT1Bytes);
static_assert(kSecretKeyBytes == 2 * kSeedBytes + kTrBytes + (kL + kK) * kPolyEtaBytes + kK * kPolyT0Bytes);
static_assert(kSignatureBytes == kSeedBytes + kL * kPolyZBytes + kOmega + kK);

struct alignas(64) Poly {
  int32_t c[kN];
};
using PolyVec = std::array<Poly, 4>;  // K == L == 4 for this parameter set
using Matrix = std::array<PolyVec, kK>;

// --- modular arithmetic ---------------------------------------------------------------------

// For |a| < 2^31 * q returns r = a * 2^-32 mod q with |r| < q.
inline int32_t MontgomeryReduce(int64_t a) {
  const int32_t t = int32_t(uint32_t(uint64_t(a)) * kQInv);
  return int32_t((a - int64_t(t) * kQ) >> 32);
}
// Representative of a in [-6283009, 6283007]; equals the centred residue whenever that is
// below 2^21 in absolute value. a must be at most 2^31 - 2^22 - 1.
inline int32_t Reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}
// Adds q to a negative a.
inline int32_t CAddQ(int32_t a) { return a + ((a >> 31) & kQ); }
// Canonical representative in [0, q).
inline int32_t Freeze(int32_t a) { return CAddQ(Reduce32(a)); }

// Forward transform, output in bit-reversed order; |input| < q gives |output| < 9q.
void Ntt(Poly& a);
// Inverse transform times 2^32 (cancels the factor 2^-32 of a Montgomery product);
// |input| < q gives |output| < q.
void InvNttFromMont(Poly& a);

// out = a * b * 2^-32 coefficient-wise (both in the transform domain).
void PointwiseMont(Poly& out, const Poly& a, const Poly& b);
// out[i] = sum_j A[i][j] * v[j] * 2^-32, accumulated in 64 bits and reduced once.
void MatrixMulMont(PolyVec& out, const Matrix& a, const PolyVec& v);
// out[i] = (sum_j A[i][j] * v[j] - c * t[i]) * 2^-32, likewise with one reduction.
void MatrixMulSubMont(PolyVec& out, const Matrix& a, const PolyVec& v, const Poly& c, const PolyVec& t);

// The four functions above have AVX2 versions with bit-identical results; they are used when
// the CPU has AVX2. Tests and benchmarks switch them off to exercise the portable code.
bool VectorCodeAvailable();
bool VectorCodeEnabled();
void SetVectorCode(bool enabled);  // ignored (stays off) when not available
void NttAvx2(Poly& a);
void InvNttFromMontAvx2(Poly& a);
void PointwiseMontAvx2(Poly& out, const Poly& a, const Poly& b);
void MatrixMulMontAvx2(PolyVec& out, const Matrix& a, const PolyVec& v, const Poly* c, const PolyVec* t);
// The vector steps of ChallengeSecret: candidate bytes, their step numbers (0xFF: not taken) and
// the sign bits in, the challenge out.
// Uniform rejection for the matrix with AVX-512 (used with the vector code where the CPU has
// AVX-512VL): the portable loop's count and coefficients.
bool CpuHasAvx512Vl();
int RejectUniformAvx512(int32_t* a, int need, const uint8_t* buf, size_t len);
void ChallengeFinishAvx2(Poly& out, const uint8_t cand[128], const uint8_t step[128], uint64_t signs);

// --- rounding -------------------------------------------------------------------------------

// a in [0, q): a = a1 * 2^13 + a0 with a0 in (-2^12, 2^12].
inline int32_t Power2Round(int32_t* a0, int32_t a) {
  const int32_t a1 = (a + (1 << (kD - 1)) - 1) >> kD;
  *a0 = a - (a1 << kD);
  return a1;
}
// a in [0, q): high part a1 in [0, 43] and centred low part a0 with a = a1 * 2 * gamma2 + a0
// (mod q), where the top interval wraps to a1 = 0, a0 = a - q. Branch-free.
inline int32_t Decompose(int32_t* a0, int32_t a) {
  int32_t a1 = (a + 127) >> 7;
  a1 = (a1 * 11275 + (1 << 23)) >> 24;
  a1 ^= ((43 - a1) >> 31) & a1;
  int32_t r0 = a - a1 * 2 * kGamma2;
  r0 -= (((kQ - 1) / 2 - r0) >> 31) & kQ;
  *a0 = r0;
  return a1;
}
// 1 when adding the centred low part a0 to high part a1 changes the high part. Branch-free.
inline uint32_t MakeHint(int32_t a0, int32_t a1) {
  const uint32_t above = uint32_t(kGamma2 - a0) >> 31;        // a0 > gamma2
  const uint32_t below = uint32_t(a0 + kGamma2) >> 31;        // a0 < -gamma2
  const int32_t d = a0 + kGamma2;                             // zero iff a0 == -gamma2
  const uint32_t is_neg_g2 = 1 ^ (uint32_t(d | -d) >> 31);
  const uint32_t a1_nonzero = uint32_t(a1 | -a1) >> 31;
  return above | below | (is_neg_g2 & a1_nonzero);
}
// Corrects the high part of a in [0, q) with a hint bit.
inline int32_t UseHint(int32_t a, uint32_t hint) {
  int32_t a0;
  const int32_t a1 = Decompose(&a0, a);
  if (hint == 0) return a1;
  if (a0 > 0) return a1 == 43 ? 0 : a1 + 1;
  return a1 == 0 ? 43 : a1 - 1;
}

// --- sampling (SHAKE-based) -------------------------------------------------------------------

// Uniform polynomial in the transform domain from SHAKE128(rho || nonce) (public data).
void SampleUniform(Poly& a, const uint8_t rho[kSeedBytes], uint16_t nonce);
void ExpandA(Matrix& a, const uint8_t rho[kSeedBytes]);
// Coefficients in [-2, 2] from SHAKE256(seed || nonce).
void SampleEta(Poly& a, const uint8_t seed[kCrhBytes], uint16_t nonce);
// Coefficients in (-gamma1, gamma1] from SHAKE256(seed || nonce).
void SampleGamma1(Poly& a, const uint8_t seed[kCrhBytes], uint16_t nonce);
// Four polynomials at once, a[k] from nonce[k]; the same results as four single calls. With the
// vector code on, the four SHAKE streams run in one four-way permutation.
void SampleUniform4(Poly* const a[4], const uint8_t rho[kSeedBytes], const uint16_t nonce[4]);
void SampleEta4(Poly* const a[4], const uint8_t seed[kCrhBytes], const uint16_t nonce[4]);
void SampleGamma1x4(Poly* const a[4], const uint8_t seed[kCrhBytes], const uint16_t nonce[4]);
// Eight at once in the eight-way permutation (only with Keccak8xEnabled): the masks of two
// signing attempts.
void SampleGamma1x8(Poly* const a[8], const uint8_t seed[kCrhBytes], const uint16_t nonce[8]);
// The challenge: tau coefficients +-1 at positions drawn from SHAKE256(seed). The secret
// variant runs in constant time (it is evaluated for rejected, never published candidates);
// the public variant is for verification.
void ChallengeSecret(Poly& c, const uint8_t seed[kSeedBytes]);
void ChallengePublic(Poly& c, const uint8_t seed[kSeedBytes]);

// --- packing --------------------------------------------------------------------------------

void PackT1(uint8_t* out, const Poly& a);
void UnpackT1(Poly& a, const uint8_t* in);
void PackT0(uint8_t* out, const Poly& a);
void UnpackT0(Poly& a, const uint8_t* in);
void PackEta(uint8_t* out, const Poly& a);
// Returns false when a packed value lies outside [0, 2 * eta] (not a key this scheme makes).
bool UnpackEta(Poly& a, const uint8_t* in);
void PackZ(uint8_t* out, const Poly& a);
void UnpackZ(Poly& a, const uint8_t* in);
void PackW1(uint8_t* out, const Poly& a);

// True when some coefficient's centred value has absolute value >= bound. Scans every
// coefficient (no early exit), so it reveals nothing but the verdict. a must be Reduce32'd.
bool ExceedsNorm(const Poly& a, int32_t bound);

// Steps of a signing attempt, coefficient by coefficient (AVX2 builds with the vector code):
// a1 = Decompose(&a0, CAddQ(a1)); a = Reduce32(a - b); a = Reduce32(a + b); a = Reduce32(a);
// h = MakeHint(a0 + h, a1), returning the number of hints.
void DecomposePoly(Poly& a1, Poly& a0);
void SubReduce(Poly& a, const Poly& b);
void AddReduce(Poly& a, const Poly& b);
void ReducePoly(Poly& a);
uint32_t MakeHints(Poly& h, const Poly& a0, const Poly& a1);

}  // namespace kwo::crypto::dilithium::internal
