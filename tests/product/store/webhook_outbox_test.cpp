// The webhook outbox, rate-limit buckets and stored metrics on a real merchant database.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "product/store/ids.h"
#include "product/store/store.h"
#include "product/support/store_fixture.h"

namespace kwo::product::store {
namespace {

using std::chrono::seconds;

// Drives the webhook outbox, the rate limiter and the stored metrics through the store's public
// calls, then checks the results, reading the tables with plain SQL where the calls don't show
// enough. An outbox row starts as pending, moves to retry with a growing delay after each failure,
// and ends as a dead letter that can be replayed or reset. Time comes from the fixture's clock,
// which the tests move by hand, so delays and windows are checked to the second without sleeping.
// The exception is the test with two processes, where each child opens its own store on the system
// clock.
class Outbox : public product::testing::StoreFixture {
 protected:
  Time now() const { return clock_.Now(); }

  void addEndpoint(const std::string& id, const std::string& merchantID) {
    WebhookEndpoint w{id, merchantID, "https://example.test/hook", "s3cret", "*", "active", now(), now()};
    ASSERT_TRUE(store().CreateWebhookEndpoint(w));
  }

  // The fields stand in the same order as the columns selected in row(), which fills them by
  // position; change both together.
  struct Row {
    std::string state;
    int64_t attempts = 0;
    int64_t nextAt = 0;
    std::string lastError;
    int64_t seq = 0;
    std::string deliveryID;
  };
  // Reads one row by id straight from the table, so it also shows rows that are not due or are
  // already dead letters, which the pending list leaves out.
  Row row(const std::string& id) {
    Store::ConnRef c = store().conn();
    auto st = c->Prepare(
        "SELECT state, attempt_count, next_attempt_at, last_error, sequence_no, delivery_id FROM webhook_outbox "
        "WHERE id = ?1");
    EXPECT_TRUE(st);
    st->Bind(1, id);
    auto r = st->Step();
    EXPECT_TRUE(r && *r) << id;
    return {st->ColumnText(0), st->ColumnInt(1), st->ColumnInt(2), st->ColumnText(3), st->ColumnInt(4),
            st->ColumnText(5)};
  }
  // For queries that return one row with one number; a query without a row fails the test.
  int64_t count(sqlite::Sql sql) {
    Store::ConnRef c = store().conn();
    auto st = c->Prepare(sql);
    EXPECT_TRUE(st);
    auto r = st->Step();
    EXPECT_TRUE(r && *r);
    return st->ColumnInt(0);
  }
  std::vector<std::string> allIDs() {
    Store::ConnRef c = store().conn();
    auto st = c->Prepare("SELECT id FROM webhook_outbox ORDER BY sequence_no");
    EXPECT_TRUE(st);
    std::vector<std::string> out;
    // Ends on the last row and also on a failed step, so an error shows up as a shorter list.
    while (true) {
      auto r = st->Step();
      if (!r || !*r) break;
      out.push_back(st->ColumnText(0));
    }
    return out;
  }
  // Finds the new row's id as the one with the highest sequence number. That holds only while all
  // rows belong to one merchant: numbering starts again at 1 for another merchant, so a new row
  // there could sort before older ones. The event id is fresh on each call, so repeated calls
  // queue separate rows.
  std::string queueOne(const std::string& endpoint = "wh_a", const std::string& merchant = "mrc_1") {
    store().RecordWebhookOutbox(newID("evt"), endpoint, merchant, R"({"n":1})");
    return allIDs().back();
  }
  // Takes the newest dead letter by creation time. Rows written in the same second have no fixed
  // order, so callers use it only while the table holds a single row.
  std::string deadLetterID() {
    Store::ConnRef c = store().conn();
    auto st = c->Prepare("SELECT id FROM webhook_dead_letters ORDER BY created_at DESC LIMIT 1");
    EXPECT_TRUE(st);
    auto r = st->Step();
    EXPECT_TRUE(r && *r);
    return st->ColumnText(0);
  }
};

// The two endpoints of mrc_1 share one counter and get 1 and 2, although an event of mrc_2 is
// queued between them; that one starts its own count at 1. The same event sent to two endpoints
// makes two rows with different delivery ids.
TEST_F(Outbox, SequencesArePerMerchantAcrossEndpointsAndReplayTakesTheNext) {
  addEndpoint("wh_a", "mrc_1");
  addEndpoint("wh_b", "mrc_1");
  addEndpoint("wh_c", "mrc_2");
  store().RecordWebhookOutbox("evt_1", "wh_a", "mrc_1", "{}");
  store().RecordWebhookOutbox("evt_9", "wh_c", "mrc_2", "{}");
  store().RecordWebhookOutbox("evt_1", "wh_b", "mrc_1", "{}");
  auto due = store().ListPendingWebhookOutbox(0);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 3u);
  // The map is keyed by endpoint so that the checks don't depend on the order in which rows of
  // different merchants are listed.
  std::map<std::string, int64_t> seqByEndpoint;
  for (const auto& it : *due) {
    seqByEndpoint[it.EndpointID] = it.SequenceNo;
    EXPECT_EQ(it.State, "pending");
    EXPECT_TRUE(it.DeliveryID.starts_with("whd_"));
  }
  EXPECT_EQ(seqByEndpoint["wh_a"], 1);
  EXPECT_EQ(seqByEndpoint["wh_b"], 2);
  EXPECT_EQ(seqByEndpoint["wh_c"], 1);
  EXPECT_NE((*due)[0].DeliveryID, (*due)[1].DeliveryID);

  std::string first;
  for (const auto& it : *due)
    if (it.EndpointID == "wh_a") first = it.ID;
  // With a limit of 1 the first failure is already the last, so the call returns true and leaves
  // the dead letter that the replay below needs.
  EXPECT_TRUE(store().MarkWebhookOutboxRetry(first, "gone", 1));
  auto replayed = store().ReplayWebhookDeadLetterForMerchant("mrc_1", deadLetterID());
  ASSERT_TRUE(replayed) << replayed.error().message();
  Row r = row(*replayed);
  // The replay is a new row at the end of the merchant's sequence: 1 and 2 are used, so it gets 3
  // and doesn't take back the old number.
  EXPECT_EQ(r.seq, 3);
  EXPECT_EQ(r.state, "pending");
  EXPECT_EQ(r.lastError, "manual replay");
  // The dead letter stays, so it can be replayed again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_dead_letters"), 1);
  EXPECT_TRUE(store().ReplayWebhookDeadLetterForMerchant("mrc_1", deadLetterID()));
  // Another merchant's dead letter is reported as not found, the same answer as for an id that
  // doesn't exist.
  EXPECT_TRUE(Is(store().ReplayWebhookDeadLetterForMerchant("mrc_2", deadLetterID()).error(), ErrNotFound));
}

// A limit of 0 asks for the default page of 32 rows, while an explicit 100 returns all 40. After a
// first failure the row waits 30 seconds: it is still hidden at 29 and is listed again at exactly
// 30.
TEST_F(Outbox, DueRowsAreCappedAndRetriesWaitForTheirTime) {
  addEndpoint("wh_a", "mrc_1");
  for (int i = 0; i < 40; ++i) queueOne();
  auto due = store().ListPendingWebhookOutbox(0);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 32u);
  EXPECT_EQ(store().ListPendingWebhookOutbox(100)->size(), 40u);

  const std::string id = allIDs().front();
  EXPECT_FALSE(store().MarkWebhookOutboxRetry(id, "500 Internal Server Error", 8));
  // Asks for up to 100 rows, more than the 40 queued, so that a missing id means the row is not
  // due and not that it was cut off by the page size.
  auto has = [&](const std::string& want) {
    auto due = store().ListPendingWebhookOutbox(100);
    EXPECT_TRUE(due);
    for (const auto& it : *due)
      if (it.ID == want) return true;
    return false;
  };
  EXPECT_FALSE(has(id));
  clock_.Advance(seconds(29));
  EXPECT_FALSE(has(id));
  clock_.Advance(seconds(1));
  EXPECT_TRUE(has(id));
}

// The delay doubles from 30 seconds with each failure, and from the eighth failure on it stays at
// 3840. A limit of n allows n - 1 retries, and failure n writes the dead letter: 8 gives seven
// delays, 1 gives none. A limit of 0 behaves like 8.
TEST_F(Outbox, BackOffAndDeadLetterByAttemptLimit) {
  addEndpoint("wh_a", "mrc_1");
  struct Case {
    int64_t limit;
    std::vector<int64_t> delays;  // after failures 1, 2, ...; then the next failure dead-letters
  };
  const Case cases[] = {
      {8, {30, 60, 120, 240, 480, 960, 1920}},
      {0, {30, 60, 120, 240, 480, 960, 1920}},
      {1, {}},
      {12, {30, 60, 120, 240, 480, 960, 1920, 3840, 3840, 3840, 3840}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    const std::string id = queueOne();
    // Dead letters of the earlier cases stay in the table, so each case checks for one more than
    // before and not for a fixed number.
    const int64_t deadBefore = count("SELECT COUNT(*) FROM webhook_dead_letters");
    for (size_t i = 0; i < c.delays.size(); ++i) {
      // The time is taken before the call because the row stores an absolute due time; the
      // difference gives the delay.
      const int64_t t = clock_.UnixSeconds();
      ASSERT_FALSE(store().MarkWebhookOutboxRetry(id, "fail", c.limit));
      Row r = row(id);
      EXPECT_EQ(r.state, "retry");
      EXPECT_EQ(r.attempts, int64_t(i + 1));
      EXPECT_EQ(r.nextAt - t, c.delays[i]) << "failure " << i + 1;
      clock_.Advance(seconds(c.delays[i]));
    }
    EXPECT_TRUE(store().MarkWebhookOutboxRetry(id, "final", c.limit));
    Row r = row(id);
    EXPECT_EQ(r.state, "dead_letter");
    // The failure that writes the dead letter doesn't raise the attempt count: with limit 8 the
    // row ends at 7, the number of retries that were scheduled.
    EXPECT_EQ(r.attempts, int64_t(c.delays.size()));
    EXPECT_EQ(r.lastError, "final");
    EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_dead_letters"), deadBefore + 1);
  }
}

// Both ways of storing a reason are covered, a failed attempt and a direct change of state, and so
// is the copy kept in the dead letter.
TEST_F(Outbox, ReasonsAreCutTo500Bytes) {
  addEndpoint("wh_a", "mrc_1");
  const std::string longReason(600, 'x');
  const std::string a = queueOne();
  EXPECT_FALSE(store().MarkWebhookOutboxRetry(a, longReason, 8));
  EXPECT_EQ(row(a).lastError.size(), 500u);
  const std::string b = queueOne();
  store().MarkWebhookOutbox(b, "dead_letter", longReason, "{}");
  EXPECT_EQ(row(b).lastError.size(), 500u);
  Store::ConnRef c = store().conn();
  // Only the second row became a dead letter, so the query has one row. SQLite's length() counts
  // characters, which equals bytes here because the text is ASCII.
  auto st = c->Prepare("SELECT length(reason) FROM webhook_dead_letters");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->ColumnInt(0), 500);
}

// A reset reuses the row, unlike a replay, which adds one. State, attempts, due time and error
// start afresh, while the sequence number and delivery id stay the same. The dead letter is kept
// as well.
TEST_F(Outbox, ResetIsScopedToTheMerchant) {
  addEndpoint("wh_a", "mrc_1");
  addEndpoint("wh_z", "mrc_2");
  const std::string id = queueOne();
  EXPECT_TRUE(store().MarkWebhookOutboxRetry(id, "boom", 1));
  // Taken before the foreign reset, to compare with both after the refused call and after the
  // allowed one.
  const Row before = row(id);

  auto other = store().ResetWebhookOutboxForMerchant("mrc_2", id);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrNotFound));
  Row unchanged = row(id);
  EXPECT_EQ(unchanged.state, "dead_letter");
  EXPECT_EQ(unchanged.lastError, before.lastError);
  EXPECT_TRUE(Is(store().ResetWebhookOutboxForMerchant("mrc_1", "outbox_unknown").error(), ErrNotFound));

  ASSERT_TRUE(store().ResetWebhookOutboxForMerchant("mrc_1", id));
  Row r = row(id);
  EXPECT_EQ(r.state, "pending");
  EXPECT_EQ(r.attempts, 0);
  // A due time of 0 lies in the past for any current clock, so the row is not held back by its
  // earlier delay.
  EXPECT_EQ(r.nextAt, 0);
  EXPECT_EQ(r.lastError, "");
  EXPECT_EQ(r.seq, before.seq);
  EXPECT_EQ(r.deliveryID, before.deliveryID);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_dead_letters"), 1);
}

class RateLimit : public product::testing::StoreFixture {};

// With 2 tokens per 60 seconds, the calls at 0 and 1 use up the window and the call at 2 is
// refused. At 60 a new window begins with a full count, so 60 and 61 pass and 62 is refused.
TEST_F(RateLimit, FixedWindowPerKey) {
  struct Step {
    int64_t at;  // seconds after the start
    bool allowed;
  };
  const Step steps[] = {{0, true}, {1, true}, {2, false}, {60, true}, {61, true}, {62, false}};
  const int64_t start = clock_.UnixSeconds();
  for (const Step& s : steps) {
    // Each step is set from the fixed start and not added to the step before, so the offsets in
    // the table read as plain times.
    clock_.Set(std::chrono::system_clock::time_point(seconds(start + s.at)));
    EXPECT_EQ(store().TakeRateLimitToken("ip|/v1/x|GET", 2, seconds(60)), s.allowed) << "t+" << s.at;
  }
  // Another key has its own bucket.
  EXPECT_TRUE(store().TakeRateLimitToken("other", 2, seconds(60)));
}

// The 500 ms window lasts 60 seconds: the key is still refused after 59 and free again after 60. A
// limit of 0 refuses even the first call on a new key.
TEST_F(RateLimit, SubSecondWindowActsAsAMinuteAndZeroLimitDenies) {
  EXPECT_TRUE(store().TakeRateLimitToken("k", 1, std::chrono::milliseconds(500)));
  clock_.Advance(seconds(59));
  EXPECT_FALSE(store().TakeRateLimitToken("k", 1, std::chrono::milliseconds(500)));
  clock_.Advance(seconds(1));
  EXPECT_TRUE(store().TakeRateLimitToken("k", 1, std::chrono::milliseconds(500)));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store().TakeRateLimitToken("zero", 0, seconds(60)));
}

// The limiter fails closed: when the bucket can't be read or written, the request is refused
// although the limit of 10 is untouched.
TEST_F(RateLimit, DeniesWhenTheStoreFails) {
  ASSERT_TRUE(store().Close());
  EXPECT_FALSE(store().TakeRateLimitToken("k", 10, seconds(60)));
}

// The first window ended at 60 and the second runs from 120 to 180, so pruning at 120 removes one
// bucket.
TEST_F(RateLimit, PruneDropsOnlyEndedWindows) {
  ASSERT_TRUE(store().TakeRateLimitToken("old", 5, seconds(60)));
  clock_.Advance(seconds(120));
  ASSERT_TRUE(store().TakeRateLimitToken("new", 5, seconds(60)));
  auto n = store().PruneRateLimitBuckets(clock_.Now());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // The survivor keeps its state: one token already taken.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(store().TakeRateLimitToken("new", 5, seconds(60)));
  // One token before the prune and four after it make five, the limit. Had the bucket been dropped
  // and created anew, this call would still pass.
  EXPECT_FALSE(store().TakeRateLimitToken("new", 5, seconds(60)));
}

// Two processes on one database file share the bucket: exactly the limit is allowed in total.
TEST_F(RateLimit, SharedBetweenProcesses) {
  // Closed before the fork because an SQLite connection must not be carried into a child process.
  CloseStore();
  pid_t kids[2];
  for (pid_t& pid : kids) {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The count travels back as the exit status, which holds 8 bits. At most 100 tokens can be
      // allowed per child, so it fits, and 255 is left free to report a failed open.
      int allowed = 0;
      auto st = Store::Open(path());  // its own connection, the system clock
      if (!st) ::_exit(255);
      for (int i = 0; i < 100; ++i) allowed += (*st)->TakeRateLimitToken("shared", 150, seconds(3600)) ? 1 : 0;
      // Closes the store by hand, since _exit runs no destructors. Leaving through _exit also
      // keeps the child from running the rest of the test program.
      st->reset();
      ::_exit(allowed);
    }
  }
  int total = 0;
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 255);
    total += WEXITSTATUS(status);
  }
  // The children ask 200 times in total, so the limit is reached however the calls interleave. A
  // lost update would let more than 150 through.
  EXPECT_EQ(total, 150);
}

class Metrics : public product::testing::StoreFixture {
 protected:
  void exec(sqlite::Sql sql) {
    Store::ConnRef c = store().conn();
    ASSERT_TRUE(c->Exec(sql));
  }
};

// A metric holds the last value written, even when its name ends in "_total": writing 1 twice
// reads back as 1, not 2.
TEST_F(Metrics, RecordSetsAndNeverAdds) {
  store().RecordMetric("kwo_webhook_retry_events_total", 1);
  store().RecordMetric("kwo_webhook_retry_events_total", 1);
  store().RecordMetric("kwo_block_height", 42.5);
  auto snap = store().MetricsSnapshot();
  EXPECT_EQ(snap["kwo_webhook_retry_events_total"], 1);
  EXPECT_EQ(snap["kwo_block_height"], 42.5);
}

TEST_F(Metrics, GaugesCountTheTablesAndAgesKeepTheirLastValue) {
  // Two reserved, one broadcasted and one expired row give the first three gauges; the released
  // row is in none of them.
  exec("INSERT INTO input_reservations (reservation_id, wallet_id, transfer_id, gidx, state, created_at, updated_at) "
       "VALUES ('r1','w','t',1,'reserved',0,0), ('r2','w','t',2,'reserved',0,0), "
       "('r3','w','t',3,'broadcasted',0,0), ('r4','w','t',4,'expired',0,0), ('r5','w','t',5,'released',0,0)");
  // Ages run from updated_at of the oldest row in a state, not from created_at, which is 0 here.
  // The clock stands at 1767323045, so pending gives 100 seconds from t1 (t2 alone would give 50)
  // and preparing gives 10. The duplicate key image count looks for the phrase inside last_error
  // whatever its case and the transfer's state, so t2 and t4 both match.
  exec("INSERT INTO transfers (id, merchant_id, wallet_id, to_address, amount, fee, fee_mode, state, last_error, "
       "created_at, updated_at) VALUES "
       "('t1','m','w','a',1,0,'auto','pending','',0,1767322945), "
       "('t2','m','w','a',1,0,'auto','pending','rpc: Duplicate Key Image seen',0,1767322995), "
       "('t3','m','w','a',1,0,'auto','preparing','',0,1767323035), "
       "('t4','m','w','a',1,0,'auto','failed','duplicate key image',0,0)");
  // Queued, sending and pending children all count as pending, which gives 3; the confirmed one is
  // not counted.
  exec("INSERT INTO transfer_split_children (id, transfer_group_id, parent_transfer_id, sequence_no, amount, state, "
       "created_at, updated_at) VALUES ('c1','g','p',1,1,'queued',0,0), ('c2','g','p',2,1,'sending',0,0), "
       "('c3','g','p',3,1,'pending',0,0), ('c4','g','p',4,1,'failed',0,0), ('c5','g','p',5,1,'confirmed',0,0)");
  // Only the state "pending" is counted, so the row waiting for a retry is left out and the gauge
  // is 1.
  exec("INSERT INTO webhook_outbox (id, event_id, endpoint_id, sequence_no, delivery_id, state, created_at, "
       "updated_at) VALUES ('o1','e','wh',1,'d1','pending',0,0), ('o2','e','wh',2,'d2','retry',0,0), "
       "('o3','e','wh',3,'d3','delivered',0,0)");
  exec("INSERT INTO webhook_dead_letters (id, event_id, endpoint_id, reason, created_at) VALUES ('d','e','wh','x',0)");
  exec("INSERT INTO api_key_rotations (id, api_key_id, new_api_key_id, state, grace_until, created_at, updated_at) "
       "VALUES ('k1','a','b','active',0,0,0), ('k2','a','b','expired',0,0,0)");
  // A job in state "sent" still counts as running, so the gauge is 2.
  exec("INSERT INTO wallet_maintenance_jobs (id, merchant_id, wallet_id, state, kind, created_at, updated_at) VALUES "
       "('j1','m','w','running','optimization',0,0), ('j2','m','w','sent','optimization',0,0), "
       "('j3','m','w','done','optimization',0,0)");
  ASSERT_TRUE(store().TakeRateLimitToken("b1", 5, std::chrono::seconds(60)));
  ASSERT_TRUE(store().TakeRateLimitToken("b2", 5, std::chrono::seconds(60)));

  store().RefreshCommercialMetrics();
  const std::map<std::string, double> want = {
      {"kwo_wallet_reserved_outputs", 2},
      {"kwo_wallet_broadcasted_outputs", 1},
      {"kwo_reservations_expired_total", 1},
      {"kwo_transfers_pending_total", 2},
      {"kwo_transfers_preparing_total", 1},
      {"kwo_duplicate_key_image_total", 2},
      {"kwo_transfer_split_children_pending", 3},
      {"kwo_transfer_split_children_failed", 1},
      {"kwo_webhook_outbox_pending_total", 1},
      {"kwo_webhook_dead_letters_total", 1},
      {"kwo_rate_limit_buckets_total", 2},
      {"kwo_api_key_rotations_active_total", 1},
      {"kwo_wallet_maintenance_running_total", 2},
      {"kwo_transfer_pending_age_seconds", 100},
      {"kwo_transfer_preparing_age_seconds", 10},
  };
  // The whole map is compared, so a metric that is added, renamed or dropped in the refresh must
  // be changed here too.
  EXPECT_EQ(store().MetricsSnapshot(), want);

  // No pending or preparing transfer left: the counts drop, the ages keep their last value.
  exec("UPDATE transfers SET state = 'confirmed'");
  // The clock moves on so that an age computed again would differ from 100 and 10.
  clock_.Advance(std::chrono::seconds(500));
  store().RefreshCommercialMetrics();
  auto snap = store().MetricsSnapshot();
  EXPECT_EQ(snap["kwo_transfers_pending_total"], 0);
  EXPECT_EQ(snap["kwo_transfer_pending_age_seconds"], 100);
  EXPECT_EQ(snap["kwo_transfer_preparing_age_seconds"], 10);
}

}  // namespace
}  // namespace kwo::product::store
