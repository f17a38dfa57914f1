#include "mlkem/ntt.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kwo::lattice::mlkem::ntt {

#if defined(__x86_64__)

bool Avx2Available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

namespace {

#define KWO_AVX2 __attribute__((target("avx2")))

using arith::kQ;
using arith::kQInv;

// zeta * x * 2^-16: the low product times q^-1 picks the multiple of q that clears the low half,
// and the high halves subtract without a borrow, exactly as MontReduce does in 32 bits.
KWO_AVX2 inline __m256i FqMul(__m256i x, __m256i zeta, __m256i zetaQinv) {
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i t = _mm256_mullo_epi16(x, zetaQinv);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(x, zeta), _mm256_mulhi_epi16(t, q));
}

// BarrettReduce: floor((v a + 2^25) / 2^26) = floor((floor(v a / 2^16) + 2^9) / 2^10).
KWO_AVX2 inline __m256i Barrett(__m256i a) {
  constexpr int16_t v = int16_t(((1 << 26) + kQ / 2) / kQ);
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(v));
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(512)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

KWO_AVX2 inline __m256i Load(const int16_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
KWO_AVX2 inline void Store(int16_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
KWO_AVX2 inline __m256i Bcast(int16_t v) { return _mm256_set1_epi16(v); }
inline int16_t TimesQinv(int16_t z) { return int16_t(uint16_t(uint32_t(uint16_t(z)) * uint16_t(kQInv))); }

// Layers 8, 4 and 2 pair coefficients inside a 16-lane vector. A 32-coefficient chunk (A, B) is
// rearranged so that X holds every first element of a pair and Y the second, in the same order;
// the rearrangement is its own inverse.
template <int Len>
KWO_AVX2 inline void Split(__m256i a, __m256i b, __m256i& x, __m256i& y) {
  if constexpr (Len == 8) {
    x = _mm256_permute2x128_si256(a, b, 0x20);
    y = _mm256_permute2x128_si256(a, b, 0x31);
  } else if constexpr (Len == 4) {
    x = _mm256_unpacklo_epi64(a, b);
    y = _mm256_unpackhi_epi64(a, b);
  } else {
    static_assert(Len == 2);
    const __m256i a2 = _mm256_shuffle_epi32(a, 0xD8), b2 = _mm256_shuffle_epi32(b, 0xD8);
    x = _mm256_unpacklo_epi64(a2, b2);
    y = _mm256_unpackhi_epi64(a2, b2);
  }
}
template <int Len>
KWO_AVX2 inline void Join(__m256i x, __m256i y, __m256i& a, __m256i& b) {
  if constexpr (Len == 8) {
    a = _mm256_permute2x128_si256(x, y, 0x20);
    b = _mm256_permute2x128_si256(x, y, 0x31);
  } else if constexpr (Len == 4) {
    a = _mm256_unpacklo_epi64(x, y);
    b = _mm256_unpackhi_epi64(x, y);
  } else {
    a = _mm256_shuffle_epi32(_mm256_unpacklo_epi64(x, y), 0xD8);
    b = _mm256_shuffle_epi32(_mm256_unpackhi_epi64(x, y), 0xD8);
  }
}

// Per chunk and X position, the zeta of that position's butterfly (and its product with q^-1),
// for the forward (zetas[nb + block]) and inverse (zetas[2 nb - 1 - block]) transforms.
struct SmallLayerZetas {
  alignas(32) int16_t fwd[3][8][16], fwdQinv[3][8][16];
  alignas(32) int16_t inv[3][8][16], invQinv[3][8][16];
};

KWO_AVX2 SmallLayerZetas MakeSmallLayerZetas() {
  SmallLayerZetas z{};
  const int lens[3] = {8, 4, 2};
  for (int l = 0; l < 3; ++l) {
    const int len = lens[l];
    const int nb = 128 / len;
    for (int c = 0; c < 8; ++c) {
      alignas(32) int16_t ia[16], ib[16], ix[16];
      for (int e = 0; e < 16; ++e) {
        ia[e] = int16_t(32 * c + e);
        ib[e] = int16_t(32 * c + 16 + e);
      }
      __m256i x = _mm256_setzero_si256(), y = x;
      if (len == 8) Split<8>(Load(ia), Load(ib), x, y);
      if (len == 4) Split<4>(Load(ia), Load(ib), x, y);
      if (len == 2) Split<2>(Load(ia), Load(ib), x, y);
      Store(ix, x);
      for (int e = 0; e < 16; ++e) {
        const int block = ix[e] / (2 * len);
        z.fwd[l][c][e] = kTables.zetas[size_t(nb + block)];
        z.inv[l][c][e] = kTables.zetas[size_t(2 * nb - 1 - block)];
        z.fwdQinv[l][c][e] = TimesQinv(z.fwd[l][c][e]);
        z.invQinv[l][c][e] = TimesQinv(z.inv[l][c][e]);
      }
    }
  }
  return z;
}

const SmallLayerZetas& Small() {
  static const SmallLayerZetas z = MakeSmallLayerZetas();
  return z;
}

template <int Len, int L>
KWO_AVX2 inline void ForwardSmall(int16_t* r, const SmallLayerZetas& zs) {
  for (int c = 0; c < 8; ++c) {
    __m256i x, y;
    Split<Len>(Load(r + 32 * c), Load(r + 32 * c + 16), x, y);
    const __m256i t = FqMul(y, Load(zs.fwd[L][c]), Load(zs.fwdQinv[L][c]));
    __m256i a, b;
    Join<Len>(_mm256_add_epi16(x, t), _mm256_sub_epi16(x, t), a, b);
    Store(r + 32 * c, a);
    Store(r + 32 * c + 16, b);
  }
}

template <int Len, int L>
KWO_AVX2 inline void InverseSmall(int16_t* r, const SmallLayerZetas& zs) {
  for (int c = 0; c < 8; ++c) {
    __m256i x, y;
    Split<Len>(Load(r + 32 * c), Load(r + 32 * c + 16), x, y);
    const __m256i nx = Barrett(_mm256_add_epi16(x, y));
    const __m256i ny = FqMul(_mm256_sub_epi16(y, x), Load(zs.inv[L][c]), Load(zs.invQinv[L][c]));
    __m256i a, b;
    Join<Len>(nx, ny, a, b);
    Store(r + 32 * c, a);
    Store(r + 32 * c + 16, b);
  }
}

}  // namespace

KWO_AVX2 void NttAvx2(int16_t r[256]) {
  unsigned k = 1;
  for (unsigned len = 128; len >= 16; len >>= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      const int16_t zeta = kTables.zetas[k++];
      const __m256i z = Bcast(zeta), zq = Bcast(TimesQinv(zeta));
      for (unsigned j = start; j < start + len; j += 16) {
        const __m256i lo = Load(r + j), hi = Load(r + j + len);
        const __m256i t = FqMul(hi, z, zq);
        Store(r + j + len, _mm256_sub_epi16(lo, t));
        Store(r + j, _mm256_add_epi16(lo, t));
      }
    }
  }
  const SmallLayerZetas& zs = Small();
  ForwardSmall<8, 0>(r, zs);
  ForwardSmall<4, 1>(r, zs);
  ForwardSmall<2, 2>(r, zs);
  for (int j = 0; j < 256; j += 16) Store(r + j, Barrett(Load(r + j)));
}

KWO_AVX2 void InvNttAvx2(int16_t r[256]) {
  const SmallLayerZetas& zs = Small();
  InverseSmall<2, 2>(r, zs);
  InverseSmall<4, 1>(r, zs);
  InverseSmall<8, 0>(r, zs);
  for (unsigned len = 16; len <= 128; len <<= 1) {
    const unsigned nb = 128 / len;
    for (unsigned start = 0, b = 0; start < 256; start += 2 * len, ++b) {
      const int16_t zeta = kTables.zetas[2 * nb - 1 - b];
      const __m256i z = Bcast(zeta), zq = Bcast(TimesQinv(zeta));
      for (unsigned j = start; j < start + len; j += 16) {
        const __m256i lo = Load(r + j), hi = Load(r + j + len);
        Store(r + j, Barrett(_mm256_add_epi16(lo, hi)));
        Store(r + j + len, FqMul(_mm256_sub_epi16(hi, lo), z, zq));
      }
    }
  }
  const __m256i f = Bcast(kInvNttFactor), fq = Bcast(TimesQinv(kInvNttFactor));
  for (int j = 0; j < 256; j += 16) Store(r + j, FqMul(Load(r + j), f, fq));
}

// Each 32-bit lane holds one coefficient pair (a0, a1); multiply-add against (b0, a1's partner
// b1 * gamma) and (b1, b0) gives the two 32-bit sums of the portable code, which are reduced the
// same way: t = low16(c) * q^-1 sign-extended, (c - t q) >> 16.
KWO_AVX2 void DotNttAvx2(int16_t out[256], const int16_t* const a[3], const int16_t* const b[3],
                         const int16_t* const odd[3]) {
  const __m256i q32 = _mm256_set1_epi32(kQ);
  const __m256i qinv32 = _mm256_set1_epi32(kQInv);
  for (int i = 0; i < 256; i += 16) {
    __m256i c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
    for (int j = 0; j < 3; ++j) {
      const __m256i av = Load(a[j] + i);
      const __m256i bv = Load(b[j] + i);
      const __m256i g = _mm256_slli_epi32(
          _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(odd[j] + i / 2))), 16);
      const __m256i b0g = _mm256_blend_epi16(bv, g, 0xAA);
      const __m256i b1b0 = _mm256_or_si256(_mm256_srli_epi32(bv, 16), _mm256_slli_epi32(bv, 16));
      c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(av, b0g));
      c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(av, b1b0));
    }
    auto reduce = [&](__m256i c) KWO_AVX2 {
      const __m256i t = _mm256_srai_epi32(_mm256_slli_epi32(_mm256_mullo_epi32(c, qinv32), 16), 16);
      return _mm256_srai_epi32(_mm256_sub_epi32(c, _mm256_mullo_epi32(t, q32)), 16);
    };
    const __m256i r0 = reduce(c0), r1 = reduce(c1);
    Store(out + i, _mm256_blend_epi16(r0, _mm256_slli_epi32(r1, 16), 0xAA));
  }
}

// Compress_10 of the normalised coefficients, without a division instruction: n = 2^10 x +
// (q-1)/2 < 2^22, and floor(n / q) = floor(n m / 2^34) with m = ceil(2^34 / q), because the excess
// n (m q - 2^34) stays below 2^34 (m q - 2^34 = 1246).
KWO_AVX2 void Compress10Avx2(uint16_t out[256], const int16_t a[256]) {
  constexpr uint32_t kM = uint32_t(((uint64_t(1) << 34) + kQ - 1) / kQ);
  const __m256i m = _mm256_set1_epi64x(kM);
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i half = _mm256_set1_epi32(kQ / 2);
  const __m256i mask = _mm256_set1_epi32(1023);
  for (int i = 0; i < 256; i += 16) {
    __m256i x = Barrett(Load(a + i));
    x = _mm256_add_epi16(x, _mm256_and_si256(_mm256_srai_epi16(x, 15), q));  // [0, q)
    __m256i res[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i w = _mm256_cvtepu16_epi32(h == 0 ? _mm256_castsi256_si128(x) : _mm256_extracti128_si256(x, 1));
      const __m256i n = _mm256_add_epi32(_mm256_slli_epi32(w, 10), half);
      const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(n, m), 34);
      const __m256i odd = _mm256_slli_epi64(_mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), m), 34), 32);
      res[h] = _mm256_and_si256(_mm256_or_si256(even, odd), mask);
    }
    // packus works per 128-bit half; the permute restores the coefficient order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(res[0], res[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
  }
}

// Decompress_10 of 256 packed ten-bit values (320 bytes; in must allow reading 12 bytes past
// them). Value k of a group of eight sits at bit 10k of the group's ten bytes: its two bytes
// are gathered into a 16-bit lane, a multiply by 2^(6 - s) (s = 2 (k mod 4), the bit offset in
// the first byte) moves it to the top ten bits, and a shift brings it down. Then
// (t q + 2^9) >> 10 = (32 t * q + 2^14) >> 15, which mulhrs computes exactly.
KWO_AVX2 void Decompress10Avx2(int16_t out[256], const uint8_t* in) {
  const __m256i gather = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9,  //
                                          0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9);
  const __m256i up = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
  const __m256i q = _mm256_set1_epi16(kQ);
  for (int i = 0; i < 256; i += 16) {
    const uint8_t* b = in + i / 8 * 10;
    const __m256i raw = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 10)));
    __m256i t = _mm256_shuffle_epi8(raw, gather);
    t = _mm256_srli_epi16(_mm256_mullo_epi16(t, up), 6);
    Store(out + i, _mm256_mulhrs_epi16(_mm256_slli_epi16(t, 5), q));
  }
}

#else
bool Avx2Available() { return false; }
void NttAvx2(int16_t*) {}
void InvNttAvx2(int16_t*) {}
void DotNttAvx2(int16_t*, const int16_t* const*, const int16_t* const*, const int16_t* const*) {}
#endif

}  // namespace kwo::lattice::mlkem::ntt
