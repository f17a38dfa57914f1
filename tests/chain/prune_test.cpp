#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/hex.h"
#include "chain/chain.h"
#include "chain/prune.h"
#include "dbkeys/dbkeys.h"
#include "support/chain_fixture.h"

namespace kwo::chain {
namespace {

using testing::ChainFixture;
using testing::MakeBlock;

Bytes Val(std::initializer_list<uint8_t> b) { return Bytes(b); }

class PruneTest : public ChainFixture {
 protected:
  // A canonical chain 0..tip with an undo log per height.
  std::vector<Hash32> Build(int64_t tip) {
    const auto hs = Extend(Hash32{}, 0, tip + 1);
    store::Batch b;
    for (int64_t h = 0; h <= tip; ++h) b.Put(dbkeys::UndoByHeight(h, hs[h]), Val({0x00}));
    EXPECT_TRUE(db_->WriteBatch(b));
    return hs;
  }
  bool Has(const std::string& key) { return db_->Get(key).value().has_value(); }
  bool HasRaw(int64_t h, const Hash32& hash) { return Has(dbkeys::BlockRawByHeight(h, hash)); }
  bool HasUndo(int64_t h, const Hash32& hash) { return Has(dbkeys::UndoByHeight(h, hash)); }
};

TEST_F(PruneTest, Boundaries) {
  Chain& c = Open();
  const auto hs = Build(2017);
  // A side block at height 0: pruned with its height whatever its hash.
  const Hash32 side = Store(MakeBlock(Hash32{}, 7, params_.GenesisBits, 1, 999), 0, /*canonical=*/false);
  // Both kinds of key-image entry, and the families pruning must not touch.
  Hash32 kiT{}, kiP{};
  kiT.fill(0x11);
  kiP.fill(0x22);
  ASSERT_TRUE(db_->Put(dbkeys::KeyImage(kiT), Val({0x05})));
  ASSERT_TRUE(db_->Put(dbkeys::KeyImage(kiP), Bytes(36, 0x33)));
  ASSERT_TRUE(c.SetHead(hs[2016]));

  struct Case {
    const char* name;
    PruneConfig cfg;
    Hash32 head;
    int64_t want;
  } cases[] = {
      {"disabled", {false, 1, {}}, hs[2017], 0},
      {"default keep at tip 2016", {true, 0, {}}, hs[2016], 0},
      {"negative keep means default", {true, -5, {}}, hs[2016], 0},
      {"keep above tip", {true, 5000, {}}, hs[2016], 0},
      {"default keep at tip 2017", {true, 0, {}}, hs[2017], 1},
      {"keep 200", {true, 200, {}}, hs[2017], 1817},
      // Below the reorganisation depth (144 here) the depth wins.
      {"keep 10 floored", {true, 10, {}}, hs[2017], 2017 - 144},
  };
  int64_t pruned = 0;  // heights below this are gone
  for (const auto& tc : cases) {
    ASSERT_TRUE(c.SetHead(tc.head));
    auto got = c.PruneNow(tc.cfg);
    ASSERT_TRUE(got) << tc.name << ": " << got.error().message();
    EXPECT_EQ(*got, tc.want) << tc.name;
    pruned = std::max(pruned, *got);
    // Spot-check both sides of the boundary (and the ends).
    for (int64_t h : {int64_t(0), pruned - 1, pruned, int64_t(2017)}) {
      if (h < 0) continue;
      EXPECT_EQ(HasRaw(h, hs[h]), h >= pruned) << tc.name << " raw " << h;
      EXPECT_EQ(HasUndo(h, hs[h]), h >= pruned) << tc.name << " undo " << h;
    }
    EXPECT_EQ(HasRaw(0, side), pruned == 0) << tc.name;
  }
  ASSERT_EQ(pruned, 2017 - 144);

  // Everything but raw blocks and undo logs stays; a pruned block is reported missing.
  for (int64_t h : {int64_t(0), pruned - 1}) {
    EXPECT_TRUE(*c.GetBI(hs[h])) << h;
    EXPECT_EQ(*c.CanonHash(h), hs[h]) << h;
  }
  EXPECT_EQ(**db_->Get(dbkeys::KeyImage(kiT)), Val({0x05}));
  EXPECT_EQ(**db_->Get(dbkeys::KeyImage(kiP)), Bytes(36, 0x33));
  auto gone = c.loadBlock(hs[0]);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrMissingBlockRaw));
}

TEST_F(PruneTest, NoDepthLimitKeepsTheAskedWindow) {
  params_.MaxReorgDepth = 0;
  Chain& c = Open();
  const auto hs = Build(20);
  auto got = c.PruneNow({true, 5, {}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 15);
  EXPECT_FALSE(HasRaw(14, hs[14]));
  EXPECT_TRUE(HasRaw(15, hs[15]));

  // An empty chain has tip 0: nothing to prune.
  ASSERT_TRUE(c.SetHead(Hash32{}));
  EXPECT_EQ(*c.PruneNow({true, 1, {}}), 0);
}

// A map backend whose n-th and later write batches fail.
class FailingBatches : public store::KvBackend {
 public:
  explicit FailingBatches(int failFrom) : failFrom_(failFrom) {}
  Status Close() override { return Ok(); }
  Status Del(std::string_view k) override {
    m_.erase(std::string(k));
    return Ok();
  }
  Result<std::optional<Bytes>> Get(std::string_view k) override {
    auto it = m_.find(k);
    return it == m_.end() ? std::optional<Bytes>() : std::optional<Bytes>(it->second);
  }
  Status IterPrefix(std::string_view prefix, const store::IterFn& fn) override {
    for (auto it = m_.lower_bound(prefix); it != m_.end() && it->first.starts_with(prefix); ++it) {
      if (!fn(it->first, it->second)) break;
    }
    return Ok();
  }
  Status Put(std::string_view k, ByteSpan v) override {
    m_[std::string(k)] = Bytes(v.begin(), v.end());
    return Ok();
  }
  Status WriteBatch(const store::Batch& b) override {
    if (++batches_ >= failFrom_) return Fail("disk full");
    for (const auto& k : b.dels()) m_.erase(k);
    for (const auto& [k, v] : b.puts()) m_[k] = v;
    return Ok();
  }
  store::KvMap m_;

 private:
  int failFrom_;
  int batches_ = 0;
};

TEST(DeleteByPrefix, BatchesFamiliesAndPrivacyKeyImages) {
  auto* be = new FailingBatches(1'000'000);
  store::DB db{std::unique_ptr<store::KvBackend>(be)};
  Hash32 id{};
  for (uint32_t i = 0; i < 2500; ++i) be->m_[dbkeys::UTXO(id, i)] = Val({1});
  be->m_[dbkeys::Undo(id)] = Val({1});
  for (uint8_t i = 0; i < 6; ++i) {
    id.fill(i);
    // Transparent entries hold a LEB128 height; privacy entries are 36 bytes.
    be->m_[dbkeys::KeyImage(id)] = i % 2 ? Bytes(36, i) : Bytes(i % 3 + 1, i);
  }

  auto r = deleteByPrefix(db, dbkeys::kUTXOPrefix);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Deleted, 2500);
  auto k = deleteByPrefix(db, dbkeys::kKeyImagePrefix);
  ASSERT_TRUE(k.Err);
  EXPECT_EQ(k.Deleted, 3);
  std::vector<std::string> left;
  for (const auto& [key, v] : be->m_) left.push_back(key);
  std::vector<std::string> want{dbkeys::Undo(Hash32{})};
  for (uint8_t i : {1, 3, 5}) {
    id.fill(i);
    want.push_back(dbkeys::KeyImage(id));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

TEST(DeleteByPrefix, FailingBatchReportsWhatWasDeleted) {
  auto* be = new FailingBatches(3);
  store::DB db{std::unique_ptr<store::KvBackend>(be)};
  for (int64_t h = 0; h < 2500; ++h) be->m_[dbkeys::CanonHeight(h)] = Val({1});
  auto r = deleteByPrefix(db, dbkeys::kCanonPrefix);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(), "disk full");
  EXPECT_EQ(r.Deleted, 2000);
  // Deleted in key order: the lowest heights went first.
  EXPECT_EQ(be->m_.size(), 500u);
  EXPECT_EQ(be->m_.begin()->first, dbkeys::CanonHeight(2000));
}

// --- random public keys ------------------------------------------------------------------

Bytes Key(uint8_t tag) {
  Bytes k(33, tag);
  k[0] = 0x02;
  return k;
}

wire::TxV1 Spend(std::vector<std::vector<Bytes>> witnesses) {
  wire::TxV1 tx;
  tx.Version = 1;
  for (auto& w : witnesses) {
    wire::TxIn in;
    in.PreviousOutPoint.Hash.fill(0xab);
    in.Witness = std::move(w);
    tx.TxIn.push_back(std::move(in));
  }
  tx.TxOut.push_back(wire::TxOut{1, Bytes{0x51}});
  return tx;
}

class RandomKeysTest : public ChainFixture {
 protected:
  // Appends a canonical block holding txs after the coinbase.
  Hash32 Add(std::vector<wire::TxV1> txs) {
    const int64_t h = int64_t(hs_.size());
    auto b = MakeBlock(hs_.empty() ? Hash32{} : hs_.back(), uint32_t(params_.GenesisTime + 120 * h),
                       params_.GenesisBits, 1, uint64_t(h));
    for (auto& tx : txs) b.Txns.push_back(std::move(tx));
    hs_.push_back(Store(b, h));
    return hs_.back();
  }
  std::vector<Hash32> hs_;
};

TEST_F(RandomKeysTest, UniqueShuffledAndMalformedItemsSkipped) {
  Chain& c = Open();
  auto empty = c.GetRandomPublicKeys(5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const Bytes sig(70, 0x30);
  Add({});
  Add({Spend({{sig, Key(1)}, {sig, Key(2)}})});
  Add({Spend({{sig, Key(1)}}),                   // repeated key
       Spend({{sig, Bytes(65, 0x04)}}),          // uncompressed key: no key
       Spend({{Key(7)}}),                        // a single item: no key
       Spend({{sig, Bytes(32, 0x02)}}),          // one byte short
       Spend({{sig, Key(3), Key(8)}, {}})});     // only the second item counts
  const std::set<std::string> all{HexEncode(Key(1)), HexEncode(Key(2)), HexEncode(Key(3))};

  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 60; ++i) {
    auto got = c.GetRandomPublicKeys(5);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::set<std::string>(got->begin(), got->end()), all);
    EXPECT_EQ(got->size(), 3u);
    orders.insert(*got);
  }
  // Six orders are possible; one order in 60 draws would mean no shuffle.
  EXPECT_GT(orders.size(), 1u);

  for (int count : {0, -3, 2}) {
    auto got = c.GetRandomPublicKeys(count);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), count == 2 ? 2u : 1u) << count;
    if (count == 2) {
      EXPECT_NE(got->front(), got->back());
    }
    for (const auto& k : *got) EXPECT_TRUE(all.contains(k)) << count;
  }
}

// A coinbase's witness is covered by no id: a key there (as a relay could once inject into a stored
// block) is never sampled, while the same key in a spend's witness is.
TEST_F(RandomKeysTest, CoinbaseWitnessesGiveNoKeys) {
  Chain& c = Open();
  const Bytes sig(70, 0x30);
  wire::BlockV1 injected = MakeBlock(Hash32{}, uint32_t(params_.GenesisTime), params_.GenesisBits, 1, 0);
  injected.Txns[0].TxIn[0].Witness = {sig, Key(9)};
  hs_.push_back(Store(injected, 0));
  Add({Spend({{sig, Key(1)}})});
  auto got = c.GetRandomPublicKeys(5);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::vector<std::string>{HexEncode(Key(1))});
  Add({Spend({{sig, Key(9)}})});
  got = c.GetRandomPublicKeys(5);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::set<std::string>(got->begin(), got->end()), (std::set<std::string>{HexEncode(Key(1)), HexEncode(Key(9))}));
}

TEST_F(RandomKeysTest, WalkStopsAtFourTimesCountAndSkipsMissingBlocks) {
  Chain& c = Open();
  const Bytes sig(70, 0x30);
  Add({});
  for (uint8_t i = 1; i <= 12; ++i) Add({Spend({{sig, Key(i)}})});  // key i at height i

  // count 1 wants 4 keys: the four newest blocks.
  std::set<std::string> seen;
  for (int i = 0; i < 40; ++i) seen.insert(c.GetRandomPublicKeys(1)->front());
  for (const auto& k : seen) {
    EXPECT_TRUE(k == HexEncode(Key(12)) || k == HexEncode(Key(11)) || k == HexEncode(Key(10)) ||
                k == HexEncode(Key(9)))
        << k;
  }

  // The head's raw block gone (pruned): skipped, the walk reaches further down.
  ASSERT_TRUE(db_->Del(dbkeys::BlockRawByHeight(12, hs_[12])));
  // A missing index record ends the walk: nothing below height 6 is reached.
  ASSERT_TRUE(db_->Del(dbkeys::BlockIndex(hs_[5])));
  auto got = c.GetRandomPublicKeys(100);
  ASSERT_TRUE(got);
  std::set<std::string> want;
  for (uint8_t i = 6; i <= 11; ++i) want.insert(HexEncode(Key(i)));
  EXPECT_EQ(std::set<std::string>(got->begin(), got->end()), want);
}

}  // namespace
}  // namespace kwo::chain
