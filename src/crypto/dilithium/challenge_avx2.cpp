// AVX2 version of the last three steps of the constant-time challenge (see ChallengeSecret in
// poly.cpp): the gather of each step's byte, the replay of the steps and the build of the
// coefficients, 32 byte lanes at a time. Like the portable steps it uses only comparisons, masks
// and selects on secret values; every address and loop bound is public.
#include "crypto/dilithium/poly.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "base/bytes.h"

namespace kwo::crypto::dilithium::internal {

namespace {

#define KWO_AVX2 __attribute__((target("avx2")))

KWO_AVX2 inline __m256i LoadU(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// OR of all 32 bytes, in byte 0.
KWO_AVX2 inline uint8_t OrBytes(__m256i v) {
  __m128i x = _mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_or_si128(x, _mm_srli_si128(x, 8));
  x = _mm_or_si128(x, _mm_srli_si128(x, 4));
  x = _mm_or_si128(x, _mm_srli_si128(x, 2));
  x = _mm_or_si128(x, _mm_srli_si128(x, 1));
  return uint8_t(_mm_cvtsi128_si32(x));
}

}  // namespace

KWO_AVX2 void ChallengeFinishAvx2(Poly& out, const uint8_t cand[128], const uint8_t step[128], uint64_t signs) {
  static_assert(kTau <= 64 && kN == 256);
  // Step t's byte: the candidate whose step number is t (exactly one is).
  __m256i sv[4], cv[4];
  for (int w = 0; w < 4; ++w) {
    sv[w] = LoadU(step + 32 * w);
    cv[w] = LoadU(cand + 32 * w);
  }
  alignas(32) uint8_t pos[64] = {};
  for (int t = 0; t < kTau; ++t) {
    const __m256i want = _mm256_set1_epi8(char(t));
    __m256i acc = _mm256_setzero_si256();
    for (int w = 0; w < 4; ++w) acc = _mm256_or_si256(acc, _mm256_and_si256(_mm256_cmpeq_epi8(sv[w], want), cv[w]));
    pos[t] = OrBytes(acc);
  }

  // Replay: step t moves the entry at its byte (among entries 0 .. t-1) to 217 + t.
  const __m256i idx0 = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                        22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  const __m256i idx1 = _mm256_add_epi8(idx0, _mm256_set1_epi8(32));
  __m256i p0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(pos));
  __m256i p1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(pos + 32));
  for (int t = 0; t < kTau; ++t) {
    const __m256i b = _mm256_set1_epi8(char(pos[t]));  // entry t is untouched before step t
    const __m256i i = _mm256_set1_epi8(char(kN - kTau + t));
    const __m256i before = _mm256_set1_epi8(char(t));
    const __m256i m0 = _mm256_and_si256(_mm256_cmpeq_epi8(p0, b), _mm256_cmpgt_epi8(before, idx0));
    const __m256i m1 = _mm256_and_si256(_mm256_cmpeq_epi8(p1, b), _mm256_cmpgt_epi8(before, idx1));
    p0 = _mm256_blendv_epi8(p0, i, m0);
    p1 = _mm256_blendv_epi8(p1, i, m1);
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(pos), p0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(pos + 32), p1);

  // Coefficient p is the sign of the entry at p (0x01 for +1, 0xFF for -1), 0 when none is.
  __m256i c[8], at[8];
  for (int j = 0; j < 8; ++j) {
    c[j] = _mm256_setzero_si256();
    at[j] = _mm256_add_epi8(idx0, _mm256_set1_epi8(char(32 * j)));
  }
  for (int e = 0; e < kTau; ++e) {
    const __m256i pe = _mm256_set1_epi8(char(pos[e]));
    const __m256i sign = _mm256_set1_epi8(char(1 | (0u - ((signs >> e) & 1))));
    for (int j = 0; j < 8; ++j) c[j] = _mm256_or_si256(c[j], _mm256_and_si256(_mm256_cmpeq_epi8(at[j], pe), sign));
  }
  for (int j = 0; j < 8; ++j) {
    const __m128i lo = _mm256_castsi256_si128(c[j]), hi = _mm256_extracti128_si256(c[j], 1);
    __m256i* o = reinterpret_cast<__m256i*>(out.c + 32 * j);
    _mm256_storeu_si256(o, _mm256_cvtepi8_epi32(lo));
    _mm256_storeu_si256(o + 1, _mm256_cvtepi8_epi32(_mm_srli_si128(lo, 8)));
    _mm256_storeu_si256(o + 2, _mm256_cvtepi8_epi32(hi));
    _mm256_storeu_si256(o + 3, _mm256_cvtepi8_epi32(_mm_srli_si128(hi, 8)));
  }
  SecureWipe(pos, sizeof pos);
}

}  // namespace kwo::crypto::dilithium::internal

#endif
