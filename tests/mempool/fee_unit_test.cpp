// The fee-rate unit's conversion of a minimum relay rate: exact where it fits, saturated where it
// does not, never wrapped into a negative floor.
#include <gtest/gtest.h>

#include <cstdint>

#include "mempool/fee_unit.h"

namespace kwo::mempool {
namespace {

TEST(FeeUnit, MinRelayPerUnitTruncatesAndSaturates) {
  struct Case {
    uint64_t perThousand;
    int64_t perUnit;
  } cases[] = {
      {0, 0},
      {250, 1024},
      {1, 4},  // 4.096 truncated
      // The last rates whose product fits 64 signed bits, and the first ones past it: the node's
      // reply with such a rate once turned the floor negative, so no floor was applied at all.
      {2'251'799'813'685'247, 9'223'372'036'854'771},
      {2'251'799'813'685'248, 9'223'372'036'854'775},
      {3'000'000'000'000'000, 12'288'000'000'000'000},
      {2'251'799'813'685'247'999, 9'223'372'036'854'775'803},
      // Past the unit's range: the largest floor there is.
      {2'251'799'813'685'248'000, INT64_MAX},
      {UINT64_MAX, INT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(MinRelayPerUnit(c.perThousand), c.perUnit) << c.perThousand;
  // Monotonic: a higher minimum never gives a lower floor.
  int64_t last = 0;
  for (uint64_t r = 1; r != 0 && r < UINT64_MAX / 2; r *= 3) {
    EXPECT_GE(MinRelayPerUnit(r), last) << r;
    last = MinRelayPerUnit(r);
  }
}

}  // namespace
}  // namespace kwo::mempool
