// Opening the merchant database, its migration and the store-wide helpers.
#include "product/store/store.h"

#include <array>
#include <utility>

#include "base/gofmt.h"
#include "log/log.h"
#include "product/store/schema.h"

namespace kwo::product::store {
namespace {

Status runStep(sqlite::Conn& conn, const schema::Step& step) {
  if (step.version == nullptr) return conn.Exec(step.sql);
  sqlite::Statement st = KWO_TRY(conn.Prepare(step.sql));
  st.Bind(1, step.version);
  (void)KWO_TRY(st.Run());  // 0 when the row was there already: first application keeps its time
  return Ok();
}

Status runSteps(sqlite::Conn& conn, std::span<const schema::Step> steps) {
  for (const schema::Step& step : steps) KWO_TRY(runStep(conn, step));
  return Ok();
}

// The table name is a bound value of the table-valued pragma, so no SQL text is ever built.
Result<bool> hasColumn(sqlite::Conn& conn, std::string_view table, std::string_view col) {
  sqlite::Statement st = KWO_TRY(conn.Cached("SELECT name FROM pragma_table_info(?1)"));
  st.Bind(1, table);
  while (KWO_TRY(st.Step())) {
    if (st.ColumnText(0) == col) return true;
  }
  return false;
}

Status addColumn(sqlite::Conn& conn, const schema::GuardedColumn& g) {
  if (KWO_TRY(hasColumn(conn, g.table, g.column))) return Ok();
  Status added = conn.Exec(g.alter);
  if (added) return Ok();
  // Another process migrating the same file may have added it between the check and the
  // addition ("duplicate column name"); the column being there is all this step wants.
  if (KWO_TRY(hasColumn(conn, g.table, g.column))) return Ok();
  return added;
}

Status addColumns(sqlite::Conn& conn, std::span<const schema::GuardedColumn> cols) {
  for (const schema::GuardedColumn& g : cols) KWO_TRY(addColumn(conn, g));
  return Ok();
}

struct CountedTable {
  const char* name;
  sqlite::Sql count;
};

constexpr std::array<CountedTable, 8> kCounted = {{
    {"merchants", "SELECT COUNT(*) FROM merchants"},
    {"api_keys", "SELECT COUNT(*) FROM api_keys"},
    {"wallets", "SELECT COUNT(*) FROM wallets"},
    {"payment_intents", "SELECT COUNT(*) FROM payment_intents"},
    {"transfers", "SELECT COUNT(*) FROM transfers"},
    {"webhook_endpoints", "SELECT COUNT(*) FROM webhook_endpoints"},
    {"events", "SELECT COUNT(*) FROM events"},
    {"webhook_deliveries", "SELECT COUNT(*) FROM webhook_deliveries"},
}};

Result<int64_t> countRows(sqlite::Conn& conn, sqlite::Sql sql) {
  sqlite::Statement st = KWO_TRY(conn.Cached(sql));
  if (!KWO_TRY(st.Step())) return int64_t{0};
  return st.ColumnInt(0);
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const StoreOptions& opts) {
  std::unique_ptr<sqlite::Database> db = KWO_TRY(sqlite::Database::Open(path));
  const Clock* clock = opts.clock != nullptr ? opts.clock : &SystemClock::Instance();
  std::unique_ptr<Store> store(new Store(std::move(db), opts, clock));
  {
    sqlite::Conn conn = store->db_->Lock();
    // The settings' failures are ignored: the file works without them, and a file that is not a
    // database fails at the first statement of the migration with SQLite's message. The busy
    // time-out comes first so that the WAL switch too waits for another process migrating the
    // same file instead of failing at once.
    (void)conn.Exec("PRAGMA busy_timeout = 5000");
    (void)conn.Exec("PRAGMA journal_mode = WAL");
    (void)conn.Exec("PRAGMA synchronous = NORMAL");
  }
  Status migrated = [&]() -> Status {
    sqlite::Conn conn = store->db_->Lock();
    KWO_TRY(store->migrate(conn));
    return store->checkCriticalIndexes(conn, opts.allowMissingCriticalIndexes);
  }();
  if (!migrated) {
    (void)store->Close();  // statements that ran before the failure stay applied
    return Fail(migrated.error());
  }
  return store;
}

Store::~Store() { (void)Close(); }

Status Store::Close() {
  {
    sqlite::Conn c = db_->Lock();
    flushPendingUsage(c);  // counts of answered requests are not dropped by an orderly stop
  }
  db_->Close();
  return Ok();
}

// No transaction around the steps: each statement is idempotent on its own, and a second process
// migrating the same file at the same time only ever finds work already done.
Status Store::migrate(sqlite::Conn& conn) {
  KWO_TRY(runSteps(conn, schema::Step1()));
  KWO_TRY(addColumns(conn, schema::Step1Columns()));
  KWO_TRY(migrateAuth(conn));
  return migrateCommercialHardening(conn);
}

Status Store::migrateAuth(sqlite::Conn& conn) {
  KWO_TRY(runSteps(conn, schema::Step2()));
  return addColumns(conn, schema::Step2Columns());
}

Status Store::migrateCommercialHardening(sqlite::Conn& conn) {
  KWO_TRY(runSteps(conn, schema::Step3()));
  KWO_TRY(addColumns(conn, schema::Step3Columns()));
  for (const schema::Step& step : schema::Closing()) {
    // A unique index that existing rows violate cannot be made; the start goes on and
    // checkCriticalIndexes decides whether the service may run without it.
    (void)runStep(conn, step);
  }
  return Ok();
}

Status Store::checkCriticalIndexes(sqlite::Conn& conn, bool allowMissing) {
  for (const char* name : schema::CriticalIndexes()) {
    sqlite::Statement st = KWO_TRY(conn.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1"));
    st.Bind(1, name);
    if (KWO_TRY(st.Step())) continue;
    if (allowMissing) {
      log::Printf("WARNING: merchant database index %s is missing: existing rows violate it; "
                  "running without it because the missing-index override is set",
                  name);
      continue;
    }
    return Fail(Error(ErrMissingCriticalIndex,
                      Sprintf("merchant database index %s is missing: existing rows violate it; repair the "
                              "rows or start with the missing-index override",
                              name)));
  }
  return Ok();
}

Store::ConnRef Store::conn() {
  if (txThread_.load(std::memory_order_acquire) == std::this_thread::get_id()) return ConnRef(txConn_);
  ConnRef c = connKeepingPendingUsage();
  // Whatever this statement reads, the counts of requests already answered are in the tables.
  if (usagePending_.load(std::memory_order_acquire)) flushPendingUsage(*c);
  return c;
}

Store::ConnRef Store::connKeepingPendingUsage() {
  if (txThread_.load(std::memory_order_acquire) == std::this_thread::get_id()) return ConnRef(txConn_);
  // A prvalue initialises the new object in place: Conn (the held lock) is never moved.
  return ConnRef(std::unique_ptr<sqlite::Conn>(new sqlite::Conn(db_->Lock())));
}

void Store::countUsage(const std::string& keyID, int64_t windowStart) {
  MutexLock l(usageMu_);
  ++pendingUsage_[{keyID, windowStart}];
  usagePending_.store(true, std::memory_order_release);
}

Store::UsageCounts Store::takePendingUsage() {
  MutexLock l(usageMu_);
  usagePending_.store(false, std::memory_order_release);
  return std::exchange(pendingUsage_, {});
}

void Store::restorePendingUsage(UsageCounts counts) {
  if (counts.empty()) return;
  MutexLock l(usageMu_);
  for (auto& [k, n] : counts) pendingUsage_[k] += n;
  usagePending_.store(true, std::memory_order_release);
}

Status Store::writeUsage(sqlite::Conn& c, const UsageCounts& counts) {
  for (const auto& [k, n] : counts) {
    // One upsert per row, so counts of other processes on the same row are added to, not lost.
    sqlite::Statement st = KWO_TRY(
        c.Cached("INSERT INTO api_key_usage_counters(api_key_id, window_start, count) VALUES(?1, ?2, ?3) "
                 "ON CONFLICT(api_key_id, window_start) DO UPDATE SET count = count + excluded.count"));
    st.Bind(1, k.first);
    st.Bind(2, k.second);
    st.Bind(3, n);
    KWO_TRY(st.Run());
  }
  return Ok();
}

void Store::flushPendingUsage(sqlite::Conn& c) {
  UsageCounts counts = takePendingUsage();
  if (counts.empty()) return;
  Status st = [&]() -> Status {
    sqlite::Transaction tx = KWO_TRY(sqlite::Transaction::Begin(c));
    KWO_TRY(writeUsage(tx.conn(), counts));
    return tx.Commit();
  }();
  if (!st) restorePendingUsage(std::move(counts));  // bookkeeping: the next write tries again
}

Status Store::WithTransaction(const std::function<Status()>& fn) {
  if (txThread_.load(std::memory_order_acquire) == std::this_thread::get_id()) return fn();
  sqlite::Conn c = db_->Lock();
  if (usagePending_.load(std::memory_order_acquire)) flushPendingUsage(c);
  sqlite::Transaction tx = KWO_TRY(sqlite::Transaction::Begin(c));
  txConn_ = &tx.conn();
  txThread_.store(std::this_thread::get_id(), std::memory_order_release);
  struct Leave {
    Store* s;
    ~Leave() {  // on every exit from fn, so no later call on this thread borrows a dead transaction
      s->txThread_.store(std::thread::id(), std::memory_order_release);
      s->txConn_ = nullptr;
    }
  };
  Status st = [&] {
    Leave leave{this};
    return fn();
  }();
  if (!st) return st;  // tx rolls back as it ends
  return tx.Commit();
}

Result<bool> Store::columnExists(std::string_view table, std::string_view col) {
  ConnRef c = conn();
  return hasColumn(*c, table, col);
}

Result<std::map<std::string, int64_t>> Store::DebugCounts() {
  ConnRef c = conn();
  std::map<std::string, int64_t> out;
  for (const CountedTable& t : kCounted) {
    auto n = countRows(*c, t.count);
    if (!n) return Fail(Errorf("count %s: %w", t.name, n.error()));
    out[t.name] = *n;
  }
  return out;
}

}  // namespace kwo::product::store
