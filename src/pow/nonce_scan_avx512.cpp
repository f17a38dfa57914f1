// Nonce scan with AVX-512: sixteen nonces at once, one per 32-bit lane. The first three rounds of
// the header's second block see no nonce and run once per range; the final hash stops at round 61,
// the last one that its most significant word depends on, and lanes whose word meets the target's
// are settled by the caller on the full hash.

// GCC 12's AVX-512 intrinsics start some results from a deliberately undefined register value,
// which its own flow analysis then reports as used uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "pow/nonce_scan.h"

#if defined(__x86_64__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

namespace kwo::pow::scan_internal {
namespace {


constexpr uint32_t kIv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Ternary-logic selectors: x ^ y ^ z, x ? y : z, majority.
constexpr int kXor3 = 0x96, kChoose = 0xCA, kMajority = 0xE8;


inline __m512i Xor3(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi32(a, b, c, kXor3); }

struct State {
  __m512i v[8];  // a b c d e f g h
};

// Rounds From..To-1 of one compression; w is the rolling 16-word schedule, extended as needed.
template <int From, int To>
__attribute__((always_inline)) inline void Rounds(State& s, __m512i (&w)[16]) {
#pragma GCC unroll 64
  for (int t = From; t < To; ++t) {
    if (t >= 16) {
      const __m512i x = w[(t + 1) & 15], y = w[(t + 14) & 15];
      const __m512i s0 = Xor3(_mm512_ror_epi32(x, 7), _mm512_ror_epi32(x, 18), _mm512_srli_epi32(x, 3));
      const __m512i s1 = Xor3(_mm512_ror_epi32(y, 17), _mm512_ror_epi32(y, 19), _mm512_srli_epi32(y, 10));
      w[t & 15] = _mm512_add_epi32(_mm512_add_epi32(w[t & 15], s0), _mm512_add_epi32(w[(t + 9) & 15], s1));
    }
    __m512i& a = s.v[0];
    const __m512i e = s.v[4];
    const __m512i big1 = Xor3(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25));
    const __m512i ch = _mm512_ternarylogic_epi32(e, s.v[5], s.v[6], kChoose);
    const __m512i t1 = _mm512_add_epi32(_mm512_add_epi32(s.v[7], big1),
                                        _mm512_add_epi32(ch, _mm512_add_epi32(w[t & 15], _mm512_set1_epi32(int(kK[t])))));
    const __m512i big0 = Xor3(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22));
    const __m512i maj = _mm512_ternarylogic_epi32(a, s.v[1], s.v[2], kMajority);
    s.v[7] = s.v[6];
    s.v[6] = s.v[5];
    s.v[5] = s.v[4];
    s.v[4] = _mm512_add_epi32(s.v[3], t1);
    s.v[3] = s.v[2];
    s.v[2] = s.v[1];
    s.v[1] = a;
    s.v[0] = _mm512_add_epi32(t1, _mm512_add_epi32(big0, maj));
  }
}

// Byte swap of every lane without AVX512BW: the two rotations by 8 hold alternate bytes in place.
inline __m512i Bswap(__m512i x) {
  return _mm512_ternarylogic_epi32(_mm512_set1_epi32(int(0xff00ff00)), _mm512_ror_epi32(x, 8), _mm512_rol_epi32(x, 8),
                                   kChoose);
}

}  // namespace

uint64_t ScanAvx512(const NonceScanner::Fixed& f, uint32_t first, uint64_t count) {
  // Rounds 0..2 of the second block read only the fixed header words.
  uint32_t pre[8];
  for (int i = 0; i < 8; ++i) pre[i] = f.mid[i];
  for (int t = 0; t < 3; ++t) {
    const uint32_t e = pre[4], a = pre[0];
    const uint32_t t1 = pre[7] + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & pre[5]) ^ (~e & pre[6])) + kK[t] +
                        f.tail[t];
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & pre[1]) ^ (a & pre[2]) ^ (pre[1] & pre[2]));
    for (int i = 7; i > 0; --i) pre[i] = pre[i - 1];
    pre[4] += t1;
    pre[0] = t1 + t2;
  }
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i top = _mm512_set1_epi32(int(f.limit[7]));

  for (uint64_t i = 0; i < count; i += 16) {
    const __m512i nonce = _mm512_add_epi32(_mm512_set1_epi32(int(uint32_t(first + i))), lanes);
    __m512i w[16];
    w[0] = _mm512_set1_epi32(int(f.tail[0]));
    w[1] = _mm512_set1_epi32(int(f.tail[1]));
    w[2] = _mm512_set1_epi32(int(f.tail[2]));
    w[3] = Bswap(nonce);
    w[4] = _mm512_set1_epi32(int(0x80000000));
    for (int k = 5; k < 15; ++k) w[k] = _mm512_setzero_si512();
    w[15] = _mm512_set1_epi32(80 * 8);
    State s;
    for (int k = 0; k < 8; ++k) s.v[k] = _mm512_set1_epi32(int(pre[k]));
    Rounds<3, 64>(s, w);
    // The first digest's words are the second hash's message words as they stand.
    for (int k = 0; k < 8; ++k) {
      w[k] = _mm512_add_epi32(s.v[k], _mm512_set1_epi32(int(f.mid[k])));
      s.v[k] = _mm512_set1_epi32(int(kIv[k]));
    }
    w[8] = _mm512_set1_epi32(int(0x80000000));
    for (int k = 9; k < 15; ++k) w[k] = _mm512_setzero_si512();
    w[15] = _mm512_set1_epi32(32 * 8);
    Rounds<0, 61>(s, w);
    // After round 60 the word that ends as h is e.
    const __m512i h7 = _mm512_add_epi32(s.v[4], _mm512_set1_epi32(int(kIv[7])));
    __mmask16 hit = _mm512_cmple_epu32_mask(Bswap(h7), top);
    if (count - i < 16) hit &= __mmask16((1u << (count - i)) - 1);
    if (hit != 0) return i + uint64_t(__builtin_ctz(hit));
  }
  return count;
}

}  // namespace kwo::pow::scan_internal

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
