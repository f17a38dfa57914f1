// Nonce scan with the SHA extensions: two nonces per step, their compressions interleaved so that
// the latency of one SHA-256 round instruction is hidden behind the other nonce's.
#include <immintrin.h>

#include "pow/nonce_scan.h"

#if defined(__x86_64__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sha,sse4.1,ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sha,sse4.1,ssse3")
#endif

namespace kwo::pow::scan_internal {
namespace {

constexpr int kLanes = 2;


constexpr uint32_t kIv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The round instructions keep the state as two registers, lanes (F, E, B, A) and (H, G, D, C).
struct Split {
  __m128i abef, cdgh;
};

inline Split ToSplit(__m128i abcd, __m128i efgh) {
  const __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);
  const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
  return {_mm_alignr_epi8(badc, hgfe, 8), _mm_blend_epi16(hgfe, badc, 0xF0)};
}

inline void FromSplit(const Split& s, __m128i& abcd, __m128i& efgh) {
  const __m128i abef = _mm_shuffle_epi32(s.abef, 0x1B);  // lanes A B E F
  const __m128i ghcd = _mm_shuffle_epi32(s.cdgh, 0xB1);  // lanes G H C D
  abcd = _mm_blend_epi16(abef, ghcd, 0xF0);
  efgh = _mm_alignr_epi8(ghcd, abef, 8);
}

// 64 rounds over kLanes independent blocks, message words in m[lane][0..3] (lane 0 of m[.][i] is
// word 4i). The schedule is extended in place.
__attribute__((always_inline)) inline void Rounds(Split (&s)[kLanes], __m128i (&m)[kLanes][4]) {
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4 * j));
    __m128i wk[kLanes];
#pragma GCC unroll 2
    for (int l = 0; l < kLanes; ++l) wk[l] = _mm_add_epi32(m[l][j & 3], k);
#pragma GCC unroll 2
    for (int l = 0; l < kLanes; ++l) s[l].cdgh = _mm_sha256rnds2_epu32(s[l].cdgh, s[l].abef, wk[l]);
#pragma GCC unroll 2
    for (int l = 0; l < kLanes; ++l) wk[l] = _mm_shuffle_epi32(wk[l], 0x0E);
#pragma GCC unroll 2
    for (int l = 0; l < kLanes; ++l) s[l].abef = _mm_sha256rnds2_epu32(s[l].abef, s[l].cdgh, wk[l]);
    // The register that took the first two rounds' output now holds C, D, G, H.
    if (j < 12) {
#pragma GCC unroll 2
      for (int l = 0; l < kLanes; ++l) {
        __m128i (&w)[4] = m[l];
        const __m128i t = _mm_alignr_epi8(w[(j + 3) & 3], w[(j + 2) & 3], 4);
        w[j & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w[j & 3], w[(j + 1) & 3]), t),
                                        w[(j + 3) & 3]);
      }
    }
  }
}

}  // namespace

uint64_t ScanShaNi(const NonceScanner::Fixed& f, uint32_t first, uint64_t count) {
  const __m128i midAbcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.mid.data()));
  const __m128i midEfgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.mid.data() + 4));
  const Split mid = ToSplit(midAbcd, midEfgh);
  const Split iv = ToSplit(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv + 4)));
  const __m128i pad80 = _mm_setr_epi32(int(0x80000000), 0, 0, 0);
  const __m128i len80 = _mm_setr_epi32(0, 0, 0, 80 * 8);
  const __m128i len32 = _mm_setr_epi32(0, 0, 0, 32 * 8);
  const __m128i zero = _mm_setzero_si128();
  const uint32_t top = f.limit[7];

  for (uint64_t i = 0; i < count; i += kLanes) {
    Split s[kLanes];
    __m128i m[kLanes][4];
#pragma GCC unroll 2
    for (int l = 0; l < kLanes; ++l) {
      const uint32_t nonce = uint32_t(first + i + uint64_t(l));
      m[l][0] = _mm_setr_epi32(int(f.tail[0]), int(f.tail[1]), int(f.tail[2]), int(__builtin_bswap32(nonce)));
      m[l][1] = pad80;
      m[l][2] = zero;
      m[l][3] = len80;
      s[l] = mid;
    }
    Rounds(s, m);
    // The first digest's state words are the second hash's message words as they stand.
#pragma GCC unroll 2
    for (int l = 0; l < kLanes; ++l) {
      s[l].abef = _mm_add_epi32(s[l].abef, mid.abef);
      s[l].cdgh = _mm_add_epi32(s[l].cdgh, mid.cdgh);
      FromSplit(s[l], m[l][0], m[l][1]);
      m[l][2] = pad80;
      m[l][3] = len32;
      s[l] = iv;
    }
    Rounds(s, m);
#pragma GCC unroll 2
    for (int l = 0; l < kLanes; ++l) {
      if (i + uint64_t(l) >= count) break;
      s[l].abef = _mm_add_epi32(s[l].abef, iv.abef);
      s[l].cdgh = _mm_add_epi32(s[l].cdgh, iv.cdgh);
      // Word 7 of the digest (lane 0 of the CDGH register) holds the most significant bytes of the
      // hash read little-endian; almost every nonce is settled by it.
      const uint32_t h7 = uint32_t(_mm_cvtsi128_si32(s[l].cdgh));
      if (__builtin_bswap32(h7) > top) continue;
      __m128i abcd, efgh;
      FromSplit(s[l], abcd, efgh);
      alignas(16) uint32_t h[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(h), abcd);
      _mm_store_si128(reinterpret_cast<__m128i*>(h + 4), efgh);
      if (MeetsLimit(h, f.limit)) return i + uint64_t(l);
    }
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
