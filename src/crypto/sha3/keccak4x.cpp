#include "crypto/sha3/keccak4x.h"

#include <atomic>
#include <cassert>
#include <cstring>

#include "base/bytes.h"
#include "crypto/sha3/sha3.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kwo::crypto::sha3 {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

#if defined(__x86_64__)

bool CpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

#define KWO_AVX2 __attribute__((target("avx2")))

// Rotations by 8 and 56 are whole-byte moves and take one shuffle.
template <int N>
KWO_AVX2 inline __m256i Rol(__m256i x) {
  if constexpr (N == 0) {
    return x;
  } else if constexpr (N == 8) {
    const __m256i m = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2, 3, 4, 5, 6, 15,
                                       8, 9, 10, 11, 12, 13, 14);
    return _mm256_shuffle_epi8(x, m);
  } else if constexpr (N == 56) {
    const __m256i m = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6, 7, 0, 9,
                                       10, 11, 12, 13, 14, 15, 8);
    return _mm256_shuffle_epi8(x, m);
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
  }
}

// One output row of rho, pi and chi: b[j] = rol(a[src_j] ^ d[dj], rj), out[j] = b[j] ^ (~b[j+1] & b[j+2]).
#define KWO_ROW(out, o, s0, d0, r0, s1, d1, r1, s2, d2, r2, s3, d3, r3, s4, d4, r4)        \
  do {                                                                                   \
    const __m256i b0 = Rol<r0>(_mm256_xor_si256(a[s0], d[d0]));                          \
    const __m256i b1 = Rol<r1>(_mm256_xor_si256(a[s1], d[d1]));                          \
    const __m256i b2 = Rol<r2>(_mm256_xor_si256(a[s2], d[d2]));                          \
    const __m256i b3 = Rol<r3>(_mm256_xor_si256(a[s3], d[d3]));                          \
    const __m256i b4 = Rol<r4>(_mm256_xor_si256(a[s4], d[d4]));                          \
    out[o + 0] = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));                      \
    out[o + 1] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));                      \
    out[o + 2] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));                      \
    out[o + 3] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));                      \
    out[o + 4] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));                      \
  } while (0)

// One round from a to out; lane i is (x, y) = (i % 5, i / 5), as in KeccakF1600.
KWO_AVX2 inline void Round4(const __m256i* a, __m256i* out, uint64_t rc) {
  __m256i c[5], d[5];
  for (int x = 0; x < 5; ++x) {
    c[x] = _mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]),
                            _mm256_xor_si256(_mm256_xor_si256(a[x + 10], a[x + 15]), a[x + 20]));
  }
  for (int x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], Rol<1>(c[(x + 1) % 5]));
  KWO_ROW(out, 0, 0, 0, 0, 6, 1, 44, 12, 2, 43, 18, 3, 21, 24, 4, 14);
  out[0] = _mm256_xor_si256(out[0], _mm256_set1_epi64x(int64_t(rc)));
  KWO_ROW(out, 5, 3, 3, 28, 9, 4, 20, 10, 0, 3, 16, 1, 45, 22, 2, 61);
  KWO_ROW(out, 10, 1, 1, 1, 7, 2, 6, 13, 3, 25, 19, 4, 8, 20, 0, 18);
  KWO_ROW(out, 15, 4, 4, 27, 5, 0, 36, 11, 1, 10, 17, 2, 15, 23, 3, 56);
  KWO_ROW(out, 20, 2, 2, 62, 8, 3, 55, 14, 4, 39, 15, 0, 41, 21, 1, 2);
}

#undef KWO_ROW

KWO_AVX2 void KeccakF1600x4Avx2(uint64_t s[100]) {
  __m256i a[25], e[25];
  for (int i = 0; i < 25; ++i) a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i));
  for (int round = 0; round < 24; round += 2) {
    Round4(a, e, kRoundConstants[round]);
    Round4(e, a, kRoundConstants[round + 1]);
  }
  for (int i = 0; i < 25; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(s + 4 * i), a[i]);
}

#else
bool CpuHasAvx2() { return false; }
void KeccakF1600x4Avx2(uint64_t*) {}
#endif

const bool kAvx2 = CpuHasAvx2();
std::atomic<bool> g_vector{kAvx2};

void KeccakF1600x4Portable(uint64_t s[100]) {
  uint64_t one[25];
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 25; ++i) one[i] = s[4 * i + k];
    KeccakF1600(one);
    for (int i = 0; i < 25; ++i) s[4 * i + k] = one[i];
  }
  SecureWipe(one, sizeof one);
}

}  // namespace

bool Keccak4xVectorAvailable() { return kAvx2; }
bool Keccak4xVectorEnabled() { return g_vector.load(std::memory_order_relaxed); }
void SetKeccak4xVector(bool enabled) { g_vector.store(enabled && kAvx2, std::memory_order_relaxed); }

void KeccakF1600x4(uint64_t s[100]) {
  if (Keccak4xVectorEnabled()) {
    KeccakF1600x4Avx2(s);
  } else {
    KeccakF1600x4Portable(s);
  }
}

Shake4x::Shake4x(size_t rate, const uint8_t* const in[4], size_t len) : rate_(rate) {
  assert(rate % 8 == 0 && rate < 200);
  auto xorByte = [&](int k, size_t pos, uint8_t v) { s_[4 * (pos / 8) + size_t(k)] ^= uint64_t(v) << (8 * (pos % 8)); };
  size_t off = 0;
  while (len - off >= rate_) {
    for (int k = 0; k < 4; ++k) {
      for (size_t i = 0; i < rate_ / 8; ++i) {
        uint64_t v;
        std::memcpy(&v, in[k] + off + 8 * i, 8);
        s_[4 * i + size_t(k)] ^= v;
      }
    }
    KeccakF1600x4(s_);
    off += rate_;
  }
  const size_t rest = len - off;
  for (int k = 0; k < 4; ++k) {
    for (size_t i = 0; i < rest; ++i) xorByte(k, i, in[k][off + i]);
    xorByte(k, rest, 0x1F);
    xorByte(k, rate_ - 1, 0x80);
  }
}

Shake4x::~Shake4x() { SecureWipe(s_, sizeof s_); }

void Shake4x::SqueezeBlocks(uint8_t* const out[4], size_t nblocks) {
  for (size_t b = 0; b < nblocks; ++b) {
    KeccakF1600x4(s_);
    for (int k = 0; k < 4; ++k) {
      for (size_t i = 0; i < rate_ / 8; ++i) std::memcpy(out[k] + b * rate_ + 8 * i, &s_[4 * i + size_t(k)], 8);
    }
  }
}

}  // namespace kwo::crypto::sha3
