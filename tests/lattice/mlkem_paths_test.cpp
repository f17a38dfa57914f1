// The AVX2 code of ML-KEM-768 against the portable code on random keys, messages and
// ciphertexts (including ciphertexts that are not encryptions at all, whose decryption runs the
// transform on arbitrary values).
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "crypto/sha3/keccak4x.h"
#include "mlkem/mlkem.h"
#include "mlkem/ntt.h"

namespace kwo::lattice::mlkem {
namespace {

struct Outputs {
  std::array<uint8_t, kEncapsKeyBytes> ek{};
  std::array<uint8_t, kDecapsKeyBytes> dk{};
  std::array<uint8_t, kCiphertextBytes> ct{};
  std::array<uint8_t, kSharedSecretBytes> ss{}, ssSeed{}, ssExpanded{}, ssRandom{};
  bool operator==(const Outputs&) const = default;
};

Outputs RunAll(bool vector, const std::array<uint8_t, kSeedBytes>& seed, const std::array<uint8_t, kMessageBytes>& m,
               const std::array<uint8_t, kCiphertextBytes>& randomCt) {
  internal::SetVectorCode(vector);
  Outputs o;
  KeyGenInternal(seed.data(), seed.data() + 32, o.ek.data(), o.dk.data());
  EncapsInternal(o.ek.data(), m.data(), o.ct.data(), o.ss.data());
  DecapsFromSeed(seed.data(), o.ct.data(), o.ssSeed.data());
  DecapsInternal(o.dk.data(), o.ct.data(), o.ssExpanded.data());
  DecapsFromSeed(seed.data(), randomCt.data(), o.ssRandom.data());
  return o;
}

TEST(MlKemPaths, VectorCodeGivesTheSameBytesOnRandomInputs) {
  if (!internal::VectorCodeAvailable()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937_64 rng(2024);
  for (int rep = 0; rep < 200; ++rep) {
    std::array<uint8_t, kSeedBytes> seed;
    std::array<uint8_t, kMessageBytes> m;
    std::array<uint8_t, kCiphertextBytes> ct;
    for (auto& b : seed) b = uint8_t(rng());
    for (auto& b : m) b = uint8_t(rng());
    for (auto& b : ct) b = uint8_t(rng());
    const Outputs portable = RunAll(false, seed, m, ct);
    const Outputs vector = RunAll(true, seed, m, ct);
    ASSERT_TRUE(portable == vector) << "rep " << rep;
    if (crypto::sha3::Keccak8xAvailable()) {  // the matrix in four-way batches instead of eight-way
      crypto::sha3::SetKeccak8x(false);
      const Outputs fourWay = RunAll(true, seed, m, ct);
      crypto::sha3::SetKeccak8x(true);
      ASSERT_TRUE(portable == fourWay) << "rep " << rep;
    }
    EXPECT_EQ(portable.ss, portable.ssSeed);
    EXPECT_EQ(portable.ss, portable.ssExpanded);
  }
  internal::SetVectorCode(true);
}

// The AVX-512 uniform rejection against the plain rule: every buffer length (tails shorter than a
// vector step included), starting counts near the end, candidates at and around q.
TEST(MlKemPaths, VectorUniformRejectionMatchesThePlainRule) {
  if (!ntt::Avx512Available()) GTEST_SKIP() << "no AVX-512VL on this CPU";
  std::mt19937_64 rng(9);
  for (int rep = 0; rep < 300; ++rep) {
    uint8_t buf[504];
    for (auto& b : buf) b = uint8_t(rng());
    for (int k = 0; k < 20; ++k) {  // a pair (d1, d2) of values near q
      const size_t at = 3 * (rng() % 168);
      const uint16_t d1 = uint16_t(3327 + rng() % 4), d2 = uint16_t(3327 + rng() % 4);
      buf[at] = uint8_t(d1), buf[at + 1] = uint8_t((d1 >> 8) | (d2 << 4)), buf[at + 2] = uint8_t(d2 >> 4);
    }
    const size_t len = 3 * (rng() % 169);
    const unsigned start = rep % 3 == 0 ? unsigned(rng() % 256) : 0;
    int16_t want[256] = {}, got[256] = {};
    unsigned n = start;
    for (size_t pos = 0; pos + 3 <= len && n < 256; pos += 3) {
      const uint16_t d1 = uint16_t(buf[pos] | (uint16_t(buf[pos + 1] & 0x0F) << 8));
      const uint16_t d2 = uint16_t((buf[pos + 1] >> 4) | (uint16_t(buf[pos + 2]) << 4));
      if (d1 < 3329) want[n++] = int16_t(d1);
      if (d2 < 3329 && n < 256) want[n++] = int16_t(d2);
    }
    ASSERT_EQ(ntt::RejectUniformAvx512(got, start, buf, len), n) << rep;
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(got[i], want[i]) << rep << " " << i;
  }
}

// The vector ten-bit compression divides by multiplying: every 16-bit input (each representative
// of each residue, the extremes included) against the plain Compress_10 of its residue.
TEST(MlKemPaths, VectorCompressionMatchesThePlainRuleOnEveryInput) {
  if (!ntt::Avx2Available()) GTEST_SKIP() << "no AVX2 on this CPU";
  for (int base = -32768; base < 32768; base += 256) {
    alignas(32) int16_t a[256];
    uint16_t got[256];
    for (int i = 0; i < 256; ++i) a[i] = int16_t(base + i);
    ntt::Compress10Avx2(got, a);
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(got[i], arith::Compress<10>(arith::Normalize(a[i]))) << a[i];
    }
  }
}

// The vector ten-bit decompression against the plain rule: every value at every position of a
// packed group (value v at coefficient i = (v + shift) mod 1024 over four shifts).
TEST(MlKemPaths, VectorDecompressionMatchesThePlainRule) {
  if (!ntt::Avx2Available()) GTEST_SKIP() << "no AVX2 on this CPU";
  for (int shift = 0; shift < 1024; shift += 256 + 1) {
    for (int base = 0; base < 1024; base += 256) {
      uint16_t t[256];
      for (int i = 0; i < 256; ++i) t[i] = uint16_t((base + i + shift) % 1024);
      uint8_t packed[320 + 16] = {};
      for (int i = 0; i < 256; ++i) {
        for (int b = 0; b < 10; ++b) packed[(10 * i + b) / 8] |= uint8_t(((t[i] >> b) & 1) << ((10 * i + b) % 8));
      }
      alignas(32) int16_t got[256];
      ntt::Decompress10Avx2(got, packed);
      for (int i = 0; i < 256; ++i) ASSERT_EQ(got[i], arith::Decompress<10>(t[i])) << t[i] << " at " << i;
    }
  }
}

}  // namespace
}  // namespace kwo::lattice::mlkem
