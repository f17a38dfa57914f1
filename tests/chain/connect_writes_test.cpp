// Commits to the store per connected block. In the default ("safe") mode every commit the backend
// receives is one fdatasync, so the count of commits is the count of syncs a block costs.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "chain/chain.h"
#include "chain/payload.h"
#include "consensus/consensus.h"
#include "dbkeys/dbkeys.h"
#include "store/rocksdb_kv.h"
#include "support/ring_world.h"

namespace kwo::chain {
namespace {

using testing::MineWithPayload;
using testing::Node;
using testing::PayloadBlock;
using testing::RingWorld;

// Forwards to RocksDB and counts every commit: puts, deletes, batches and range deletions.
class CountingKV final : public store::KvBackend {
 public:
  explicit CountingKV(std::unique_ptr<store::KvBackend> inner) : inner_(std::move(inner)) {}
  Status Close() override { return inner_->Close(); }
  Status Del(std::string_view key) override { return counted(inner_->Del(key)); }
  Result<std::optional<Bytes>> Get(std::string_view key) override { return inner_->Get(key); }
  Status IterPrefix(std::string_view prefix, const store::IterFn& fn) override { return inner_->IterPrefix(prefix, fn); }
  Status Put(std::string_view key, ByteSpan value) override { return counted(inner_->Put(key, value)); }
  Status WriteBatch(const store::Batch& batch) override {
    for (const std::string& key : batch.dels()) {
      if (key.starts_with(dbkeys::kRingReorgQueuePrefix) && !inner_->Get(key).value()) ++blindQueueDeletes_;
    }
    return counted(inner_->WriteBatch(batch));
  }
  Status DeleteRange(std::string_view start, std::string_view end) override {
    return counted(inner_->DeleteRange(start, end));
  }
  bool HasRangeDeletion() const override { return inner_->HasRangeDeletion(); }
  Status CompactRange(std::string_view start, std::string_view end) override { return inner_->CompactRange(start, end); }

  int commits() const { return commits_.load(); }
  // Deletes of replay-queue keys that were not there: each leaves a tombstone in RocksDB that the
  // walk of the queue after every connected block has to step over.
  int blindQueueDeletes() const { return blindQueueDeletes_.load(); }

 private:
  Status counted(Status st) {
    ++commits_;
    return st;
  }
  std::unique_ptr<store::KvBackend> inner_;
  std::atomic<int> commits_{0};
  std::atomic<int> blindQueueDeletes_{0};
};

// A node over a counting RocksDB store in the default sync mode, holding its genesis block.
struct CountingNode {
  Node n{testing::EasyParams(), false};
  CountingKV* kv = nullptr;

  CountingNode() {
    n.chain.reset();
    (void)n.db->Close();
    auto inner = store::OpenRocksDB(n.dir / "counted", store::OpenOptions{.Backend = "rocksdb", .SyncMode = "safe"}, false);
    if (!inner) throw std::runtime_error(inner.error().message());
    auto counting = std::make_unique<CountingKV>(std::move(*inner));
    kv = counting.get();
    *n.db = store::DB(std::move(counting));
    n.chain = NewChain(n.db.get(), &n.params);
    WriterLock lock(n->engineMu);
    n.Store(testing::GenesisBlock(n.params));
  }
};

// The ways a block reaches the engine, and the commits each may cost once the block is connected
// and its payload (if any) applied.
TEST(ConnectWrites, OneCommitPerConnectedBlock) {
  struct Case {
    std::string name;
    bool payload;  // the coinbase commits to a mint
    int want;
    std::function<Status(Node&, const PayloadBlock&)> deliver;
  };
  const Case cases[] = {
      {"block without payload", false, 1,
       [](Node& n, const PayloadBlock& pb) NO_THREAD_SAFETY_ANALYSIS -> Status {
         KWO_TRY(n->StoreBlock(pb.block));
         return Ok();
       }},
      {"block, then its payload", true, 3,
       [](Node& n, const PayloadBlock& pb) NO_THREAD_SAFETY_ANALYSIS -> Status {
         KWO_TRY(n->StoreBlock(pb.block));
         return testing::DeliverPayload(n, pb);
       }},
      {"block with its payload", true, 1,
       [](Node& n, const PayloadBlock& pb) NO_THREAD_SAFETY_ANALYSIS -> Status {
         KWO_TRY(n->StoreBlock(pb.block, &pb.payload));
         return Ok();
       }},
  };
  for (const Case& c : cases) {
    CountingNode cn;
    Node& n = cn.n;
    WriterLock lock(n->engineMu);
    RingWorld w;
    for (uint64_t i = 1; i <= 3; ++i) {
      const BlockIndex tip = n.TipBI();
      RingPayload p;
      if (c.payload) p.push_back(w.Mint(uint64_t(consensus::Subsidy(n.params, tip.Height + 1))).tx);
      const PayloadBlock pb = MineWithPayload(n.params, tip, 700 + i, p);
      const int before = cn.kv->commits();
      ASSERT_TRUE(c.deliver(n, pb)) << c.name;
      EXPECT_EQ(cn.kv->commits() - before, c.want) << c.name << ", block " << i;
      EXPECT_EQ(n.TipBI().Hash, pb.Hash()) << c.name;
      EXPECT_EQ(cn.kv->blindQueueDeletes(), 0) << c.name << ", block " << i;
      if (c.payload) {
        EXPECT_TRUE(XolunNativeBlockPayloadApplied(n.db.get(), pb.Hash()).value()) << c.name;
      }
    }
  }
}

// A block that cannot connect stays stored as a side block with the payload that came with it, in
// one commit, and the head stays where it was.
TEST(ConnectWrites, FailedConnectionKeepsBlockAndPayload) {
  CountingNode cn;
  Node& n = cn.n;
  WriterLock lock(n->engineMu);
  RingWorld w;
  const BlockIndex tip = n.TipBI();
  const RingPayload p{w.Mint(uint64_t(consensus::Subsidy(n.params, tip.Height + 1))).tx};
  const wire::BlockV1 b = testing::Mine(
      n.params, tip, testing::Spec(31).Commit(ringPayloadCommitmentHex(p)).Extra({testing::TransparentSpend(1)}));
  const int before = cn.kv->commits();
  auto stored = n->StoreBlock(b, &p);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(Is(stored.error(), ErrTransparentNonCoinbaseRejected)) << stored.error().message();
  EXPECT_EQ(cn.kv->commits() - before, 1);
  EXPECT_EQ(n.TipBI().Hash, tip.Hash);
  EXPECT_EQ(n.BI(b.Header.HashLE()).Height, tip.Height + 1);
  EXPECT_EQ(LoadXolunNativeBlockPayload(n.db.get(), b.Header.HashLE()).value(), p);
  EXPECT_FALSE(XolunNativeBlockPayloadApplied(n.db.get(), b.Header.HashLE()).value());
}

}  // namespace
}  // namespace kwo::chain
