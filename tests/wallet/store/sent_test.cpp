// Sent transactions and the inputs they consumed.
#include "fixture.h"

namespace kwo::wallet::store {
namespace {

// Covers the record of sent transactions and the link from each one to the outputs it consumed.
// PutSentTransaction writes a whole record, which is then updated by id, found by idempotency key
// or listed by update time. RecordSentInputs ties outputs to a transaction id, and later calls
// release, spend or forget them all through that id. The tracked rows stand apart from the outputs
// themselves, so they can outlive an output removed by a reset.
SentTransaction MakeSent(uint8_t id, int64_t updatedAt, std::string key = "") {
  SentTransaction t;
  t.TxID = Fill32(id);
  t.RecipientAddress = "kwo1recipient" + std::to_string(id);
  t.SentAmount = 5000 + id;
  t.Fee = 20;
  t.RawTxHex = "00ff";
  t.Memo = "thanks";
  t.IdempotencyKey = std::move(key);
  // Differs from the stored default "built", so a state lost on the way would be noticed.
  t.State = "broadcast";
  // Five less than the update time, so the two times cannot be swapped unnoticed: an update time
  // of 100 gives a creation time of 95.
  t.CreatedAt = updatedAt - 5;
  t.UpdatedAt = updatedAt;
  return t;
}

// Compares field by field, so a failure names the field that differs.
void ExpectSameSent(const SentTransaction& got, const SentTransaction& want) {
  EXPECT_EQ(got.TxID, want.TxID);
  EXPECT_EQ(got.RecipientAddress, want.RecipientAddress);
  EXPECT_EQ(got.SentAmount, want.SentAmount);
  EXPECT_EQ(got.Fee, want.Fee);
  EXPECT_EQ(got.RawTxHex, want.RawTxHex);
  EXPECT_EQ(got.Memo, want.Memo);
  EXPECT_EQ(got.IdempotencyKey, want.IdempotencyKey);
  EXPECT_EQ(got.State, want.State);
  EXPECT_EQ(got.LastError, want.LastError);
  EXPECT_EQ(got.LastStatus, want.LastStatus);
  EXPECT_EQ(got.CreatedAt, want.CreatedAt);
  EXPECT_EQ(got.UpdatedAt, want.UpdatedAt);
}

TEST_F(StoreTest, SentTransactionIsReplacedWhole) {
  SentTransaction first = MakeSent(1, 1000, "k1");
  first.LastError = "rejected";
  ASSERT_TRUE(store_->PutSentTransaction(first));
  // Same id, but without the key and the error of the first record. Unlike a rediscovered output,
  // nothing is merged: "k1" and "rejected" must both be gone.
  SentTransaction second = MakeSent(1, 2000);
  second.Memo = "";
  ASSERT_TRUE(store_->PutSentTransaction(second));
  const auto all = store_->ListSentTransactions(0).value();
  ASSERT_EQ(all.size(), 1u);
  ExpectSameSent(all[0], second);
}

TEST_F(StoreTest, SentTransactionDefaults) {
  // An update time of 0 stands for not set. MakeSent would then give a creation time of -5, so
  // that is set to 0 as well.
  SentTransaction t = MakeSent(1, 0);
  t.State.clear();
  t.CreatedAt = 0;
  SentTransaction u = MakeSent(2, 1234);
  u.CreatedAt = 0;
  // The clock is read on both sides of the writes and compared inclusively, so the test holds even
  // when all the readings are equal.
  const int64_t before = UnixNow();
  ASSERT_TRUE(store_->PutSentTransaction(t));
  ASSERT_TRUE(store_->PutSentTransaction(u));
  const int64_t after = UnixNow();
  const std::vector<SentTransaction> all = store_->ListSentTransactions(0).value();
  ASSERT_EQ(all.size(), 2u);
  // Records are told apart by id, so this test does not depend on the list order.
  for (const SentTransaction& got : all) {
    if (got.TxID == t.TxID) {
      EXPECT_EQ(got.State, "built");
      EXPECT_GE(got.UpdatedAt, before);
      EXPECT_LE(got.UpdatedAt, after);
      // The creation time falls back to the update time that was actually stored, so the two are
      // equal and not merely close.
      EXPECT_EQ(got.CreatedAt, got.UpdatedAt);
    } else {
      EXPECT_EQ(got.UpdatedAt, 1234);
      EXPECT_EQ(got.CreatedAt, 1234);  // the update time, not now
    }
  }
}

TEST_F(StoreTest, IsKnownSentTx) {
  ASSERT_TRUE(store_->PutSentTransaction(MakeSent(1, 100)));
  // This interface returns a plain bool, which leaves no room for an error; that matters once the
  // store is closed below.
  scan::SentTxLookup& lookup = *store_;
  EXPECT_TRUE(lookup.IsKnownSentTx(Fill32(1)));
  EXPECT_FALSE(lookup.IsKnownSentTx(Fill32(2)));
  store_->Close();
  EXPECT_FALSE(lookup.IsKnownSentTx(Fill32(1)));  // a failed lookup answers false
}

TEST_F(StoreTest, UpdateSentTransactionState) {
  ASSERT_TRUE(store_->PutSentTransaction(MakeSent(1, 100)));
  const int64_t before = UnixNow();
  // After the state comes the status and then the error; the two texts differ so that a mix-up
  // would show.
  ASSERT_TRUE(store_->UpdateSentTransactionState(Fill32(1), "confirmed", "block 12", "none"));
  ASSERT_TRUE(store_->UpdateSentTransactionState(Fill32(9), "confirmed", "", ""));  // no row: no error
  const SentTransaction got = store_->ListSentTransactions(0).value().at(0);
  EXPECT_EQ(got.State, "confirmed");
  EXPECT_EQ(got.LastStatus, "block 12");
  EXPECT_EQ(got.LastError, "none");
  EXPECT_GE(got.UpdatedAt, before);
  // Only the update time moves. The creation time is still 100 - 5 = 95.
  EXPECT_EQ(got.CreatedAt, 95);
}

TEST_F(StoreTest, FindByIdempotencyKey) {
  // The newer row is written first: the answer follows the update time, not the write order.
  ASSERT_TRUE(store_->PutSentTransaction(MakeSent(2, 300, "order-7")));
  // Two records may share a key, since its index is not unique; the lookup has to pick one, here
  // the record updated at 300.
  ASSERT_TRUE(store_->PutSentTransaction(MakeSent(1, 200, "order-7")));
  ASSERT_TRUE(store_->PutSentTransaction(MakeSent(3, 400, "order-8")));
  // Spaces and tabs around the key are ignored in the lookup.
  auto found = store_->FindSentTransactionByIdempotencyKey("  order-7\t").value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->TxID, Fill32(2));
  // No match is a successful answer with an empty optional, not an error.
  EXPECT_FALSE(store_->FindSentTransactionByIdempotencyKey("order-9").value().has_value());

  // A blank key is answered without touching the database, so even a closed store answers it.
  store_->Close();
  auto blank = store_->FindSentTransactionByIdempotencyKey("   ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
  // With a real key the closed store gives an error, so a failed lookup cannot be mistaken for a
  // key that was never used.
  EXPECT_FALSE(store_->FindSentTransactionByIdempotencyKey("order-7"));
}

TEST_F(StoreTest, ListSentTransactionsOrderAndLimit) {
  // The multiplication mixes the times, so neither the write order nor the id order can pass for
  // the order by time.
  for (uint8_t i = 1; i <= 4; ++i) ASSERT_TRUE(store_->PutSentTransaction(MakeSent(i, 100 * ((i * 3) % 5))));
  // Update times 300, 100, 400, 200.
  struct Case {
    int64_t limit;
    std::vector<uint8_t> want;
  };
  // Latest update first, and as with outputs a limit of zero or less means all rows.
  for (const Case& c : {Case{0, {3, 1, 4, 2}}, Case{-1, {3, 1, 4, 2}}, Case{3, {3, 1, 4}}, Case{1, {3}}}) {
    SCOPED_TRACE(c.limit);
    const std::vector<SentTransaction> list = store_->ListSentTransactions(c.limit).value();
    std::vector<uint8_t> got;
    // Fill32 repeats one byte, so the first byte of the id gives back the number passed to
    // MakeSent.
    for (const SentTransaction& t : list) got.push_back(t.TxID[0]);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(StoreTest, BadTxidInSentTransactions) {
  ASSERT_TRUE(store_->PutSentTransaction(MakeSent(1, 100, "k")));
  {
    auto db = raw();
    sqlite::Conn conn = db->Lock();
    // The table holds a single row, so no WHERE is needed. The key "k" is left alone, so the
    // lookup by key still reaches the damaged row.
    ASSERT_TRUE(conn.Exec("UPDATE sent_transactions SET txid = 'not hex'"));
  }
  auto list = store_->ListSentTransactions(0);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "bad txid encoding in sent_transactions");
  auto found = store_->FindSentTransactionByIdempotencyKey("k");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "bad txid encoding in sent_transactions");
}

TEST_F(StoreTest, RecordSentInputsOfAnEmptyListWritesNothing) {
  // An empty list counts as success, and no placeholder row is left for the transaction.
  ASSERT_TRUE(store_->RecordSentInputs(Fill32(1), {}));
  EXPECT_EQ(rawCount("SELECT COUNT(*) FROM sent_inputs"), 0);
  EXPECT_TRUE(store_->ListTrackedInputs(Fill32(1)).value().empty());
}

TEST_F(StoreTest, TrackedInputsLifecycle) {
  const Hash32 tx = Fill32(0x77);
  OwnedOutput a = MakeOutput(1, 10, 100), b = MakeOutput(2, 20, 200), c = MakeOutput(3, 30, 300);
  // Output 3 is spent before it is tracked, which lets the release and spend calls below meet a
  // mix of states.
  c.IsSpent = true;
  c.SpentAtHeight = 31;
  ASSERT_TRUE(store_->PutDiscovered({a, b, c}));
  for (uint64_t g : {1, 2}) ASSERT_TRUE(store_->MarkFrozen(g));
  ASSERT_TRUE(store_->RecordSentInputs(tx, {b, a, c}));
  // A second transaction, whose output is not in the outputs table. It must come through
  // everything done to the first one.
  ASSERT_TRUE(store_->RecordSentInputs(Fill32(0x78), {MakeOutput(4, 40)}));

  const auto tracked = store_->ListTrackedInputs(tx).value();
  ASSERT_EQ(tracked.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The inputs were recorded as 2, 1, 3 but are listed by gidx.
    EXPECT_EQ(tracked[i].GIDX, i + 1);
    EXPECT_EQ(tracked[i].Amount, 100 * (i + 1));
    EXPECT_EQ(tracked[i].KeyImage, MakeOutput(i + 1, 0).KeyImage);
    // This holds for output 3 too, which was never passed to MarkFrozen.
    EXPECT_TRUE(tracked[i].IsFrozen);
    EXPECT_TRUE(tracked[i].OneTimePriv.empty());  // only what tracking needs
  }

  // Releasing touches the unspent ones only.
  EXPECT_EQ(store_->ClearTrackedInputsFrozen(tx).value(), 2);
  EXPECT_EQ(store_->CountFrozen().value(), 0);

  // Height 0 keeps a stored spending height; a new height is taken.
  EXPECT_EQ(store_->MarkTrackedInputsSpent(tx, 0).value(), 3);
  EXPECT_EQ(store_->GetByGIDX(3).value().SpentAtHeight, 31u);
  EXPECT_EQ(store_->GetByGIDX(1).value().SpentAtHeight, 0u);
  EXPECT_EQ(store_->GetByGIDX(1).value().SpentByTxID, tx);
  // Marking again is allowed, and a real height replaces what was there: both the 0 of output 1
  // and the 31 of output 3 become 45.
  EXPECT_EQ(store_->MarkTrackedInputsSpent(tx, 45).value(), 3);
  for (uint64_t g : {1, 2, 3}) {
    const OwnedOutput o = store_->GetByGIDX(g).value();
    EXPECT_TRUE(o.IsSpent);
    EXPECT_FALSE(o.IsFrozen);
    EXPECT_EQ(o.SpentAtHeight, 45u);
  }
  EXPECT_EQ(store_->GetBalance().value(), 0u);

  // Only the tracking rows of this transaction go.
  ASSERT_TRUE(store_->DeleteTrackedInputs(tx));
  EXPECT_TRUE(store_->ListTrackedInputs(tx).value().empty());
  EXPECT_EQ(store_->ListTrackedInputs(Fill32(0x78)).value().size(), 1u);
}

TEST_F(StoreTest, TrackedInputWhoseOutputWasResetAway) {
  const Hash32 tx = Fill32(0x77);
  ASSERT_TRUE(store_->PutDiscovered({MakeOutput(1, 10, 100), MakeOutput(2, 20, 200)}));
  ASSERT_TRUE(store_->RecordSentInputs(tx, {MakeOutput(1, 10), MakeOutput(2, 20)}));
  // Height 20 lies above the reset point, so output 2 is removed, while output 1 at height 10
  // stays.
  ASSERT_TRUE(store_->ResetFromHeight(15));
  const auto tracked = store_->ListTrackedInputs(tx).value();
  ASSERT_EQ(tracked.size(), 2u);
  EXPECT_EQ(tracked[0].Amount, 100u);
  EXPECT_EQ(tracked[1].GIDX, 2u);
  // The amount is looked up in the outputs table. With that row gone the input is still listed
  // under its gidx, with an amount of 0.
  EXPECT_EQ(tracked[1].Amount, 0u);
}

}  // namespace
}  // namespace kwo::wallet::store
