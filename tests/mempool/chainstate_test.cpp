/*
 * Runs admission against a real chain state over an in-memory store, where the other pool tests
 * use the fixture's chain. Outputs and key images are staged in batches and written to the
 * database, and the reader built on the chain state passes them on to the pool. The test then
 * changes the store between offers, so each verdict must come from the state at the time of the
 * offer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "chainstate/chainstate.h"
#include "log/log.h"
#include "support/pool_fixture.h"
#include "store/store.h"

namespace kwo::mempool {
namespace {

using namespace testpool;

// An in-memory store whose reads can be made to fail.
class MemBackend : public store::KvBackend {
 public:
  store::KvMap kv;
  // While set, reads through Get fail with this error; writes and iteration go on working.
  std::optional<Error> failGet;

  Status Close() override { return Ok(); }
  Status Del(std::string_view k) override {
    if (auto it = kv.find(k); it != kv.end()) kv.erase(it);
    return Ok();
  }
  // A missing key is a success with an empty value, so callers can tell it from a failed read.
  Result<std::optional<Bytes>> Get(std::string_view k) override {
    if (failGet) return Fail(*failGet);
    auto it = kv.find(k);
    if (it == kv.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }
  // Starts at the first key not below the prefix and ends at the first key without it. A callback
  // that returns false stops the walk early, which still counts as success.
  Status IterPrefix(std::string_view prefix, const store::IterFn& fn) override {
    for (auto it = kv.lower_bound(prefix); it != kv.end() && it->first.starts_with(prefix); ++it) {
      if (!fn(it->first, it->second)) break;
    }
    return Ok();
  }
  Status Put(std::string_view k, ByteSpan v) override {
    kv.insert_or_assign(std::string(k), Bytes(v.begin(), v.end()));
    return Ok();
  }
  // Deletions go first, so a key that is both deleted and put in one batch ends up present.
  Status WriteBatch(const store::Batch& b) override {
    for (const auto& d : b.dels()) kv.erase(d);
    for (const auto& [k, v] : b.puts()) kv.insert_or_assign(k, v);
    return Ok();
  }
};

TEST(ChainStateReader, AdmissionAgainstTheStoredPrivacyState) {
  log::SetSinkForTest([](const std::string&) {});
  auto backend = std::make_unique<MemBackend>();
  // Taken before ownership moves into the database; valid as long as db lives.
  MemBackend* mem = backend.get();
  store::DB db(std::move(backend));
  auto cs = chainstate::NewXolunNativeChainState(&db);

  // The ring members of the test transfers as stored outputs at global indexes 1000..1063.
  wire::testfx::MapResolver res;
  PutRingMembers(res);
  store::Batch b;
  // PutOutput just fills the batch. The outputs become readable with the WriteBatch below.
  for (const auto& [g, out] : res.outs) ASSERT_TRUE(cs->OutSet->PutOutput(&b, g, out, chainstate::OutMeta{.Height = 1}));
  ASSERT_TRUE(db.WriteBatch(b));

  params::ChainParams params = TestParams();
  auto mp = NewMempoolV21(&params, NewChainStateReader(cs.get()));
  mp->Rules = std::make_shared<TestRules>();

  const auto v20 = RealV20(1, kFee);
  ASSERT_TRUE(mp->AddTx(v20, 5));
  ASSERT_TRUE(mp->AddTx(RealV3(2, kFee), 5));

  // A key image that a block already spent.
  const auto spent = RealV3(3, kFee);
  store::Batch kb;
  ASSERT_TRUE(cs->KISet->Add(&kb, spent.Vin[0].KeyImage, 7, H(1)));
  ASSERT_TRUE(db.WriteBatch(kb));
  auto st = mp->AddTx(spent, 5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "key_image_chain_conflict: duplicate xolun nullifier/linking tag");

  // A compact reference naming an output the chain does not have.
  store::Batch gone;
  ASSERT_TRUE(cs->OutSet->DeleteOutput(&gone, 1063));
  ASSERT_TRUE(cs->OutSet->WriteBatch(gone));
  // The reference must leave the pool first, or the duplicate check would answer before the ring
  // is rebuilt.
  mp->RemoveTx(v20.TxID());
  st = mp->AddTx(v20, 5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "reconstruct_xolun_compact_ref: compact-ref missing ring gidx=1063");

  // The store fails under the key-image look-up.
  mem->failGet = Error("store read failed");
  // A fresh key image, so nothing in the pool conflicts and the look-up reaches the failing store.
  st = mp->AddTx(RealV3(4, kFee), 5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "key_image_chain_lookup: store read failed");

  EXPECT_EQ(NewChainStateReader(nullptr), nullptr);
  log::SetSinkForTest(nullptr);
}

}  // namespace
}  // namespace kwo::mempool
