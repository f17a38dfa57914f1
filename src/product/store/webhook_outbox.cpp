// Store methods of the webhook outbox: queueing with per-merchant sequence numbers, due rows,
// outcomes with back-off and dead letters, and the merchant's manual reset and replay.
#include "product/store/ids.h"
#include "product/store/store.h"

namespace kwo::product::store {

namespace {

constexpr size_t kReasonMax = 500;
constexpr int64_t kDefaultDueLimit = 32;
constexpr int64_t kDefaultAttemptLimit = 8;

// Counts bytes, not characters. The result is a view into the caller's text.
std::string_view cutReason(std::string_view r) { return r.substr(0, std::min(r.size(), kReasonMax)); }

// 30 s doubled once per earlier failure; the doubling stops once the delay reached 3600 s, which
// first happens at 3840 s.
int64_t retryDelaySeconds(int64_t attempt) {
  // Attempts 1, 2 and 3 give 30, 60 and 120 s; attempt 7 gives 1920 s, and from attempt 8 on it
  // stays 3840 s. Under the default limit of 8 the eighth failure becomes a dead letter, so 1920 s
  // is then the longest wait.
  int64_t d = 30;
  for (int64_t i = 1; i < attempt && d < 3600; ++i) d *= 2;
  return d;
}

}  // namespace

// Must run inside the caller's transaction, as both callers do: reading the counter, raising it
// and inserting the row are separate statements, and only together do they keep a merchant's
// numbers free of duplicates and gaps.
Result<std::string> Store::insertOutboxRow(std::string_view eventID, std::string_view endpointID,
                                           std::string_view merchantID, std::string_view payloadJSON,
                                           std::string_view lastError) {
  ConnRef c = conn();
  int64_t seq = 1;
  {
    auto rd = c->Cached("SELECT next_sequence_no FROM webhook_sequences WHERE merchant_id = ?1");
    if (rd) {
      rd->Bind(1, merchantID);
      // A merchant without a counter row starts at 1, and a stored value below 1 is lifted to 1.
      if (auto row = rd->Step(); row && *row) seq = std::max<int64_t>(1, rd->ColumnInt(0));
    }
  }
  const int64_t now = clock_->UnixSeconds();
  sqlite::Statement up = KWO_TRY(c->Cached(
      "INSERT INTO webhook_sequences (merchant_id, next_sequence_no) VALUES (?1, ?2) "
      "ON CONFLICT(merchant_id) DO UPDATE SET next_sequence_no = excluded.next_sequence_no"));
  up.Bind(1, merchantID);
  // The counter holds the next free number: if it reads 7, this row gets 7 and 8 is stored.
  up.Bind(2, seq + 1);
  KWO_TRY(up.Run());
  // The row starts with next_attempt_at 0, which ListPendingWebhookOutbox takes as due at once.
  sqlite::Statement ins = KWO_TRY(c->Cached(
      "INSERT INTO webhook_outbox (id, event_id, endpoint_id, sequence_no, delivery_id, state, payload_json, "
      "attempt_count, next_attempt_at, last_error, delivered_at, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, 0, 0, ?7, 0, ?8, ?8)"));
  std::string id = newID("outbox");
  ins.Bind(1, id);
  ins.Bind(2, eventID);
  ins.Bind(3, endpointID);
  ins.Bind(4, seq);
  ins.Bind(5, newID("whd"));
  ins.Bind(6, payloadJSON);
  ins.Bind(7, lastError);
  ins.Bind(8, now);
  KWO_TRY(ins.Run());
  return id;
}

void Store::RecordWebhookOutbox(std::string_view eventID, std::string_view endpointID, std::string_view merchantID,
                                std::string_view payloadJSON) {
  // Bookkeeping: a failure rolls the pair back, so a number is never taken without its row.
  (void)WithTransaction([&]() -> Status {
    KWO_TRY(insertOutboxRow(eventID, endpointID, merchantID, payloadJSON, ""));
    return Ok();
  });
}

// Only reads: rows are not marked as taken, so they come back on the next call until
// MarkWebhookOutbox or MarkWebhookOutboxRetry changes them. Rows that are due at once (0) sort
// first, then those waiting longest past their time.
Result<std::vector<WebhookOutboxItem>> Store::ListPendingWebhookOutbox(int64_t limit) {
  if (limit <= 0) limit = kDefaultDueLimit;
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "SELECT id, event_id, endpoint_id, sequence_no, delivery_id, state, payload_json, created_at, updated_at "
      "FROM webhook_outbox WHERE state IN ('pending', 'retry') AND (next_attempt_at = 0 OR next_attempt_at <= ?1) "
      "ORDER BY next_attempt_at ASC, updated_at ASC LIMIT ?2"));
  st.Bind(1, clock_->UnixSeconds());
  st.Bind(2, limit);
  std::vector<WebhookOutboxItem> out;
  while (KWO_TRY(st.Step())) {
    WebhookOutboxItem it;
    it.ID = st.ColumnText(0);
    it.EventID = st.ColumnText(1);
    it.EndpointID = st.ColumnText(2);
    it.SequenceNo = st.ColumnInt(3);
    it.DeliveryID = st.ColumnText(4);
    it.State = st.ColumnText(5);
    it.PayloadJSON = st.ColumnText(6);
    it.CreatedAt = fromUnix(st.ColumnInt(7));
    it.UpdatedAt = fromUnix(st.ColumnInt(8));
    out.push_back(std::move(it));
  }
  return out;
}

// A delivery records its time and leaves the last error in place; the reason and payload are not
// used then. Other states are written as given, and "dead_letter" also adds a row to the dead
// letters.
void Store::MarkWebhookOutbox(std::string_view id, std::string_view state, std::string_view reason,
                              std::string_view payloadJSON) {
  reason = cutReason(reason);
  const int64_t now = clock_->UnixSeconds();
  ConnRef c = conn();
  if (state == "delivered") {
    auto up = c->Cached("UPDATE webhook_outbox SET state = 'delivered', delivered_at = ?2, updated_at = ?2 WHERE id = ?1");
    if (!up) return;
    up->Bind(1, id);
    up->Bind(2, now);
    (void)up->Run();  // bookkeeping
    return;
  }
  auto up = c->Cached("UPDATE webhook_outbox SET state = ?2, last_error = ?3, updated_at = ?4 WHERE id = ?1");
  if (!up) return;
  up->Bind(1, id);
  up->Bind(2, state);
  up->Bind(3, reason);
  up->Bind(4, now);
  (void)up->Run();  // bookkeeping
  if (state != "dead_letter") return;
  // The event and endpoint are copied from the outbox row, but the payload is the caller's, so it
  // must be passed in full for a later replay to send it.
  auto dl = c->Cached(
      "INSERT INTO webhook_dead_letters (id, event_id, endpoint_id, reason, payload_json, created_at) "
      "SELECT ?2, event_id, endpoint_id, ?3, ?4, ?5 FROM webhook_outbox WHERE id = ?1");
  if (!dl) return;
  dl->Bind(1, id);
  dl->Bind(2, newID("dlq"));
  dl->Bind(3, reason);
  dl->Bind(4, payloadJSON);
  dl->Bind(5, now);
  (void)dl->Run();  // bookkeeping; no outbox row, no dead letter
}

// Counts one more failure and either schedules the next attempt or gives up. True means that the
// limit was reached and the item was handed over as a dead letter; false means that it was not.
bool Store::MarkWebhookOutboxRetry(std::string_view id, std::string_view reason, int64_t attemptLimit) {
  int64_t attempts = 0;
  std::string payload;
  {
    ConnRef c = conn();
    if (auto rd = c->Cached("SELECT attempt_count, payload_json FROM webhook_outbox WHERE id = ?1")) {
      rd->Bind(1, id);
      if (auto row = rd->Step(); row && *row) {
        attempts = rd->ColumnInt(0);
        payload = rd->ColumnText(1);
      }
    }
  }
  const int64_t n = attempts + 1;
  const int64_t limit = attemptLimit <= 0 ? kDefaultAttemptLimit : attemptLimit;
  // The limit counts attempts, including the one that just failed: with 7 stored and a limit of 8,
  // n is 8 and the item is given up.
  if (n >= limit) {
    MarkWebhookOutbox(id, "dead_letter", reason, payload);
    return true;
  }
  const int64_t now = clock_->UnixSeconds();
  ConnRef c = conn();
  auto up = c->Cached(
      "UPDATE webhook_outbox SET state = 'retry', attempt_count = ?2, next_attempt_at = ?3, last_error = ?4, "
      "updated_at = ?5 WHERE id = ?1");
  if (!up) return false;
  up->Bind(1, id);
  up->Bind(2, n);
  // The wait runs from now, not from the previous due time: a third failure is due again 120 s
  // from this moment.
  up->Bind(3, now + retryDelaySeconds(n));
  up->Bind(4, cutReason(reason));
  up->Bind(5, now);
  (void)up->Run();  // bookkeeping
  return false;
}

// Works on an item in any state, including delivered and dead-lettered ones, and keeps its
// sequence number and delivery id. The merchant is checked through the endpoint, so another
// merchant's item gives the same ErrNotFound as a missing one.
Status Store::ResetWebhookOutboxForMerchant(std::string_view merchantID, std::string_view outboxID) {
  ConnRef c = conn();
  sqlite::Statement up = KWO_TRY(c->Cached(
      "UPDATE webhook_outbox SET state = 'pending', attempt_count = 0, next_attempt_at = 0, last_error = '', "
      "updated_at = ?3 WHERE id = ?1 AND endpoint_id IN (SELECT id FROM webhook_endpoints WHERE merchant_id = ?2)"));
  up.Bind(1, outboxID);
  up.Bind(2, merchantID);
  up.Bind(3, clock_->UnixSeconds());
  if (KWO_TRY(up.Run()) == 0) return Fail(ErrNotFound);
  return Ok();
}

// Queues a new outbox row with its own delivery id and the merchant's next sequence number. The
// dead letter is only read and stays, so it can be replayed again. Ownership is checked through
// the endpoint, which must therefore still exist.
Result<std::string> Store::ReplayWebhookDeadLetterForMerchant(std::string_view merchantID,
                                                              std::string_view deadLetterID) {
  std::string eventID, endpointID, payload;
  {
    ConnRef c = conn();
    sqlite::Statement rd = KWO_TRY(c->Cached(
        "SELECT event_id, endpoint_id, payload_json FROM webhook_dead_letters WHERE id = ?1 "
        "AND endpoint_id IN (SELECT id FROM webhook_endpoints WHERE merchant_id = ?2)"));
    rd.Bind(1, deadLetterID);
    rd.Bind(2, merchantID);
    if (!KWO_TRY(rd.Step())) return Fail(ErrNotFound);
    eventID = rd.ColumnText(0);
    endpointID = rd.ColumnText(1);
    payload = rd.ColumnText(2);
  }
  std::string id;
  KWO_TRY(WithTransaction([&]() -> Status {
    id = KWO_TRY(insertOutboxRow(eventID, endpointID, merchantID, payload, "manual replay"));
    return Ok();
  }));
  return id;
}

}  // namespace kwo::product::store
