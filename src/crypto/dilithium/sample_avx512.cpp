// Uniform rejection sampling of the public matrix with AVX-512: eight 23-bit candidates per step,
// the accepted ones written in order by one compressing store. Gives exactly the coefficients of
// the portable loop.
#include "crypto/dilithium/poly.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

namespace kwo::crypto::dilithium::internal {

bool CpuHasAvx512Vl() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

__attribute__((target("avx2,avx512f,avx512vl"))) int RejectUniformAvx512(int32_t* a, int need, const uint8_t* buf,
                                                                          size_t len) {
  // Byte k of each 32-bit lane: candidate bytes 3j, 3j+1, 3j+2 of the lane's 128-bit half, 0.
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i low23 = _mm256_set1_epi32(0x7FFFFF);
  const __m256i q = _mm256_set1_epi32(kQ);
  int32_t tmp[kN + 8];  // room for one step past the need
  int ctr = 0;
  size_t pos = 0;
  // Each step reads 28 bytes (two 16-byte loads 12 apart) and consumes 24.
  while (ctr < need && pos + 28 <= len) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos + 12));
    const __m256i v = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread), low23);
    const __mmask8 ok = _mm256_cmplt_epu32_mask(v, q);
    _mm256_mask_compressstoreu_epi32(tmp + ctr, ok, v);
    ctr += __builtin_popcount(ok);
    pos += 24;
  }
  while (ctr < need && pos + 3 <= len) {
    const uint32_t t = (uint32_t(buf[pos]) | uint32_t(buf[pos + 1]) << 8 | uint32_t(buf[pos + 2]) << 16) & 0x7FFFFF;
    pos += 3;
    tmp[ctr] = int32_t(t);
    ctr += t < uint32_t(kQ);
  }
  if (ctr > need) ctr = need;
  std::memcpy(a, tmp, size_t(ctr) * sizeof(int32_t));
  return ctr;
}

}  // namespace kwo::crypto::dilithium::internal

#endif
