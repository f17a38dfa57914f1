// Uniform rejection sampling of the public matrix with AVX-512: eight 12-bit candidates per step,
// the accepted ones written in order by one compressing store. Gives exactly the coefficients of
// the portable loop.
#include <cstring>

#include "mlkem/ntt.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kwo::lattice::mlkem::ntt {

#if defined(__x86_64__)

bool Avx512Available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

__attribute__((target("avx2,avx512f,avx512vl"))) unsigned RejectUniformAvx512(int16_t* out, unsigned ctr,
                                                                               const uint8_t* buf, size_t len) {
  // Lane j of the low half takes bytes (3(j/2) + j%2, +1) of the step, the high half the same 6
  // bytes further on; odd lanes are then shifted right by 4.
  const __m256i spread = _mm256_setr_epi8(0, 1, -1, -1, 1, 2, -1, -1, 3, 4, -1, -1, 4, 5, -1, -1,  //
                                          6, 7, -1, -1, 7, 8, -1, -1, 9, 10, -1, -1, 10, 11, -1, -1);
  const __m256i shift = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  const __m256i low12 = _mm256_set1_epi32(0xFFF);
  const __m256i q = _mm256_set1_epi32(arith::kQ);
  constexpr unsigned kN = 256;
  int32_t tmp[kN + 8];  // room for one step past the end
  unsigned n = ctr;
  size_t pos = 0;
  // Each step reads 16 bytes and consumes 12.
  while (n < kN && pos + 16 <= len) {
    const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos)));
    const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(bytes, spread), shift), low12);
    const __mmask8 ok = _mm256_cmplt_epu32_mask(v, q);
    _mm256_mask_compressstoreu_epi32(tmp + n, ok, v);
    n += unsigned(__builtin_popcount(ok));
    pos += 12;
  }
  for (; pos + 3 <= len && n < kN; pos += 3) {
    const uint16_t d1 = uint16_t(buf[pos] | (uint16_t(buf[pos + 1] & 0x0F) << 8));
    const uint16_t d2 = uint16_t((buf[pos + 1] >> 4) | (uint16_t(buf[pos + 2]) << 4));
    tmp[n] = d1;
    n += d1 < arith::kQ;
    tmp[n] = d2;
    n += d2 < arith::kQ;
  }
  if (n > kN) n = kN;
  for (unsigned i = ctr; i < n; ++i) out[i] = int16_t(tmp[i]);
  return n;
}

#else
bool Avx512Available() { return false; }
unsigned RejectUniformAvx512(int16_t*, unsigned ctr, const uint8_t*, size_t) { return ctr; }
#endif

}  // namespace kwo::lattice::mlkem::ntt
