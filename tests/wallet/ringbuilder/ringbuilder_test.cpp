#include <gtest/gtest.h>

#include <set>

#include "wallet/ringbuilder/ringbuilder.h"

namespace kwo::wallet::ringbuilder {
namespace {

std::vector<uint64_t> Decoys(size_t n, uint64_t first = 100) {
  std::vector<uint64_t> d;
  for (size_t i = 0; i < n; ++i) d.push_back(first + i);
  return d;
}

decoy::RandFunc Always(std::function<uint64_t(uint64_t)> f) {
  return [f](uint64_t n) -> Result<uint64_t> { return f(n); };
}

TEST(BuildRing, Refusals) {
  for (size_t n : {size_t(0), size_t(62), size_t(64)}) {
    auto r = BuildRing(7, Decoys(n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(Is(r.error(), ErrInvalidDecoyCount));
    EXPECT_EQ(r.error().message(), "invalid decoy count for mandatory ring size");
  }
  auto withReal = Decoys(63);
  withReal[40] = 7;
  EXPECT_EQ(BuildRing(7, withReal).error().message(), "duplicate ring member");
  auto twice = Decoys(63);
  twice[62] = twice[3];
  EXPECT_TRUE(Is(BuildRing(7, twice).error(), ErrDuplicateRingMember));

  auto failed = BuildRing(7, Decoys(63), [](uint64_t) -> Result<uint64_t> { return Fail(Error("no entropy")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no entropy");
}

TEST(BuildRing, RealIndexFollowsTheShuffle) {
  // j = i everywhere leaves the assembly order: real member first.
  auto keep = BuildRing(7, Decoys(63), Always([](uint64_t n) { return n - 1; }));
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->RealIndex, 0);
  EXPECT_EQ(keep->Members[1], 100u);
  // j = 0 everywhere moves the real member to the last position at the first step, for good.
  auto last = BuildRing(7, Decoys(63), Always([](uint64_t) { return 0; }));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->RealIndex, 63);

  // With the CSPRNG: always 64 distinct members with the real one at RealIndex, and the
  // position actually moves around.
  std::set<int> positions;
  for (int k = 0; k < 200; ++k) {
    auto r = BuildRing(7, Decoys(63));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Members.size(), kRingSize);
    EXPECT_EQ(std::set<uint64_t>(r->Members.begin(), r->Members.end()).size(), kRingSize);
    ASSERT_GE(r->RealIndex, 0);
    ASSERT_LT(r->RealIndex, 64);
    EXPECT_EQ(r->Members[size_t(r->RealIndex)], 7u);
    positions.insert(r->RealIndex);
  }
  EXPECT_GT(positions.size(), 30u);
}

}  // namespace
}  // namespace kwo::wallet::ringbuilder
