#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/sha3/keccak4x.h"
#include "crypto/sha3/sha3.h"

namespace kwo::crypto::sha3 {
namespace {

// Runs a body once per build of the four-way permutation this CPU runs (AVX-512VL, AVX2, one
// state at a time) and, under each, per build of the single-state permutation (BMI2, baseline)
// that the reference sponge uses.
template <typename F>
void OnEveryPath(F body) {
  const Keccak4xCode saved = ActiveKeccak4xCode();
  const bool savedBmi2 = KeccakBmi2Available();
  for (Keccak4xCode code : {Keccak4xCode::Portable, Keccak4xCode::Avx2, Keccak4xCode::Avx512Vl}) {
    if (!Keccak4xCodeAvailable(code)) continue;
    SetKeccak4xCode(code);
    for (bool bmi2 : {false, true}) {
      if (bmi2 && !KeccakBmi2Available()) continue;
      SetKeccakBmi2(bmi2);
      body(int(code) * 2 + int(bmi2));
    }
  }
  SetKeccak4xCode(saved);
  SetKeccakBmi2(savedBmi2);
}

TEST(Keccak4x, PermutesEachStateLikeTheSingleStatePermutation) {
  std::mt19937_64 rng(7);
  OnEveryPath([&](int path) {
    for (int rep = 0; rep < 20; ++rep) {
      alignas(32) uint64_t four[100];
      uint64_t one[4][25];
      for (int i = 0; i < 25; ++i) {
        for (int k = 0; k < 4; ++k) one[k][i] = four[4 * i + k] = rng();
      }
      KeccakF1600x4(four);
      for (int k = 0; k < 4; ++k) {
        KeccakF1600(one[k]);
        for (int i = 0; i < 25; ++i) ASSERT_EQ(four[4 * i + k], one[k][i]) << path << " state " << k << " lane " << i;
      }
    }
  });
}

// The eight-way permutation (AVX-512 where present, else two four-way halves) against eight
// single permutations.
TEST(Keccak4x, EightWayPermutesEachStateLikeTheSingleStatePermutation) {
  std::mt19937_64 rng(8);
  OnEveryPath([&](int path) {
    for (int rep = 0; rep < 20; ++rep) {
      alignas(64) uint64_t eight[200];
      uint64_t one[8][25];
      for (int i = 0; i < 25; ++i) {
        for (int k = 0; k < 8; ++k) one[k][i] = eight[8 * i + k] = rng();
      }
      KeccakF1600x8(eight);
      for (int k = 0; k < 8; ++k) {
        KeccakF1600(one[k]);
        for (int i = 0; i < 25; ++i) ASSERT_EQ(eight[8 * i + k], one[k][i]) << path << " state " << k << " lane " << i;
      }
    }
  });
}

// Input lengths around the rate, several output blocks, different contents per stream.
TEST(Keccak4x, ShakeStreamsMatchTheSingleStreamSponge) {
  std::mt19937 rng(11);
  OnEveryPath([&](int path) {
    for (size_t rate : {size_t(Shake128::kRate), size_t(Shake256::kRate)}) {
      for (size_t len : {size_t(0), size_t(33), size_t(34), size_t(66), rate - 1, rate, rate + 1, 3 * rate + 5}) {
        std::vector<uint8_t> in[4];
        const uint8_t* ins[4];
        for (int k = 0; k < 4; ++k) {
          in[k].resize(len);
          for (auto& b : in[k]) b = uint8_t(rng());
          ins[k] = in[k].data();
        }
        Shake4x four(rate, ins, len);
        constexpr size_t kBlocks = 3;
        std::vector<uint8_t> out[4];
        uint8_t* outs[4];
        for (int k = 0; k < 4; ++k) {
          out[k].assign(kBlocks * rate, 0);
          outs[k] = out[k].data();
        }
        four.SqueezeBlocks(outs, 1);
        for (int k = 0; k < 4; ++k) outs[k] += rate;
        four.SqueezeBlocks(outs, kBlocks - 1);
        for (int k = 0; k < 4; ++k) {
          Sponge one(rate, 0x1F);
          one.Absorb(in[k].data(), len);
          std::vector<uint8_t> want(kBlocks * rate);
          one.Squeeze(want.data(), want.size());
          EXPECT_EQ(out[k], want) << path << " rate " << rate << " len " << len << " stream " << k;
        }
      }
    }
  });
}

}  // namespace
}  // namespace kwo::crypto::sha3
