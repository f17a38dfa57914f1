#include <gtest/gtest.h>

#include <set>

#include "wallet/decoy/decoy.h"

namespace kwo::wallet::decoy {
namespace {

// A source that answers every draw with f(n) and records the bounds it was asked for.
struct Scripted {
  std::function<uint64_t(uint64_t)> f;
  std::shared_ptr<std::vector<uint64_t>> asked = std::make_shared<std::vector<uint64_t>>();
  RandFunc fn() const {
    return [f = f, asked = asked](uint64_t n) -> Result<uint64_t> {
      asked->push_back(n);
      return f(n);
    };
  }
};

RandFunc Fixed(uint64_t v) {
  return [v](uint64_t) -> Result<uint64_t> { return v; };
}
RandFunc Failing() {
  return [](uint64_t) -> Result<uint64_t> { return Fail(Error("entropy gone")); };
}

TEST(CryptoRand, RangeAndErrors) {
  auto zero = CryptoRandUint64(0);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(Is(zero.error(), ErrEmptyRandomRange));
  EXPECT_EQ(zero.error().message(), "empty random range");

  for (int i = 0; i < 50; ++i) EXPECT_EQ(*CryptoRandUint64(1), 0u);
  std::set<uint64_t> seen;
  for (int i = 0; i < 500; ++i) {
    uint64_t v = *CryptoRandUint64(7);
    ASSERT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);

  // A faulty injected source can never push an index out of range.
  auto bad = DrawBelow(Fixed(5), 5);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrRandomOutOfRange));
}

TEST(Shuffle, FisherYatesFromTheEnd) {
  Scripted s{[](uint64_t) { return 0; }};
  std::vector<uint64_t> v{10, 11, 12, 13};
  ASSERT_TRUE(CryptoShuffleUint64(v, s.fn()));
  // Bounds i+1 for i = 3, 2, 1; j = 0 each time rotates the head through the tail.
  EXPECT_EQ(*s.asked, (std::vector<uint64_t>{4, 3, 2}));
  EXPECT_EQ(v, (std::vector<uint64_t>{11, 12, 13, 10}));

  std::vector<uint64_t> w{1, 2, 3};
  auto st = CryptoShuffleUint64(w, Failing());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "entropy gone");

  std::vector<DecoyRef> refs{{.GIDX = 1}, {.GIDX = 2}};
  Scripted keep{[](uint64_t n) { return n - 1; }};
  ASSERT_TRUE(cryptoShuffleRefs(refs, keep.fn()));
  EXPECT_EQ(refs[0].GIDX, 1u);
}

TEST(AgeMixture, Branches) {
  struct Case {
    uint64_t r, height, tip;
    bool accept;
  } cases[] = {
      // Any age.
      {0, 0, 1000, true},
      {19, 0, 1000, true},
      // Recent: age at most 1000*20/50 + 128 = 528.
      {20, 471, 1000, false},
      {20, 472, 1000, true},
      {89, 1000, 1000, true},
      // Old: age at least 1000/4 = 250.
      {90, 750, 1000, true},
      {99, 751, 1000, false},
      // A quarter of the tip below 128 means no lower bound.
      {90, 400, 400, true},
      {90, 511, 511, true},
      {90, 385, 512, false},
      {90, 384, 512, true},
  };
  for (const Case& c : cases) {
    Scripted s{[r = c.r](uint64_t) { return r; }};
    auto got = AcceptsHeightByAgeMixture(c.height, c.tip, s.fn());
    ASSERT_TRUE(got) << c.r << " " << c.height << " " << c.tip;
    EXPECT_EQ(*got, c.accept) << "r=" << c.r << " height=" << c.height << " tip=" << c.tip;
    EXPECT_EQ(*s.asked, std::vector<uint64_t>{100});
  }
  // No draw for a zero tip or a height above the tip.
  EXPECT_TRUE(*AcceptsHeightByAgeMixture(5, 0, Failing()));
  EXPECT_TRUE(*AcceptsHeightByAgeMixture(11, 10, Failing()));
  auto failed = AcceptsHeightByAgeMixture(1, 10, Failing());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "entropy gone");
  // The widest tip does not wrap the recent bound.
  EXPECT_TRUE(*AcceptsHeightByAgeMixture(UINT64_MAX - 5, UINT64_MAX, Fixed(50)));
}

std::vector<DecoyRef> Pool(size_t n, uint64_t height) {
  std::vector<DecoyRef> p;
  for (size_t i = 0; i < n; ++i) p.push_back({.GIDX = 1000 + i, .TxID = {uint8_t(i)}, .Height = height});
  return p;
}

TEST(StaticSelector, SelectsDistinctNonExcluded) {
  StaticSelector sel(Pool(100, 0));
  EXPECT_TRUE(sel.SelectDecoys(0, {})->empty());
  EXPECT_TRUE(sel.SelectDecoys(-3, {})->empty());

  std::vector<uint64_t> exclude;
  for (uint64_t g = 1000; g < 1030; ++g) exclude.push_back(g);
  auto got = sel.SelectDecoys(63, exclude);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 63u);
  std::set<uint64_t> gidx;
  for (const DecoyRef& r : *got) {
    EXPECT_GE(r.GIDX, 1030u);
    gidx.insert(r.GIDX);
    EXPECT_EQ(r, sel.Pool[r.GIDX - 1000]);
  }
  EXPECT_EQ(gidx.size(), 63u);
}

TEST(StaticSelector, Exhaustion) {
  // Every GIDX excluded.
  StaticSelector all(Pool(70, 0));
  std::vector<uint64_t> exclude;
  for (const DecoyRef& r : all.Pool) exclude.push_back(r.GIDX);
  auto got = all.SelectDecoys(63, exclude);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrInsufficientDecoys));
  EXPECT_EQ(got.error().message(), "insufficient decoys");

  // Fewer references than asked for, and an empty pool.
  EXPECT_TRUE(Is(StaticSelector(Pool(10, 0)).SelectDecoys(11, {}).error(), ErrInsufficientDecoys));
  EXPECT_TRUE(Is(StaticSelector({}).SelectDecoys(1, {}).error(), ErrInsufficientDecoys));

  // 63 old outputs against a tip of 1000 while every age draw lands in the recent branch: the
  // selector gives up after max(63*512, 63*4) index draws instead of looping.
  std::vector<DecoyRef> pool = Pool(63, 0);
  pool.push_back({.GIDX = 5, .Height = 1000});
  uint64_t next = 0;
  Scripted s{[&next](uint64_t n) { return n == 100 ? 50 : (next++ % 63); }};
  StaticSelector old(pool, s.fn());
  auto r = old.SelectDecoys(63, std::vector<uint64_t>{5});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInsufficientDecoys));
  size_t indexDraws = std::count(s.asked->begin(), s.asked->end(), uint64_t(64));
  EXPECT_EQ(indexDraws, 63u * 512);

  // A random failure ends the selection at once.
  auto f = StaticSelector(Pool(70, 0), Failing()).SelectDecoys(5, {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "entropy gone");
}

}  // namespace
}  // namespace kwo::wallet::decoy
