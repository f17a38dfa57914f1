#include "mlkem/mlkem.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/ct.h"
#include "base/mutex.h"
#include "crypto/sha3/keccak4x.h"
#include "crypto/sha3/sha3.h"
#include "mlkem/arith.h"
#include "mlkem/ntt.h"

namespace kwo::lattice::mlkem {
namespace {

using namespace arith;
using crypto::sha3::Shake128;
using crypto::sha3::Shake256;

constexpr int kN = 256;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;                           // ByteEncode12 of one polynomial
constexpr size_t kPolyVecBytes = kK * kPolyBytes;            // 1152
constexpr size_t kPolyCompressedU = 32 * kDu;                // 320
constexpr size_t kCiphertextUBytes = kK * kPolyCompressedU;  // 960
static_assert(kEncapsKeyBytes == kPolyVecBytes + 32);
static_assert(kCiphertextBytes == kCiphertextUBytes + 32 * kDv);
static_assert(kDecapsKeyBytes == kPolyVecBytes + kEncapsKeyBytes + 64);
static_assert(kK == 3, "the noise of key generation and encryption is drawn in batches of 4 + 2 and 4 + 3");

// ---------------------------------------------------------------------------------------------
// Vector code.

using ntt::kInvNttFactor;
using ntt::kTables;
using ntt::kToNormal;

const bool kAvx2 = ntt::Avx2Available();
const bool kAvx512 = ntt::Avx512Available();
std::atomic<bool> g_vector{kAvx2};
inline bool UseVector() { return g_vector.load(std::memory_order_relaxed); }

// The encoders, samplers and small loops below are plain C++; on CPUs with AVX2 the compiler's
// AVX2 build of the same source runs (integer code, so it gives the same bytes), chosen by the
// same switch as the transform.
#define KWO_INLINE [[gnu::always_inline]] inline
#if defined(__x86_64__)
#define KWO_VECTOR_BUILD(name, params, args)                          \
  __attribute__((target("avx2"), noinline)) void name##Avx2 params { \
    name##Body args;                                                  \
  }                                                                   \
  void name params {                                                  \
    if (UseVector()) return name##Avx2 args;                          \
    name##Body args;                                                  \
  }
#else
#define KWO_VECTOR_BUILD(name, params, args) \
  void name params { name##Body args; }
#endif

// ---------------------------------------------------------------------------------------------
// Polynomials.

struct Poly {
  alignas(32) int16_t c[kN];
};
struct PolyVec {
  Poly p[kK];
};
// Â[i][j] = SampleNTT(rho || j || i), entries in [0, q).
struct Matrix {
  PolyVec row[kK];
};

// Forward transform (FIPS 203 Algorithm 9). Input |c| < q; output centred.
void Ntt(Poly& f) {
  if (UseVector()) return ntt::NttAvx2(f.c);
  int16_t* r = f.c;
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kTables.zetas[k++];
      for (unsigned j = start; j < start + len; ++j) {
        int16_t t = FqMul(zeta, r[j + len]);
        r[j + len] = int16_t(r[j] - t);
        r[j] = int16_t(r[j] + t);
      }
    }
  }
  // Seven layers grew |c| to below 8q < 2^15.
  for (int i = 0; i < kN; ++i) r[i] = BarrettReduce(r[i]);
}

// Inverse transform (Algorithm 10) of a sum of Montgomery products: the result is the plain
// polynomial (the 2^-16 of the products is removed here). Input |c| < 4q; output |c| < q.
void InvNtt(Poly& f) {
  if (UseVector()) return ntt::InvNttAvx2(f.c);
  int16_t* r = f.c;
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kTables.zetas[k--];
      for (unsigned j = start; j < start + len; ++j) {
        int16_t t = r[j];
        r[j] = BarrettReduce(int16_t(t + r[j + len]));
        r[j + len] = FqMul(zeta, int16_t(r[j + len] - t));
      }
    }
  }
  for (int i = 0; i < kN; ++i) r[i] = FqMul(r[i], kInvNttFactor);
}

// For a vector in the NTT domain, the odd coefficients premultiplied by their gamma: the
// degree-one products (a0 + a1 X)(b0 + b1 X) mod (X^2 - gamma) need a1 * b1 * gamma, and this
// cache turns that into a single product per term.
struct MulCache {
  PolyVec odd;  // odd.p[j].c[i] = b[j].c[2i+1] * gamma_i (Montgomery), |.| < q
};

KWO_INLINE void BuildCacheBody(MulCache& cache, const PolyVec& b) {
  for (int j = 0; j < kK; ++j) {
    for (int i = 0; i < 128; ++i) cache.odd.p[j].c[i] = FqMul(b.p[j].c[2 * i + 1], kTables.gammas[i]);
  }
}
KWO_VECTOR_BUILD(BuildCache, (MulCache& cache, const PolyVec& b), (cache, b))

// out = sum_j a[j] ∘ b[j] with a factor 2^-16 (|a| < q, |b| <= q/2, cache < q: each sum of
// three products of each kind stays below 2^15 q, so one reduction per coefficient suffices).
void DotNtt(Poly& out, const Poly* const a[kK], const PolyVec& b, const MulCache& cache) {
  if (UseVector()) {
    const int16_t* const av[kK] = {a[0]->c, a[1]->c, a[2]->c};
    const int16_t* const bv[kK] = {b.p[0].c, b.p[1].c, b.p[2].c};
    const int16_t* const ov[kK] = {cache.odd.p[0].c, cache.odd.p[1].c, cache.odd.p[2].c};
    return ntt::DotNttAvx2(out.c, av, bv, ov);
  }
  for (int i = 0; i < 128; ++i) {
    int32_t c0 = 0, c1 = 0;
    for (int j = 0; j < kK; ++j) {
      const int32_t a0 = a[j]->c[2 * i], a1 = a[j]->c[2 * i + 1];
      const int32_t b0 = b.p[j].c[2 * i], b1 = b.p[j].c[2 * i + 1];
      c0 += a0 * b0 + a1 * cache.odd.p[j].c[i];
      c1 += a0 * b1 + a1 * b0;
    }
    out.c[2 * i] = MontReduce(c0);
    out.c[2 * i + 1] = MontReduce(c1);
  }
}

KWO_INLINE void PolyAddBody(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = int16_t(r.c[i] + a.c[i]);
}
KWO_VECTOR_BUILD(PolyAdd, (Poly& r, const Poly& a), (r, a))
KWO_INLINE void PolySubFromBody(Poly& r, const Poly& a) {  // r = a - r
  for (int i = 0; i < kN; ++i) r.c[i] = int16_t(a.c[i] - r.c[i]);
}
KWO_VECTOR_BUILD(PolySubFrom, (Poly& r, const Poly& a), (r, a))
// r = reduce(r * 2^16 + e) for a sum of Montgomery products r: one pass instead of three.
KWO_INLINE void FromMontAddReduceBody(Poly& r, const Poly& e) {
  for (int i = 0; i < kN; ++i) r.c[i] = BarrettReduce(int16_t(FqMul(r.c[i], kToNormal) + e.c[i]));
}
KWO_VECTOR_BUILD(FromMontAddReduce, (Poly& r, const Poly& e), (r, e))

// ---------------------------------------------------------------------------------------------
// Sampling.

// Up to four SHAKE streams over inputs of one length, padded to four with copies of the first
// (whose output is dropped); with the four-way permutation off, each runs alone.
template <size_t kLen>
struct Streams4 {
  uint8_t in[4][kLen];
  const uint8_t* ptr[4];
  explicit Streams4(int used) {
    for (int k = 0; k < 4; ++k) ptr[k] = in[k < used ? k : 0];
  }
  ~Streams4() { SecureWipe(in, sizeof in); }
};

// Rejection sampling of 12-bit candidates below q (Algorithm 7's inner step). Every candidate is
// stored and only the count decides whether it stays, so the loop has no unpredictable branch;
// the stores go to a scratch buffer with room for the overshoot (two per step).
unsigned RejectUniform(int16_t* out, unsigned ctr, const uint8_t* buf, size_t len) {
  if (kAvx512 && UseVector()) return ntt::RejectUniformAvx512(out, ctr, buf, len);
  int16_t tmp[kN + 2];
  unsigned n = ctr;
  for (size_t pos = 0; pos + 3 <= len && n < kN; pos += 3) {
    const uint16_t d1 = uint16_t(buf[pos] | (uint16_t(buf[pos + 1] & 0x0F) << 8));
    const uint16_t d2 = uint16_t((buf[pos + 1] >> 4) | (uint16_t(buf[pos + 2]) << 4));
    tmp[n] = int16_t(d1);
    n += d1 < kQ;
    tmp[n] = int16_t(d2);
    n += d2 < kQ;
  }
  if (n > kN) n = kN;
  std::memcpy(out + ctr, tmp + ctr, (n - ctr) * sizeof(int16_t));
  return n;
}

// SampleNTT(rho || j || i).
void SampleNtt(Poly& out, const uint8_t rho[32], uint8_t j, uint8_t i) {
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = j;
  seed[33] = i;
  Shake128 xof;
  xof.Absorb(seed, sizeof seed);
  // Three blocks give 252 candidates, enough for 256 coefficients in nearly every case.
  alignas(8) uint8_t buf[3 * Shake128::kRate];
  xof.SqueezeBlocks(buf, 3);
  unsigned ctr = RejectUniform(out.c, 0, buf, sizeof buf);
  while (ctr < kN) {
    xof.SqueezeBlocks(buf, 1);
    ctr = RejectUniform(out.c, ctr, buf, Shake128::kRate);
  }
}

// Four entries of the matrix at once: out[k] = SampleNTT(rho || j[k] || i[k]) for k < count.
void SampleNttBatch(Poly* const out[], int count, const uint8_t rho[32], const uint8_t j[], const uint8_t i[]) {
  if (count == 1 || !crypto::sha3::Keccak4xVectorEnabled()) {
    for (int k = 0; k < count; ++k) SampleNtt(*out[k], rho, j[k], i[k]);
    return;
  }
  Streams4<34> st(count);
  for (int k = 0; k < count; ++k) {
    std::memcpy(st.in[k], rho, 32);
    st.in[k][32] = j[k];
    st.in[k][33] = i[k];
  }
  crypto::sha3::Shake4x xof(Shake128::kRate, st.ptr, 34);
  alignas(8) uint8_t buf[4][3 * Shake128::kRate];
  uint8_t* outs[4] = {buf[0], buf[1], buf[2], buf[3]};
  xof.SqueezeBlocks(outs, 3);
  unsigned ctr[4] = {0, 0, 0, 0};
  bool more = false;
  for (int k = 0; k < count; ++k) {
    ctr[k] = RejectUniform(out[k]->c, 0, buf[k], sizeof buf[k]);
    more |= ctr[k] < kN;
  }
  while (more) {  // all streams advance; the finished ones ignore their block
    xof.SqueezeBlocks(outs, 1);
    more = false;
    for (int k = 0; k < count; ++k) {
      if (ctr[k] < kN) ctr[k] = RejectUniform(out[k]->c, ctr[k], buf[k], Shake128::kRate);
      more |= ctr[k] < kN;
    }
  }
}

// Up to four unrelated sponges (each with its own rate, domain byte and input, the input in up to
// two pieces) side by side in the four-way permutation: each lane absorbs and squeezes as many
// blocks as it needs and rides along for the rest. This pairs the single-stream hashes of
// encapsulation and decapsulation (H(ek), J(z || c), each nine permutations) with the one matrix
// entry left over from the four-way batches, which then costs no permutation of its own.
struct LaneJob {
  size_t rate = 0;
  uint8_t ds = 0;
  ByteSpan in[2];
  uint8_t* out = nullptr;  // outBlocks * rate bytes
  size_t outBlocks = 0;
};

void RunLanes(const LaneJob* jobs, int count) {
  alignas(32) uint64_t s[100] = {};
  alignas(8) uint8_t block[Shake128::kRate];
  size_t absorb[4] = {}, perms = 0;
  for (int k = 0; k < count; ++k) {
    absorb[k] = (jobs[k].in[0].size() + jobs[k].in[1].size()) / jobs[k].rate + 1;  // padding adds a byte
    perms = std::max(perms, absorb[k] + jobs[k].outBlocks - 1);
  }
  for (size_t t = 0; t < perms; ++t) {
    for (int k = 0; k < count; ++k) {
      const LaneJob& job = jobs[k];
      if (t >= absorb[k]) continue;
      // Block t of in[0] || in[1] || padding.
      std::memset(block, 0, job.rate);
      const size_t start = t * job.rate, end = start + job.rate, len0 = job.in[0].size();
      const size_t total = len0 + job.in[1].size();
      if (start < len0) std::memcpy(block, job.in[0].data() + start, std::min(end, len0) - start);
      if (end > len0 && total > std::max(start, len0)) {
        const size_t from = std::max(start, len0);
        std::memcpy(block + (from - start), job.in[1].data() + (from - len0), std::min(end, total) - from);
      }
      if (t + 1 == absorb[k]) {
        block[total - start] ^= job.ds;
        block[job.rate - 1] ^= 0x80;
      }
      for (size_t i = 0; i < job.rate / 8; ++i) {
        uint64_t w;
        std::memcpy(&w, block + 8 * i, 8);  // little-endian host, as in the sponge
        s[4 * i + size_t(k)] ^= w;
      }
    }
    crypto::sha3::KeccakF1600x4(s);
    for (int k = 0; k < count; ++k) {
      const LaneJob& job = jobs[k];
      if (t + 1 < absorb[k] || t + 1 - absorb[k] >= job.outBlocks) continue;
      uint8_t* out = job.out + (t + 1 - absorb[k]) * job.rate;
      for (size_t i = 0; i < job.rate / 8; ++i) std::memcpy(out + 8 * i, &s[4 * i + size_t(k)], 8);
    }
  }
  SecureWipe(block, sizeof block);
  SecureWipe(s, sizeof s);
}

// The four-way lanes pay off only with the vector permutation; without it every lane would cost
// a whole permutation.
inline bool PairSpongeLanes() { return crypto::sha3::Keccak4xVectorEnabled(); }

// The matrix entry that the four-way batches leave over (the last one), as a lane job: its
// input is rho || 2 || 2 in seed[34], its output buf.
constexpr size_t kLastEntryBlocks = 9;  // what the nine permutations of H(ek) or J(z || c) give
constexpr size_t kSha3_256Rate = 136;
LaneJob LastEntryJob(uint8_t seed[34], const uint8_t rho[32], uint8_t* buf, size_t blocks) {
  std::memcpy(seed, rho, 32);
  seed[32] = uint8_t(kK - 1);
  seed[33] = uint8_t(kK - 1);
  LaneJob job;
  job.rate = Shake128::kRate;
  job.ds = 0x1F;
  job.in[0] = ByteSpan(seed, 34);
  job.out = buf;
  job.outBlocks = blocks;
  return job;
}

// Rejection over the squeezed blocks of the last entry; in the rare case that they hold too few
// candidates the entry is sampled again from the start by the plain sampler (same bytes).
void FinishLastEntry(Matrix& a, const uint8_t rho[32], const uint8_t* buf, size_t blocks) {
  Poly& out = a.row[kK - 1].p[kK - 1];
  if (RejectUniform(out.c, 0, buf, blocks * Shake128::kRate) < kN) SampleNtt(out, rho, kK - 1, kK - 1);
}

// The eight entries but the last in one eight-way batch (AVX-512).
void GenMatrixButLast8(Matrix& a, const uint8_t rho[32]) {
  constexpr size_t kRate = Shake128::kRate, kWords = kRate / 8;
  alignas(64) uint64_t s[200] = {};
  alignas(8) uint8_t block[kRate];
  for (int k = 0; k < 8; ++k) {  // rho || j || i and the padding, all in the first block
    std::memset(block, 0, sizeof block);
    std::memcpy(block, rho, 32);
    block[32] = uint8_t(k % kK);
    block[33] = uint8_t(k / kK);
    block[34] ^= 0x1F;
    block[kRate - 1] ^= 0x80;
    for (size_t w = 0; w < kWords; ++w) std::memcpy(&s[8 * w + size_t(k)], block + 8 * w, 8);
  }
  constexpr size_t kFirst = 3;
  alignas(8) uint8_t buf[8][kFirst * kRate];
  auto squeeze = [&](int k, uint8_t* out) {
    for (size_t w = 0; w < kWords; ++w) std::memcpy(out + 8 * w, &s[8 * w + size_t(k)], 8);
  };
  for (size_t b = 0; b < kFirst; ++b) {
    crypto::sha3::KeccakF1600x8(s);
    for (int k = 0; k < 8; ++k) squeeze(k, buf[k] + b * kRate);
  }
  unsigned ctr[8];
  bool more = false;
  for (int k = 0; k < 8; ++k) {
    ctr[k] = RejectUniform(a.row[k / kK].p[k % kK].c, 0, buf[k], sizeof buf[k]);
    more |= ctr[k] < kN;
  }
  while (more) {  // all streams advance; the finished ones ignore their block
    crypto::sha3::KeccakF1600x8(s);
    more = false;
    for (int k = 0; k < 8; ++k) {
      if (ctr[k] < kN) {
        squeeze(k, block);
        ctr[k] = RejectUniform(a.row[k / kK].p[k % kK].c, ctr[k], block, kRate);
      }
      more |= ctr[k] < kN;
    }
  }
}

// Every entry but the last, in four-way batches (or one eight-way batch).
void GenMatrixButLast(Matrix& a, const uint8_t rho[32]) {
  if (crypto::sha3::Keccak8xEnabled()) return GenMatrixButLast8(a, rho);
  for (int n = 0; n + 4 < kK * kK; n += 4) {
    Poly* out[4];
    uint8_t j[4], i[4];
    for (int k = 0; k < 4; ++k) {
      i[k] = uint8_t((n + k) / kK);
      j[k] = uint8_t((n + k) % kK);
      out[k] = &a.row[i[k]].p[j[k]];
    }
    SampleNttBatch(out, 4, rho, j, i);
  }
}
static_assert(kK * kK == 9, "eight entries in two batches of four, one left over");

void GenMatrix(Matrix& a, const uint8_t rho[32]) {
  for (int n = 0; n < kK * kK; n += 4) {
    const int count = std::min(4, kK * kK - n);
    Poly* out[4];
    uint8_t j[4], i[4];
    for (int k = 0; k < count; ++k) {
      i[k] = uint8_t((n + k) / kK);
      j[k] = uint8_t((n + k) % kK);
      out[k] = &a.row[i[k]].p[j[k]];
    }
    SampleNttBatch(out, count, rho, j, i);
  }
}

// SamplePolyCBD_2 of 128 PRF bytes: each coefficient is the difference of two 2-bit popcounts.
KWO_INLINE void Cbd2Body(Poly& out, const uint8_t buf[128]) {
  for (int w = 0; w < 32; ++w) {
    const uint32_t t = GetU32LE(buf + 4 * w);
    const uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int k = 0; k < 8; ++k) {
      const int16_t x = int16_t((d >> (4 * k)) & 3);
      const int16_t y = int16_t((d >> (4 * k + 2)) & 3);
      out.c[8 * w + k] = int16_t(x - y);
    }
  }
}
KWO_VECTOR_BUILD(Cbd2, (Poly& out, const uint8_t buf[128]), (out, buf))

// SamplePolyCBD_2(PRF_2(sigma, n)), PRF_2 being 128 bytes of SHAKE256(sigma || n).
void SampleCbd2(Poly& out, const uint8_t sigma[32], uint8_t n) {
  uint8_t in[33];
  std::memcpy(in, sigma, 32);
  in[32] = n;
  uint8_t buf[128];
  crypto::sha3::Shake256Hash(ByteSpan(in, sizeof in), buf, sizeof buf);
  Cbd2(out, buf);
  SecureWipe(buf, sizeof buf);
  SecureWipe(in, sizeof in);
}

// out[k] = SampleCbd2(sigma, n0 + k) for k < count (count <= 4).
void SampleCbd2Batch(Poly* const out[], int count, const uint8_t sigma[32], uint8_t n0) {
  if (count == 1 || !crypto::sha3::Keccak4xVectorEnabled()) {
    for (int k = 0; k < count; ++k) SampleCbd2(*out[k], sigma, uint8_t(n0 + k));
    return;
  }
  Streams4<33> st(count);
  for (int k = 0; k < count; ++k) {
    std::memcpy(st.in[k], sigma, 32);
    st.in[k][32] = uint8_t(n0 + k);
  }
  uint8_t buf[4][Shake256::kRate];
  uint8_t* outs[4] = {buf[0], buf[1], buf[2], buf[3]};
  crypto::sha3::Shake4x xof(Shake256::kRate, st.ptr, 33);
  xof.SqueezeBlocks(outs, 1);
  for (int k = 0; k < count; ++k) Cbd2(*out[k], buf[k]);
  SecureWipe(buf, sizeof buf);
}

// out[k] = SampleCbd2(sigma, k) for k < count (count <= 8) in one eight-way permutation.
void SampleCbd2x8(Poly* const out[], int count, const uint8_t sigma[32]) {
  constexpr size_t kRate = Shake256::kRate, kWords = kRate / 8;
  alignas(64) uint64_t s[200] = {};
  alignas(8) uint8_t block[kRate];
  for (int k = 0; k < count; ++k) {  // sigma || k and the padding
    std::memset(block, 0, sizeof block);
    std::memcpy(block, sigma, 32);
    block[32] = uint8_t(k);
    block[33] ^= 0x1F;
    block[kRate - 1] ^= 0x80;
    for (size_t w = 0; w < kWords; ++w) std::memcpy(&s[8 * w + size_t(k)], block + 8 * w, 8);
  }
  crypto::sha3::KeccakF1600x8(s);
  for (int k = 0; k < count; ++k) {
    for (size_t w = 0; w < kWords; ++w) std::memcpy(block + 8 * w, &s[8 * w + size_t(k)], 8);
    Cbd2(*out[k], block);
  }
  SecureWipe(block, sizeof block);
  SecureWipe(s, sizeof s);
}

// ---------------------------------------------------------------------------------------------
// Encodings. Inputs of the encoders are any representatives; they are normalised to [0, q).

KWO_INLINE void Encode12Body(uint8_t* out, const Poly& a) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t t0 = Normalize(a.c[2 * i]), t1 = Normalize(a.c[2 * i + 1]);
    out[3 * i] = uint8_t(t0);
    out[3 * i + 1] = uint8_t((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = uint8_t(t1 >> 4);
  }
}
KWO_VECTOR_BUILD(Encode12, (uint8_t* out, const Poly& a), (out, a))

// ByteDecode12 reduces each value mod q (values of a checked key are already below q).
KWO_INLINE void Decode12Body(Poly& a, const uint8_t* in) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t t0 = uint16_t(in[3 * i] | (uint16_t(in[3 * i + 1] & 0x0F) << 8));
    const uint16_t t1 = uint16_t((in[3 * i + 1] >> 4) | (uint16_t(in[3 * i + 2]) << 4));
    // Values below 2^12 < 2q: one conditional subtraction, as a mask, reduces them.
    a.c[2 * i] = int16_t(t0 - (kQ & -int16_t(t0 >= kQ)));
    a.c[2 * i + 1] = int16_t(t1 - (kQ & -int16_t(t1 >= kQ)));
  }
}
KWO_VECTOR_BUILD(Decode12, (Poly& a, const uint8_t* in), (a, in))

// Ten-bit values, four in five bytes.
KWO_INLINE void PackU(uint8_t* out, const uint16_t t[kN]) {
  for (int i = 0; i < kN / 4; ++i) {
    const uint16_t* v = t + 4 * i;
    out[5 * i] = uint8_t(v[0]);
    out[5 * i + 1] = uint8_t((v[0] >> 8) | (v[1] << 2));
    out[5 * i + 2] = uint8_t((v[1] >> 6) | (v[2] << 4));
    out[5 * i + 3] = uint8_t((v[2] >> 4) | (v[3] << 6));
    out[5 * i + 4] = uint8_t(v[3] >> 2);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"), noinline)) void CompressUAvx2(uint8_t* out, const Poly& a, uint16_t t[kN]) {
  ntt::Compress10Avx2(t, a.c);
  PackU(out, t);
}
#endif

// du = 10: the vector build divides in vector lanes (the compiler's own build of DivQ does not).
void CompressU(uint8_t* out, const Poly& a) {
  uint16_t t[kN];
#if defined(__x86_64__)
  if (UseVector()) return CompressUAvx2(out, a, t);
#endif
  for (int i = 0; i < kN; ++i) t[i] = Compress<kDu>(Normalize(a.c[i]));
  PackU(out, t);
}

KWO_INLINE void DecompressUBody(Poly& a, const uint8_t* in) {
  for (int i = 0; i < kN / 4; ++i) {
    const uint8_t* b = in + 5 * i;
    const uint16_t t0 = uint16_t(b[0] | (uint16_t(b[1] & 0x03) << 8));
    const uint16_t t1 = uint16_t((b[1] >> 2) | (uint16_t(b[2] & 0x0F) << 6));
    const uint16_t t2 = uint16_t((b[2] >> 4) | (uint16_t(b[3] & 0x3F) << 4));
    const uint16_t t3 = uint16_t((b[3] >> 6) | (uint16_t(b[4]) << 2));
    a.c[4 * i] = Decompress<kDu>(t0);
    a.c[4 * i + 1] = Decompress<kDu>(t1);
    a.c[4 * i + 2] = Decompress<kDu>(t2);
    a.c[4 * i + 3] = Decompress<kDu>(t3);
  }
}
void DecompressU(Poly& a, const uint8_t* in) {
#if defined(__x86_64__)
  if (UseVector()) {
    // The vector code reads past the 320 bytes; a padded copy keeps it inside the buffer.
    uint8_t padded[kPolyCompressedU + 16] = {};
    std::memcpy(padded, in, kPolyCompressedU);
    return ntt::Decompress10Avx2(a.c, padded);
  }
#endif
  DecompressUBody(a, in);
}

KWO_INLINE void CompressVBody(uint8_t* out, const Poly& a) {  // dv = 4: two coefficients per byte
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t t0 = Compress<kDv>(Normalize(a.c[2 * i]));
    const uint16_t t1 = Compress<kDv>(Normalize(a.c[2 * i + 1]));
    out[i] = uint8_t(t0 | (t1 << 4));
  }
}
KWO_VECTOR_BUILD(CompressV, (uint8_t* out, const Poly& a), (out, a))

KWO_INLINE void DecompressVBody(Poly& a, const uint8_t* in) {
  for (int i = 0; i < kN / 2; ++i) {
    a.c[2 * i] = Decompress<kDv>(uint16_t(in[i] & 0x0F));
    a.c[2 * i + 1] = Decompress<kDv>(uint16_t(in[i] >> 4));
  }
}
KWO_VECTOR_BUILD(DecompressV, (Poly& a, const uint8_t* in), (a, in))

// Decompress_1(ByteDecode_1(m)), branch-free in the message bits.
KWO_INLINE void FromMessageBody(Poly& a, const uint8_t m[32]) {
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 8; ++j) {
      const int16_t bit = int16_t((m[i] >> j) & 1);
      a.c[8 * i + j] = int16_t(-bit & ((kQ + 1) / 2));
    }
  }
}
KWO_VECTOR_BUILD(FromMessage, (Poly& a, const uint8_t m[32]), (a, m))

// ByteEncode_1(Compress_1(a)), branch-free in the coefficients.
KWO_INLINE void ToMessageBody(uint8_t m[32], const Poly& a) {
  for (int i = 0; i < 32; ++i) {
    uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) byte = uint8_t(byte | (Compress<1>(Normalize(a.c[8 * i + j])) << j));
    m[i] = byte;
  }
}
KWO_VECTOR_BUILD(ToMessage, (uint8_t m[32], const Poly& a), (m, a))

// ---------------------------------------------------------------------------------------------
// K-PKE over expanded keys.

// The public part of a key as the encryption uses it.
struct PublicKey {
  Matrix a;     // Â
  PolyVec t;    // t̂, |c| < q
  uint8_t rho[32];
};

// A whole expanded key pair, as key generation and seed-form decapsulation build it.
struct KeyPair {
  PublicKey pub;
  PolyVec s;                         // ŝ, centred
  uint8_t ek[kEncapsKeyBytes];
  uint8_t h[32];                     // H(ek)
  uint8_t z[32];
  ~KeyPair() {
    SecureWipe(&s, sizeof s);
    SecureWipe(z, sizeof z);
  }
};

// K-PKE.KeyGen(d) plus the encoding of ek (Algorithm 13).
void ExpandKey(KeyPair& kp, const uint8_t d[32]) {
  uint8_t in[33];
  std::memcpy(in, d, 32);
  in[32] = uint8_t(kK);
  auto g = crypto::sha3::Sha3_512(ByteSpan(in, sizeof in));
  const uint8_t* rho = g.data();
  const uint8_t* sigma = g.data() + 32;
  // rho is part of the encapsulation key; sampling the matrix from it rejects candidates with
  // branches, which is fine for public data.
  ct::Public(rho, 32);
  std::memcpy(kp.pub.rho, rho, 32);
  PolyVec e;
  {
    Poly* first[4] = {&kp.s.p[0], &kp.s.p[1], &kp.s.p[2], &e.p[0]};
    Poly* rest[2] = {&e.p[1], &e.p[2]};
    if (PairSpongeLanes()) {
      // The last two noise polynomials share the four-way permutation with the last matrix entry.
      GenMatrixButLast(kp.pub.a, rho);
      SampleCbd2Batch(first, 4, sigma, 0);
      constexpr size_t kBlocks = 3;
      uint8_t seed[34], in[2][33];
      alignas(8) uint8_t entry[kBlocks * Shake128::kRate], noise[2][Shake256::kRate];
      LaneJob jobs[3];
      for (int k = 0; k < 2; ++k) {
        std::memcpy(in[k], sigma, 32);
        in[k][32] = uint8_t(4 + k);
        jobs[k].rate = Shake256::kRate;
        jobs[k].ds = 0x1F;
        jobs[k].in[0] = ByteSpan(in[k], 33);
        jobs[k].out = noise[k];
        jobs[k].outBlocks = 1;
      }
      jobs[2] = LastEntryJob(seed, rho, entry, kBlocks);
      RunLanes(jobs, 3);
      Cbd2(*rest[0], noise[0]);
      Cbd2(*rest[1], noise[1]);
      FinishLastEntry(kp.pub.a, rho, entry, kBlocks);
      SecureWipe(noise, sizeof noise);
      SecureWipe(in, sizeof in);
    } else {
      GenMatrix(kp.pub.a, rho);
      SampleCbd2Batch(first, 4, sigma, 0);
      SampleCbd2Batch(rest, 2, sigma, 4);
    }
  }
  for (int i = 0; i < kK; ++i) {
    Ntt(kp.s.p[i]);
    Ntt(e.p[i]);
  }
  MulCache cache;
  BuildCache(cache, kp.s);
  for (int i = 0; i < kK; ++i) {
    const Poly* row[kK] = {&kp.pub.a.row[i].p[0], &kp.pub.a.row[i].p[1], &kp.pub.a.row[i].p[2]};
    Poly& t = kp.pub.t.p[i];
    DotNtt(t, row, kp.s, cache);
    FromMontAddReduce(t, e.p[i]);
  }
  for (int i = 0; i < kK; ++i) Encode12(kp.ek + i * kPolyBytes, kp.pub.t.p[i]);
  std::memcpy(kp.ek + kPolyVecBytes, rho, 32);
  const Hash32 h = crypto::sha3::Sha3_256(ByteSpan(kp.ek, kEncapsKeyBytes));
  std::memcpy(kp.h, h.data(), 32);
  SecureWipe(&e, sizeof e);
  SecureWipe(&cache, sizeof cache);
  SecureWipe(g.data(), g.size());
  SecureWipe(in, sizeof in);
}

// ek -> t̂ and Â (the key has passed, or need not pass, the modulus check).
void ParsePublicKey(PublicKey& pk, const uint8_t ek[kEncapsKeyBytes]) {
  for (int i = 0; i < kK; ++i) Decode12(pk.t.p[i], ek + i * kPolyBytes);
  std::memcpy(pk.rho, ek + kPolyVecBytes, 32);
  GenMatrix(pk.a, pk.rho);
}

// K-PKE.Encrypt(ek, m, r) (Algorithm 14).
void Encrypt(uint8_t ct[kCiphertextBytes], const PublicKey& pk, const uint8_t m[32], const uint8_t r[32]) {
  PolyVec y, e1;
  Poly e2, mu;
  {
    Poly* first[4] = {&y.p[0], &y.p[1], &y.p[2], &e1.p[0]};
    Poly* rest[3] = {&e1.p[1], &e1.p[2], &e2};
    if (crypto::sha3::Keccak8xEnabled()) {
      Poly* all[7] = {first[0], first[1], first[2], first[3], rest[0], rest[1], rest[2]};
      SampleCbd2x8(all, 7, r);
    } else {
      SampleCbd2Batch(first, 4, r, 0);
      SampleCbd2Batch(rest, 3, r, 4);
    }
  }
  for (int i = 0; i < kK; ++i) Ntt(y.p[i]);
  MulCache cache;
  BuildCache(cache, y);
  // u = NTT^-1(Â^T ∘ ŷ) + e1: row i of the transpose is column i of Â.
  for (int i = 0; i < kK; ++i) {
    const Poly* col[kK] = {&pk.a.row[0].p[i], &pk.a.row[1].p[i], &pk.a.row[2].p[i]};
    Poly u;
    DotNtt(u, col, y, cache);
    InvNtt(u);
    PolyAdd(u, e1.p[i]);
    CompressU(ct + i * kPolyCompressedU, u);
  }
  // v = NTT^-1(t̂^T ∘ ŷ) + e2 + Decompress_1(m)
  const Poly* t[kK] = {&pk.t.p[0], &pk.t.p[1], &pk.t.p[2]};
  Poly v;
  DotNtt(v, t, y, cache);
  InvNtt(v);
  PolyAdd(v, e2);
  FromMessage(mu, m);
  PolyAdd(v, mu);
  CompressV(ct + kCiphertextUBytes, v);
  SecureWipe(&y, sizeof y);
  SecureWipe(&e1, sizeof e1);
  SecureWipe(&e2, sizeof e2);
  SecureWipe(&mu, sizeof mu);
  SecureWipe(&v, sizeof v);
  SecureWipe(&cache, sizeof cache);
}

// K-PKE.Decrypt(dk, c) (Algorithm 15); s is ŝ.
void Decrypt(uint8_t m[32], const PolyVec& s, const uint8_t ct[kCiphertextBytes]) {
  PolyVec u;
  for (int i = 0; i < kK; ++i) {
    DecompressU(u.p[i], ct + i * kPolyCompressedU);
    Ntt(u.p[i]);
  }
  MulCache cache;
  BuildCache(cache, u);
  const Poly* sp[kK] = {&s.p[0], &s.p[1], &s.p[2]};
  Poly w;
  DotNtt(w, sp, u, cache);
  InvNtt(w);
  Poly v;
  DecompressV(v, ct + kCiphertextUBytes);
  PolySubFrom(w, v);
  ToMessage(m, w);
  SecureWipe(&w, sizeof w);
}

// Keeps the compiler from turning a mask computation back into a branch.
inline uint32_t ValueBarrier(uint32_t v) {
  __asm__ volatile("" : "+r"(v));
  return v;
}

// Decaps_internal on an expanded key (Algorithm 18), constant time in the secret.
// kbarIn, when given, is J(z || c) computed beforehand.
void DecapsCore(uint8_t ss[32], const PublicKey& pk, const PolyVec& s, const uint8_t h[32], const uint8_t z[32],
                const uint8_t ct[kCiphertextBytes], const uint8_t* kbarIn = nullptr) {
  uint8_t mh[64];
  Decrypt(mh, s, ct);
  std::memcpy(mh + 32, h, 32);
  auto kr = crypto::sha3::Sha3_512(ByteSpan(mh, sizeof mh));  // (K', r') = G(m' || h)
  uint8_t ct2[kCiphertextBytes];
  Encrypt(ct2, pk, mh, kr.data() + 32);

  // K̄ = J(z || c)
  uint8_t kbar[32];
  if (kbarIn != nullptr) {
    std::memcpy(kbar, kbarIn, 32);
  } else {
    crypto::sha3::Shake256 j;
    j.Absorb(z, 32);
    j.Absorb(ct, kCiphertextBytes);
    j.Squeeze(kbar, sizeof kbar);
  }

  uint32_t diff = 0;
  for (size_t i = 0; i < kCiphertextBytes; ++i) diff |= uint32_t(ct[i] ^ ct2[i]);
  // 0xFF when the ciphertexts differ, 0 when they match.
  const uint8_t mask = uint8_t(0u - ValueBarrier((diff + 0xFFu) >> 8));
  for (int i = 0; i < 32; ++i) ss[i] = uint8_t(kr[i] ^ (mask & (kr[i] ^ kbar[i])));

  SecureWipe(mh, sizeof mh);
  SecureWipe(kr.data(), kr.size());
  SecureWipe(ct2, sizeof ct2);
  SecureWipe(kbar, sizeof kbar);
}

}  // namespace

namespace internal {
bool VectorCodeAvailable() { return kAvx2; }
bool VectorCodeEnabled() { return UseVector(); }
void SetVectorCode(bool enabled) {
  g_vector.store(enabled && kAvx2, std::memory_order_relaxed);
  crypto::sha3::SetKeccak4xVector(enabled);
}
}  // namespace internal

void KeyGenInternal(const uint8_t d[32], const uint8_t z[32], uint8_t ek[kEncapsKeyBytes], uint8_t* dk) {
  KeyPair kp;
  ExpandKey(kp, d);
  std::memcpy(ek, kp.ek, kEncapsKeyBytes);
  if (dk != nullptr) {
    for (int i = 0; i < kK; ++i) Encode12(dk + i * kPolyBytes, kp.s.p[i]);
    std::memcpy(dk + kPolyVecBytes, kp.ek, kEncapsKeyBytes);
    std::memcpy(dk + kPolyVecBytes + kEncapsKeyBytes, kp.h, 32);
    std::memcpy(dk + kPolyVecBytes + kEncapsKeyBytes + 32, z, 32);
  }
}

bool EncapsKeyValid(const uint8_t ek[kEncapsKeyBytes]) {
  uint32_t bad = 0;
  for (size_t i = 0; i < kPolyVecBytes; i += 3) {
    const uint32_t t0 = uint32_t(ek[i] | ((ek[i + 1] & 0x0F) << 8));
    const uint32_t t1 = uint32_t((ek[i + 1] >> 4) | (ek[i + 2] << 4));
    bad |= (uint32_t(kQ - 1) - t0) | (uint32_t(kQ - 1) - t1);  // top bit set when t >= q
  }
  return (bad >> 31) == 0;
}

void EncapsInternal(const uint8_t ek[kEncapsKeyBytes], const uint8_t m[kMessageBytes], uint8_t ct[kCiphertextBytes],
                    uint8_t ss[kSharedSecretBytes]) {
  PublicKey pk;
  uint8_t mh[64];
  std::memcpy(mh, m, 32);
  if (PairSpongeLanes()) {
    // H(ek) beside the last matrix entry.
    for (int i = 0; i < kK; ++i) Decode12(pk.t.p[i], ek + i * kPolyBytes);
    std::memcpy(pk.rho, ek + kPolyVecBytes, 32);
    GenMatrixButLast(pk.a, pk.rho);
    uint8_t seed[34], h[kSha3_256Rate];
    alignas(8) uint8_t entry[kLastEntryBlocks * Shake128::kRate];
    LaneJob jobs[2];
    jobs[0].rate = kSha3_256Rate;
    jobs[0].ds = 0x06;
    jobs[0].in[0] = ByteSpan(ek, kEncapsKeyBytes);
    jobs[0].out = h;
    jobs[0].outBlocks = 1;
    jobs[1] = LastEntryJob(seed, pk.rho, entry, kLastEntryBlocks);
    RunLanes(jobs, 2);
    FinishLastEntry(pk.a, pk.rho, entry, kLastEntryBlocks);
    std::memcpy(mh + 32, h, 32);
  } else {
    ParsePublicKey(pk, ek);
    const Hash32 h = crypto::sha3::Sha3_256(ByteSpan(ek, kEncapsKeyBytes));
    std::memcpy(mh + 32, h.data(), 32);
  }
  auto kr = crypto::sha3::Sha3_512(ByteSpan(mh, sizeof mh));  // (K, r) = G(m || H(ek))
  Encrypt(ct, pk, m, kr.data() + 32);
  std::memcpy(ss, kr.data(), 32);
  SecureWipe(mh, sizeof mh);
  SecureWipe(kr.data(), kr.size());
}

bool Encapsulate(const uint8_t ek[kEncapsKeyBytes], const uint8_t m[kMessageBytes], uint8_t ct[kCiphertextBytes],
                 uint8_t ss[kSharedSecretBytes]) {
  if (!EncapsKeyValid(ek)) return false;
  EncapsInternal(ek, m, ct, ss);
  return true;
}

void DecapsInternal(const uint8_t dk[kDecapsKeyBytes], const uint8_t ct[kCiphertextBytes],
                    uint8_t ss[kSharedSecretBytes]) {
  PublicKey pk;
  PolyVec s;
  for (int i = 0; i < kK; ++i) Decode12(s.p[i], dk + i * kPolyBytes);
  const uint8_t* h = dk + kPolyVecBytes + kEncapsKeyBytes;
  if (PairSpongeLanes()) {
    // J(z || c) beside the last matrix entry.
    const uint8_t* ek = dk + kPolyVecBytes;
    for (int i = 0; i < kK; ++i) Decode12(pk.t.p[i], ek + i * kPolyBytes);
    std::memcpy(pk.rho, ek + kPolyVecBytes, 32);
    GenMatrixButLast(pk.a, pk.rho);
    uint8_t seed[34], kbar[Shake256::kRate];
    alignas(8) uint8_t entry[kLastEntryBlocks * Shake128::kRate];
    LaneJob jobs[2];
    jobs[0].rate = Shake256::kRate;
    jobs[0].ds = 0x1F;
    jobs[0].in[0] = ByteSpan(h + 32, 32);
    jobs[0].in[1] = ByteSpan(ct, kCiphertextBytes);
    jobs[0].out = kbar;
    jobs[0].outBlocks = 1;
    jobs[1] = LastEntryJob(seed, pk.rho, entry, kLastEntryBlocks);
    RunLanes(jobs, 2);
    FinishLastEntry(pk.a, pk.rho, entry, kLastEntryBlocks);
    DecapsCore(ss, pk, s, h, h + 32, ct, kbar);
    SecureWipe(kbar, sizeof kbar);
  } else {
    ParsePublicKey(pk, dk + kPolyVecBytes);
    DecapsCore(ss, pk, s, h, h + 32, ct);
  }
  SecureWipe(&s, sizeof s);
}

void DecapsFromSeed(const uint8_t seed[kSeedBytes], const uint8_t ct[kCiphertextBytes],
                    uint8_t ss[kSharedSecretBytes]) {
  KeyPair kp;
  ExpandKey(kp, seed);
  std::memcpy(kp.z, seed + 32, 32);
  DecapsCore(ss, kp.pub, kp.s, kp.h, kp.z, ct);
}

namespace {

// The last few expanded keys, least recently used first out. Entries are shared, so a
// decapsulation runs outside the lock and an evicted key is wiped once its last user is done.
class ExpandedKeyCache {
 public:
  std::shared_ptr<const KeyPair> Get(const uint8_t seed[kSeedBytes]) EXCLUDES(mu_) {
    static constexpr std::string_view kLabel = "xolun-ml-kem-768/expanded-key-cache/v1";
    uint8_t in[kLabel.size() + kSeedBytes];
    std::memcpy(in, kLabel.data(), kLabel.size());
    std::memcpy(in + kLabel.size(), seed, kSeedBytes);
    Hash32 id = crypto::sha3::Sha3_256(ByteSpan(in, sizeof in));
    SecureWipe(in, sizeof in);
    // The id is compared with an ordinary equality: it is a one-way hash of the seed under a
    // label of its own, used for nothing but this lookup, so its bits reveal nothing of the key.
    ct::Public(id.data(), id.size());
    {
      MutexLock lock(mu_);
      if (auto kp = Find(id)) return kp;
    }
    // Expanded without the lock so that scanners with different keys do not wait on each other.
    auto kp = std::make_shared<KeyPair>();
    ExpandKey(*kp, seed);
    std::memcpy(kp->z, seed + 32, 32);
    MutexLock lock(mu_);
    if (auto other = Find(id)) return other;  // another thread expanded the same key meanwhile
    size_t slot = 0;
    for (size_t i = 0; i < kEntries; ++i) {
      if (!entries_[i].kp) {
        slot = i;
        break;
      }
      if (entries_[i].lastUse < entries_[slot].lastUse) slot = i;
    }
    entries_[slot] = Entry{id, kp, ++tick_};
    return kp;
  }

 private:
  static constexpr size_t kEntries = 8;
  struct Entry {
    Hash32 id{};
    std::shared_ptr<const KeyPair> kp;
    uint64_t lastUse = 0;
  };

  std::shared_ptr<const KeyPair> Find(const Hash32& id) REQUIRES(mu_) {
    for (Entry& e : entries_) {
      if (e.kp && e.id == id) {
        e.lastUse = ++tick_;
        return e.kp;
      }
    }
    return nullptr;
  }

  Mutex mu_;
  std::array<Entry, kEntries> entries_ GUARDED_BY(mu_){};
  uint64_t tick_ GUARDED_BY(mu_) = 0;
};

}  // namespace

void DecapsFromSeedCached(const uint8_t seed[kSeedBytes], const uint8_t ct[kCiphertextBytes],
                          uint8_t ss[kSharedSecretBytes]) {
  static ExpandedKeyCache* const cache = new ExpandedKeyCache;  // lives until exit, never destroyed mid-use
  const std::shared_ptr<const KeyPair> kp = cache->Get(seed);
  DecapsCore(ss, kp->pub, kp->s, kp->h, kp->z, ct);
}

}  // namespace kwo::lattice::mlkem
