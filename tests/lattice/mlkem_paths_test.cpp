// The AVX2 code of ML-KEM-768 against the portable code on random keys, messages and
// ciphertexts (including ciphertexts that are not encryptions at all, whose decryption runs the
// transform on arbitrary values).
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "mlkem/mlkem.h"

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
    EXPECT_EQ(portable.ss, portable.ssSeed);
    EXPECT_EQ(portable.ss, portable.ssExpanded);
  }
  internal::SetVectorCode(true);
}

}  // namespace
}  // namespace kwo::lattice::mlkem
