// Opening and migrating the merchant database on real files: the schema a new file gets, what a
// second open leaves alone, how files of earlier schemas are brought up to date, and the unique
// indexes that guard money and identity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "product/store/store.h"
#include "product/support/schema_list.h"
#include "product/support/store_fixture.h"
#include "sqlite/sqlite.h"
#include "support/tempdir.h"

namespace kwo::product::store {
namespace {

using product::testing::QueryInt;
using product::testing::QueryText;
using product::testing::ReadSchemaList;
using product::testing::RunRawSQL;
using product::testing::StoreFixture;

// Opens the store on real files in temporary directories, then checks the result mostly through
// separate raw-SQL helpers, so the assertions look at the file itself and not at the store's own
// view of it. Fixture tests begin with a store already open on a new file. The old-schema and
// violation tests first build a file by hand with RunRawSQL and only then call Store::Open,
// because migration happens inside that call. The damaged-file and two-process tests cover the
// ways an open can go wrong: a file that must be left untouched, and two migrations racing on one
// path.
constexpr const char* kGolden = "tests/product/store/testdata/merchant_schema.golden";

// Picks the column names of one table out of the flat schema list, where a "table X" line is
// followed by its columns, each indented by two spaces. A line such as "  0 id TEXT" yields "id":
// the first word is the position, the second the name. An absent table gives an empty vector, so a
// comparison against it fails instead of reading past the end.
std::vector<std::string> columnsOf(const std::vector<std::string>& list, const std::string& table) {
  std::vector<std::string> out;
  auto it = std::find(list.begin(), list.end(), "table " + table);
  if (it == list.end()) return out;
  // The first step skips the "table" line itself; the first line without the indent belongs to the
  // next entry and ends the scan.
  for (++it; it != list.end() && it->starts_with("  "); ++it) {
    std::istringstream line(*it);
    std::string cid, name;
    line >> cid >> name;
    out.push_back(name);
  }
  return out;
}

std::vector<std::string> lastOf(const std::vector<std::string>& v, size_t n) {
  // The clamp keeps the start iterator inside the vector: with one column and n = 4 it returns
  // that one column, where an unclamped subtraction would step before begin().
  return std::vector<std::string>(v.end() - std::ptrdiff_t(std::min(n, v.size())), v.end());
}

using SchemaTest = StoreFixture;

TEST_F(SchemaTest, NewFileMatchesTheGoldenList) {
  const std::vector<std::string> list = ReadSchemaList(path()).value();
  EXPECT_EQ(list, product::testing::GoldenList(kGolden, list));

  // Column lines start with blanks, so the prefix "table " counts each table once and none of its
  // columns.
  const auto tables = std::count_if(list.begin(), list.end(), [](const std::string& l) { return l.starts_with("table "); });
  const auto named = std::count_if(list.begin(), list.end(), [](const std::string& l) {
    // SQLite itself creates the sqlite_autoindex_ entries for PRIMARY KEY and UNIQUE constraints,
    // so they are left out and only indexes created by name are counted.
    return l.starts_with("index ") && !l.starts_with("index sqlite_autoindex_");
  });
  // The fixed totals are a second check beside the golden list: a table or index lost from both
  // the schema and the golden file would still show here.
  EXPECT_EQ(tables, 44);
  EXPECT_EQ(named, 34);

  // Columns added by guarded addition come last on a new file.
  EXPECT_EQ(lastOf(columnsOf(list, "transfers"), 2), (std::vector<std::string>{"wtxid", "raw_tx_b64"}));
  EXPECT_EQ(lastOf(columnsOf(list, "webhook_outbox"), 4),
            (std::vector<std::string>{"attempt_count", "next_attempt_at", "last_error", "delivered_at"}));
  EXPECT_EQ(lastOf(columnsOf(list, "transfer_split_children"), 2),
            (std::vector<std::string>{"child_txid", "last_error"}));
  EXPECT_EQ(lastOf(columnsOf(list, "input_reservations"), 1), (std::vector<std::string>{"txid"}));

  EXPECT_EQ(QueryInt(path(), "SELECT COUNT(*) FROM schema_migrations WHERE checksum = 'builtin'").value(), 4);
  // The inner query sorts the rows because group_concat promises no order of its own. Text order
  // equals numeric order here since the versions all have two digits.
  EXPECT_EQ(QueryText(path(), "SELECT group_concat(version, ',') FROM (SELECT version FROM schema_migrations ORDER BY version)")
                .value(),
            "v38_commercial_hardening,v39_commercial_completion,v40_closure_hardening,v41_final_closure");
  // Stamped by the database's clock, not the store's hand-driven one.
  EXPECT_GT(QueryInt(path(), "SELECT MIN(applied_at) FROM schema_migrations").value(), kStartUnix);
}

// Asks the store's own connection, because busy_timeout and synchronous belong to a connection and
// are not saved in the file; a helper connection would report its own values. The timeout is in
// milliseconds, so a blocked statement waits up to five seconds for a lock.
TEST_F(SchemaTest, ConnectionSettings) {
  sqlite::Conn conn = store().database().Lock();
  auto text = [&](sqlite::Sql sql) {
    sqlite::Statement st = conn.Prepare(sql).value();
    EXPECT_TRUE(st.Step().value());
    return st.ColumnText(0);
  };
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text("PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(text("PRAGMA synchronous"), "1");  // NORMAL
}

// A umask of 0 removes no permission bits, so the owner-only mode has to come from the store
// itself and cannot be a side effect of the environment.
TEST(SchemaFiles, DatabaseAndItsSideFilesAreOwnerOnlyWhateverTheUmask) {
  kwo::testing::TempDir dir;
  // The umask belongs to the whole process. It is put back right after the open and before the
  // first ASSERT, which could leave the test early and let later tests run with mask 0.
  const mode_t old = ::umask(0);
  auto store = Store::Open(dir / "merchantd.sqlite");
  ::umask(old);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // The store has to stay open during this loop: SQLite normally removes the -wal and -shm files
  // when the last connection closes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    const std::string p = dir / (std::string("merchantd.sqlite") + suffix);
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file-type bits that st_mode also carries, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

TEST_F(SchemaTest, SecondOpenChangesNothing) {
  // Mark the version rows so that a re-stamp, even within the same second, would show.
  ASSERT_TRUE(RunRawSQL(path(), {"UPDATE schema_migrations SET applied_at = 1234"}));
  // Taken after the marking update and before the close, so the only thing between the two lists
  // is the second open.
  const std::vector<std::string> before = ReadSchemaList(path()).value();
  CloseStore();
  OpenStore();
  EXPECT_EQ(ReadSchemaList(path()).value(), before);
  // Both counts are needed. A re-stamped row would lower the first, while an extra version row
  // would leave the first at 4 and raise only the second.
  EXPECT_EQ(QueryInt(path(), "SELECT COUNT(*) FROM schema_migrations WHERE applied_at = 1234").value(), 4);
  EXPECT_EQ(QueryInt(path(), "SELECT COUNT(*) FROM schema_migrations").value(), 4);
}

// SQLite matches column names without regard to case, so the exact match has to come from
// columnExists. An unknown table answers false and is not an error, and the name containing a
// quote must be treated as plain data, not as part of the SQL.
TEST_F(SchemaTest, ColumnExistsIsExactAndCaseSensitive) {
  struct Case {
    const char* table;
    const char* col;
    bool want;
  } cases[] = {
      {"transfers", "memo_text", true},  {"transfers", "MEMO_TEXT", false}, {"transfers", "memo_tex", false},
      {"transfers", "memo_text ", false}, {"webhook_outbox", "delivered_at", true},
      {"no_such_table", "id", false},     {"transfers", "x') OR 1=1 --", false},
  };
  for (const Case& c : cases) EXPECT_EQ(store().columnExists(c.table, c.col).value(), c.want) << c.table << "." << c.col;
}

// Comparing the whole map also fixes the set of names: a ninth table in the result would fail just
// as a wrong count would.
TEST_F(SchemaTest, DebugCountsOfANewFileAreEightZeros) {
  const std::map<std::string, int64_t> want = {
      {"api_keys", 0}, {"events", 0},    {"merchants", 0},         {"payment_intents", 0},
      {"transfers", 0}, {"wallets", 0}, {"webhook_deliveries", 0}, {"webhook_endpoints", 0},
  };
  EXPECT_EQ(store().DebugCounts().value(), want);

  // The row is written through a different connection, so the second call has to read the file
  // again to see it.
  ASSERT_TRUE(RunRawSQL(path(), {"INSERT INTO merchants (id, name, state, created_at, updated_at) "
                                 "VALUES ('mrc_1', 'shop', 'active', 1, 1)"}));
  EXPECT_EQ(store().DebugCounts().value().at("merchants"), 1);
}

// One uncountable table fails the whole call, so a caller gets no partial map, and the prefix of
// the message says which count went wrong.
TEST_F(SchemaTest, DebugCountsNamesTheTableThatFailed) {
  ASSERT_TRUE(RunRawSQL(path(), {"DROP TABLE webhook_deliveries"}));
  auto counts = store().DebugCounts();
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error().message(), "count webhook_deliveries: no such table: webhook_deliveries");
}

TEST_F(SchemaTest, IdempotencyKeysAreUniquePerMerchantWhenNotEmpty) {
  sqlite::Conn conn = store().database().Lock();
  // Only the id, merchant and key vary between calls, so a refusal can come only from the primary
  // key or from the merchant and key pair; the ids are all different.
  auto insert = [&](const char* id, const char* merchant, const char* key) {
    sqlite::Statement st = conn.Prepare(
                                   "INSERT INTO transfers (id, merchant_id, wallet_id, to_address, amount, fee, fee_mode, "
                                   "idempotency_key, state, created_at, updated_at) "
                                   "VALUES (?1, ?2, 'wal_1', 'addr', 1, 1, 'auto', ?3, 'pending', 1, 1)")
                               .value();
    st.Bind(1, id);
    st.Bind(2, merchant);
    st.Bind(3, key);
    return st.Run();
  };
  // Two empty keys of one merchant may coexist, and "k1" may be used once by each merchant. Only
  // tr_5, which repeats the pair of tr_3, is refused.
  EXPECT_TRUE(insert("tr_1", "mrc_a", ""));
  EXPECT_TRUE(insert("tr_2", "mrc_a", ""));
  EXPECT_TRUE(insert("tr_3", "mrc_a", "k1"));
  EXPECT_TRUE(insert("tr_4", "mrc_b", "k1"));
  auto dup = insert("tr_5", "mrc_a", "k1");
  ASSERT_FALSE(dup.has_value());
  // The error answers to both the specific and the general kind, so callers may test for either
  // one.
  EXPECT_TRUE(Is(dup.error(), sqlite::ErrUniqueConstraint));
  EXPECT_TRUE(Is(dup.error(), sqlite::ErrConstraint));
}

// A transfers table of an earlier schema, without the columns later schemas added.
TEST(SchemaOldFiles, OldTransfersTableGainsTheGuardedColumnsWithTheirDefaults) {
  kwo::testing::TempDir dir;
  const std::string path = dir / "merchantd.sqlite";
  // Only this one table exists beforehand. Its row lets the test see what value existing data
  // receives, not just that the columns appear.
  ASSERT_TRUE(RunRawSQL(path, {
      "CREATE TABLE transfers (id TEXT PRIMARY KEY, merchant_id TEXT NOT NULL, wallet_id TEXT NOT NULL, "
      "to_address TEXT NOT NULL, amount INTEGER NOT NULL, fee INTEGER NOT NULL, fee_mode TEXT NOT NULL, "
      "fee_safety REAL NOT NULL DEFAULT 1.1, max_auto_fee INTEGER NOT NULL DEFAULT 0, "
      "idempotency_key TEXT NOT NULL DEFAULT '', txid TEXT NOT NULL DEFAULT '', "
      "raw_tx_hex TEXT NOT NULL DEFAULT '', vweight INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL, "
      "last_status TEXT NOT NULL DEFAULT '', last_error TEXT NOT NULL DEFAULT '', "
      "confirmed_at INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)",
      "INSERT INTO transfers (id, merchant_id, wallet_id, to_address, amount, fee, fee_mode, state, created_at, "
      "updated_at) VALUES ('tr_old', 'mrc_1', 'wal_1', 'addr', 5, 1, 'auto', 'confirmed', 10, 10)",
  }));
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  for (const char* col : {"wtxid", "raw_tx_b64", "memo_text", "client_asserted_to_address", "client_asserted_amount",
                          "chain_verified_recipient_amount", "transfer_intent_id", "transfer_intent_hash",
                          "privacy_tx_intent_binding", "rebroadcast_attempts", "last_rebroadcast_at",
                          "rebroadcast_result", "miner_inclusion_json"}) {
    EXPECT_TRUE((*store)->columnExists("transfers", col).value()) << col;
  }
  // In SQL, joining NULL to text gives NULL, so the result is "|||" only if all four columns hold
  // an empty string.
  EXPECT_EQ(QueryText(path, "SELECT memo_text || '|' || wtxid || '|' || raw_tx_b64 || '|' || rebroadcast_result "
                            "FROM transfers WHERE id = 'tr_old'")
                .value(),
            "|||");
  EXPECT_EQ(QueryInt(path, "SELECT client_asserted_amount + chain_verified_recipient_amount + rebroadcast_attempts "
                           "+ last_rebroadcast_at FROM transfers WHERE id = 'tr_old'")
                .value(),
            0);
  // The rest of the schema is complete too.
  EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'").value(), 44);
}

// Old rows that violate a guarding unique index: the index cannot be made, and the store must not
// run silently without it.
struct Violation {
  // The index that cannot be built over oldRows; the test looks for this name in the error and in
  // the log.
  const char* index;
  // Statements run before the store first sees the file: one creates the old table, the next
  // inserts two rows that collide.
  std::vector<sqlite::Sql> oldRows;
};

// The parameter is a position in kViolations, not a value with a meaning of its own.
class SchemaViolations : public ::testing::TestWithParam<int> {};

// The first entry has output 7 of wal_1 held by a "reserved" and a "broadcasted" row, both of
// which count as active. The second credits output 3 of 'aa' twice to pi_1. The third credits it
// to pi_1 and pi_2, which the per-intent index accepts and the global one refuses. The second pair
// breaks both credit indexes, and the expected name shows that the per-intent one is reported
// first.
const Violation kViolations[] = {
    {"uniq_active_input_reservation",
     {"CREATE TABLE input_reservations (reservation_id TEXT PRIMARY KEY, wallet_id TEXT NOT NULL, "
      "transfer_id TEXT NOT NULL, attempt_id TEXT NOT NULL DEFAULT '', gidx INTEGER NOT NULL DEFAULT 0, "
      "key_image TEXT NOT NULL DEFAULT '', amount INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL, "
      "expires_at INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)",
      "INSERT INTO input_reservations (reservation_id, wallet_id, transfer_id, gidx, state, created_at, updated_at) "
      "VALUES ('res_1', 'wal_1', 'tr_1', 7, 'reserved', 1, 1), ('res_2', 'wal_1', 'tr_2', 7, 'broadcasted', 1, 1)"}},
    {"uniq_payment_credit_output",
     {"CREATE TABLE payment_credits (id TEXT PRIMARY KEY, merchant_id TEXT NOT NULL, "
      "payment_intent_id TEXT NOT NULL, wallet_id TEXT NOT NULL, txid TEXT NOT NULL DEFAULT '', "
      "gidx INTEGER NOT NULL DEFAULT 0, amount INTEGER NOT NULL, state TEXT NOT NULL, "
      "credited_at INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)",
      "INSERT INTO payment_credits (id, merchant_id, payment_intent_id, wallet_id, txid, gidx, amount, state, "
      "created_at, updated_at) VALUES ('cred_1', 'mrc_1', 'pi_1', 'wal_1', 'aa', 3, 5, 'credited', 1, 1), "
      "('cred_2', 'mrc_1', 'pi_1', 'wal_1', 'aa', 3, 5, 'credited', 1, 1)"}},
    {"uniq_payment_credit_global_output",
     {"CREATE TABLE payment_credits (id TEXT PRIMARY KEY, merchant_id TEXT NOT NULL, "
      "payment_intent_id TEXT NOT NULL, wallet_id TEXT NOT NULL, txid TEXT NOT NULL DEFAULT '', "
      "gidx INTEGER NOT NULL DEFAULT 0, amount INTEGER NOT NULL, state TEXT NOT NULL, "
      "credited_at INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)",
      "INSERT INTO payment_credits (id, merchant_id, payment_intent_id, wallet_id, txid, gidx, amount, state, "
      "created_at, updated_at) VALUES ('cred_1', 'mrc_1', 'pi_1', 'wal_1', 'aa', 3, 5, 'credited', 1, 1), "
      "('cred_2', 'mrc_1', 'pi_2', 'wal_1', 'aa', 3, 5, 'credited', 1, 1)"}},
};

TEST_P(SchemaViolations, MissingGuardIndexFailsOpenUnlessOverridden) {
  const Violation& v = kViolations[GetParam()];
  kwo::testing::TempDir dir;
  const std::string path = dir / "merchantd.sqlite";
  ASSERT_TRUE(RunRawSQL(path, v.oldRows));

  // The refused open comes first and must leave the offending rows in place, since the second open
  // works on the same file and needs the same violation.
  auto refused = Store::Open(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrMissingCriticalIndex));
  EXPECT_EQ(refused.error().message(),
            std::string("merchant database index ") + v.index +
                " is missing: existing rows violate it; repair the rows or start with the missing-index override");

  std::vector<std::string> lines;
  // The sink captures the local vector by reference, so it is removed directly after the open,
  // before an ASSERT can end the test and leave the logger pointing at a dead vector.
  log::SetSinkForTest([&](const std::string& line) { lines.push_back(line); });
  auto allowed = Store::Open(path, StoreOptions{.allowMissingCriticalIndexes = true});
  log::SetSinkForTest(nullptr);
  ASSERT_TRUE(allowed.has_value()) << allowed.error().message();
  const auto mentions = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(std::string("index ") + v.index + " is missing") != std::string::npos;
  });
  // The override lets the store start but still reports the missing guard, once per open.
  EXPECT_EQ(mentions, 1);
  // The other guards were made as usual.
  EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_transfers_idempotency'").value(), 1);
}

// Range excludes its upper end, so three entries give parameters 0, 1 and 2, and a new entry in
// kViolations is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Guards, SchemaViolations, ::testing::Range(0, int(std::size(kViolations))));

// Reads the bytes unaltered. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Each damaged copy must be refused with the same error kind, and refusing must not write to it,
// so that whatever can still be recovered from the file is not lost.
TEST(SchemaBadInput, GarbledOrTruncatedFileFailsAndStaysUnchanged) {
  kwo::testing::TempDir dir;
  const std::string good = dir / "good.sqlite";
  ASSERT_TRUE(Store::Open(good).has_value());
  // Folds pages still waiting in the WAL into the main file, so that reading this one file gives
  // the complete database.
  ASSERT_TRUE(RunRawSQL(good, {"PRAGMA wal_checkpoint(TRUNCATE)"}));
  const std::string whole = readFile(good);
  // Keeps the half-size cut meaningful: half of more than 8192 bytes is over 4096, so that case
  // retains the full 100-byte SQLite header and loses later pages.
  ASSERT_GT(whole.size(), 8192u);

  // A file in rollback-journal mode whose schema spans more pages than survive the truncation:
  // the WAL switch must not rewrite its header.
  const std::string rollback = dir / "rollback.sqlite";
  ASSERT_TRUE(Store::Open(rollback).has_value());
  ASSERT_TRUE(RunRawSQL(rollback, {"PRAGMA journal_mode = DELETE"}));
  const std::string rollbackWhole = readFile(rollback);

  std::string garbled = whole;
  // Starts at byte 0 and so hits the "SQLite format 3" signature at offsets 0, 7 and 14. XOR with
  // a nonzero value is certain to change each byte it touches.
  for (size_t i = 0; i < garbled.size(); i += 7) garbled[i] = char(garbled[i] ^ 0x5a);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbled", garbled},
      {"truncated-header", whole.substr(0, 50)},
      {"truncated-pages", whole.substr(0, whole.size() / 2)},
      {"noise", std::string(4096, '\x7f')},
      {"truncated-rollback", rollbackWhole.substr(0, 8192)},
  };
  for (const Case& c : cases) {
    const std::string p = dir / (std::string(c.name) + ".sqlite");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the store opens it.
    std::ofstream(p, std::ios::binary) << c.bytes;
    auto store = Store::Open(p);
    ASSERT_FALSE(store.has_value()) << c.name;
    EXPECT_FALSE(store.error().message().empty());
    EXPECT_TRUE(Is(store.error(), sqlite::ErrNotADatabase)) << c.name << ": " << store.error().message();
    // A -wal file would show that the open had got as far as writing in WAL mode.
    EXPECT_FALSE(std::filesystem::exists(p + "-wal")) << c.name;
    EXPECT_EQ(readFile(p), c.bytes) << c.name;
  }
}

// Two processes starting on one new file at the same moment both migrate it.
TEST(SchemaConcurrency, TwoProcessesMigrateOneFileAtOnce) {
  // The interleaving differs from run to run, so several rounds, each on a new file, give a race
  // more chances to show.
  for (int round = 0; round < 5; ++round) {
    kwo::testing::TempDir dir;
    const std::string path = dir / "merchantd.sqlite";
    // The pipe is a starting gate: both children block in read until the parent closes its write
    // end, which releases them together.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t kids[2];
    for (pid_t& kid : kids) {
      kid = ::fork();
      ASSERT_GE(kid, 0);
      if (kid == 0) {
        ::close(go[1]);
        char b;
        // A read of 0 means end of file, the expected release. The child closes its own copy of
        // the write end first, or it would hold the pipe open and wait forever.
        if (::read(go[0], &b, 1) != 0) ::_exit(3);  // released when the parent closes its end
        // The child leaves through _exit whatever the outcome, so it never goes on to run the
        // parent's loop or the remaining tests.
        auto store = Store::Open(path);
        if (!store) {
          std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
          ::_exit(1);
        }
        ::_exit(0);
      }
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t kid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(kid, &status, 0), kid);
      // WIFEXITED is checked first because the exit code has meaning only for a normal exit; a
      // child killed by a signal counts as a failure.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    // Four rows, not eight: both processes succeed, yet each version is recorded once.
    EXPECT_EQ(QueryInt(path, "SELECT COUNT(*) FROM schema_migrations").value(), 4);
    EXPECT_EQ(ReadSchemaList(path).value(), product::testing::GoldenList(kGolden, {}));
  }
}

}  // namespace
}  // namespace kwo::product::store
