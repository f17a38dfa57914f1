// Opening the wallet database and bringing its schema up to date.
#include <chrono>

#include "wallet/store/sqlite_store.h"

namespace kwo::wallet::store {
namespace {

using sqlite::Sql;

// Tables first, then the indexes on columns every schema version has.
constexpr Sql kCreate[] = {
    "CREATE TABLE IF NOT EXISTS outputs ("
    "gidx INTEGER PRIMARY KEY, "
    "txid TEXT NOT NULL, "
    "height INTEGER NOT NULL, "
    "vout INTEGER NOT NULL, "
    "amount INTEGER NOT NULL, "
    "commitment BLOB NOT NULL, "
    "tx_pub_key BLOB NOT NULL, "
    "one_time_pub_key BLOB NOT NULL, "
    "shared_secret BLOB NOT NULL, "
    "memo_text TEXT NOT NULL DEFAULT '', "
    "one_time_priv BLOB, "
    "key_image BLOB UNIQUE, "
    "xolun_v3 INTEGER NOT NULL DEFAULT 0, "
    "xolun_asset_id BLOB, "
    "xolun_raw_commitment BLOB, "
    "xolun_spend_secret BLOB, "
    "xolun_same_witness_seed BLOB, "
    "xolun_masking_seed BLOB, "
    "xolun_encrypted_note BLOB, "
    "is_change INTEGER NOT NULL DEFAULT 0, "
    "is_spent INTEGER NOT NULL DEFAULT 0, "
    "spent_at_height INTEGER NOT NULL DEFAULT 0, "
    "spent_by_txid TEXT, "
    "is_frozen INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS idx_outputs_key_image ON outputs(key_image)",
    "CREATE TABLE IF NOT EXISTS metadata (k TEXT PRIMARY KEY, v BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sent_transactions ("
    "txid TEXT PRIMARY KEY, "
    "recipient_address TEXT NOT NULL, "
    "sent_amount INTEGER NOT NULL, "
    "fee INTEGER NOT NULL, "
    "raw_tx_hex TEXT NOT NULL DEFAULT '', "
    "memo_text TEXT NOT NULL DEFAULT '', "
    "idempotency_key TEXT NOT NULL DEFAULT '', "
    "state TEXT NOT NULL DEFAULT 'built', "
    "last_error TEXT NOT NULL DEFAULT '', "
    "last_status TEXT NOT NULL DEFAULT '', "
    "created_at INTEGER NOT NULL DEFAULT 0, "
    "updated_at INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS sent_inputs ("
    "txid TEXT NOT NULL, "
    "gidx INTEGER NOT NULL, "
    "key_image BLOB, "
    "PRIMARY KEY (txid, gidx))",
    "CREATE INDEX IF NOT EXISTS idx_sent_inputs_gidx ON sent_inputs(gidx)",
};

// Columns that older wallets lack, in the order they are added.
struct ColumnAddition {
  const char* table;
  const char* column;
  Sql add;
};

constexpr ColumnAddition kAdditions[] = {
    {"outputs", "memo_text", "ALTER TABLE outputs ADD COLUMN memo_text TEXT NOT NULL DEFAULT ''"},
    {"outputs", "xolun_v3", "ALTER TABLE outputs ADD COLUMN xolun_v3 INTEGER NOT NULL DEFAULT 0"},
    {"outputs", "xolun_asset_id", "ALTER TABLE outputs ADD COLUMN xolun_asset_id BLOB"},
    {"outputs", "xolun_raw_commitment", "ALTER TABLE outputs ADD COLUMN xolun_raw_commitment BLOB"},
    {"outputs", "xolun_spend_secret", "ALTER TABLE outputs ADD COLUMN xolun_spend_secret BLOB"},
    {"outputs", "xolun_same_witness_seed", "ALTER TABLE outputs ADD COLUMN xolun_same_witness_seed BLOB"},
    {"outputs", "xolun_masking_seed", "ALTER TABLE outputs ADD COLUMN xolun_masking_seed BLOB"},
    {"outputs", "xolun_encrypted_note", "ALTER TABLE outputs ADD COLUMN xolun_encrypted_note BLOB"},
    {"sent_transactions", "raw_tx_hex", "ALTER TABLE sent_transactions ADD COLUMN raw_tx_hex TEXT NOT NULL DEFAULT ''"},
    {"sent_transactions", "memo_text", "ALTER TABLE sent_transactions ADD COLUMN memo_text TEXT NOT NULL DEFAULT ''"},
    {"sent_transactions", "idempotency_key",
     "ALTER TABLE sent_transactions ADD COLUMN idempotency_key TEXT NOT NULL DEFAULT ''"},
    {"sent_transactions", "state", "ALTER TABLE sent_transactions ADD COLUMN state TEXT NOT NULL DEFAULT 'built'"},
    {"sent_transactions", "last_error", "ALTER TABLE sent_transactions ADD COLUMN last_error TEXT NOT NULL DEFAULT ''"},
    {"sent_transactions", "last_status",
     "ALTER TABLE sent_transactions ADD COLUMN last_status TEXT NOT NULL DEFAULT ''"},
    {"sent_transactions", "created_at", "ALTER TABLE sent_transactions ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0"},
    {"sent_transactions", "updated_at", "ALTER TABLE sent_transactions ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0"},
};

Result<bool> hasColumn(sqlite::Conn& conn, const char* table, std::string_view column) {
  // The table-valued form of PRAGMA table_info takes the table name as a bound value.
  sqlite::Statement st = KWO_TRY(conn.Prepare("SELECT name FROM pragma_table_info(?1)"));
  st.Bind(1, table);
  bool found = false;
  while (KWO_TRY(st.Step())) {
    if (st.ColumnText(0) == column) found = true;  // exact, case-sensitive, as the names were written
  }
  return found;
}

// Every statement is idempotent, so an interrupted upgrade continues at the next open.
Status migrate(sqlite::Conn& conn) {
  for (const Sql& sql : kCreate) KWO_TRY(conn.Exec(sql));
  for (const ColumnAddition& a : kAdditions) {
    if (!KWO_TRY(hasColumn(conn, a.table, a.column))) KWO_TRY(conn.Exec(a.add));
  }
  KWO_TRY(conn.Exec(
      "CREATE INDEX IF NOT EXISTS idx_sent_transactions_idempotency_key ON sent_transactions(idempotency_key)"));
  // Outputs without a key image must not collide on the unique key image: NULLs never do.
  KWO_TRY(conn.Exec("UPDATE outputs SET key_image = NULL WHERE key_image IS NOT NULL AND length(key_image) = 0"));
  return Ok();
}

}  // namespace

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::unique_ptr<SQLiteStore>> OpenSQLite(const std::string& path) {
  std::unique_ptr<sqlite::Database> db = KWO_TRY(sqlite::Database::Open(path));
  {
    sqlite::Conn conn = db->Lock();
    // Their failures are ignored: a file that is no database fails in the migration instead,
    // with SQLite's message, and a journal mode that cannot change yet still works.
    (void)conn.Exec("PRAGMA journal_mode=WAL");
    (void)conn.Exec("PRAGMA busy_timeout=5000");
    (void)conn.Exec("PRAGMA synchronous=NORMAL");
    KWO_TRY(migrate(conn));
  }
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(std::move(db)));
}

void SQLiteStore::Close() { db_->Close(); }

}  // namespace kwo::wallet::store
