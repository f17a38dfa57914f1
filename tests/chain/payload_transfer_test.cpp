// Ring payloads with a real transfer: 64 blocks mint the ring members, then a block confirms a
// transfer of the first mint beside its own mint of the fees. The subsidy halves every block, so
// from height 64 on it is 0 and a mint may create the fees alone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain/chain.h"
#include "chain/payload.h"
#include "consensus/consensus.h"
#include "dbkeys/dbkeys.h"
#include "mempool/mempool_v21.h"
#include "mempool/rules.h"
#include "support/ring_world.h"
#include "store/rocksdb_kv.h"

namespace kwo::chain {
namespace {

using testing::DeliverPayload;
using testing::Feed;
using testing::kFee;
using testing::MineWithPayload;
using testing::Node;
using testing::PayloadBlock;

// Above the pool's fee floor for a one-input transfer.
class TransferWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    w.MintBlocks(n);
    ASSERT_EQ(n.TipBI().Height, 64);
    ASSERT_EQ(n->RingState->OutSet->GetOutCount().value(), 64u);
    ASSERT_EQ(consensus::Subsidy(n.params, 65), 0);
  }
  // A block on the tip confirming the transfer beside a mint of `minted`.
  PayloadBlock TransferBlock(const wire::XolunNativeTxV1& t, uint64_t minted, uint64_t tag) {
    return MineWithPayload(n.params, n.TipBI(), tag, {w.Mint(minted).tx, t});
  }
  bool Queued(const wire::XolunNativeTxV1& tx) {
    return n.db->Get(dbkeys::RingReorgQueue(tx.TxID()))->has_value();
  }
  // What the chain says of payload as the next block's: "ok", or the refusal.
  std::string Refusal(const RingPayload& payload) {
    auto verdict = n->CheckRingPayload(n.TipBI().Height + 1, payload);
    if (!verdict) return "error: " + verdict.error().message();
    return *verdict ? (*verdict)->message() : "ok";
  }
  bool Applied(const PayloadBlock& pb) { return XolunNativeBlockPayloadApplied(n.db.get(), pb.Hash()).value(); }
  bool Failed(const PayloadBlock& pb) { return XolunNativeBlockPayloadFailed(n.db.get(), pb.Hash()).value(); }
  uint64_t Outputs() { return n->RingState->OutSet->GetOutCount().value(); }
  bool Spent(const Hash32& keyImage) { return n->RingState->KISet->Has(keyImage).value(); }

  Node n{testing::HalvingEveryBlock()};
  WriterLock lock{n->engineMu};  // the test is the chain's one caller
  testing::RingWorld w;
};

TEST_F(TransferWorld, FromSixtyFourHalvingsOnTheMintCreatesTheFeesAlone) {
  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, kFee, false);
  ASSERT_EQ(t.Fee, kFee);

  // A mint of the subsidy alone leaves the fees out.
  const PayloadBlock without = TransferBlock(t, 0, 1);
  EXPECT_EQ(Refusal(without.payload), "xolun coinbase tx[0]: xolun coinbase mint amount mismatch");
  n.Store(without.block);
  ASSERT_TRUE(DeliverPayload(n, without));
  EXPECT_TRUE(XolunNativeBlockPayloadFailed(n.db.get(), without.Hash()).value());
  ASSERT_TRUE(n->RewindToHeight(64, false));

  const PayloadBlock with = TransferBlock(t, kFee, 2);
  Feed(n, with);
  EXPECT_TRUE(XolunNativeBlockPayloadApplied(n.db.get(), with.Hash()).value());
  EXPECT_EQ(n->RingState->OutSet->GetOutCount().value(), 64u + 1 + 2);
  EXPECT_TRUE(n->RingState->KISet->Has(t.Vin[0].KeyImage).value());
  EXPECT_EQ(n->LookupRingTransaction(t.TxID()).value(), (RingTxLocation{with.Hash(), 1, 65}));
  // The sample is the transfer's rate per 4096 units of the vweight the pool charges it; the mint
  // pays no fee and does not count.
  const uint64_t cost = mempool::ComputeTxCost(t, nullptr).value().Total;
  ASSERT_GT(cost, 0u);
  const uint64_t vweight = cost * mempool::DefaultPolicyV21().CostToWeight + t.SerializeFull().size();
  Bytes sample;
  PutU64LE(sample, kFee * 1024 / ((vweight + 3) / 4));
  EXPECT_EQ(n.db->Get(dbkeys::RingFeeRateHeight(65))->value(), sample);

  // Another transfer of the same note repeats its key image: its block's payload is refused.
  const wire::XolunNativeTxV1 again = w.Transfer(w.mints[0].note, kFee, false);
  const PayloadBlock spendTwice = TransferBlock(again, kFee, 3);
  const auto verdict = n->CheckRingPayload(66, spendTwice.payload).value();
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(Is(*verdict, chainstate::ErrDuplicateKeyImage)) << verdict->message();
  EXPECT_EQ(KindOf(*verdict), RefusalKind::ConsensusInvalid);
  n.Store(spendTwice.block);
  ASSERT_TRUE(DeliverPayload(n, spendTwice));
  EXPECT_TRUE(XolunNativeBlockPayloadFailed(n.db.get(), spendTwice.Hash()).value());
}

TEST_F(TransferWorld, DisconnectAndReconnectRestoreTheStateExactly) {
  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, kFee, true);
  const PayloadBlock b = TransferBlock(t, kFee, 1);
  Feed(n, b);
  const testing::KeyDump connected = n.Dump();

  ASSERT_TRUE(n->RewindToHeight(64, false));
  EXPECT_FALSE(n->RingState->KISet->Has(t.Vin[0].KeyImage).value());
  EXPECT_EQ(n->RingState->OutSet->GetOutCount().value(), 64u);
  EXPECT_FALSE(n->LookupRingTransaction(t.TxID()).value().has_value());
  EXPECT_FALSE(n.db->Get(dbkeys::RingFeeRateHeight(65))->has_value());
  EXPECT_TRUE(Queued(t) && Queued(b.payload[0])) << "the mint is queued like the others";
  EXPECT_TRUE(n.db->Get(dbkeys::RingBlockPayload(b.Hash()))->has_value()) << "the payload stays";

  n.Store(b.block);  // stored already: connected again, payload applied again
  const testing::KeyDump again = n.Dump();
  EXPECT_EQ(again, connected) << testing::DumpDiff(again, connected);
}

TEST_F(TransferWorld, DrainAdmitsReplaysAndDropsThoseSpentOnChain) {
  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, kFee, false);
  const wire::XolunNativeTxV1 t2 = w.Transfer(w.mints[0].note, kFee, false);  // the same key image
  ASSERT_EQ(t.Vin[0].KeyImage, t2.Vin[0].KeyImage);
  ASSERT_NE(t.TxID(), t2.TxID());
  auto pool = mempool::NewMempoolV21(&n.params, mempool::NewChainStateReader(n->RingState.get()));
  EXPECT_TRUE(n->DrainReorgRingTransactions(nullptr, 65)) << "no pool: nothing happens";

  const PayloadBlock first = TransferBlock(t, kFee, 1);
  Feed(n, first);
  ASSERT_TRUE(n->RewindToHeight(64, false));
  const PayloadBlock second = TransferBlock(t2, kFee, 2);  // the other spend wins
  Feed(n, second);
  ASSERT_TRUE(Queued(t) && Queued(first.payload[0]));

  ASSERT_TRUE(n->DrainReorgRingTransactions(pool.get(), 66));
  EXPECT_FALSE(Queued(t)) << "its key image is spent on chain: it can never be admitted";
  EXPECT_EQ(pool->RejectReason(t.TxID()).value().substr(0, 25), "key_image_chain_conflict:");
  EXPECT_FALSE(Queued(first.payload[0])) << "the detached block's coinbase mint can never be admitted";
  EXPECT_TRUE(pool->TxIDBytes().empty());

  // Back below the winning block: a pool whose policy refuses the transfer leaves it queued for
  // the next drain; the usual pool admits it and it leaves the queue.
  ASSERT_TRUE(n->RewindToHeight(64, false));
  ASSERT_TRUE(Queued(t2));
  auto strict = mempool::NewMempoolV21(&n.params, mempool::NewChainStateReader(n->RingState.get()));
  strict->Policy.MaxTxCost = 1;
  ASSERT_TRUE(n->DrainReorgRingTransactions(strict.get(), 65));
  EXPECT_EQ(strict->RejectReason(t2.TxID()).value(), "policy_cost: tx cost too high");
  EXPECT_TRUE(Queued(t2));
  ASSERT_TRUE(n->DrainReorgRingTransactions(pool.get(), 65));
  EXPECT_FALSE(Queued(t2));
  EXPECT_TRUE(pool->GetTx(t2.TxID()));
  EXPECT_FALSE(Queued(second.payload[0])) << "mints leave the queue at the drain";
}

// The halting case: a payload carrying the losing spend of a note is refused, and the next
// block's payload is applied as usual, so the output it spends cannot be spent again.
TEST_F(TransferWorld, ARefusedPayloadDoesNotHoldBackTheNextOnes) {
  const wire::XolunNativeTxV1 won = w.Transfer(w.mints[0].note, kFee, true);
  const wire::XolunNativeTxV1 lost = w.Transfer(w.mints[0].note, kFee, false);
  ASSERT_EQ(won.Vin[0].KeyImage, lost.Vin[0].KeyImage);
  Feed(n, TransferBlock(won, kFee, 1));

  lattice_test::Chain aside;  // the refused payload's mint is never numbered
  const PayloadBlock refused =
      MineWithPayload(n.params, n.TipBI(), 2, {lattice_test::MintTo(aside, w.miner, kFee).tx, lost});
  EXPECT_EQ(Refusal(refused.payload), "duplicate xolun nullifier/linking tag");
  Feed(n, refused);
  EXPECT_TRUE(Failed(refused));
  EXPECT_FALSE(Applied(refused));
  EXPECT_EQ(Outputs(), 64u + 3);
  EXPECT_FALSE(n->LookupRingTransaction(lost.TxID()).value().has_value());
  EXPECT_FALSE(n.db->Get(dbkeys::RingFeeRateHeight(66))->has_value());

  const wire::XolunNativeTxV1 next = w.Transfer(w.mints[1].note, kFee, true);
  const PayloadBlock applied = TransferBlock(next, kFee, 3);
  Feed(n, applied);
  EXPECT_TRUE(Applied(applied));
  EXPECT_TRUE(Spent(next.Vin[0].KeyImage));
  EXPECT_EQ(n->LookupRingTransaction(next.TxID()).value(), (RingTxLocation{applied.Hash(), 1, 67}));
  EXPECT_FALSE(n.db->Get(dbkeys::MetaRingPending())->has_value());
  EXPECT_EQ(Outputs(), 64u + 3 + 3);

  const wire::XolunNativeTxV1 respend = w.Transfer(w.mints[1].note, kFee, false);
  auto pool = mempool::NewMempoolV21(&n.params, mempool::NewChainStateReader(n->RingState.get()));
  auto admitted = pool->AddTx(respend, 68);
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().message().substr(0, 25), "key_image_chain_conflict:");
  EXPECT_EQ(Refusal({w.Mint(kFee).tx, respend}), "duplicate xolun nullifier/linking tag");
}

// Detaching a block whose payload was refused undoes nothing: the privacy state and the index row
// of the transaction it repeated stay; its transactions are queued and its marker removed.
// Attached again, it is refused again.
TEST_F(TransferWorld, DisconnectingARefusedPayloadUndoesNothing) {
  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, kFee, true);
  const PayloadBlock first = TransferBlock(t, kFee, 1);
  Feed(n, first);
  lattice_test::Chain aside;
  const wire::XolunNativeTxV1 mint = lattice_test::MintTo(aside, w.miner, kFee).tx;
  const PayloadBlock repeat = MineWithPayload(n.params, n.TipBI(), 2, {mint, t});  // t once more
  Feed(n, repeat);
  ASSERT_TRUE(Failed(repeat));
  const testing::KeyDump refused = n.Dump();

  ASSERT_TRUE(n->RewindToHeight(65, false));
  EXPECT_FALSE(Failed(repeat));
  EXPECT_TRUE(Spent(t.Vin[0].KeyImage));
  EXPECT_EQ(Outputs(), 64u + 3);
  EXPECT_EQ(n->LookupRingTransaction(t.TxID()).value(), (RingTxLocation{first.Hash(), 1, 65}));
  EXPECT_EQ(n.db->Get(dbkeys::RingFeeRateHeight(65))->has_value(), true);
  EXPECT_TRUE(Queued(t) && Queued(mint));

  n.Store(repeat.block);  // stored already: connected again
  EXPECT_TRUE(Failed(repeat));
  testing::KeyDump again = n.Dump();
  // The queue keeps what the detachment put there: a refused payload confirms nothing.
  for (const auto& tx : {t, mint}) EXPECT_EQ(again.erase(dbkeys::RingReorgQueue(tx.TxID())), 1u);
  EXPECT_EQ(again, refused) << testing::DumpDiff(again, refused);
}

namespace {

// The node's store with reads that fail on demand: what a failing disk looks like to the engine.
class FailingReads : public store::KvBackend {
 public:
  explicit FailingReads(std::unique_ptr<store::KvBackend> inner) : inner_(std::move(inner)) {}
  Status Close() override { return inner_->Close(); }
  Status Del(std::string_view key) override { return inner_->Del(key); }
  Result<std::optional<Bytes>> Get(std::string_view key) override {
    if (fail && fail(key)) return Fail(Error("injected read failure"));
    return inner_->Get(key);
  }
  Status IterPrefix(std::string_view prefix, const store::IterFn& fn) override {
    return inner_->IterPrefix(prefix, fn);
  }
  Status Put(std::string_view key, ByteSpan value) override { return inner_->Put(key, value); }
  Status WriteBatch(const store::Batch& batch) override { return inner_->WriteBatch(batch); }

  std::function<bool(std::string_view)> fail;

 private:
  std::unique_ptr<store::KvBackend> inner_;
};

}  // namespace

// A read that fails while a payload is judged (a ring member, a key image) is this node's failure:
// it is returned, the payload is not marked failed and stays pending, and it is applied once the
// reads work again.
TEST_F(TransferWorld, AFailedReadIsReturnedAndNeverMarksAPayloadFailed) {
  ASSERT_TRUE(n.db->Close());
  auto inner = store::OpenRocksDB(n.dir.path() + "/rocksdb", {.Backend = "rocksdb", .SyncMode = "fast"}, false);
  ASSERT_TRUE(inner) << inner.error().message();
  auto failing = std::make_unique<FailingReads>(std::move(*inner));
  FailingReads* reads = failing.get();
  *n.db = store::DB(std::move(failing));

  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, kFee, true);
  const PayloadBlock b = TransferBlock(t, kFee, 1);
  Feed(n, b, true);
  ASSERT_TRUE(n->StoreXolunNativeBlockPayload(b.Hash(), b.payload));
  const std::string commitment(dbkeys::kOutCommitmentPrefix), keyImage(dbkeys::kKeyImagePrefix);
  struct Case {
    const char* name;
    std::function<bool(std::string_view)> fail;
  };
  const Case cases[] = {
      {"ring member",
       [&](std::string_view k) { return k.starts_with(commitment) && k.size() == commitment.size() + 32; }},
      {"key image", [&](std::string_view k) { return k.starts_with(keyImage); }},
  };
  for (const Case& c : cases) {
    reads->fail = c.fail;
    auto st = n->MaybeApplyStoredXolunNativeForCanonicalBlock(n.BI(b.Hash()));
    reads->fail = nullptr;
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find("injected read failure"), std::string::npos) << c.name;
    EXPECT_FALSE(Failed(b)) << c.name;
    EXPECT_FALSE(Applied(b)) << c.name;
    EXPECT_EQ(n.db->Get(dbkeys::MetaRingPending())->value(), (Bytes{0, 0, 0, 0, 0, 0, 0, 65})) << c.name;
  }
  ASSERT_TRUE(n->MaybeApplyStoredXolunNativeForCanonicalBlock(n.BI(b.Hash())));
  EXPECT_TRUE(Applied(b));
  EXPECT_TRUE(Spent(t.Vin[0].KeyImage));
  EXPECT_FALSE(n.db->Get(dbkeys::MetaRingPending())->has_value());
}

// Blocks 65 to 67 confirm a spend, carry the losing spend of the same note and confirm another
// spend. One node gets each payload right after its block; one gets every block first and then
// the payloads newest first; one gets the refused payload last. All settle block 66's payload as
// failed and hold the same store.
TEST(RingPayloadFailed, SameStateWhateverTheArrivalOrder) {
  Node inOrder{testing::HalvingEveryBlock()}, newestFirst{testing::HalvingEveryBlock()},
      refusedLast{testing::HalvingEveryBlock()};
  testing::RingWorld w;
  std::vector<PayloadBlock> blocks = w.MintBlocks(inOrder);
  lattice_test::Chain aside;
  const RingPayload payloads[] = {
      {w.Mint(kFee).tx, w.Transfer(w.mints[0].note, kFee, true)},
      {lattice_test::MintTo(aside, w.miner, kFee).tx, w.Transfer(w.mints[0].note, kFee, false)},
      {w.Mint(kFee).tx, w.Transfer(w.mints[1].note, kFee, true)},
  };
  for (const RingPayload& p : payloads) {
    blocks.push_back(MineWithPayload(inOrder.params, inOrder.TipBI(), blocks.size() + 1, p));
    Feed(inOrder, blocks.back());
  }
  const PayloadBlock& refused = blocks[65];
  ASSERT_TRUE(XolunNativeBlockPayloadFailed(inOrder.db.get(), refused.Hash()).value());

  for (const auto& pb : blocks) Feed(newestFirst, pb, true);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) ASSERT_TRUE(DeliverPayload(newestFirst, *it));

  for (const auto& pb : blocks) Feed(refusedLast, pb, &pb == &refused);
  ASSERT_TRUE(DeliverPayload(refusedLast, refused));

  const auto want = inOrder.Dump();
  for (Node* other : {&newestFirst, &refusedLast}) {
    const auto got = other->Dump();
    EXPECT_EQ(got, want) << testing::DumpDiff(got, want);
  }
  EXPECT_FALSE(want.contains(dbkeys::MetaRingPending()));
}

}  // namespace
}  // namespace kwo::chain
