// Decapsulation through the cache of expanded keys gives exactly what the uncached path gives,
// whichever keys came before, however many, and from however many threads.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "mlkem/mlkem.h"

namespace kwo::lattice::mlkem {
namespace {

struct Sample {
  std::array<uint8_t, kSeedBytes> seed;
  std::array<uint8_t, kCiphertextBytes> ct, altered;
  std::array<uint8_t, kSharedSecretBytes> ss, rejected;
};

// Keys that differ only in their last seed byte (z), so a cache keyed on part of the seed would mix them up.
std::vector<Sample> Samples(size_t n) {
  std::vector<Sample> out(n);
  for (size_t k = 0; k < n; ++k) {
    Sample& s = out[k];
    for (size_t i = 0; i < kSeedBytes; ++i) s.seed[i] = uint8_t(i * 3 + 1);
    s.seed[kSeedBytes - 1] = uint8_t(k);
    if (k % 2) s.seed[0] = uint8_t(k);  // and some in d as well
    uint8_t ek[kEncapsKeyBytes];
    KeyPairFromSeed(s.seed.data(), ek);
    uint8_t m[kMessageBytes];
    for (size_t i = 0; i < kMessageBytes; ++i) m[i] = uint8_t(k + i);
    EXPECT_TRUE(Encapsulate(ek, m, s.ct.data(), s.ss.data()));
    s.altered = s.ct;
    s.altered[7] ^= 0x20;
    DecapsFromSeed(s.seed.data(), s.altered.data(), s.rejected.data());
  }
  return out;
}

TEST(MlkemCache, MatchesUncachedAcrossEvictions) {
  const std::vector<Sample> samples = Samples(20);  // more keys than the cache holds
  for (int round = 0; round < 2; ++round) {
    for (const Sample& s : samples) {
      std::array<uint8_t, kSharedSecretBytes> ss{};
      DecapsFromSeedCached(s.seed.data(), s.ct.data(), ss.data());
      EXPECT_EQ(ss, s.ss);
      DecapsFromSeedCached(s.seed.data(), s.altered.data(), ss.data());
      EXPECT_EQ(ss, s.rejected);  // implicit rejection uses the cached key's z
    }
  }
}

TEST(MlkemCache, ConcurrentUsers) {
  const std::vector<Sample> samples = Samples(12);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const Sample& s = samples[size_t(t * 5 + i) % samples.size()];
        std::array<uint8_t, kSharedSecretBytes> ss{};
        DecapsFromSeedCached(s.seed.data(), s.ct.data(), ss.data());
        if (ss != s.ss) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kwo::lattice::mlkem
