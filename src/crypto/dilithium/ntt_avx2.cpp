// AVX2 versions of the transform and the Montgomery products, eight coefficients per vector.
// They compute exactly what the portable functions compute (same products, same reductions),
// so results are bit-identical; poly.cpp picks them at run time on CPUs that have AVX2.
#include "crypto/dilithium/poly.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "crypto/dilithium/ntt_tables.h"

#define KWO_AVX2 __attribute__((target("avx2")))

namespace kwo::crypto::dilithium::internal {
namespace {

using namespace tables;

// Per-lane twiddles of the three innermost layers, for the transposed layout in which lane r of
// vector l holds coefficient 8r + l of a 64-coefficient group g (so lane r walks the blocks of 8).
struct alignas(32) LaneZetas {
  int32_t z[8];
  int32_t zq[8];
};
struct InnerZetas {
  LaneZetas fwd4[4], fwd2[4][2], fwd1[4][4];
  LaneZetas inv4[4], inv2[4][2], inv1[4][4];
};
constexpr LaneZetas Lanes(auto index, bool negate) {
  LaneZetas l{};
  for (int r = 0; r < 8; ++r) {
    const int k = index(r);
    l.z[r] = negate ? -kZetas.z[k] : kZetas.z[k];
    l.zq[r] = negate ? int32_t(0u - uint32_t(kZetas.zq[k])) : kZetas.zq[k];
  }
  return l;
}
// A layer of half-length L has 128 / L blocks: block b uses k = 128/L + b going forward and
// k = 256/L - 1 - b going back.
constexpr InnerZetas MakeInnerZetas() {
  InnerZetas t{};
  for (int g = 0; g < 4; ++g) {
    t.fwd4[g] = Lanes([g](int r) { return 32 + 8 * g + r; }, false);
    t.inv4[g] = Lanes([g](int r) { return 63 - (8 * g + r); }, true);
    for (int h = 0; h < 2; ++h) {
      t.fwd2[g][h] = Lanes([g, h](int r) { return 64 + 2 * (8 * g + r) + h; }, false);
      t.inv2[g][h] = Lanes([g, h](int r) { return 127 - (2 * (8 * g + r) + h); }, true);
    }
    for (int m = 0; m < 4; ++m) {
      t.fwd1[g][m] = Lanes([g, m](int r) { return 128 + 4 * (8 * g + r) + m; }, false);
      t.inv1[g][m] = Lanes([g, m](int r) { return 255 - (4 * (8 * g + r) + m); }, true);
    }
  }
  return t;
}
constexpr InnerZetas kInner = MakeInnerZetas();

KWO_AVX2 inline __m256i Load(const LaneZetas& l, bool q) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(q ? l.zq : l.z));
}

// Combines the even-lane and odd-lane 64-bit results whose high halves hold the answers.
KWO_AVX2 inline __m256i HighHalves(__m256i even, __m256i odd) {
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

// a * z * 2^-32 per lane, zq = z * q^-1 mod 2^32: hi(a*z) - hi(lo(a*zq) * q). The low products
// come from the same widening multiplies as the high ones (only their low dword is read next),
// which costs less than a 32-bit low multiply across all lanes.
KWO_AVX2 inline __m256i MulMont(__m256i a, __m256i z, __m256i zq) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i ao = _mm256_srli_epi64(a, 32);
  const __m256i pe = _mm256_mul_epi32(a, z);
  const __m256i po = _mm256_mul_epi32(ao, _mm256_srli_epi64(z, 32));
  const __m256i te = _mm256_mul_epi32(_mm256_mul_epi32(a, zq), q);
  const __m256i to = _mm256_mul_epi32(_mm256_mul_epi32(ao, _mm256_srli_epi64(zq, 32)), q);
  return HighHalves(_mm256_sub_epi64(pe, te), _mm256_sub_epi64(po, to));
}

// Montgomery reduction of 64-bit lanes (the low dword of each lane is what mul_epi32 reads).
KWO_AVX2 inline __m256i Reduce64(__m256i p) {
  const __m256i t = _mm256_mullo_epi32(p, _mm256_set1_epi32(int32_t(kQInv)));
  return _mm256_sub_epi64(p, _mm256_mul_epi32(t, _mm256_set1_epi32(kQ)));
}

KWO_AVX2 inline void Transpose8(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

KWO_AVX2 inline void Butterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i zq) {
  const __m256i t = MulMont(hi, z, zq);
  hi = _mm256_sub_epi32(lo, t);
  lo = _mm256_add_epi32(lo, t);
}

KWO_AVX2 inline void InvButterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i zq) {
  const __m256i t = lo;
  lo = _mm256_add_epi32(t, hi);
  hi = MulMont(_mm256_sub_epi32(t, hi), z, zq);
}

}  // namespace

KWO_AVX2 void NttAvx2(Poly& p) {
  __m256i* v = reinterpret_cast<__m256i*>(p.c);
  // Layers with half-length 128 .. 8: whole vectors pair up under one twiddle per block.
  for (int len = 16; len >= 1; len >>= 1) {  // in vectors
    const int blocks = 16 / len;
    for (int b = 0; b < blocks; ++b) {
      const int k = blocks + b;
      const __m256i z = _mm256_set1_epi32(kZetas.z[k]), zq = _mm256_set1_epi32(kZetas.zq[k]);
      __m256i* lo = v + 2 * len * b;
      for (int j = 0; j < len; ++j) {
        __m256i a = _mm256_load_si256(lo + j), c = _mm256_load_si256(lo + j + len);
        Butterfly(a, c, z, zq);
        _mm256_store_si256(lo + j, a);
        _mm256_store_si256(lo + j + len, c);
      }
    }
  }
  // Half-lengths 4, 2, 1 inside blocks of 8, on transposed groups of 64 coefficients.
  for (int g = 0; g < 4; ++g) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_load_si256(v + 8 * g + i);
    Transpose8(r);
    {
      const __m256i z = Load(kInner.fwd4[g], false), zq = Load(kInner.fwd4[g], true);
      for (int l = 0; l < 4; ++l) Butterfly(r[l], r[l + 4], z, zq);
    }
    for (int h = 0; h < 2; ++h) {
      const __m256i z = Load(kInner.fwd2[g][h], false), zq = Load(kInner.fwd2[g][h], true);
      Butterfly(r[4 * h], r[4 * h + 2], z, zq);
      Butterfly(r[4 * h + 1], r[4 * h + 3], z, zq);
    }
    for (int m = 0; m < 4; ++m) {
      const __m256i z = Load(kInner.fwd1[g][m], false), zq = Load(kInner.fwd1[g][m], true);
      Butterfly(r[2 * m], r[2 * m + 1], z, zq);
    }
    Transpose8(r);
    for (int i = 0; i < 8; ++i) _mm256_store_si256(v + 8 * g + i, r[i]);
  }
}

KWO_AVX2 void InvNttFromMontAvx2(Poly& p) {
  __m256i* v = reinterpret_cast<__m256i*>(p.c);
  for (int g = 0; g < 4; ++g) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_load_si256(v + 8 * g + i);
    Transpose8(r);
    for (int m = 0; m < 4; ++m) {
      const __m256i z = Load(kInner.inv1[g][m], false), zq = Load(kInner.inv1[g][m], true);
      InvButterfly(r[2 * m], r[2 * m + 1], z, zq);
    }
    for (int h = 0; h < 2; ++h) {
      const __m256i z = Load(kInner.inv2[g][h], false), zq = Load(kInner.inv2[g][h], true);
      InvButterfly(r[4 * h], r[4 * h + 2], z, zq);
      InvButterfly(r[4 * h + 1], r[4 * h + 3], z, zq);
    }
    {
      const __m256i z = Load(kInner.inv4[g], false), zq = Load(kInner.inv4[g], true);
      for (int l = 0; l < 4; ++l) InvButterfly(r[l], r[l + 4], z, zq);
    }
    Transpose8(r);
    for (int i = 0; i < 8; ++i) _mm256_store_si256(v + 8 * g + i, r[i]);
  }
  for (int len = 1; len <= 8; len <<= 1) {  // half-lengths 8 .. 64, in vectors
    const int blocks = 16 / len;
    for (int b = 0; b < blocks; ++b) {
      const int k = 2 * blocks - 1 - b;
      const __m256i z = _mm256_set1_epi32(-kZetas.z[k]);
      const __m256i zq = _mm256_set1_epi32(int32_t(0u - uint32_t(kZetas.zq[k])));
      __m256i* lo = v + 2 * len * b;
      for (int j = 0; j < len; ++j) {
        __m256i a = _mm256_load_si256(lo + j), c = _mm256_load_si256(lo + j + len);
        InvButterfly(a, c, z, zq);
        _mm256_store_si256(lo + j, a);
        _mm256_store_si256(lo + j + len, c);
      }
    }
  }
  // Last layer with the scaling folded in, as in the portable code.
  const __m256i fs = _mm256_set1_epi32(kInvScale), fsq = _mm256_set1_epi32(kInvScaleQ);
  const __m256i fl = _mm256_set1_epi32(kInvLast), flq = _mm256_set1_epi32(kInvLastQ);
  for (int j = 0; j < 16; ++j) {
    const __m256i a = _mm256_load_si256(v + j), c = _mm256_load_si256(v + j + 16);
    _mm256_store_si256(v + j, MulMont(_mm256_add_epi32(a, c), fs, fsq));
    _mm256_store_si256(v + j + 16, MulMont(_mm256_sub_epi32(a, c), fl, flq));
  }
}

KWO_AVX2 void PointwiseMontAvx2(Poly& out, const Poly& a, const Poly& b) {
  const __m256i* va = reinterpret_cast<const __m256i*>(a.c);
  const __m256i* vb = reinterpret_cast<const __m256i*>(b.c);
  __m256i* vo = reinterpret_cast<__m256i*>(out.c);
  for (int i = 0; i < kN / 8; ++i) {
    const __m256i x = _mm256_load_si256(va + i), y = _mm256_load_si256(vb + i);
    const __m256i pe = _mm256_mul_epi32(x, y);
    const __m256i po = _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32));
    _mm256_store_si256(vo + i, HighHalves(Reduce64(pe), Reduce64(po)));
  }
}

// out[i] = (sum_j a[i][j] * v[j] - (c ? c * t[i] : 0)) * 2^-32, one reduction per coefficient.
KWO_AVX2 void MatrixMulMontAvx2(PolyVec& out, const Matrix& a, const PolyVec& v, const Poly* c, const PolyVec* t) {
  for (int i = 0; i < kK; ++i) {
    __m256i* vo = reinterpret_cast<__m256i*>(out[i].c);
    for (int n = 0; n < kN / 8; ++n) {
      __m256i se = _mm256_setzero_si256(), so = _mm256_setzero_si256();
      for (int j = 0; j < kL; ++j) {
        const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(a[i][j].c) + n);
        const __m256i y = _mm256_load_si256(reinterpret_cast<const __m256i*>(v[j].c) + n);
        se = _mm256_add_epi64(se, _mm256_mul_epi32(x, y));
        so = _mm256_add_epi64(so, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
      }
      if (c != nullptr) {
        const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(c->c) + n);
        const __m256i y = _mm256_load_si256(reinterpret_cast<const __m256i*>((*t)[i].c) + n);
        se = _mm256_sub_epi64(se, _mm256_mul_epi32(x, y));
        so = _mm256_sub_epi64(so, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
      }
      _mm256_store_si256(vo + n, HighHalves(Reduce64(se), Reduce64(so)));
    }
  }
}

}  // namespace kwo::crypto::dilithium::internal

#endif  // __x86_64__
