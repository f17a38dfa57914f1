// Ring payloads with a real transfer: 64 blocks mint the ring members, then a block confirms a
// transfer of the first mint beside its own mint of the fees. The subsidy halves every block, so
// from height 64 on it is 0 and a mint may create the fees alone.
#include <gtest/gtest.h>

#include "chain/chain.h"
#include "chain/payload.h"
#include "consensus/consensus.h"
#include "dbkeys/dbkeys.h"
#include "mempool/mempool_v21.h"
#include "mempool/rules.h"
#include "ring_world.h"

namespace kwo::chain {
namespace {

using testing::DeliverPayload;
using testing::Feed;
using testing::MineWithPayload;
using testing::Node;
using testing::PayloadBlock;

// Above the pool's fee floor for a one-input transfer.
constexpr uint64_t kFee = 2'000'000;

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

  Node n{testing::HalvingEveryBlock()};
  WriterLock lock{n->engineMu};  // the test is the chain's one caller
  testing::RingWorld w;
};

TEST_F(TransferWorld, FromSixtyFourHalvingsOnTheMintCreatesTheFeesAlone) {
  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, kFee, false);
  ASSERT_EQ(t.Fee, kFee);

  // A mint of the subsidy alone leaves the fees out.
  const PayloadBlock without = TransferBlock(t, 0, 1);
  n.Store(without.block);
  auto st = DeliverPayload(n, without);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "xolun coinbase tx[0]: xolun coinbase mint amount mismatch");
  ASSERT_TRUE(n->RewindToHeight(64, false));

  const PayloadBlock with = TransferBlock(t, kFee, 2);
  Feed(n, with);
  EXPECT_TRUE(XolunNativeBlockPayloadApplied(n.db.get(), with.Hash()).value());
  EXPECT_EQ(n->RingState->OutSet->GetOutCount().value(), 64u + 1 + 2);
  EXPECT_TRUE(n->RingState->KISet->Has(t.Vin[0].KeyImage).value());
  EXPECT_EQ(n->LookupRingTransaction(t.TxID()).value(), (RingTxLocation{with.Hash(), 1, 65}));
  const uint64_t weight = with.payload[0].SerializeFull().size() + t.SerializeFull().size();
  Bytes sample;
  PutU64LE(sample, kFee * 1024 / ((weight + 3) / 4));
  EXPECT_EQ(n.db->Get(dbkeys::RingFeeRateHeight(65))->value(), sample);

  // Another transfer of the same note repeats its key image: its block's payload is refused.
  const wire::XolunNativeTxV1 again = w.Transfer(w.mints[0].note, kFee, false);
  const PayloadBlock spendTwice = TransferBlock(again, kFee, 3);
  n.Store(spendTwice.block);
  auto twice = DeliverPayload(n, spendTwice);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), chainstate::ErrDuplicateKeyImage)) << twice.error().message();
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
  EXPECT_TRUE(pool->TxMap.empty());

  // Back below the winning block: its transfer is admitted and leaves the queue.
  ASSERT_TRUE(n->RewindToHeight(64, false));
  ASSERT_TRUE(Queued(t2));
  ASSERT_TRUE(n->DrainReorgRingTransactions(pool.get(), 65));
  EXPECT_FALSE(Queued(t2));
  EXPECT_TRUE(pool->TxMap.contains(t2.TxID()));
  EXPECT_FALSE(Queued(second.payload[0])) << "mints leave the queue at the drain";
}

}  // namespace
}  // namespace kwo::chain
