#include "crypto/dilithium/poly.h"

#include <atomic>
#include <cstring>

#include "base/ct.h"
#include "crypto/dilithium/ntt_tables.h"
#include "crypto/sha3/keccak4x.h"
#include "crypto/sha3/sha3.h"

namespace kwo::crypto::dilithium::internal {
namespace {

using namespace tables;

// a * z * 2^-32 mod q, with zq = z * q^-1 mod 2^32 precomputed: two independent products and
// one dependent one, so consecutive butterflies overlap well.
inline int32_t MulMont(int32_t a, int32_t z, int32_t zq) {
  const int32_t hi = int32_t((int64_t(a) * z) >> 32);
  const int32_t lo = int32_t(uint32_t(a) * uint32_t(zq));
  return hi - int32_t((int64_t(lo) * kQ) >> 32);
}

// Two layers per pass, half-lengths L and L/2, so each coefficient is loaded and stored once
// per pair of layers: block b of length 2L takes twiddle 128/L + b, its halves 256/L + 2b (+1).
template <unsigned L>
inline void NttTwoLayers(int32_t* a) {
  constexpr unsigned H = L / 2;
  for (unsigned b = 0; b < 128 / L; ++b) {
    const unsigned k1 = 128 / L + b, k2 = 256 / L + 2 * b;
    const int32_t z1 = kZetas.z[k1], z1q = kZetas.zq[k1];
    const int32_t z2 = kZetas.z[k2], z2q = kZetas.zq[k2];
    const int32_t z3 = kZetas.z[k2 + 1], z3q = kZetas.zq[k2 + 1];
    int32_t* x = a + 2 * L * b;
    for (unsigned j = 0; j < H; ++j) {
      int32_t a0 = x[j], a1 = x[j + H], a2 = x[j + L], a3 = x[j + L + H];
      int32_t t = MulMont(a2, z1, z1q);
      a2 = a0 - t;
      a0 = a0 + t;
      t = MulMont(a3, z1, z1q);
      a3 = a1 - t;
      a1 = a1 + t;
      t = MulMont(a1, z2, z2q);
      x[j + H] = a0 - t;
      x[j] = a0 + t;
      t = MulMont(a3, z3, z3q);
      x[j + L + H] = a2 - t;
      x[j + L] = a2 + t;
    }
  }
}

// The inverse pair, half-lengths L/2 then L: twiddles -zeta at 512/L - 1 - (2b, 2b + 1) and at
// 256/L - 1 - b.
template <unsigned L>
inline void InvNttTwoLayers(int32_t* a) {
  constexpr unsigned H = L / 2;
  for (unsigned b = 0; b < 128 / L; ++b) {
    const unsigned k2 = 512 / L - 1 - 2 * b, k1 = 256 / L - 1 - b;
    const int32_t z2 = -kZetas.z[k2], z2q = int32_t(0u - uint32_t(kZetas.zq[k2]));
    const int32_t z3 = -kZetas.z[k2 - 1], z3q = int32_t(0u - uint32_t(kZetas.zq[k2 - 1]));
    const int32_t z1 = -kZetas.z[k1], z1q = int32_t(0u - uint32_t(kZetas.zq[k1]));
    int32_t* x = a + 2 * L * b;
    for (unsigned j = 0; j < H; ++j) {
      int32_t a0 = x[j], a1 = x[j + H], a2 = x[j + L], a3 = x[j + L + H];
      int32_t t = a0;
      a0 = t + a1;
      a1 = MulMont(t - a1, z2, z2q);
      t = a2;
      a2 = t + a3;
      a3 = MulMont(t - a3, z3, z3q);
      t = a0;
      x[j] = t + a2;
      x[j + L] = MulMont(t - a2, z1, z1q);
      t = a1;
      x[j + H] = t + a3;
      x[j + L + H] = MulMont(t - a3, z1, z1q);
    }
  }
}

// --- bit packing (least significant bit first) --------------------------------------------

// Groups of 4 coefficients fill whole bytes for even widths, groups of 8 for odd ones; a group
// is assembled in one 64-bit word where it fits, else in two.
template <int Bits>
struct Group {
  static constexpr int kCoeffs = (Bits % 2 == 0) ? 4 : 8;
  static constexpr int kBytes = Bits * kCoeffs / 8;
  static constexpr uint32_t kMask = (1u << Bits) - 1;
};

template <int Bits, class F>
inline void PackBits(uint8_t* out, F value) {
  using G = Group<Bits>;
  for (int g = 0; g < kN / G::kCoeffs; ++g) {
    uint64_t lo = 0, hi = 0;
    // Unrolled so that every shift below is a constant and the range tests disappear.
#pragma GCC unroll 8
    for (int i = 0; i < G::kCoeffs; ++i) {
      const uint64_t v = value(g * G::kCoeffs + i);
      const int shift = Bits * i;
      if (shift < 64) lo |= v << shift;
      if (shift + Bits > 64) hi |= shift >= 64 ? v << (shift - 64) : v >> (64 - shift);
    }
    uint8_t* o = out + g * G::kBytes;
    if constexpr (G::kBytes <= 8) {
      for (int b = 0; b < G::kBytes; ++b) o[b] = uint8_t(lo >> (8 * b));
    } else {
      std::memcpy(o, &lo, 8);
      for (int b = 8; b < G::kBytes; ++b) o[b] = uint8_t(hi >> (8 * (b - 8)));
    }
  }
}

template <int Bits, class F>
inline void UnpackBits(const uint8_t* in, F store) {
  using G = Group<Bits>;
  for (int g = 0; g < kN / G::kCoeffs; ++g) {
    const uint8_t* p = in + g * G::kBytes;
    uint64_t lo = 0, hi = 0;
    if constexpr (G::kBytes <= 8) {
      for (int b = 0; b < G::kBytes; ++b) lo |= uint64_t(p[b]) << (8 * b);
    } else {
      std::memcpy(&lo, p, 8);
      for (int b = 8; b < G::kBytes; ++b) hi |= uint64_t(p[b]) << (8 * (b - 8));
    }
#pragma GCC unroll 8
    for (int i = 0; i < G::kCoeffs; ++i) {
      const int shift = Bits * i;
      uint64_t v = 0;
      if (shift < 64) v = lo >> shift;
      if (shift + Bits > 64) v |= shift >= 64 ? hi >> (shift - 64) : hi << (64 - shift);
      store(g * G::kCoeffs + i, uint32_t(v) & G::kMask);
    }
  }
}

}  // namespace

namespace {

void NttPortable(Poly& p) {
  int32_t* a = p.c;
  NttTwoLayers<128>(a);
  NttTwoLayers<32>(a);
  NttTwoLayers<8>(a);
  NttTwoLayers<2>(a);
}

void InvNttFromMontPortable(Poly& p) {
  int32_t* a = p.c;
  InvNttTwoLayers<2>(a);
  InvNttTwoLayers<8>(a);
  InvNttTwoLayers<32>(a);
  // Half-lengths 64 and 128, the last with the scaling folded in: the sums are scaled alone,
  // the differences by the combined twiddle. Inputs here are below 64q in absolute value.
  const int32_t z0 = -kZetas.z[3], z0q = int32_t(0u - uint32_t(kZetas.zq[3]));
  const int32_t z1 = -kZetas.z[2], z1q = int32_t(0u - uint32_t(kZetas.zq[2]));
  for (int j = 0; j < 64; ++j) {
    int32_t a0 = a[j], a1 = a[j + 64], a2 = a[j + 128], a3 = a[j + 192];
    int32_t t = a0;
    a0 = t + a1;
    a1 = MulMont(t - a1, z0, z0q);
    t = a2;
    a2 = t + a3;
    a3 = MulMont(t - a3, z1, z1q);
    a[j] = MulMont(a0 + a2, kInvScale, kInvScaleQ);
    a[j + 128] = MulMont(a0 - a2, kInvLast, kInvLastQ);
    a[j + 64] = MulMont(a1 + a3, kInvScale, kInvScaleQ);
    a[j + 192] = MulMont(a1 - a3, kInvLast, kInvLastQ);
  }
}

void PointwiseMontPortable(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) out.c[i] = MontgomeryReduce(int64_t(a.c[i]) * b.c[i]);
}

void MatrixMulMontPortable(PolyVec& out, const Matrix& a, const PolyVec& v, const Poly* c, const PolyVec* t) {
  for (int i = 0; i < kK; ++i) {
    const PolyVec& row = a[i];
    for (int n = 0; n < kN; ++n) {
      int64_t acc = int64_t(row[0].c[n]) * v[0].c[n];
      acc += int64_t(row[1].c[n]) * v[1].c[n];
      acc += int64_t(row[2].c[n]) * v[2].c[n];
      acc += int64_t(row[3].c[n]) * v[3].c[n];
      if (c != nullptr) acc -= int64_t(c->c[n]) * (*t)[i].c[n];
      out[i].c[n] = MontgomeryReduce(acc);
    }
  }
}

#if defined(__x86_64__)
bool CpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#else
bool CpuHasAvx2() { return false; }
#endif

const bool kAvx2Available = CpuHasAvx2();
std::atomic<bool> g_vector{kAvx2Available};

inline bool UseVector() { return g_vector.load(std::memory_order_relaxed); }

}  // namespace

bool VectorCodeAvailable() { return kAvx2Available; }
bool VectorCodeEnabled() { return UseVector(); }
void SetVectorCode(bool enabled) {
  g_vector.store(enabled && kAvx2Available, std::memory_order_relaxed);
  sha3::SetKeccak4xVector(enabled);
}

// Plain loops whose compiler-built AVX2 copy runs with the vector code (integer code: the same
// results).
#define KWO_INLINE [[gnu::always_inline]] inline
#if defined(__x86_64__)
#define KWO_VECTOR_BUILD(ret, name, params, args)                   \
  __attribute__((target("avx2"), noinline)) ret name##Avx2 params { \
    return name##Body args;                                         \
  }                                                                 \
  ret name params {                                                 \
    if (UseVector()) return name##Avx2 args;                        \
    return name##Body args;                                         \
  }
#else
#define KWO_VECTOR_BUILD(ret, name, params, args) \
  ret name params { return name##Body args; }
#endif

#if defined(__x86_64__)
#define KWO_DISPATCH(vector_call, portable_call) \
  if (UseVector()) {                             \
    vector_call;                                 \
  } else {                                       \
    portable_call;                               \
  }
#else
#define KWO_DISPATCH(vector_call, portable_call) portable_call
#endif

void Ntt(Poly& a) { KWO_DISPATCH(NttAvx2(a), NttPortable(a)) }
void InvNttFromMont(Poly& a) { KWO_DISPATCH(InvNttFromMontAvx2(a), InvNttFromMontPortable(a)) }
void PointwiseMont(Poly& out, const Poly& a, const Poly& b) {
  KWO_DISPATCH(PointwiseMontAvx2(out, a, b), PointwiseMontPortable(out, a, b))
}
void MatrixMulMont(PolyVec& out, const Matrix& a, const PolyVec& v) {
  KWO_DISPATCH(MatrixMulMontAvx2(out, a, v, nullptr, nullptr), MatrixMulMontPortable(out, a, v, nullptr, nullptr))
}
void MatrixMulSubMont(PolyVec& out, const Matrix& a, const PolyVec& v, const Poly& c, const PolyVec& t) {
  KWO_DISPATCH(MatrixMulMontAvx2(out, a, v, &c, &t), MatrixMulMontPortable(out, a, v, &c, &t))
}


// --- sampling -------------------------------------------------------------------------------

namespace {

#if defined(__x86_64__)
const bool kAvx512Available = CpuHasAvx512Vl();
#else
constexpr bool kAvx512Available = false;
#endif

// Accepts 23-bit candidates below q; returns the number of coefficients written.
inline int RejectUniform(int32_t* a, int need, const uint8_t* buf, size_t len) {
#if defined(__x86_64__)
  if (kAvx512Available && UseVector()) return RejectUniformAvx512(a, need, buf, len);
#endif
  int ctr = 0;
  size_t pos = 0;
  while (ctr < need && pos + 3 <= len) {
    const uint32_t t = (uint32_t(buf[pos]) | uint32_t(buf[pos + 1]) << 8 | uint32_t(buf[pos + 2]) << 16) & 0x7FFFFF;
    pos += 3;
    a[ctr] = int32_t(t);
    ctr += t < uint32_t(kQ);
  }
  return ctr;
}

// Splits each byte of a squeezed block into two nibbles and maps those below 15 to
// 2 - (nibble mod 5). The store is unconditional and only the count advances.
//
// Which nibbles are rejected is public by design: a rejected nibble is always 15 and says
// nothing about the accepted ones, which alone make up the secret. The verdicts of the whole
// block are worked out first and published together, so the count (the store position and the
// loop end) may depend on them while the accepted values stay secret.
inline int RejectEta(int32_t* a, int have, const uint8_t buf[sha3::Shake256::kRate]) {
  constexpr size_t kLen = sha3::Shake256::kRate;
  uint8_t ok[kLen];  // bit 0: low nibble accepted, bit 1: high nibble accepted
  for (size_t pos = 0; pos < kLen; ++pos) {
    const uint32_t t0 = buf[pos] & 0x0F;
    const uint32_t t1 = buf[pos] >> 4;
    ok[pos] = uint8_t(((t0 - 15) >> 31) | (((t1 - 15) >> 31) << 1));  // nibble < 15
  }
  ct::Public(ok, sizeof ok);
  for (size_t pos = 0; pos < kLen && have < kN; ++pos) {
    uint32_t t0 = buf[pos] & 0x0F;
    uint32_t t1 = buf[pos] >> 4;
    t0 = t0 - ((205 * t0) >> 10) * 5;  // t0 mod 5 for t0 < 15
    t1 = t1 - ((205 * t1) >> 10) * 5;
    a[have] = 2 - int32_t(t0);
    have += ok[pos] & 1;
    // The second nibble is stored only while room remains; a[kN] is a scratch slot.
    a[have] = 2 - int32_t(t1);
    have += int(uint32_t(ok[pos] >> 1) & uint32_t((have - kN) >> 31));
  }
  return have;
}

}  // namespace

void SampleUniform(Poly& a, const uint8_t rho[kSeedBytes], uint16_t nonce) {
  constexpr size_t kBlocks = 5;  // 840 bytes: 280 candidates, nearly always enough
  uint8_t buf[kBlocks * sha3::Shake128::kRate];
  uint8_t in[kSeedBytes + 2];
  std::memcpy(in, rho, kSeedBytes);
  in[kSeedBytes] = uint8_t(nonce);
  in[kSeedBytes + 1] = uint8_t(nonce >> 8);
  sha3::Shake128 st;
  st.Absorb(in, sizeof in);
  st.SqueezeBlocks(buf, kBlocks);
  int ctr = RejectUniform(a.c, kN, buf, sizeof buf);
  while (ctr < kN) {  // the block length 168 is a multiple of 3, so no candidate straddles blocks
    st.SqueezeBlocks(buf, 1);
    ctr += RejectUniform(a.c + ctr, kN - ctr, buf, sha3::Shake128::kRate);
  }
}

// Eight entries at once in the eight-way permutation (AVX-512): the same streams and the same
// rejection as SampleUniform4.
void SampleUniform8(Poly* const a[8], const uint8_t rho[kSeedBytes], const uint16_t nonce[8]) {
  constexpr size_t kBlocks = 5;  // as in SampleUniform
  constexpr size_t kRate = sha3::Shake128::kRate, kWords = kRate / 8;
  alignas(64) uint64_t s[200] = {};
  alignas(8) uint8_t block[kRate];
  for (int k = 0; k < 8; ++k) {  // rho || nonce and the padding, all in the first block
    std::memset(block, 0, sizeof block);
    std::memcpy(block, rho, kSeedBytes);
    block[kSeedBytes] = uint8_t(nonce[k]);
    block[kSeedBytes + 1] = uint8_t(nonce[k] >> 8);
    block[kSeedBytes + 2] ^= 0x1F;
    block[kRate - 1] ^= 0x80;
    for (size_t w = 0; w < kWords; ++w) std::memcpy(&s[8 * w + size_t(k)], block + 8 * w, 8);
  }
  auto squeeze = [&](int k, uint8_t* out) {
    for (size_t w = 0; w < kWords; ++w) std::memcpy(out + 8 * w, &s[8 * w + size_t(k)], 8);
  };
  alignas(8) uint8_t buf[8][kBlocks * kRate];
  for (size_t b = 0; b < kBlocks; ++b) {
    sha3::KeccakF1600x8(s);
    for (int k = 0; k < 8; ++k) squeeze(k, buf[k] + b * kRate);
  }
  int ctr[8];
  bool more = false;
  for (int k = 0; k < 8; ++k) {
    ctr[k] = RejectUniform(a[k]->c, kN, buf[k], sizeof buf[k]);
    more |= ctr[k] < kN;
  }
  while (more) {  // rare: all streams advance, the finished ones ignore their block
    sha3::KeccakF1600x8(s);
    more = false;
    for (int k = 0; k < 8; ++k) {
      if (ctr[k] < kN) {
        squeeze(k, block);
        ctr[k] += RejectUniform(a[k]->c + ctr[k], kN - ctr[k], block, kRate);
      }
      more |= ctr[k] < kN;
    }
  }
}

void ExpandA(Matrix& a, const uint8_t rho[kSeedBytes]) {
  static_assert(kK * kL % 8 == 0);
  if (sha3::Keccak8xEnabled()) {
    for (int n = 0; n < kK * kL; n += 8) {
      Poly* out[8];
      uint16_t nonce[8];
      for (int k = 0; k < 8; ++k) {
        const int i = (n + k) / kL, j = (n + k) % kL;
        out[k] = &a[i][j];
        nonce[k] = uint16_t((i << 8) + j);
      }
      SampleUniform8(out, rho, nonce);
    }
    return;
  }
  for (int n = 0; n < kK * kL; n += 4) {
    Poly* out[4];
    uint16_t nonce[4];
    for (int k = 0; k < 4; ++k) {
      const int i = (n + k) / kL, j = (n + k) % kL;
      out[k] = &a[i][j];
      nonce[k] = uint16_t((i << 8) + j);
    }
    SampleUniform4(out, rho, nonce);
  }
}

namespace {

// The four SHAKE inputs seed || nonce (little-endian), in one buffer.
template <size_t kSeed>
struct Inputs4 {
  uint8_t buf[4][kSeed + 2];
  const uint8_t* ptr[4];
  Inputs4(const uint8_t* seed, const uint16_t nonce[4]) {
    for (int k = 0; k < 4; ++k) {
      std::memcpy(buf[k], seed, kSeed);
      buf[k][kSeed] = uint8_t(nonce[k]);
      buf[k][kSeed + 1] = uint8_t(nonce[k] >> 8);
      ptr[k] = buf[k];
    }
  }
  ~Inputs4() { kwo::SecureWipe(buf, sizeof buf); }
};

}  // namespace

void SampleUniform4(Poly* const a[4], const uint8_t rho[kSeedBytes], const uint16_t nonce[4]) {
  if (!sha3::Keccak4xVectorEnabled()) {
    for (int k = 0; k < 4; ++k) SampleUniform(*a[k], rho, nonce[k]);
    return;
  }
  constexpr size_t kBlocks = 5;  // as in SampleUniform
  constexpr size_t kRate = sha3::Shake128::kRate;
  uint8_t buf[4][kBlocks * kRate];
  uint8_t* out[4] = {buf[0], buf[1], buf[2], buf[3]};
  Inputs4<kSeedBytes> in(rho, nonce);
  sha3::Shake4x st(kRate, in.ptr, kSeedBytes + 2);
  st.SqueezeBlocks(out, kBlocks);
  int ctr[4];
  bool more = false;
  for (int k = 0; k < 4; ++k) {
    ctr[k] = RejectUniform(a[k]->c, kN, buf[k], sizeof buf[k]);
    more |= ctr[k] < kN;
  }
  while (more) {  // rare: all four streams advance, the finished ones ignore their block
    st.SqueezeBlocks(out, 1);
    more = false;
    for (int k = 0; k < 4; ++k) {
      if (ctr[k] < kN) ctr[k] += RejectUniform(a[k]->c + ctr[k], kN - ctr[k], buf[k], kRate);
      more |= ctr[k] < kN;
    }
  }
}

void SampleEta4(Poly* const a[4], const uint8_t seed[kCrhBytes], const uint16_t nonce[4]) {
  if (!sha3::Keccak4xVectorEnabled()) {
    for (int k = 0; k < 4; ++k) SampleEta(*a[k], seed, nonce[k]);
    return;
  }
  constexpr size_t kRate = sha3::Shake256::kRate;
  uint8_t buf[4][kRate];
  uint8_t* out[4] = {buf[0], buf[1], buf[2], buf[3]};
  Inputs4<kCrhBytes> in(seed, nonce);
  sha3::Shake4x st(kRate, in.ptr, kCrhBytes + 2);
  int32_t tmp[4][kN + 1];
  int have[4] = {0, 0, 0, 0};
  // The counts are public (see RejectEta); a finished stream's further blocks are not read.
  for (bool more = true; more;) {
    st.SqueezeBlocks(out, 1);
    more = false;
    for (int k = 0; k < 4; ++k) {
      if (have[k] < kN) have[k] = RejectEta(tmp[k], have[k], buf[k]);
      more |= have[k] < kN;
    }
  }
  for (int k = 0; k < 4; ++k) std::memcpy(a[k]->c, tmp[k], sizeof a[k]->c);
  kwo::SecureWipe(tmp, sizeof tmp);
  kwo::SecureWipe(buf, sizeof buf);
}

void SampleGamma1x4(Poly* const a[4], const uint8_t seed[kCrhBytes], const uint16_t nonce[4]) {
  if (!sha3::Keccak4xVectorEnabled()) {
    for (int k = 0; k < 4; ++k) SampleGamma1(*a[k], seed, nonce[k]);
    return;
  }
  constexpr size_t kRate = sha3::Shake256::kRate;
  constexpr size_t kBlocks = (kPolyZBytes + kRate - 1) / kRate;
  uint8_t buf[4][kBlocks * kRate];
  uint8_t* out[4] = {buf[0], buf[1], buf[2], buf[3]};
  Inputs4<kCrhBytes> in(seed, nonce);
  sha3::Shake4x st(kRate, in.ptr, kCrhBytes + 2);
  st.SqueezeBlocks(out, kBlocks);
  for (int k = 0; k < 4; ++k) UnpackZ(*a[k], buf[k]);
  kwo::SecureWipe(buf, sizeof buf);
}

void SampleGamma1x8(Poly* const a[8], const uint8_t seed[kCrhBytes], const uint16_t nonce[8]) {
  constexpr size_t kRate = sha3::Shake256::kRate, kWords = kRate / 8;
  constexpr size_t kBlocks = (kPolyZBytes + kRate - 1) / kRate;
  alignas(64) uint64_t s[200] = {};
  alignas(8) uint8_t block[kRate];
  for (int k = 0; k < 8; ++k) {  // seed || nonce and the padding, all in the first block
    std::memset(block, 0, sizeof block);
    std::memcpy(block, seed, kCrhBytes);
    block[kCrhBytes] = uint8_t(nonce[k]);
    block[kCrhBytes + 1] = uint8_t(nonce[k] >> 8);
    block[kCrhBytes + 2] ^= 0x1F;
    block[kRate - 1] ^= 0x80;
    for (size_t w = 0; w < kWords; ++w) std::memcpy(&s[8 * w + size_t(k)], block + 8 * w, 8);
  }
  alignas(8) uint8_t buf[8][kBlocks * kRate];
  for (size_t b = 0; b < kBlocks; ++b) {
    sha3::KeccakF1600x8(s);
    for (int k = 0; k < 8; ++k) {
      for (size_t w = 0; w < kWords; ++w) std::memcpy(buf[k] + b * kRate + 8 * w, &s[8 * w + size_t(k)], 8);
    }
  }
  for (int k = 0; k < 8; ++k) UnpackZ(*a[k], buf[k]);
  kwo::SecureWipe(buf, sizeof buf);
  kwo::SecureWipe(block, sizeof block);
  kwo::SecureWipe(s, sizeof s);
}

void SampleEta(Poly& a, const uint8_t seed[kCrhBytes], uint16_t nonce) {
  uint8_t in[kCrhBytes + 2];
  std::memcpy(in, seed, kCrhBytes);
  in[kCrhBytes] = uint8_t(nonce);
  in[kCrhBytes + 1] = uint8_t(nonce >> 8);
  sha3::Shake256 st;
  st.Absorb(in, sizeof in);
  uint8_t buf[sha3::Shake256::kRate];
  int32_t tmp[kN + 1];
  int have = 0;
  while (have < kN) {
    st.SqueezeBlocks(buf, 1);
    have = RejectEta(tmp, have, buf);
  }
  std::memcpy(a.c, tmp, sizeof a.c);
  kwo::SecureWipe(tmp, sizeof tmp);
  kwo::SecureWipe(buf, sizeof buf);
  kwo::SecureWipe(in, sizeof in);
}

void SampleGamma1(Poly& a, const uint8_t seed[kCrhBytes], uint16_t nonce) {
  constexpr size_t kBlocks = (kPolyZBytes + sha3::Shake256::kRate - 1) / sha3::Shake256::kRate;
  uint8_t in[kCrhBytes + 2];
  std::memcpy(in, seed, kCrhBytes);
  in[kCrhBytes] = uint8_t(nonce);
  in[kCrhBytes + 1] = uint8_t(nonce >> 8);
  sha3::Shake256 st;
  st.Absorb(in, sizeof in);
  uint8_t buf[kBlocks * sha3::Shake256::kRate];
  st.SqueezeBlocks(buf, kBlocks);
  UnpackZ(a, buf);
  kwo::SecureWipe(buf, sizeof buf);
  kwo::SecureWipe(in, sizeof in);
}

namespace {

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr uint64_t kOnes = 0x0101010101010101ULL;

// 0xFF in every byte of x that is zero, 0x00 elsewhere (exact, no carries between bytes).
inline uint64_t ZeroBytes(uint64_t x) {
  const uint64_t y = ~(((x & kLow7) + kLow7) | x | kLow7);
  return (y >> 7) * 0xFF;
}

}  // namespace

// The challenge is the outcome of 39 steps "c[i] = c[b]; c[b] = +-1" for i = 217..255, with b
// the next stream byte not above i. For a candidate that is rejected later its positions are
// secret, so this version never branches on or indexes by them:
//  1. the 128 candidate bytes of the first block are classified branch-free (each accepted
//     byte gets its step number, the others 0xFF);
//  2. step t's byte b_t is gathered with masks over all candidates;
//  3. the steps are replayed on a list of (position, sign) entries: step t moves the entry at
//     b_t (if any) to 217 + t and adds the entry (b_t, sign t); only comparisons and selects;
//  4. the coefficients are built by comparing every position with every entry.
void ChallengeSecret(Poly& out, const uint8_t seed[kSeedBytes]) {
  sha3::Shake256 st;
  st.Absorb(seed, kSeedBytes);
  alignas(8) uint8_t buf[sha3::Shake256::kRate];
  st.SqueezeBlocks(buf, 1);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= uint64_t(buf[i]) << (8 * i);

  constexpr int kCand = int(sizeof buf) - 8;  // 128
  alignas(8) uint8_t step[kCand];
  uint32_t count = 0;
  for (int k = 0; k < kCand; ++k) {
    const uint32_t b = buf[8 + k];
    const uint32_t i = uint32_t(kN - kTau) + count;
    const uint32_t room = (count - uint32_t(kTau)) >> 31;  // count < tau
    const uint32_t fits = ((i - b) >> 31) ^ 1;             // b <= i
    const uint32_t active = room & fits;
    step[k] = uint8_t(count | (0u - (active ^ 1)));        // 0xFF when not accepted
    count += active;
  }
  // Published: whether enough candidates were accepted says nothing about which ones were.
  if (ct::Decide(count < uint32_t(kTau))) {
    // Fewer than 39 of 128 candidates accepted (probability far below 2^-100): read further
    // blocks the straightforward way; the result is the same function of the seed.
    SecureWipe(step, sizeof step);
    SecureWipe(buf, sizeof buf);
    ChallengePublic(out, seed);
    return;
  }

#if defined(__x86_64__)
  if (UseVector()) {
    ChallengeFinishAvx2(out, buf + 8, step, signs);
    SecureWipe(step, sizeof step);
    SecureWipe(buf, sizeof buf);
    return;
  }
#endif
  uint8_t pos[kTau];
  for (int t = 0; t < kTau; ++t) {
    const uint64_t want = uint64_t(t) * kOnes;
    uint64_t acc = 0;
    for (int w = 0; w < kCand / 8; ++w) {
      uint64_t sw, bw;
      std::memcpy(&sw, step + 8 * w, 8);
      std::memcpy(&bw, buf + 8 + 8 * w, 8);
      acc |= bw & ZeroBytes(sw ^ want);
    }
    acc |= acc >> 32;
    acc |= acc >> 16;
    acc |= acc >> 8;
    pos[t] = uint8_t(acc);
  }

  for (int t = 0; t < kTau; ++t) {
    const uint32_t b = pos[t];
    const uint32_t i = uint32_t(kN - kTau + t);
    for (int e = 0; e < t; ++e) {
      const uint32_t m = 0u - uint32_t(pos[e] == b);
      pos[e] = uint8_t((pos[e] & ~m) | (i & m));
    }
  }

  // Sign t is +1 (byte 0x01) for a clear bit and -1 (0xFF) for a set one.
  alignas(8) uint8_t c[kN];
  for (int w = 0; w < kN / 8; ++w) {
    uint64_t positions = 0;
    for (int j = 0; j < 8; ++j) positions |= uint64_t(8 * w + j) << (8 * j);
    uint64_t acc = 0;
    for (int e = 0; e < kTau; ++e) {
      const uint64_t sign = kOnes | ((0 - ((signs >> e) & 1)) & ~kOnes);
      acc |= sign & ZeroBytes(positions ^ (uint64_t(pos[e]) * kOnes));
    }
    std::memcpy(c + 8 * w, &acc, 8);
  }
  for (int p = 0; p < kN; ++p) out.c[p] = int8_t(c[p]);
  SecureWipe(c, sizeof c);
  SecureWipe(pos, sizeof pos);
  SecureWipe(step, sizeof step);
  SecureWipe(buf, sizeof buf);
}

void ChallengePublic(Poly& out, const uint8_t seed[kSeedBytes]) {
  sha3::Shake256 st;
  st.Absorb(seed, kSeedBytes);
  uint8_t buf[sha3::Shake256::kRate];
  st.SqueezeBlocks(buf, 1);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= uint64_t(buf[i]) << (8 * i);
  size_t pos = 8;
  std::memset(out.c, 0, sizeof out.c);
  for (int i = kN - kTau; i < kN; ++i) {
    int b;
    do {
      if (pos >= sizeof buf) {
        st.SqueezeBlocks(buf, 1);
        pos = 0;
      }
      b = buf[pos++];
    } while (b > i);
    out.c[i] = out.c[b];
    out.c[b] = 1 - 2 * int32_t(signs & 1);
    signs >>= 1;
  }
}

// --- packing --------------------------------------------------------------------------------

void PackT1(uint8_t* out, const Poly& a) {
  PackBits<10>(out, [&](int i) { return uint32_t(a.c[i]); });
}
void UnpackT1(Poly& a, const uint8_t* in) {
  UnpackBits<10>(in, [&](int i, uint32_t v) { a.c[i] = int32_t(v); });
}
void PackT0(uint8_t* out, const Poly& a) {
  PackBits<13>(out, [&](int i) { return uint32_t((1 << (kD - 1)) - a.c[i]); });
}
void UnpackT0(Poly& a, const uint8_t* in) {
  UnpackBits<13>(in, [&](int i, uint32_t v) { a.c[i] = (1 << (kD - 1)) - int32_t(v); });
}
void PackEta(uint8_t* out, const Poly& a) {
  PackBits<3>(out, [&](int i) { return uint32_t(kEta - a.c[i]); });
}
bool UnpackEta(Poly& a, const uint8_t* in) {
  uint32_t bad = 0;
  UnpackBits<3>(in, [&](int i, uint32_t v) {
    bad |= uint32_t(2 * kEta - int32_t(v)) >> 31;  // v > 2*eta
    a.c[i] = kEta - int32_t(v);
  });
  return bad == 0;
}
void PackZ(uint8_t* out, const Poly& a) {
  PackBits<18>(out, [&](int i) { return uint32_t(kGamma1 - a.c[i]); });
}
void UnpackZ(Poly& a, const uint8_t* in) {
  UnpackBits<18>(in, [&](int i, uint32_t v) { a.c[i] = kGamma1 - int32_t(v); });
}
void PackW1(uint8_t* out, const Poly& a) {
  PackBits<6>(out, [&](int i) { return uint32_t(a.c[i]); });
}

KWO_INLINE bool ExceedsNormBody(const Poly& a, int32_t bound) {
  uint32_t over = 0;
  for (int i = 0; i < kN; ++i) {
    const int32_t x = a.c[i];
    const int32_t m = x >> 31;
    const int32_t abs = (x ^ m) - m;
    over |= uint32_t(bound - 1 - abs) >> 31;  // abs >= bound
  }
  return over != 0;
}
KWO_VECTOR_BUILD(bool, ExceedsNorm, (const Poly& a, int32_t bound), (a, bound))

// --- the per-coefficient steps of a signing attempt -------------------------------------------

KWO_INLINE void DecomposePolyBody(Poly& a1, Poly& a0) {
  for (int n = 0; n < kN; ++n) a1.c[n] = Decompose(&a0.c[n], CAddQ(a1.c[n]));
}
KWO_VECTOR_BUILD(void, DecomposePoly, (Poly& a1, Poly& a0), (a1, a0))

KWO_INLINE void SubReduceBody(Poly& a, const Poly& b) {
  for (int n = 0; n < kN; ++n) a.c[n] = Reduce32(a.c[n] - b.c[n]);
}
KWO_VECTOR_BUILD(void, SubReduce, (Poly& a, const Poly& b), (a, b))

KWO_INLINE void AddReduceBody(Poly& a, const Poly& b) {
  for (int n = 0; n < kN; ++n) a.c[n] = Reduce32(a.c[n] + b.c[n]);
}
KWO_VECTOR_BUILD(void, AddReduce, (Poly& a, const Poly& b), (a, b))

KWO_INLINE void ReducePolyBody(Poly& a) {
  for (int n = 0; n < kN; ++n) a.c[n] = Reduce32(a.c[n]);
}
KWO_VECTOR_BUILD(void, ReducePoly, (Poly& a), (a))

KWO_INLINE uint32_t MakeHintsBody(Poly& h, const Poly& a0, const Poly& a1) {
  uint32_t count = 0;
  for (int n = 0; n < kN; ++n) {
    const uint32_t hint = MakeHint(a0.c[n] + h.c[n], a1.c[n]);
    h.c[n] = int32_t(hint);
    count += hint;
  }
  return count;
}
KWO_VECTOR_BUILD(uint32_t, MakeHints, (Poly& h, const Poly& a0, const Poly& a1), (h, a0, a1))

}  // namespace kwo::crypto::dilithium::internal
