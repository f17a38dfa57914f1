// Store methods of the fixed-window rate-limit buckets (shared by every process on the database)
// and of the stored metrics with the gauges recomputed from the tables.
#include <cmath>

#include "base/strings.h"
#include "product/store/store.h"

namespace kwo::product::store {

bool Store::TakeRateLimitToken(std::string_view key, int64_t limit, std::chrono::nanoseconds window) {
  int64_t w = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  if (w <= 0) w = 60;
  bool allowed = false;
  // Read, refill and take run in one write transaction, so neither a thread nor another process
  // can come between the read and the decrement; the transaction is shared with the other
  // requests' writes of the moment, so a token costs no commit of its own. Any failure rolls back
  // this take alone and denies.
  Status st = WithSharedTransaction([&]() -> Status {
    const int64_t now = clock_->UnixSeconds();
    ConnRef c = conn();
    // A live bucket with a token left, the common case, is one statement; it writes the row
    // exactly as the read, refill and take below would.
    sqlite::Statement quick = KWO_TRY(c->Cached(
        "UPDATE rate_limit_buckets SET tokens = tokens - 1, updated_at = ?2 "
        "WHERE bucket_key = ?1 AND tokens > 0 AND reset_at > ?2"));
    quick.Bind(1, key);
    quick.Bind(2, now);
    if (KWO_TRY(quick.Run()) == 1) {
      allowed = true;
      return Ok();
    }
    sqlite::Statement ins = KWO_TRY(c->Cached(
        "INSERT INTO rate_limit_buckets (bucket_key, tokens, reset_at, updated_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(bucket_key) DO NOTHING"));
    ins.Bind(1, key);
    ins.Bind(2, static_cast<double>(limit));
    ins.Bind(3, now + w);
    ins.Bind(4, now);
    KWO_TRY(ins.Run());
    sqlite::Statement rd = KWO_TRY(c->Cached("SELECT tokens, reset_at FROM rate_limit_buckets WHERE bucket_key = ?1"));
    rd.Bind(1, key);
    if (!KWO_TRY(rd.Step())) return Fail(ErrNotFound);
    double tokens = rd.ColumnDouble(0);
    const int64_t resetAt = rd.ColumnInt(1);
    if (now >= resetAt) {
      tokens = static_cast<double>(limit);
      sqlite::Statement refill = KWO_TRY(c->Cached(
          "UPDATE rate_limit_buckets SET tokens = ?2, reset_at = ?3, updated_at = ?4 WHERE bucket_key = ?1"));
      refill.Bind(1, key);
      refill.Bind(2, tokens);
      refill.Bind(3, now + w);
      refill.Bind(4, now);
      KWO_TRY(refill.Run());
    }
    if (tokens <= 0) {
      sqlite::Statement touch = KWO_TRY(c->Cached("UPDATE rate_limit_buckets SET updated_at = ?2 WHERE bucket_key = ?1"));
      touch.Bind(1, key);
      touch.Bind(2, now);
      KWO_TRY(touch.Run());
      return Ok();  // denied, committed
    }
    sqlite::Statement take = KWO_TRY(c->Cached(
        "UPDATE rate_limit_buckets SET tokens = tokens - 1, updated_at = ?2 WHERE bucket_key = ?1 AND tokens > 0"));
    take.Bind(1, key);
    take.Bind(2, now);
    allowed = KWO_TRY(take.Run()) == 1;
    return Ok();
  });
  return st && allowed;
}

Result<int64_t> Store::PruneRateLimitBuckets(Time before) {
  ConnRef c = conn();
  sqlite::Statement del = KWO_TRY(c->Cached("DELETE FROM rate_limit_buckets WHERE reset_at < ?1"));
  del.Bind(1, toUnix(before));
  return del.Run();
}

void Store::RecordMetric(std::string_view name, double value) {
  ConnRef c = conn();
  auto up = c->Cached(
      "INSERT INTO commercial_metrics (name, value, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(name) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
  if (!up) return;
  up->Bind(1, name);
  up->Bind(2, value);
  up->Bind(3, clock_->UnixSeconds());
  (void)up->Run();  // bookkeeping
}

std::map<std::string, double> Store::MetricsSnapshot() {
  std::map<std::string, double> out;
  ConnRef c = conn();
  auto st = c->Cached("SELECT name, value FROM commercial_metrics");
  if (!st) return out;
  for (;;) {
    auto row = st->Step();
    if (!row || !*row) break;
    out[st->ColumnText(0)] = st->ColumnDouble(1);
  }
  return out;
}

namespace {

struct Gauge {
  const char* name;
  sqlite::Sql count;
};

const Gauge kCountGauges[] = {
    {"kwo_wallet_reserved_outputs", "SELECT COUNT(*) FROM input_reservations WHERE state = 'reserved'"},
    {"kwo_wallet_broadcasted_outputs", "SELECT COUNT(*) FROM input_reservations WHERE state = 'broadcasted'"},
    {"kwo_reservations_expired_total", "SELECT COUNT(*) FROM input_reservations WHERE state = 'expired'"},
    {"kwo_transfers_pending_total", "SELECT COUNT(*) FROM transfers WHERE state = 'pending'"},
    {"kwo_transfers_preparing_total", "SELECT COUNT(*) FROM transfers WHERE state = 'preparing'"},
    {"kwo_duplicate_key_image_total",
     "SELECT COUNT(*) FROM transfers WHERE instr(lower(last_error), 'duplicate key image') > 0"},
    {"kwo_transfer_split_children_pending",
     "SELECT COUNT(*) FROM transfer_split_children WHERE state IN ('queued', 'sending', 'pending')"},
    {"kwo_transfer_split_children_failed", "SELECT COUNT(*) FROM transfer_split_children WHERE state = 'failed'"},
    {"kwo_webhook_outbox_pending_total", "SELECT COUNT(*) FROM webhook_outbox WHERE state = 'pending'"},
    {"kwo_webhook_dead_letters_total", "SELECT COUNT(*) FROM webhook_dead_letters"},
    {"kwo_rate_limit_buckets_total", "SELECT COUNT(*) FROM rate_limit_buckets"},
    {"kwo_api_key_rotations_active_total", "SELECT COUNT(*) FROM api_key_rotations WHERE state = 'active'"},
    {"kwo_wallet_maintenance_running_total",
     "SELECT COUNT(*) FROM wallet_maintenance_jobs WHERE state IN ('running', 'sent')"},
};

struct AgeGauge {
  const char* name;
  sqlite::Sql oldest;
};

const AgeGauge kAgeGauges[] = {
    {"kwo_transfer_pending_age_seconds", "SELECT COALESCE(MIN(updated_at), 0) FROM transfers WHERE state = 'pending'"},
    {"kwo_transfer_preparing_age_seconds",
     "SELECT COALESCE(MIN(updated_at), 0) FROM transfers WHERE state = 'preparing'"},
};

}  // namespace

void Store::RefreshCommercialMetrics() {
  auto scalar = [this](sqlite::Sql sql) -> std::optional<int64_t> {
    ConnRef c = conn();
    auto st = c->Cached(sql);
    if (!st) return std::nullopt;
    auto row = st->Step();
    if (!row || !*row) return std::nullopt;
    return st->ColumnInt(0);
  };
  for (const Gauge& g : kCountGauges) {
    if (auto n = scalar(g.count)) RecordMetric(g.name, static_cast<double>(*n));
  }
  const int64_t now = clock_->UnixSeconds();
  for (const AgeGauge& g : kAgeGauges) {
    // With nothing in the state the gauge keeps its last value rather than dropping to 0.
    if (auto oldest = scalar(g.oldest); oldest && *oldest > 0) RecordMetric(g.name, static_cast<double>(now - *oldest));
  }
}

}  // namespace kwo::product::store
