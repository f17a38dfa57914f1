/*
 * Checks the read side of a chain: tip, block locator, fork lookup, header lists and raw block
 * reads. Most tests store blocks through the fixture, then move the head or delete and overwrite
 * single database keys, so that a query meets a gap it must either report or step around. Because
 * the chain reads the same store, such an edit shows up in the next query unless the header cache
 * already holds the answer. The long-chain locator test swaps the store for a backend that
 * computes its records.
 */
#include <gtest/gtest.h>

#include <map>

#include "chain/chain.h"
#include "dbkeys/dbkeys.h"
#include "support/chain_fixture.h"
#include "hash/hash.h"

namespace kwo::chain {
namespace {

using testing::ChainFixture;
using testing::MakeBlock;

// Heights of a list of hashes, looked up in the block index.
std::vector<int64_t> Heights(const Chain& c, const std::vector<Hash32>& hs) REQUIRES_SHARED(c.engineMu) {
  std::vector<int64_t> out;
  for (const Hash32& h : hs) {
    auto bi = c.GetBI(h);
    // A failed read and a hash absent from the index both become -1, which no stored block has as
    // height, so an unexpected hash shows up in the comparison instead of stopping the test.
    out.push_back(bi && *bi ? (*bi)->Height : -1);
  }
  return out;
}

TEST_F(ChainFixture, EmptyAndGenesisOnly) {
  Chain& c = Open();
  ReaderLock lock(c.engineMu);
  auto tip = c.Tip();
  ASSERT_TRUE(tip);
  EXPECT_FALSE(*tip);
  // Height 0 is reported both for an empty chain and for one holding just its first block; only
  // Tip tells the two apart.
  EXPECT_EQ(*c.TipHeight(), 0);
  // With no head stored, the locator falls back to the genesis hash from the chain parameters.
  // Once a head exists the locator starts from the stored block instead, as the end of this test
  // shows.
  const Hash32 genesis = *hash::ParseHex32LE(params_.GenesisHashHex);
  EXPECT_EQ(*c.Locator(), std::vector<Hash32>{genesis});

  const auto hs = Extend(Hash32{}, 0, 1);
  EXPECT_EQ(*c.TipHeight(), 0);
  EXPECT_TRUE(*c.Tip());
  EXPECT_EQ(*c.Locator(), std::vector<Hash32>{hs[0]});
}

TEST_F(ChainFixture, LocatorHeights) {
  Chain& c = Open();
  WriterLock lock(c.engineMu);
  const auto hs = Extend(Hash32{}, 0, 101);
  auto loc = c.Locator();
  ASSERT_TRUE(loc);
  // Twelve entries go down one by one, 100 to 89, and then the step doubles: 89-2=87, 87-4=83,
  // 83-8=75, 75-16=59, 59-32=27. The next step of 64 would pass below 0, so it is cut to genesis,
  // which closes the list.
  EXPECT_EQ(Heights(c, *loc), (std::vector<int64_t>{100, 99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 87, 83, 75, 59, 27, 0}));
  EXPECT_EQ(loc->front(), hs[100]);

  // Tip at height 5: every block.
  ASSERT_TRUE(c.SetHead(hs[5]));
  EXPECT_EQ(Heights(c, *c.Locator()), (std::vector<int64_t>{5, 4, 3, 2, 1, 0}));

  // A hole in the parent links.
  ASSERT_TRUE(c.SetHead(hs[100]));
  // Height 80 is not a locator entry, since the list jumps from 83 to 75. Its loss still breaks
  // the query, because the walk follows the parent link of each block in between.
  ASSERT_TRUE(db_->Del(dbkeys::BlockIndex(hs[80])));
  auto broken = c.Locator();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "broken prev in locator");
}

// A backend that makes up a chain of any height from nothing: the block at height h has a hash
// naming h, and its record names the block below. It shows the 32-hash cap without storing
// millions of blocks.
class SyntheticChain : public store::KvBackend {
 public:
  explicit SyntheticChain(int64_t tip) : tip_(tip) {}
  // Byte 0 is a fixed marker and bytes 1 to 8 hold the height, lowest byte first: height 258 gives
  // x[1]=2 and x[2]=1. Get reverses this, so both must change together.
  static Hash32 HashAt(int64_t h) {
    Hash32 x{};
    x[0] = 0xc5;
    for (int i = 0; i < 8; ++i) x[1 + i] = uint8_t(uint64_t(h) >> (8 * i));
    return x;
  }
  Status Close() override { return Ok(); }
  Status Del(std::string_view) override { return Ok(); }
  Result<std::optional<Bytes>> Get(std::string_view key) override {
    if (key == dbkeys::MetaHead()) {
      const Hash32 h = HashAt(tip_);
      return std::optional<Bytes>(Bytes(h.begin(), h.end()));
    }
    // An index key is the 6-byte prefix followed by the 32-byte hash, 38 bytes in all; the pointer
    // below skips the prefix to reach the hash.
    if (key.starts_with(dbkeys::kBlockIndexPrefix) && key.size() == 38) {
      ++reads;
      const auto* p = reinterpret_cast<const uint8_t*>(key.data()) + 6;
      // A hash without the marker was not made by HashAt and is answered as absent, not as an
      // error.
      if (p[0] != 0xc5) return std::optional<Bytes>();
      int64_t h = 0;
      for (int i = 0; i < 8; ++i) h |= int64_t(p[1 + i]) << (8 * i);
      BlockIndex bi;
      bi.Height = h;
      // Height 0 gets the zero hash as parent, so the made-up chain has a proper first block.
      bi.Prev = h == 0 ? Hash32{} : HashAt(h - 1);
      return std::optional<Bytes>(EncodeBI(bi));
    }
    return std::optional<Bytes>();
  }
  Status IterPrefix(std::string_view, const store::IterFn&) override { return Ok(); }
  Status Put(std::string_view, ByteSpan) override { return Ok(); }
  Status WriteBatch(const store::Batch&) override { return Ok(); }

  int64_t reads = 0;

 private:
  int64_t tip_;
};

TEST(Locator, StopsAt32HashesOnALongChain) {
  params::ChainParams p = params::Active(std::string(params::Mainnet));
  // The first tip is too high for 32 hashes to reach genesis; the second is chosen so that genesis
  // comes as the very last of them.
  for (int64_t tip : {int64_t(1) << 22, (int64_t(1) << 20) + 11 + 2046}) {
    auto* backend = new SyntheticChain(tip);
    store::DB db{std::unique_ptr<store::KvBackend>(backend)};
    auto c = NewChain(&db, &p);
    ReaderLock lock(c->engineMu);
    auto loc = c->Locator();
    ASSERT_TRUE(loc) << loc.error().message();
    const auto hs = Heights(*c, *loc);
    if (tip == int64_t(1) << 22) {
      // 12 single steps, then 20 doubling steps: 32 hashes, genesis not reached.
      ASSERT_EQ(hs.size(), 32u);
      EXPECT_EQ(hs[11], tip - 11);
      EXPECT_EQ(hs[12], tip - 13);
      // The doubling steps 2, 4, ... 2^20 add up to 2^21-2, so the last entry is at
      // 4194304-11-2097150 = 2097143.
      EXPECT_EQ(hs[31], tip - 11 - ((int64_t(1) << 21) - 2));
      EXPECT_GT(hs[31], 0);
    } else {
      // The twelfth hash is at 2^20+2046. Ten steps, 2 to 2^10, take off 2046 and land on 2^20;
      // nine more, 2^11 to 2^19, land on 2048. That makes 31 hashes, and the next step of 2^20 is
      // cut to height 0 as the 32nd.
      EXPECT_LE(hs.size(), 32u);
      EXPECT_EQ(hs.back(), 0);
    }
  }
}

TEST_F(ChainFixture, FindFork) {
  Chain& c = Open();
  ReaderLock lock(c.engineMu);
  const auto main = Extend(Hash32{}, 0, 10);
  // A side block on height 5.
  const Hash32 side = Store(MakeBlock(main[4], 1, params_.GenesisBits, 1, 999), 5, /*canonical=*/false);
  Hash32 unknown{};
  unknown.fill(0x77);

  // The first locator entry found in the index wins, in the order given. It need not be canonical:
  // the side block is returned although main[3] follows it. When nothing matches, or the list is
  // empty, the result is an empty optional and not an error.
  struct Case {
    std::vector<Hash32> loc;
    std::optional<Hash32> want;
  } cases[] = {
      {{unknown, side, main[3]}, side},
      {{main[9], side}, main[9]},
      {{unknown}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = c.FindFork(tc.loc);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, tc.want);
  }
}

TEST_F(ChainFixture, HeadersAfter) {
  Chain& c = Open();
  ReaderLock lock(c.engineMu);
  const auto main = Extend(Hash32{}, 0, 6);
  const Hash32 side = Store(MakeBlock(main[2], 1, params_.GenesisBits, 1, 999), 3, false);
  Hash32 unknown{};
  unknown.fill(0x77);
  auto header = [&](int i) REQUIRES_SHARED(c.engineMu) { return *c.HeaderBytes(main[i]); };

  // The list starts one height above the fork block and follows the canonical keys, so the side
  // block at height 3 yields heights 4 and 5. The zero hash means starting at height 0, while an
  // unknown hash gives an empty list and does not fall back to genesis.
  struct Case {
    const char* name;
    Hash32 fork;
    int64_t limit;
    std::vector<int> want;
  } cases[] = {
      {"zero hash", Hash32{}, 3, {0, 1, 2}},
      {"tip", main[5], 10, {}},
      {"limit 0", Hash32{}, 0, {}},
      {"negative limit", Hash32{}, -1, {}},
      {"unknown fork", unknown, 10, {}},
      {"mid chain", main[1], 100, {2, 3, 4, 5}},
      {"side block follows the canonical chain", side, 2, {4, 5}},
  };
  for (const auto& tc : cases) {
    auto got = c.HeadersAfter(tc.fork, tc.limit);
    ASSERT_TRUE(got) << tc.name;
    std::vector<Bytes> want;
    for (int i : tc.want) want.push_back(header(i));
    EXPECT_EQ(*got, want) << tc.name;
  }
  const auto one = c.HeadersAfter(Hash32{}, 1);
  ASSERT_TRUE(one);
  for (const Bytes& h : *one) EXPECT_EQ(h.size(), 80u);

  // The first height without canonical key ends the list early, without error.
  ASSERT_TRUE(db_->Del(dbkeys::CanonHeight(3)));
  auto cut = c.HeadersAfter(Hash32{}, 100);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 3u);

  // A canonical block whose raw bytes are gone is an error for a chain that has not read its
  // header; one that has serves the same bytes from its header cache.
  ASSERT_TRUE(db_->Put(dbkeys::CanonHeight(3), main[3]));
  ASSERT_TRUE(db_->Del(dbkeys::BlockRawByHeight(1, main[1])));
  const auto warm = c.HeadersAfter(Hash32{}, 100);
  ASSERT_TRUE(warm);
  EXPECT_EQ(warm->at(1), header(1));
  auto cold = NewChain(db_.get(), &params_);
  ReaderLock coldLock(cold->engineMu);
  auto gone = cold->HeadersAfter(Hash32{}, 100);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "missing block raw");
}

TEST_F(ChainFixture, RawBlocksAndHeaders) {
  Chain& c = Open();
  ReaderLock lock(c.engineMu);
  const auto b = MakeBlock(Hash32{}, 5, params_.GenesisBits, 1, 1);
  const Hash32 h = Store(b, 0);
  // The outer star opens the Result and the inner one the optional: RawBlockBytes reports a block
  // it cannot find as an empty value, whereas loadBlock turns the same case into an error.
  EXPECT_EQ(**c.RawBlockBytes(h), b.Serialize());
  EXPECT_EQ(*c.loadBlock(h), b);
  const auto hdr = b.Header.Serialize();
  EXPECT_EQ(*c.HeaderBytes(h), Bytes(hdr.begin(), hdr.end()));

  // Older key form only.
  const auto old = MakeBlock(Hash32{}, 6, params_.GenesisBits, 1, 2);
  const Hash32 oh = old.Header.HashLE();
  ASSERT_TRUE(db_->Put(dbkeys::BlockRaw(oh), old.Serialize()));
  EXPECT_EQ(**c.RawBlockBytes(oh), old.Serialize());
  EXPECT_EQ(*c.loadBlock(oh), old);

  // Under the height key but without index record: not found unless the older key holds it.
  const auto orphan = MakeBlock(Hash32{}, 7, params_.GenesisBits, 1, 3);
  const Hash32 orh = orphan.Header.HashLE();
  // The height key can be built only once the height is known, and that comes from the index
  // record. Without one, these bytes cannot be reached by hash alone.
  ASSERT_TRUE(db_->Put(dbkeys::BlockRawByHeight(4, orh), orphan.Serialize()));
  auto none = c.RawBlockBytes(orh);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto load = c.loadBlock(orh);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message(), "missing block raw");
  ASSERT_TRUE(db_->Put(dbkeys::BlockRaw(orh), orphan.Serialize()));
  EXPECT_EQ(**c.RawBlockBytes(orh), orphan.Serialize());

  // Indexed, but only the older key holds the bytes.
  ASSERT_TRUE(db_->Del(dbkeys::BlockRawByHeight(0, h)));
  ASSERT_TRUE(db_->Put(dbkeys::BlockRaw(h), b.Serialize()));
  EXPECT_EQ(**c.RawBlockBytes(h), b.Serialize());

  // Short raw block.
  const Hash32 s = Store(MakeBlock(h, 8, params_.GenesisBits, 1, 4), 1);
  // One byte less than a header. HeaderBytes treats this as a missing block; the header of s has
  // not been requested before, so no cached copy can hide the short value.
  ASSERT_TRUE(db_->Put(dbkeys::BlockRawByHeight(1, s), Bytes(79, 1)));
  auto shortHdr = c.HeaderBytes(s);
  ASSERT_FALSE(shortHdr);
  EXPECT_EQ(shortHdr.error().message(), "missing block raw");
  EXPECT_FALSE(c.loadBlock(s));  // the parser's error

  store::DB nodb;
  // Two ways of having no store: a DB object without a backend, and no DB object at all. Both must
  // come back as errors, not as a block that was not found.
  const auto overNoBackend = NewChain(&nodb, &params_), overNoDB = NewChain(nullptr, &params_);
  ReaderLock lockNoBackend(overNoBackend->engineMu), lockNoDB(overNoDB->engineMu);
  auto nil = overNoBackend->RawBlockBytes(h);
  EXPECT_FALSE(nil);
  EXPECT_EQ(overNoDB->RawBlockBytes(h).error().message(), "nil chain/db");
}

TEST(ParseHeader80, ExactLength) {
  pow::HeaderV1 h;
  // A negative version shows that the sign survives the round trip, and the differing values in
  // the other fields make a swap between them fail the comparison.
  h.Version = -2;
  h.PrevHash.fill(1);
  h.MerkleRoot.fill(2);
  h.Time = 3;
  h.Bits = 4;
  h.Nonce = 5;
  const auto b = h.Serialize();
  EXPECT_EQ(*ParseHeader80(b), h);
  for (size_t n : {79u, 81u}) {
    Bytes v(b.begin(), b.end());
    // Resizing cuts off the last byte for 79 and appends a zero byte for 81, so a header that is
    // otherwise intact is refused for its length alone.
    v.resize(n);
    auto r = ParseHeader80(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad header len");
  }
}

}  // namespace
}  // namespace kwo::chain
