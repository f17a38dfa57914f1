#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "hash/hash.h"
#include "pow/pow.h"

namespace kwo::pow {
namespace {

using hash::U256;

constexpr uint32_t kLimitBits = 0x1f00ffff;
constexpr uint32_t kSpacing = 480;
constexpr uint32_t kHalfLife = 2880;

TEST(Compact, BitsToTargetTable) {
  struct Case {
    uint32_t bits;
    std::string hex;  // big-endian hex of the target
    bool negative, overflow;
  } cases[] = {
      {0x1f00ffff, "ffff" + std::string(56, '0'), false, false},
      {0x01123456, "12", false, false},
      {0x02123456, "1234", false, false},
      {0x03123456, "123456", false, false},
      {0x04123456, "12345600", false, false},
      {0x00123456, "0", false, false},  // e < 3 shifts the mantissa out
      {0x00800000, "0", false, false},  // zero mantissa with sign bit: zero, not negative
      {0x1d000000, "0", false, false},  // zero mantissa
      {0x04923456, "0", true, false},   // sign bit set: target 0
      {0x01fedcba, "0", true, false},
      {0x207fffff, "7fffff" + std::string(58, '0'), false, false},  // the largest 256-bit target
      {0x21010000, "1" + std::string(64, '0'), false, true},         // 2^256
      {0xff7fffff, "7fffff" + std::string(504, '0'), false, true},   // the largest compact value, exact
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BitsToTarget(c.bits).Hex(), c.hex) << std::hex << c.bits;
    EXPECT_EQ(BitsNegative(c.bits), c.negative) << std::hex << c.bits;
    EXPECT_EQ(BitsOverflow256(c.bits), c.overflow) << std::hex << c.bits;
  }
}

TEST(Compact, TargetToBitsTable) {
  struct Case {
    Target target;
    uint32_t bits;
  } cases[] = {
      {Target(0x80), 0x02008000},  // the mantissa would set the sign bit: the exponent grows
      {Target(0x7fffff), 0x037fffff},
      {Target(1), 0x01010000},
      {Target(0), 0},
      {Target(0x12345678), 0x04123456},  // low bytes truncated
      {Target(0xffff) << 224, 0x1f00ffff},
      {Target(1) << 256, 0x21010000},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetToBits(c.target), c.bits) << c.target.Hex();

  // Round trips of normalised compact values.
  for (uint32_t bits : {0x1e0fffffu, 0x1f00ffffu, 0x1d00ffffu, 0x1b0404cbu, 0x03123456u, 0x207fffffu, 0x21010000u,
                        0xff7fffffu}) {
    EXPECT_EQ(TargetToBits(BitsToTarget(bits)), bits) << std::hex << bits;
  }
  // Non-normalised encodings decode to a value whose canonical form differs.
  EXPECT_EQ(TargetToBits(BitsToTarget(0x05001234)), 0x04123400u);
  EXPECT_EQ(TargetToBits(BitsToTarget(0x04923456)), 0u);
}

TEST(Work, FromBitsAndCumulative) {
  // floor(2^256 / (0xffff * 2^224 + 1)) truncates to 65537.
  EXPECT_EQ(WorkFromBits(0x1f00ffff), U256(65537));
  EXPECT_EQ(WorkFromBits(0x1e0fffff), U256(0x100001));  // floor(2^256 / (0xfffff * 2^216 + 1))
  EXPECT_EQ(WorkFromBits(0x01010000), U256(1) << 255);   // target 1
  EXPECT_EQ(WorkFromBits(0), U256());
  EXPECT_EQ(WorkFromBits(0x04923456), U256());  // negative
  EXPECT_EQ(WorkFromBits(0x207fffff), U256(2));  // target just below 2^255
  EXPECT_EQ(WorkFromBits(0x21010000), U256());   // target 2^256 and above
  EXPECT_EQ(WorkFromBits(0xff7fffff), U256());

  U256 cum = CumWorkAdd(U256(), 0x1f00ffff);
  cum = CumWorkAdd(cum, 0x1f00ffff);
  EXPECT_EQ(cum, U256(2 * 65537));
  U256 nearMax;
  for (size_t i = 0; i < 4; ++i) nearMax.SetWord(i, ~0ULL);
  nearMax.Sub(U256(10));
  U256 sat = CumWorkAdd(nearMax, 0x1f00ffff);
  EXPECT_EQ(sat.Hex(), std::string(64, 'f'));
}

TEST(Exp2FracQ16, Values) {
  struct Case {
    uint32_t frac, want;
  } cases[] = {{0, 65536},      {1, 65536},      {16384, 77933},  {32768, 92677},
               {49152, 110193}, {65535, 130970}};
  for (const auto& c : cases) EXPECT_EQ(exp2FracQ16(c.frac), c.want) << c.frac;
  // Out-of-range inputs never reach ASERT; they wrap like 64-bit two's complement instead of
  // overflowing and stay within 1 ... 0xffffffff.
  for (uint32_t frac : {1u << 20, 1u << 24, 0x7fffffffu, 0xffffffffu}) {
    uint32_t r = exp2FracQ16(frac);
    EXPECT_GE(r, 1u) << frac;
  }
}

TEST(ASERT, WorkedExamples) {
  const uint32_t refBits = 0x1e0fffff, refTime = 1'700'000'000;
  const int64_t refHeight = 1000;
  struct Case {
    int64_t dt;
    uint32_t want;
  } cases[] = {
      {480, 0x1e0fffff},          // on schedule
      {480 + 2880, 0x1e1ffffe},   // one half-life late
      {480 + 1440, 0x1e16a04e},   // half a half-life late
      {480 - 1440, 0x1e05a813},   // half a half-life early
      {479, 0x1e04003b},          // one second early: the negative non-whole exponent takes an extra halving
      {481, 0x1e1000ee},          // one second late
      {480 + 4 * 2880, 0x1f00ffff},   // four half-lives late: the pow limit
      {480 + 40 * 2880, 0x1f00ffff},  // clamped
      {480 - 4 * 2880, 0x1e00ffff},   // four half-lives early
      {480 - 40 * 2880, 0x1e00ffff},  // clamped
  };
  for (const auto& c : cases) {
    auto got = ASERT(refBits, refTime, refHeight, uint32_t(refTime + c.dt), refHeight + 1, kSpacing, kHalfLife,
                     kLimitBits);
    ASSERT_TRUE(got.has_value()) << c.dt << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << "dt=" << c.dt << std::hex << " got=" << *got;
  }
}

TEST(ASERT, AnchorsAndErrors) {
  // Several blocks after the anchor: the schedule is targetSpacing per block.
  auto onSchedule = ASERT(0x1e0fffff, 5000, 10, 5000 + 5 * 480, 15, kSpacing, kHalfLife, kLimitBits);
  ASSERT_TRUE(onSchedule.has_value());
  EXPECT_EQ(*onSchedule, 0x1e0fffffu);
  // evalTime before refTime (times widened before subtracting) and far-apart heights clamp.
  auto early = ASERT(0x1e0fffff, 100000, 0, 1000, 1, kSpacing, kHalfLife, kLimitBits);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(*early, 0x1e00ffffu);
  auto farHeights = ASERT(0x1e0fffff, 5000, INT64_MIN, 5000, INT64_MAX, UINT32_MAX, kHalfLife, kLimitBits);
  ASSERT_TRUE(farHeights.has_value());
  EXPECT_EQ(*farHeights, 0x1e00ffffu);
  // An anchor at the limit stays there when late.
  auto atLimit = ASERT(kLimitBits, 0, 0, 100000, 1, kSpacing, kHalfLife, kLimitBits);
  ASSERT_TRUE(atLimit.has_value());
  EXPECT_EQ(*atLimit, kLimitBits);

  struct Case {
    uint32_t refBits;
    int64_t refHeight, evalHeight;
    uint32_t halfLife;
    std::string err;
  } errs[] = {
      {0x1e0fffff, 10, 11, 0, "asert halflife=0"},
      {0x1e0fffff, 10, 10, kHalfLife, "asert evalHeight<=refHeight"},
      {0x1e0fffff, 10, 9, kHalfLife, "asert evalHeight<=refHeight"},
      {0, 10, 11, kHalfLife, "asert invalid ref target"},
      {0x04923456, 10, 11, kHalfLife, "asert invalid ref target"},
      {0x01010000, 10, 11, kHalfLife, "asert produced non-positive target"},  // target 1 shifted to 0
  };
  for (const auto& c : errs) {
    auto got = ASERT(c.refBits, 1000, c.refHeight, 1000, c.evalHeight, kSpacing, c.halfLife, kLimitBits);
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

// A header with the given bits whose hash meets that target (small search; easy targets only).
HeaderV1 Mined(uint32_t bits) {
  HeaderV1 h;
  h.Version = 1;
  h.Time = 1736640000;
  h.Bits = bits;
  h.MerkleRoot[0] = 0x42;
  Target t = BitsToTarget(bits);
  while (!hash::CmpHashLEToTarget(h.HashLE(), t)) ++h.Nonce;
  return h;
}

TEST(HeaderPoW, ErrorOrder) {
  HeaderV1 good = Mined(0x2000ffff);  // 1 in 128 hashes
  EXPECT_TRUE(ValidateHeaderPoWLimit(good, 0x2000ffff).has_value());

  HeaderV1 bad = good;
  bad.Bits = 0x1d00ffff;  // hard target: the hash no longer meets it
  HeaderV1 signBit = good;
  signBit.Bits = 0x2080ffff;
  HeaderV1 zero = good;
  zero.Bits = 0x20000000;
  HeaderV1 huge = good;
  huge.Bits = 0x2100ffff;
  struct Case {
    HeaderV1 h;
    uint32_t limit;
    const ErrorId* err;
  } cases[] = {
      {signBit, kLimitBits, &ErrInvalidTarget},
      {zero, kLimitBits, &ErrInvalidTarget},
      {huge, kLimitBits, &ErrTargetAbovePowLimit},
      {good, kLimitBits, &ErrTargetAbovePowLimit},  // easier than the mainnet limit
      {bad, 0x2000ffff, &ErrInsufficientWork},
  };
  for (const auto& c : cases) {
    auto st = ValidateHeaderPoWLimit(c.h, c.limit);
    ASSERT_FALSE(st.has_value()) << c.err->text;
    EXPECT_TRUE(Is(st.error(), *c.err)) << st.error().message();
    EXPECT_EQ(st.error().message(), c.err->text);
  }
}

TEST(Header, SerializeRoundTripAndNonceHasher) {
  HeaderV1 h;
  h.Version = -2;
  for (int i = 0; i < 32; ++i) {
    h.PrevHash[i] = uint8_t(i);
    h.MerkleRoot[i] = uint8_t(0xa0 + i);
  }
  h.Time = 0x01020304;
  h.Bits = 0x1e0fffff;
  h.Nonce = 0xdeadbeef;
  auto b = h.Serialize();
  EXPECT_EQ(HexEncode(ByteSpan(b.data(), 4)), "feffffff");
  EXPECT_EQ(b[4], 0);
  EXPECT_EQ(b[36], 0xa0);
  EXPECT_EQ(HexEncode(ByteSpan(b.data() + 68, 12)), "04030201ffff0f1eefbeadde");
  EXPECT_EQ(HeaderV1::Deserialize(b), h);
  EXPECT_EQ(h.HashLE(), hash::Hash256d(b));

  HeaderNonceHasher nh(h);
  for (uint32_t nonce : {0u, 1u, 0xdeadbeefu, 0xffffffffu}) {
    HeaderV1 w = h;
    w.Nonce = nonce;
    EXPECT_EQ(nh.HashLE(nonce), w.HashLE()) << nonce;
  }
}

}  // namespace
}  // namespace kwo::pow
