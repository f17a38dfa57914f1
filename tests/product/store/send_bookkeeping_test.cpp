// The bookkeeping rows of server-side sends on a real database: attempts, input reservations and
// the unique index that keeps one wallet output in at most one active reservation, preparation
// and maintenance jobs, and split plans with their children.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "product/store/store.h"
#include "product/support/schema_list.h"
#include "product/support/store_fixture.h"

namespace kwo::product::store {
namespace {

using namespace std::chrono_literals;
using product::testing::QueryInt;
using product::testing::QueryText;
using wallet::store::OwnedOutput;

// Calls the store's bookkeeping methods one by one and reads the rows back with plain SQL, since
// many of these calls return nothing to check. Time comes from the fixture's hand-driven clock, so
// expiries and timestamps are exact numbers. The tests share a pattern: create rows, move them
// through states, then repeat the call with blank arguments to show which blanks mean "keep",
// which mean "clear" and which make the call do nothing. Reservations get the closest look,
// because their state decides whether an output can be reserved again.
OwnedOutput output(uint64_t gidx, Bytes keyImage = {}) {
  OwnedOutput o;
  o.GIDX = gidx;
  // The amount follows from the index, so a stored amount shows which output it came from:
  // output(1) is worth 1000.
  o.Amount = 1000 * gidx;
  o.KeyImage = std::move(keyImage);
  return o;
}

// Unwraps a result inside an expression. ASSERT macros need a function returning void, so a
// failure is recorded with ADD_FAILURE and a default value is returned in its place.
template <class T>
T must(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return T{};
  }
  return std::move(*r);
}

class SendBookkeeping : public product::testing::StoreFixture {
 protected:
  std::string text(sqlite::Sql sql) {
    auto t = QueryText(path(), sql);
    return t ? *t : "<none>";
  }
  // Returns -1 on failure, a value that COUNT cannot produce.
  int64_t number(sqlite::Sql sql) {
    auto n = QueryInt(path(), sql);
    return n ? *n : -1;
  }
  // "state" of every reservation, by gidx then creation.
  std::string reservationStates() {
    // Gives text such as "1:reserved 2:expired". The inner query sorts because group_concat
    // guarantees no order, and rowid separates several reservations of one output.
    return text("SELECT group_concat(gidx || ':' || state, ' ') FROM "
                "(SELECT gidx, state FROM input_reservations ORDER BY gidx, rowid)");
  }
};

// Callers' words are trimmed, lower-cased and mapped before storage: " Built " becomes "sending",
// "mempool" becomes "pending" and "chain" becomes "confirmed".
TEST_F(SendBookkeeping, AttemptStatesAreCanonicalAndTxidKept) {
  const std::string id = store().CreateTransferAttempt("tr_1", "wal_1", " Built ");
  EXPECT_EQ(id.rfind("att_", 0), 0u);
  EXPECT_EQ(text("SELECT state || '|' || txid || '|' || error FROM transfer_attempts"), "sending||");
  store().UpdateTransferAttempt(id, "mempool", "aa11", "slow node");
  EXPECT_EQ(text("SELECT state || '|' || txid || '|' || error FROM transfer_attempts"), "pending|aa11|slow node");
  // The two empty arguments act differently: an empty txid keeps the stored aa11, while an empty
  // error clears "slow node".
  store().UpdateTransferAttempt(id, "chain", "", "");
  EXPECT_EQ(text("SELECT state || '|' || txid || '|' || error FROM transfer_attempts"), "confirmed|aa11|");
  // A blank id matches no attempt, so the row stays confirmed.
  store().UpdateTransferAttempt("  ", "failed", "bb", "x");
  EXPECT_EQ(text("SELECT state FROM transfer_attempts"), "confirmed");
}

TEST_F(SendBookkeeping, ActiveReservationRefusesTheSameOutput) {
  const std::vector<OwnedOutput> other = {output(2)};
  // Takes output 2 of wal_1 for another transfer, which sets up the conflict below.
  ASSERT_EQ(store().CreateOutputReservations("wal_1", "tr_other", "att_o", "cc", other, 30min).size(), 1u);

  const std::vector<OwnedOutput> mine = {output(1, {0xAB, 0x0F}), output(2)};
  // Asks for one free and one taken output. The taken one is skipped without undoing the other, so
  // one id comes back; callers must compare the number of ids with the number of outputs they
  // asked for.
  std::vector<std::string> ids = store().CreateOutputReservations("wal_1", "tr_1", "att_1", "dd", mine, 30min);
  ASSERT_EQ(ids.size(), 1u);
  // Output 1 carries amount 1000, its key image bytes AB 0F are stored as lower-case hex with the
  // leading zero kept, and 30 minutes add 1800 seconds to the start time.
  EXPECT_EQ(text("SELECT reservation_id || '|' || state || '|' || key_image || '|' || amount || '|' || expires_at "
                 "FROM input_reservations WHERE transfer_id = 'tr_1'"),
            ids[0] + "|reserved|ab0f|1000|" + std::to_string(kStartUnix + 1800));
  // Another wallet's output with the same index is no conflict.
  EXPECT_EQ(store().CreateOutputReservations("wal_2", "tr_2", "", "", other, 30min).size(), 1u);

  // A released row no longer counts as active for the unique index, so the next call can reserve
  // output 2 again.
  store().UpdateReservationsForTransfer("tr_other", "released");
  EXPECT_EQ(store().CreateOutputReservations("wal_1", "tr_1", "att_2", "ee", other, 30min).size(), 1u);
  // Released is final: a later move of the transfer's rows leaves it.
  store().UpdateReservationsForTransfer("tr_other", "spent");
  EXPECT_EQ(text("SELECT state FROM input_reservations WHERE transfer_id = 'tr_other'"), "released");
}

// Blank means empty after trimming, so a space or a tab is refused like a missing id. The final
// count shows that no row was left behind.
TEST_F(SendBookkeeping, NothingReservedWithoutWalletTransferOrInputs) {
  const std::vector<OwnedOutput> one = {output(1)};
  EXPECT_TRUE(store().CreateOutputReservations(" ", "tr_1", "", "", one, 30min).empty());
  EXPECT_TRUE(store().CreateOutputReservations("wal_1", "\t", "", "", one, 30min).empty());
  EXPECT_TRUE(store().CreateOutputReservations("wal_1", "tr_1", "", "", {}, 30min).empty());
  EXPECT_EQ(number("SELECT COUNT(*) FROM input_reservations"), 0);
}

TEST_F(SendBookkeeping, ExpiryMovesOnlyReservedRowsWithAnExpiry) {
  // One output per transfer, so each row can be put in a different situation: a is plainly
  // overdue, b is broadcast, c has no expiry and d is on the boundary.
  const std::vector<OwnedOutput> a = {output(1)}, b = {output(2)}, c = {output(3)}, d = {output(4)};
  (void)store().CreateOutputReservations("wal_1", "tr_a", "att_a", "", a, 10s);
  (void)store().CreateOutputReservations("wal_1", "tr_b", "att_b", "", b, 10s);
  (void)store().CreateOutputReservations("wal_1", "tr_c", "att_c", "", c, 10s);
  (void)store().CreateOutputReservations("wal_1", "tr_d", "att_d", "", d, 11s);
  store().UpdateReservationsForTransfer("tr_b", "broadcasted");
  // An expires_at of 0 stands for no expiry; without that exception it would look like a time long
  // past.
  ASSERT_TRUE(store().conn()->Exec("UPDATE input_reservations SET expires_at = 0 WHERE transfer_id = 'tr_c'"));
  clock_.Advance(11s);  // tr_d expires exactly now: not yet past
  // At start + 11 only tr_a qualifies, with its expiry at start + 10. The return value is the
  // number of rows moved.
  EXPECT_EQ(store().ReleaseExpiredReservations(), 1);
  EXPECT_EQ(reservationStates(), "1:expired 2:broadcasted 3:reserved 4:reserved");
  EXPECT_EQ(number("SELECT updated_at FROM input_reservations WHERE gidx = 1"), clock_.UnixSeconds());
}

TEST_F(SendBookkeeping, ReservationUpdatesByAttemptAndTx) {
  // Attempt att_1 covers two transactions, tx_a with outputs 1 and 2 and tx_b with output 3, so
  // updates by attempt and by transaction reach different rows.
  const std::vector<OwnedOutput> first = {output(1), output(2)}, second = {output(3)}, third = {output(4)};
  (void)store().CreateOutputReservations("wal_1", "tr_1", "att_1", "tx_a", first, 30min);
  (void)store().CreateOutputReservations("wal_1", "tr_1", "att_1", "tx_b", second, 30min);
  (void)store().CreateOutputReservations("wal_1", "tr_2", "att_2", "tx_c", third, 30min);

  // With both values given, only rows matching both move, so output 3 alone changes.
  store().UpdateReservationsForAttemptTx("att_1", "tx_b", "broadcasted");
  EXPECT_EQ(reservationStates(), "1:reserved 2:reserved 3:broadcasted 4:reserved");
  // An empty transaction widens the update to the whole attempt, including output 3, which was
  // already broadcast.
  store().UpdateReservationsForAttemptTx("att_1", "", "released");
  EXPECT_EQ(reservationStates(), "1:released 2:released 3:released 4:reserved");
  // Blank keys must do nothing. If they were used as a match, rows stored with an empty attempt or
  // transaction would be moved by accident.
  store().UpdateReservationsForAttemptTx(" ", "", "spent");
  store().UpdateReservationsForAttempt("", "spent");
  store().UpdateReservationsForTx("  ", "spent");
  EXPECT_EQ(reservationStates(), "1:released 2:released 3:released 4:reserved");
  store().UpdateReservationsForTx(" tx_c ", "broadcasted");
  EXPECT_EQ(reservationStates(), "1:released 2:released 3:released 4:broadcasted");
  // Output 4 goes from broadcasted to spent, whereas the released rows above stay as they are.
  store().UpdateReservationsForAttempt("att_2", "spent");
  EXPECT_EQ(reservationStates(), "1:released 2:released 3:released 4:spent");
}

TEST_F(SendBookkeeping, PreparationAndMaintenanceJobs) {
  store().RecordPreparationJob("mrc_1", "wal_1", "tr_1", "preparing", 500, 3, 9000, "aa", R"({"stage":1})");
  // Separates the two records in time, so the later one is clearly the latest.
  clock_.Advance(5s);
  store().RecordPreparationJob("mrc_1", "wal_1", "tr_1", "preparing", 500, 2, 8000, "bb", R"({"stage":2})");
  EXPECT_EQ(must(store().LatestPreparationWorkflow("tr_1")), R"({"stage":2})");
  // Recording adds a row each time and does not overwrite the earlier one; both start with a retry
  // count of 0.
  EXPECT_EQ(text("SELECT group_concat(last_txid || ':' || retry_count || ':' || target_amount, ' ') "
                 "FROM wallet_preparation_jobs"),
            "aa:0:500 bb:0:500");
  auto missing = store().LatestPreparationWorkflow("tr_none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));

  // A blank kind falls back to "optimization", while a kind with content is stored exactly as
  // given, surrounding blanks included.
  const std::string blank = store().CreateMaintenanceJob("mrc_1", "wal_1", "  ", "running", "{}");
  (void)store().CreateMaintenanceJob("mrc_1", "wal_1", " wallet-optimization ", "running", "");
  EXPECT_EQ(blank.rfind("mjob_", 0), 0u);
  EXPECT_EQ(text("SELECT group_concat(kind, '|') FROM (SELECT kind FROM wallet_maintenance_jobs ORDER BY rowid)"),
            "optimization| wallet-optimization ");
  // Empty metadata keeps the stored "{}"; the later call with content replaces it.
  store().UpdateMaintenanceJob(blank, "sent", "");
  EXPECT_EQ(text("SELECT state || metadata_json FROM wallet_maintenance_jobs WHERE kind = 'optimization'"), "sent{}");
  store().UpdateMaintenanceJob(blank, "failed", R"({"e":1})");
  EXPECT_EQ(text("SELECT state || metadata_json FROM wallet_maintenance_jobs WHERE kind = 'optimization'"),
            R"(failed{"e":1})");
}

TEST_F(SendBookkeeping, SplitPlanRecordsTotalAsGiven) {
  // The parts add up to 15, so the second pass with a total of 20 does not match them; the total
  // is stored without being checked against the parts.
  const std::vector<uint64_t> parts = {7, 7, 1};
  for (uint64_t total : {15u, 20u}) {
    SCOPED_TRACE(total);
    const std::string group = store().RecordTransferSplitPlan("mrc_1", "tr_parent", total, parts);
    ASSERT_EQ(group.rfind("tgrp_", 0), 0u);
    auto children = store().ListSplitChildren(group);
    ASSERT_TRUE(children);
    ASSERT_EQ(children->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      // Sequence numbers start at 1, so the child at index 0 has number 1.
      EXPECT_EQ((*children)[i].SequenceNo, int64_t(i + 1));
      EXPECT_EQ((*children)[i].Amount, parts[i]);
      EXPECT_EQ((*children)[i].State, "queued");
      EXPECT_EQ(toUnix((*children)[i].CreatedAt), kStartUnix);
    }
    // The clock does not move between the passes, so both groups carry the same time and the newer
    // one must still be the one found.
    auto found = store().SplitGroupByParent("tr_parent");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, group);  // the latest of the parent's groups
  }
  EXPECT_EQ(text("SELECT group_concat(state || ':' || total_amount, ' ') FROM "
                 "(SELECT state, total_amount FROM transfer_groups ORDER BY rowid)"),
            "planned:15 planned:20");
  // Without parts no group is made: the returned id is empty, and looking up the parent finds
  // nothing.
  EXPECT_EQ(store().RecordTransferSplitPlan("mrc_1", "tr_other", 5, {}), "");
  EXPECT_TRUE(store().SplitGroupByParent("tr_other").error().Is(ErrNotFound));
}

TEST_F(SendBookkeeping, SplitChildUpdatesAndJSON) {
  const std::vector<uint64_t> parts = {7, 8};
  const std::string group = store().RecordTransferSplitPlan("mrc_1", "tr_p", 15, parts);
  // Updating by sequence number writes the given id into both the transfer id and the txid of the
  // child.
  ASSERT_TRUE(store().UpdateSplitChildBySequence(group, 1, "split_abc", "sending", "", 0));
  auto after = must(store().ListSplitChildren(group));
  EXPECT_EQ(after[0].ChildTransferID, "split_abc");
  EXPECT_EQ(after[0].ChildTxID, "split_abc");
  EXPECT_EQ(after[0].State, "sending");

  // Updating by row id replaces only the txid and leaves the transfer id "split_abc" alone.
  ASSERT_TRUE(store().UpdateSplitChild(after[0].ID, "txhex", "mempool", "retrying", 42));
  // An empty txid and a zero fee keep "txhex" and 42, but an empty error clears "retrying".
  ASSERT_TRUE(store().UpdateSplitChild(after[0].ID, "", "Chain", "", 0));
  after = must(store().ListSplitChildren(group));
  EXPECT_EQ(after[0].ChildTxID, "txhex");
  EXPECT_EQ(after[0].ChildTransferID, "split_abc");
  EXPECT_EQ(after[0].Fee, 42u);
  EXPECT_EQ(after[0].LastError, "");
  EXPECT_EQ(after[0].State, "confirmed");

  EXPECT_EQ(json::Marshal(SplitPaymentChildJSON(after[0])),
            R"({"id":")" + after[0].ID + R"(","transfer_group_id":")" + group +
                R"(","parent_transfer_id":"tr_p","child_transfer_id":"split_abc","child_txid":"txhex",)"
                R"("sequence_no":1,"amount":7,"fee":42,"state":"confirmed",)"
                R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z"})");
  // The untouched child has no transfer id, txid or fee, and those keys are left out of the JSON
  // instead of appearing as empty strings or zero.
  EXPECT_EQ(json::Marshal(SplitPaymentChildJSON(after[1])),
            R"({"id":")" + after[1].ID + R"(","transfer_group_id":")" + group +
                R"(","parent_transfer_id":"tr_p","sequence_no":2,"amount":8,"state":"queued",)"
                R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z"})");

  // Group states are made canonical too, so this spelling is stored as "canceled".
  store().UpdateTransferGroupState(group, "Cancelled");
  EXPECT_EQ(text("SELECT state FROM transfer_groups"), "canceled");
}

}  // namespace
}  // namespace kwo::product::store
