// The header cache: served headers are the stored blocks' first 80 bytes whether they come from the
// cache or the raw blocks, and headers of blocks the engine deleted are not served from memory.
#include <gtest/gtest.h>

#include "chain/chain.h"
#include "chain/header_cache.h"
#include "support/node_fixture.h"

namespace kwo::chain {
namespace {

using testing::Node;

TEST(HeaderCache, BoundedOldestFirst) {
  HeaderCache cache(2);
  auto key = [](uint8_t b) { Hash32 h{}; h.fill(b); return h; };
  HeaderCache::Header v{};
  for (uint8_t i = 1; i <= 3; ++i) {
    v[0] = i;
    cache.Put(key(i), v);
  }
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_FALSE(cache.Get(key(1)));
  ASSERT_TRUE(cache.Get(key(3)));
  EXPECT_EQ((*cache.Get(key(3)))[0], 3);
}

TEST(HeaderCache, ServedHeadersEqualRawBlocksWarmAndCold) {
  Node n;
  std::vector<Hash32> blocks;
  {
    WriterLock lock(n->engineMu);
    blocks = n.Extend(40, 3);
  }
  // The warm chain stored every block (filling its cache); the cold one reads raw blocks only.
  auto cold = NewChain(n.db.get(), &n.params);
  ReaderLock lock(n->engineMu);
  ReaderLock coldLock(cold->engineMu);
  auto warm = n->HeadersAfter(Hash32{}, 2'000);
  auto fromRaw = cold->HeadersAfter(Hash32{}, 2'000);
  ASSERT_TRUE(warm);
  ASSERT_TRUE(fromRaw);
  ASSERT_EQ(warm->size(), 41u);
  EXPECT_EQ(*warm, *fromRaw);
  for (size_t i = 1; i < warm->size(); ++i) {
    auto raw = n->RawBlockBytes(blocks[i - 1]);
    ASSERT_TRUE(raw && *raw);
    EXPECT_EQ((*warm)[i], Bytes((*raw)->begin(), (*raw)->begin() + 80)) << i;
  }
}

TEST(HeaderCache, PrunedRewindForgetsDetachedHeaders) {
  Node n;
  WriterLock lock(n->engineMu);
  const auto blocks = n.Extend(12, 5);
  ASSERT_TRUE(n->HeaderBytes(blocks.back()));
  ASSERT_TRUE(n->RewindToHeight(6, true));
  auto gone = n->HeaderBytes(blocks.back());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "missing block raw");
  EXPECT_TRUE(n->HeaderBytes(blocks[5]));
}

}  // namespace
}  // namespace kwo::chain
