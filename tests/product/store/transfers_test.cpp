// Transfers on a real merchant database: creation, the transition checks, the multi-step walks
// (seen through a test-only trigger that logs every state write), the finders and the lists.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <string>
#include <utility>
#include <vector>

#include "product/store/ids.h"
#include "product/store/store.h"
#include "product/support/store_fixture.h"

namespace kwo::product::store {
namespace {

// One logged state write. The defaulted equality lets a test compare a whole walk, steps and order
// included, with one expected vector.
struct StateWrite {
  std::string state;
  std::string lastStatus;
  bool operator==(const StateWrite&) const = default;
};

// Lets gtest print the steps in readable form when two walks differ.
std::ostream& operator<<(std::ostream& os, const StateWrite& w) {
  return os << "{" << w.state << ", " << w.lastStatus << "}";
}

// Fixture that makes the steps inside one store call visible. Reading the row afterwards shows
// only the last state, while the trigger's log keeps each intermediate write with the status text
// it carried.
class TransferStore : public product::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    Store::ConnRef c = store().conn();
    // The steps of a walk can share one clock time, so the log is ordered by seq, not by a
    // timestamp.
    ASSERT_TRUE(c->Exec("CREATE TABLE test_state_log (seq INTEGER PRIMARY KEY AUTOINCREMENT, transfer_id TEXT, "
                        "state TEXT, last_status TEXT)"));
    // SQLite fires this for an UPDATE that sets the state column, even to the value it already
    // has, and not for an INSERT. The trigger is part of the database file, so writes made through
    // a second connection are logged as well.
    ASSERT_TRUE(c->Exec("CREATE TRIGGER test_state_log_update AFTER UPDATE OF state ON transfers BEGIN "
                        "INSERT INTO test_state_log (transfer_id, state, last_status) "
                        "VALUES (new.id, new.state, new.last_status); END"));
  }

  // A valid transfer in the given state. Its creation time is fixed, so rows made from it differ
  // in age only if a test sets CreatedAt or moves the clock.
  static Transfer sample(std::string id, std::string state) {
    Transfer t;
    t.ID = std::move(id);
    t.MerchantID = "mrc_1";
    t.WalletID = "wal_1";
    t.ToAddress = "kwo1recipient";
    t.Amount = 5000;
    t.FeeMode = "auto";
    t.FeeSafety = 1.1;
    t.State = std::move(state);
    t.CreatedAt = fromUnix(kStartUnix);
    t.UpdatedAt = fromUnix(kStartUnix);
    return t;
  }

  // Creates t and forgets the state writes its creation made.
  void create(const Transfer& t) {
    Status st = store().CreateTransfer(t);
    ASSERT_TRUE(st) << st.error().message();
    // Creating a transfer in a state other than queued moves it there with logged updates. Without
    // this, writes() would return those steps ahead of the ones under test.
    clearLog();
  }

  // Empties the log for all transfers, not just the latest one.
  void clearLog() {
    Store::ConnRef c = store().conn();
    ASSERT_TRUE(c->Exec("DELETE FROM test_state_log"));
  }

  std::vector<StateWrite> writes(const std::string& id) {
    std::vector<StateWrite> out;
    Store::ConnRef c = store().conn();
    auto st = c->Prepare("SELECT state, last_status FROM test_state_log WHERE transfer_id = ?1 ORDER BY seq");
    EXPECT_TRUE(st.has_value());
    st->Bind(1, id);
    while (st->Step().value_or(false)) out.push_back({st->ColumnText(0), st->ColumnText(1)});
    return out;
  }

  // The outer result tells whether the read worked, the inner one whether the row exists. If
  // either is missing, the failure is recorded and a blank transfer returned, so the caller goes
  // on to compare fields without dereferencing nothing.
  Transfer get(const std::string& id) {
    auto t = store().GetTransfer(id);
    EXPECT_TRUE(t.has_value() && t->has_value()) << id;
    return t && *t ? **t : Transfer{};
  }
};

// Queued has no direct move to confirmed, so the store writes sending, pending and confirmed in
// turn. With no status text given, the steps passed through get default texts and the last one
// stays empty; a given text, "mined" below, is written at each step.
TEST_F(TransferStore, QueuedToConfirmedWalksEveryStatePendingToConfirmedIsOneWrite) {
  create(sample("tr_walk", "queued"));
  ASSERT_TRUE(store().UpdateTransferStatus("tr_walk", "confirmed", "", "", "tx1", 10, 20, Time{}));
  EXPECT_EQ(writes("tr_walk"),
            (std::vector<StateWrite>{{"sending", "broadcasting"}, {"pending", "pending"}, {"confirmed", ""}}));

  create(sample("tr_named", "queued"));
  ASSERT_TRUE(store().UpdateTransferStatus("tr_named", "chain", "mined", "", "tx2", 0, 0, Time{}));
  EXPECT_EQ(writes("tr_named"),
            (std::vector<StateWrite>{{"sending", "mined"}, {"pending", "mined"}, {"confirmed", "mined"}}));

  // Pending to confirmed is in the transition table, so nothing is walked and a single write is
  // logged.
  create(sample("tr_direct", "pending"));
  ASSERT_TRUE(store().UpdateTransferStatus("tr_direct", "confirmed", "in block", "", "", 0, 0, Time{}));
  EXPECT_EQ(writes("tr_direct"), (std::vector<StateWrite>{{"confirmed", "in block"}}));
}

TEST_F(TransferStore, IllegalTransitionsAreRefusedAndWriteNothing) {
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  };
  // The cases cover the three final states, a step backwards and a word that is no state. An
  // update reports the unknown word as an illegal transition, unlike creation, which has an error
  // of its own for it.
  const Case cases[] = {
      {"confirmed", "pending", "illegal transfer transition confirmed -> pending"},
      {"failed", "queued", "illegal transfer transition failed -> queued"},
      {"canceled", "sending", "illegal transfer transition canceled -> sending"},
      {"sending", "queued", "illegal transfer transition sending -> queued"},
      {"queued", "bogus", "illegal transfer transition queued -> bogus"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "tr_ill" + std::to_string(n++);
    Transfer t = sample(id, c.from);
    t.LastStatus = "before";
    create(t);
    clock_.Advance(std::chrono::seconds(5));
    // Each value differs from what the row holds, so a write made before or despite the refusal
    // would show in the checks below.
    Status st = store().UpdateTransferStatus(id, c.to, "after", "boom", "txnew", 99, 99, clock_.Now());
    ASSERT_FALSE(st) << c.from << " -> " << c.to;
    EXPECT_TRUE(Is(st.error(), ErrIllegalTransferTransition));
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(writes(id).empty());
    const Transfer got = get(id);
    EXPECT_EQ(got.State, c.from);
    EXPECT_EQ(got.LastStatus, "before");
    EXPECT_EQ(got.TxID, "");
    EXPECT_EQ(got.Fee, 0u);
  }
}

// " FAILED" normalizes to failed, and a state may move to itself. The status and error text of a
// finished transfer can therefore still be replaced, although its state can't change.
TEST_F(TransferStore, SameFinalStateRewritesTheStatusFields) {
  create(sample("tr_f", "failed"));
  ASSERT_TRUE(store().UpdateTransferStatus("tr_f", " FAILED", "dropped", "gone from the mempool", "", 0, 0, Time{}));
  const Transfer t = get("tr_f");
  EXPECT_EQ(t.State, "failed");
  EXPECT_EQ(t.LastStatus, "dropped");
  EXPECT_EQ(t.LastError, "gone from the mempool");
}

// Workflow updates check the strict table only. UpdateTransferStatus would take queued to pending
// through sending; here the same pair is refused and the row stays as it was.
TEST_F(TransferStore, WorkflowUpdateMakesNoMultiStepAdvance) {
  create(sample("tr_wf", "queued"));
  Status st = store().UpdateTransferWorkflow("tr_wf", "pending", "x", "", "{\"a\":1}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "illegal transfer transition queued -> pending");
  EXPECT_TRUE(writes("tr_wf").empty());
  EXPECT_EQ(get("tr_wf").State, "queued");
}

// The row is stored as queued before the desired state is checked, so this error doesn't mean that
// nothing was created. The message quotes the normalized word.
TEST_F(TransferStore, UnknownDesiredStateLeavesTheRowQueued) {
  Status st = store().CreateTransfer(sample("tr_unk", "Teleported"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrUnknownTransferState));
  EXPECT_EQ(st.error().message(), "unknown transfer state \"teleported\"");
  EXPECT_EQ(get("tr_unk").State, "queued");
}

// The updates must read the current state first, so a missing row is an error for them.
// GetTransfer treats it as a normal answer: a successful result with no transfer inside.
TEST_F(TransferStore, UnknownTransferIsAReadFailure) {
  Status st = store().UpdateTransferStatus("tr_none", "failed", "", "", "", 0, 0, Time{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotFound));
  EXPECT_FALSE(store().UpdateTransferWorkflow("tr_none", "failed", "", "", ""));
  EXPECT_FALSE(store().UpdateTransferExecution("tr_none", "", "", 0, 0, "failed", "", "", "", Time{}));
  EXPECT_FALSE(store().GetTransfer("tr_none").value().has_value());
}

// The two updates read empty arguments differently. A status update takes "" and 0 as "keep what
// is stored", while an execution update on a direct move writes them, wiping the stored id, fee,
// weight and raw transaction.
TEST_F(TransferStore, StatusUpdateKeepsEmptyValuesExecutionUpdateClearsThem) {
  Transfer t = sample("tr_keep", "sending");
  t.TxID = "tx_kept";
  t.Fee = 77;
  t.VWeight = 900;
  t.RawTxHex = "beef";
  create(t);
  ASSERT_TRUE(store().UpdateTransferStatus("tr_keep", "pending", "accepted", "", "", 0, 0, Time{}));
  Transfer got = get("tr_keep");
  EXPECT_EQ(got.TxID, "tx_kept");
  EXPECT_EQ(got.Fee, 77u);
  EXPECT_EQ(got.VWeight, 900u);
  EXPECT_EQ(got.LastStatus, "accepted");

  // Pending to failed is a direct move, so the empty strings and zeros here are stored as given.
  ASSERT_TRUE(store().UpdateTransferExecution("tr_keep", "", "", 0, 0, "failed", "rejected", "no", "{}", Time{}));
  got = get("tr_keep");
  EXPECT_EQ(got.State, "failed");
  EXPECT_EQ(got.TxID, "");
  EXPECT_EQ(got.RawTxHex, "");
  EXPECT_EQ(got.Fee, 0u);
  EXPECT_EQ(got.VWeight, 0u);
}

// Queued to pending is an advance, and then the execution update merges instead of overwriting:
// "tx_old" and fee 5 survive the empty arguments, while "cafe" and 300 are stored. The passing
// step gets its default text, but the final pending keeps the empty status that was passed.
TEST_F(TransferStore, ExecutionUpdateAlongAnAdvanceKeepsWhatIsEmptyAndWalks) {
  Transfer t = sample("tr_exec", "queued");
  t.TxID = "tx_old";
  t.Fee = 5;
  create(t);
  ASSERT_TRUE(store().UpdateTransferExecution("tr_exec", "", "cafe", 0, 300, "pending", "", "", "", Time{}));
  EXPECT_EQ(writes("tr_exec"), (std::vector<StateWrite>{{"sending", "broadcasting"}, {"pending", ""}}));
  const Transfer got = get("tr_exec");
  EXPECT_EQ(got.TxID, "tx_old");
  EXPECT_EQ(got.Fee, 5u);
  EXPECT_EQ(got.RawTxHex, "cafe");
  EXPECT_EQ(got.VWeight, 300u);
}

TEST_F(TransferStore, WorkflowUpdateWritesEveryPreparationJob) {
  create(sample("tr_prep", "queued"));
  {
    Store::ConnRef c = store().conn();
    // Two jobs belong to the transfer and one to another, which must stay untouched. Their old
    // metadata and an update time of 1 make a rewrite visible.
    ASSERT_TRUE(c->Exec("INSERT INTO wallet_preparation_jobs (id, merchant_id, wallet_id, transfer_id, state, "
                        "metadata_json, created_at, updated_at) VALUES "
                        "('prep_1', 'mrc_1', 'wal_1', 'tr_prep', 'queued', '{\"old\":1}', 1, 1), "
                        "('prep_2', 'mrc_1', 'wal_1', 'tr_prep', 'queued', '', 1, 1), "
                        "('prep_3', 'mrc_1', 'wal_1', 'tr_other', 'queued', 'untouched', 1, 1)"));
  }
  ASSERT_TRUE(store().UpdateTransferWorkflow("tr_prep", "Preparing", "preparation-stage-sent", "", "{\"stage\":2}"));
  EXPECT_EQ(get("tr_prep").State, "preparing");
  EXPECT_EQ(get("tr_prep").LastStatus, "preparation-stage-sent");
  Store::ConnRef c = store().conn();
  auto st = c->Prepare("SELECT id, state, metadata_json, updated_at FROM wallet_preparation_jobs ORDER BY id");
  ASSERT_TRUE(st.has_value());
  std::vector<std::string> rows;
  while (st->Step().value_or(false)) {
    // The last column is 1 if the job's update time equals the fixture's start time and 0 if it
    // doesn't, so prep_3, still at time 1, prints 0.
    rows.push_back(st->ColumnText(0) + " " + st->ColumnText(1) + " " + st->ColumnText(2) + " " +
                   std::to_string(st->ColumnInt(3) == kStartUnix));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"prep_1 preparing {\"stage\":2} 1", "prep_2 preparing {\"stage\":2} 1",
                                            "prep_3 queued untouched 0"}));
}

// The confirmation time given by the caller, a minute before the start time, must survive the move
// into confirmed and not be replaced by the clock's time.
TEST_F(TransferStore, CreatedConfirmedTransferKeepsItsConfirmationTime) {
  Transfer t = sample("tr_conf", "Confirmed");
  t.ConfirmedAt = fromUnix(kStartUnix - 60);
  t.TxID = "tx_c";
  create(t);
  const Transfer got = get("tr_conf");
  EXPECT_EQ(got.State, "confirmed");
  EXPECT_EQ(got.ConfirmedAt, fromUnix(kStartUnix - 60));
}

TEST_F(TransferStore, IdempotencyKeysAreUniquePerMerchantWhenNotEmpty) {
  Transfer a = sample("tr_i1", "queued");
  a.IdempotencyKey = "order-1";
  create(a);
  Transfer b = sample("tr_i2", "queued");
  b.IdempotencyKey = "order-1";
  // Here the insert itself breaks the unique rule, so no row is left behind, in contrast to
  // creation with an unknown state.
  Status dup = store().CreateTransfer(b);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), sqlite::ErrUniqueConstraint));
  EXPECT_FALSE(store().GetTransfer("tr_i2").value().has_value());

  // Two transfers of one merchant without a key don't collide, and neither does the same key under
  // another merchant.
  create(sample("tr_e1", "queued"));
  create(sample("tr_e2", "queued"));
  Transfer other = sample("tr_i3", "queued");
  other.MerchantID = "mrc_2";
  other.IdempotencyKey = "order-1";
  create(other);

  // The finder trims the key it is given but compares case exactly, so "ORDER-1" doesn't match.
  EXPECT_EQ(store().FindTransferByIdempotency("mrc_1", " order-1 ").value()->ID, "tr_i1");
  EXPECT_EQ(store().FindTransferByIdempotency("mrc_2", "order-1").value()->ID, "tr_i3");
  EXPECT_FALSE(store().FindTransferByIdempotency("mrc_1", "ORDER-1").value().has_value());
}

TEST_F(TransferStore, BlankKeyOrTxIDFindsNothingWithoutAQuery) {
  ASSERT_TRUE(store().Close());
  // A closed database fails every statement, so an answer without an error means none was sent.
  auto byKey = store().FindTransferByIdempotency("mrc_1", "   ");
  ASSERT_TRUE(byKey.has_value());
  EXPECT_FALSE(byKey->has_value());
  auto byTx = store().FindTransferByTxID("mrc_1", "\t");
  ASSERT_TRUE(byTx.has_value());
  EXPECT_FALSE(byTx->has_value());
  // The counter-check: a key that isn't blank does reach the closed database and comes back as an
  // error, not as "not found".
  EXPECT_FALSE(store().FindTransferByIdempotency("mrc_1", "k").has_value());
}

TEST_F(TransferStore, FindByTxIDAndListNewestFirst) {
  for (int i = 0; i < 3; ++i) {
    Transfer t = sample("tr_l" + std::to_string(i), "sending");
    t.TxID = "tx" + std::to_string(i);
    // Creation times one second apart give the list a definite order.
    t.CreatedAt = fromUnix(kStartUnix + i);
    create(t);
  }
  EXPECT_EQ(store().FindTransferByTxID("mrc_1", " tx1 ").value()->ID, "tr_l1");
  EXPECT_FALSE(store().FindTransferByTxID("mrc_2", "tx1").value().has_value());
  const std::vector<Transfer> all = store().ListTransfers("mrc_1").value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, "tr_l2");
  EXPECT_EQ(all[2].ID, "tr_l0");
}

// A limit of 0 falls back to eight rows. The eight newest are tr_p9 to tr_p2; tr_p7 is then
// dropped, which leaves seven, and tr_p1 isn't fetched to fill the gap. A caller can thus get
// fewer rows than it asked for even when more exist.
TEST_F(TransferStore, RecentPublicTransfersDropPreparationAfterTheLimit) {
  // Ten eligible rows, newest last; the third newest is a wallet-preparation transfer.
  for (int i = 0; i < 10; ++i) {
    Transfer t = sample("tr_p" + std::to_string(i), i % 2 == 0 ? "pending" : "confirmed");
    if (i == 7) t.IdempotencyKey = "w1:PREPARE:3";
    // The samples share one CreatedAt, so it is the clock at creation that puts these rows in
    // order.
    clock_.Set(fromUnix(kStartUnix + 100 * i));
    create(t);
  }
  // Newer than the ten rows, yet neither a zero amount nor a failed transfer may appear or use up
  // a place within the limit.
  Transfer zero = sample("tr_zero", "confirmed");
  zero.Amount = 0;
  clock_.Set(fromUnix(kStartUnix + 5000));
  create(zero);
  create(sample("tr_failed", "failed"));

  const std::vector<Transfer> feed = store().ListRecentPublicTransfers(0).value();
  std::vector<std::string> ids;
  for (const Transfer& t : feed) ids.push_back(t.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"tr_p9", "tr_p8", "tr_p6", "tr_p5", "tr_p4", "tr_p3", "tr_p2"}));

  // Preparation is recognized by the status text as well as by the key, whatever the case of the
  // letters. As the newest row it takes the only place at limit 1, so the feed is empty; at limit
  // 2 tr_p9 follows it.
  Transfer byStatus = sample("tr_pstatus", "preparing");
  byStatus.LastStatus = "Preparation-stage-sent";
  clock_.Set(fromUnix(kStartUnix + 6000));
  create(byStatus);
  EXPECT_EQ(store().ListRecentPublicTransfers(1).value().size(), 0u);
  EXPECT_EQ(store().ListRecentPublicTransfers(2).value().front().ID, "tr_p9");
}

// One mover through this store, the other through a second store on the same file (as a second
// process sharing the database would): only the transaction around the check and the write keeps
// them apart, not the connection's mutex.
TEST_F(TransferStore, ConcurrentFinalMovesOneWinsNoneEndsOpen) {
  // The second store has its own connection and mutex, so the two movers meet only at the
  // database's locking.
  auto second = Store::Open(path(), StoreOptions{.clock = &clock_});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = newID("tr");
    create(sample(id, "preparing"));
    // Both threads wait here until the other has arrived, so that the two moves overlap as closely
    // as possible.
    std::latch start(2);
    // Preparing may move to canceled or to confirmed, and both are final. Whichever commits first
    // makes the other move illegal, so a stale check would show up as two successes.
    auto move = [&](Store* s, const char* to) {
      start.arrive_and_wait();
      return s->UpdateTransferStatus(id, to, to, "", "", 0, 0, Time{});
    };
    auto cancel = std::async(std::launch::async, move, &store(), "canceled");
    auto confirm = std::async(std::launch::async, move, second->get(), "confirmed");
    const Status a = cancel.get();
    const Status b = confirm.get();
    // Exactly one move may succeed. The loser must fail with the transition error, not with a lock
    // error, and the stored state must be the winner's.
    ASSERT_NE(a.has_value(), b.has_value()) << "round " << i;
    const Status& loser = a ? b : a;
    EXPECT_TRUE(Is(loser.error(), ErrIllegalTransferTransition)) << loser.error().message();
    const std::string state = get(id).State;
    ASSERT_EQ(state, a ? "canceled" : "confirmed") << "round " << i;
  }
}

// A row first stored bare as queued and completed later must go through the same logged writes and
// end with the same fields as one created whole. CreateTransfer is called directly because
// create() would clear the log that is compared.
TEST_F(TransferStore, CompletingAStoredRowEqualsCreatingIt) {
  Transfer t = sample("tr_whole", "mempool");
  t.LastStatus = "accepted";
  t.TxID = "tx_same";
  t.RawTxHex = "00ff";
  t.Fee = 12;
  t.VWeight = 3400;
  ASSERT_TRUE(store().CreateTransfer(t));
  const std::vector<StateWrite> created = writes("tr_whole");

  Transfer part = t;
  part.ID = "tr_part";
  part.State = "queued";
  part.LastStatus.clear();
  part.TxID.clear();
  part.RawTxHex.clear();
  part.Fee = 0;
  part.VWeight = 0;
  ASSERT_TRUE(store().CreateTransfer(part));
  // Moving the clock shows that only updated_at depends on when the row was completed; created_at
  // stays in the comparison.
  clock_.Advance(std::chrono::seconds(30));
  Transfer rest = t;
  rest.ID = "tr_part";
  ASSERT_TRUE(store().CompleteTransfer(rest));
  EXPECT_EQ(writes("tr_part"), created);

  json::Value a = TransferJSON(get("tr_whole"));
  json::Value b = TransferJSON(get("tr_part"));
  // TransferJSON leaves the raw transaction out, so it needs a check of its own.
  EXPECT_EQ(get("tr_part").RawTxHex, "00ff");
  for (json::Value* j : {&a, &b}) {
    j->erase("id");
    j->erase("updated_at");
  }
  EXPECT_EQ(json::Marshal(a), json::Marshal(b));
}

TEST_F(TransferStore, StoredFlagsAndDiagnosticsReadLeniently) {
  create(sample("tr_read", "pending"));
  // Recording a rebroadcast changes its own fields only; the state read back is still pending.
  ASSERT_TRUE(store().UpdateTransferRebroadcastR1C22G("tr_read", 3, fromUnix(kStartUnix + 9), "{\"ok\":true}",
                                                      "{\"seen_by\":2}"));
  Transfer got = get("tr_read");
  EXPECT_EQ(got.RebroadcastAttempts, 3);
  EXPECT_EQ(got.LastRebroadcastAt, fromUnix(kStartUnix + 9));
  EXPECT_EQ(got.RebroadcastResult, "{\"ok\":true}");
  EXPECT_EQ(got.MinerInclusionDiagnostics.at("seen_by"), 2);
  EXPECT_EQ(got.State, "pending");

  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // Text that doesn't parse, JSON that isn't an object, blanks and an object nested too deeply all
  // read back as an empty object. The transfer stays readable whatever the diagnostics column
  // holds.
  for (const std::string& bad : {std::string("{not json"), std::string("[1,2]"), std::string("  "),
                                 "{\"a\":" + deep + "}"}) {
    ASSERT_TRUE(store().UpdateTransferRebroadcastR1C22G("tr_read", 3, Time{}, "", bad));
    got = get("tr_read");
    EXPECT_TRUE(got.MinerInclusionDiagnostics.is_object() && got.MinerInclusionDiagnostics.empty()) << bad;
    EXPECT_EQ(got.LastRebroadcastAt, Time{});
  }
  {
    Store::ConnRef c = store().conn();
    // Set by plain SQL because the field in Transfer is a bool and can't carry a 2.
    ASSERT_TRUE(c->Exec("UPDATE transfers SET chain_verified_recipient_amount = 2 WHERE id = 'tr_read'"));
  }
  EXPECT_TRUE(get("tr_read").ChainVerifiedRecipientAmount);  // any value but 0 is true
  EXPECT_EQ(get("tr_read").WorkflowJSON, "");
}

TEST_F(TransferStore, CreateStoresEveryFieldAndWritesTheMapAsJSON) {
  Transfer t = sample("tr_full", "sending");
  t.IdempotencyKey = "k";
  t.WTxID = "wt";
  t.RawTxB64 = "AA==";
  t.Memo = "memo";
  t.MaxAutoFee = 1000;
  t.ClientAssertedToAddress = "kwo1claimed";
  t.ClientAssertedAmount = 44;
  t.ChainVerifiedRecipientAmount = true;
  t.TransferIntentID = "ti_1";
  t.TransferIntentHash = "h";
  t.PrivacyTxIntentBinding = "b";
  t.RebroadcastAttempts = 1;
  t.RebroadcastResult = "r";
  t.MinerInclusionDiagnostics = json::Value{{"b", 1}, {"a", "x"}};
  t.LastStatus = "built";
  create(t);
  Transfer got = get("tr_full");
  // The stored update time isn't part of this comparison, so it is levelled before the two JSON
  // texts are compared.
  got.UpdatedAt = t.UpdatedAt;
  Transfer want = t;
  want.State = "sending";
  EXPECT_EQ(json::Marshal(TransferJSON(got)), json::Marshal(TransferJSON(want)));
  EXPECT_EQ(got.RawTxB64, "AA==");
  Store::ConnRef c = store().conn();
  // Reads the column itself, since the comparison above would also pass if the map were stored in
  // another form. The keys are sorted in the stored text, although b was given first.
  auto st = c->Prepare("SELECT miner_inclusion_json FROM transfers WHERE id = 'tr_full'");
  ASSERT_TRUE(st && st->Step().value_or(false));
  EXPECT_EQ(st->ColumnText(0), "{\"a\":\"x\",\"b\":1}");
}

}  // namespace
}  // namespace kwo::product::store
