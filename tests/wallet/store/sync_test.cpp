// The sync position and resetting to an earlier height.
#include <algorithm>
#include <limits>

#include "fixture.h"

namespace kwo::wallet::store {
namespace {

TEST_F(StoreTest, CheckpointOfANewDatabaseIsZero) {
  EXPECT_EQ(store_->GetCheckpoint().value(), SyncCheckpoint{});
}

TEST_F(StoreTest, CheckpointRoundTrip) {
  // The maximum and 2^63 use the top bit, so a narrower encoding would damage them. Each pass also
  // overwrites the checkpoint before it, ending with the all-zero value over a real one.
  for (const SyncCheckpoint& cp : {SyncCheckpoint{7, 1234, Fill32(0xAB)},
                                   SyncCheckpoint{std::numeric_limits<uint64_t>::max(), uint64_t{1} << 63, Fill32(1)},
                                   SyncCheckpoint{}}) {
    ASSERT_TRUE(store_->SetCheckpoint(cp));
    EXPECT_EQ(store_->GetCheckpoint().value(), cp);
  }
}

TEST_F(StoreTest, CheckpointIsStoredAs48LittleEndianBytes) {
  ASSERT_TRUE(store_->SetCheckpoint({0x0102, 0x03, Fill32(0xCC)}));
  auto db = raw();
  sqlite::Conn conn = db->Lock();
  sqlite::Statement st = conn.Prepare("SELECT v FROM metadata WHERE k = 'sync_checkpoint'").value();
  ASSERT_TRUE(st.Step().value());
  // Height comes first, then the output count, eight bytes each with the low byte in front: 0x0102
  // becomes 02 01 and six zeros. The resize fills bytes 16 to 47 with the hash.
  Bytes want = {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0};
  want.resize(48, 0xCC);
  EXPECT_EQ(st.ColumnBlob(0), want);
}

TEST_F(StoreTest, CheckpointOfAnotherLength) {
  {
    auto db = raw();
    sqlite::Conn conn = db->Lock();
    // The inner block releases the raw connection before the store reads again. Forty bytes is
    // eight short of a full checkpoint.
    ASSERT_TRUE(conn.Exec("INSERT INTO metadata (k, v) VALUES ('sync_checkpoint', zeroblob(40))"));
  }
  auto r = store_->GetCheckpoint();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrBadCheckpointLength));
  EXPECT_EQ(r.error().message(), "bad checkpoint length: 40");
}

TEST_F(StoreTest, ResetFromHeight) {
  OwnedOutput spentAbove = MakeOutput(1, 10);
  spentAbove.IsSpent = true;
  spentAbove.SpentAtHeight = 25;  // spent above the reset height: stays as it is
  // Heights 10, 19, 20 and 21 lie around the reset at 20, which shows that the reset height itself
  // is removed.
  ASSERT_TRUE(store_->PutDiscovered({spentAbove, MakeOutput(2, 19), MakeOutput(3, 20), MakeOutput(4, 21)}));
  SentTransaction sent;
  sent.TxID = Fill32(9);
  ASSERT_TRUE(store_->PutSentTransaction(sent));
  // Output 4 goes with the reset, yet the sent transaction and its tracked input must stay.
  ASSERT_TRUE(store_->RecordSentInputs(Fill32(9), {MakeOutput(4, 21)}));
  ASSERT_TRUE(store_->SetCheckpoint({21, 4, Fill32(0x21)}));
  {
    auto db = raw();
    sqlite::Conn conn = db->Lock();
    ASSERT_TRUE(conn.Exec("INSERT INTO metadata (k, v) VALUES ('last_scanned_height', x'15')"));
  }

  ASSERT_TRUE(store_->ResetFromHeight(20));

  EXPECT_EQ(GIDXs(store_->ListRecentOutputs(0)), (std::vector<uint64_t>{2, 1}));
  EXPECT_TRUE(store_->GetByGIDX(1).value().IsSpent);
  EXPECT_EQ(store_->GetCheckpoint().value(), SyncCheckpoint{});
  EXPECT_EQ(rawCount("SELECT COUNT(*) FROM metadata"), 0);
  EXPECT_EQ(store_->ListSentTransactions(0).value().size(), 1u);
  EXPECT_EQ(store_->ListTrackedInputs(Fill32(9)).value().size(), 1u);
}

// Heights are unsigned: a reset far up never reaches the ordinary heights below it, and a reset
// from 0 takes everything.
TEST_F(StoreTest, ResetComparesHeightsAsUnsigned) {
  constexpr uint64_t kTop = uint64_t{1} << 63;
  ASSERT_TRUE(store_->PutDiscovered({MakeOutput(1, 5), MakeOutput(2, kTop - 1), MakeOutput(3, kTop),
                                     MakeOutput(4, kTop + 9)}));
  struct Case {
    uint64_t from;
    std::vector<uint64_t> left;
  };
  // The cases share one store, so they run from the highest reset down. kTop + 10 lies above the
  // top output at kTop + 9 and removes nothing; kTop + 1 then takes output 4 alone.
  for (const Case& c : {Case{kTop + 10, {4, 3, 2, 1}}, Case{kTop + 1, {3, 2, 1}}, Case{kTop, {2, 1}},
                        Case{6, {1}}, Case{0, {}}}) {
    SCOPED_TRACE(c.from);
    ASSERT_TRUE(store_->ResetFromHeight(c.from));
    std::vector<uint64_t> left = GIDXs(store_->ListRecentOutputs(0));
    // Sorting through reverse iterators gives descending indexes, so the check does not depend on
    // the listing's own order.
    std::sort(left.rbegin(), left.rend());
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
}  // namespace kwo::wallet::store
