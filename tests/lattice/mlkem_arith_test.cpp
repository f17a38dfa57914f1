// Exhaustive checks of the modular arithmetic: the vectors exercise only a few thousand values,
// while a reduction or rounding slip at the edge of a range would show on rare keys only.
#include <gtest/gtest.h>

#include <cmath>

#include "mlkem/arith.h"

namespace kwo::lattice::mlkem::arith {
namespace {

int32_t Mod(int64_t a) { return int32_t(((a % kQ) + kQ) % kQ); }

TEST(MlKemArith, ReductionsOverEverySixteenBitValue) {
  const int64_t r_inv = PowMod(kR, kQ - 2);  // 2^-16 mod q
  for (int32_t a = -32768; a <= 32767; ++a) {
    const int16_t b = BarrettReduce(int16_t(a));
    ASSERT_EQ(Mod(b), Mod(a)) << a;
    ASSERT_LE(std::abs(b), (kQ - 1) / 2) << a;
    const uint16_t n = Normalize(int16_t(a));
    ASSERT_LT(n, kQ) << a;
    ASSERT_EQ(int32_t(n), Mod(a)) << a;
  }
  // Montgomery reduction over the range the products use (|a| <= q * 2^15), sampled densely.
  const int32_t limit = int32_t(kQ) << 15;
  for (int64_t a = -limit; a <= limit; a += 997) {
    const int16_t m = MontReduce(int32_t(a));
    ASSERT_LT(std::abs(m), kQ) << a;
    ASSERT_EQ(Mod(m), Mod(a * r_inv)) << a;
  }
  for (int32_t a : {-limit, limit, -limit + 1, limit - 1}) {
    ASSERT_EQ(Mod(MontReduce(a)), Mod(int64_t(a) * r_inv)) << a;
  }
}

// Compress_d and Decompress_d against the real-number definitions, for every input.
template <unsigned D>
void CheckRounding() {
  for (uint32_t x = 0; x < uint32_t(kQ); ++x) {
    const uint32_t want = uint32_t(std::floor(double(x) * double(1u << D) / kQ + 0.5)) % (1u << D);
    ASSERT_EQ(Compress<D>(uint16_t(x)), want) << "d=" << D << " x=" << x;
  }
  for (uint32_t y = 0; y < (1u << D); ++y) {
    const int32_t want = int32_t(std::floor(double(y) * kQ / double(1u << D) + 0.5));
    ASSERT_EQ(Decompress<D>(uint16_t(y)), want) << "d=" << D << " y=" << y;
  }
}

TEST(MlKemArith, CompressAndDecompressEveryValue) {
  CheckRounding<1>();
  CheckRounding<4>();
  CheckRounding<10>();
  CheckRounding<11>();
  for (uint32_t n = 0; n < (1u << 24); n += 7) ASSERT_EQ(DivQ(n), n / kQ) << n;
  ASSERT_EQ(DivQ((1u << 24) - 1), ((1u << 24) - 1) / kQ);
}

}  // namespace
}  // namespace kwo::lattice::mlkem::arith
