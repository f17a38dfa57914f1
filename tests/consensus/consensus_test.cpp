/*
 * Pins the arithmetic of the block subsidy and the money cap for ordinary, extreme and missing
 * chain parameters.
 */
#include <gtest/gtest.h>

#include <limits>

#include "consensus/consensus.h"

namespace kwo::consensus {
namespace {

params::ChainParams WithMoney(int64_t subsidy, int64_t interval) {
  params::ChainParams p;
  p.InitialSubsidy = subsidy;
  p.HalvingInterval = interval;
  return p;
}

TEST(MoneyTest, SubsidyByHeight) {
  struct Case {
    const char* name;
    int64_t subsidy, interval, height, want;
  };
  // The subsidy is halved once per full interval: height 210,000 gives 5,000,000,000 / 2. The
  // largest int64 leaves 1 after 62 halvings and 0 after 63. The 64 row matters because shifting a
  // 64-bit value by 64 is undefined in C++. An interval of zero or less means no halving.
  const Case cases[] = {
      {"first block", 5'000'000'000, 210'000, 0, 5'000'000'000},
      {"last before halving", 5'000'000'000, 210'000, 209'999, 5'000'000'000},
      {"first halving", 5'000'000'000, 210'000, 210'000, 2'500'000'000},
      {"63 halvings", std::numeric_limits<int64_t>::max(), 1, 63, 0},
      {"62 halvings", std::numeric_limits<int64_t>::max(), 1, 62, 1},
      {"64 halvings", std::numeric_limits<int64_t>::max(), 1, 64, 0},
      {"far beyond", 5'000'000'000, 1, std::numeric_limits<int64_t>::max(), 0},
      {"never halves", 5'000'000'000, 0, 10'000'000, 5'000'000'000},
      {"negative interval", 7, -5, 10'000'000, 7},
      {"negative height", 5'000'000'000, 210'000, -1, 0},
      {"negative subsidy", -1, 210'000, 5, 0},
  };
  for (const auto& c : cases) {
    auto p = WithMoney(c.subsidy, c.interval);
    EXPECT_EQ(Subsidy(p, c.height), c.want) << c.name;
  }
  EXPECT_EQ(Subsidy(nullptr, 0), 0);
}

TEST(MoneyTest, MaxMoney) {
  // The cap is subsidy times interval times two: 5,000,000,000 * 210,000 * 2 here, and 10 * 7 * 2
  // = 140 below. Without a positive interval a fixed cap applies.
  EXPECT_EQ(MaxMoney(params::Active("mainnet")), 2'100'000'000'000'000);
  EXPECT_EQ(MaxMoney(WithMoney(5'000'000'000, 0)), 2'100'000'000'000'000);
  EXPECT_EQ(MaxMoney(WithMoney(10, 7)), 140);
  EXPECT_EQ(MaxMoney(WithMoney(-1, 7)), 0);
  EXPECT_EQ(MaxMoney(WithMoney(10, -7)), 2'100'000'000'000'000);
  // A product beyond 64 bits is no money range at all rather than a wrapped one.
  EXPECT_EQ(MaxMoney(WithMoney(std::numeric_limits<int64_t>::max() / 2, 3)), 0);
  // Here the doubling alone overflows.
  EXPECT_EQ(MaxMoney(WithMoney(std::numeric_limits<int64_t>::max(), 1)), 0);
  EXPECT_EQ(MaxMoney(nullptr), 0);
}

}  // namespace
}  // namespace kwo::consensus
