// The SQLite wrapper against real database files: binding, transactions, errors, file modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/tempdir.h"
#include "sqlite/sqlite.h"

namespace kwo::sqlite {
namespace {

// Gives each test its own database file holding an empty table t. The directory is declared before
// the database, so the database is destroyed first, while the directory object still exists.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = Database::Open(dir_ / "t.sqlite").value();
    Conn conn = db_->Lock();
    ASSERT_TRUE(conn.Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"));
  }

  // Takes its own Conn, so the tests call it after the block holding theirs has ended.
  int64_t count() {
    Conn conn = db_->Lock();
    Statement st = conn.Prepare("SELECT COUNT(*) FROM t").value();
    EXPECT_TRUE(st.Step().value());
    return st.ColumnInt(0);
  }

  // Returns the failure instead of asserting, so each caller decides whether a refused insert is
  // expected.
  Status insert(Conn& conn, int64_t k) {
    Statement st = KWO_TRY(conn.Prepare("INSERT INTO t (k, v) VALUES (?1, NULL)"));
    st.Bind(1, k);
    (void)KWO_TRY(st.Run());
    return Ok();
  }

  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(SqliteTest, EmptyBlobStaysABlobAndNullStaysNull) {
  Conn conn = db_->Lock();
  Statement ins = conn.Prepare("INSERT INTO t (k, v) VALUES (?1, ?2)").value();
  ins.Bind(1, int64_t{1});
  // An empty span has a null data pointer, and sqlite3_bind_blob stores NULL when given one. The
  // wrapper has to treat this case apart to keep an empty blob a blob.
  ins.Bind(2, ByteSpan());
  ASSERT_TRUE(ins.Run());
  // Binding again straight after Run works only because Run leaves the statement reset.
  ins.Bind(1, int64_t{2});
  ins.BindNull(2);
  ASSERT_TRUE(ins.Run());
  Statement sel = conn.Prepare("SELECT typeof(v), length(v) FROM t ORDER BY k").value();
  ASSERT_TRUE(sel.Step().value());
  EXPECT_EQ(sel.ColumnText(0), "blob");
  EXPECT_EQ(sel.ColumnInt(1), 0);
  ASSERT_TRUE(sel.Step().value());
  EXPECT_EQ(sel.ColumnText(0), "null");
  // length(NULL) is itself NULL, while the empty blob above has length 0.
  EXPECT_TRUE(sel.ColumnIsNull(1));
  EXPECT_FALSE(sel.Step().value());
}

TEST_F(SqliteTest, UnsignedValuesKeepTheirBits) {
  Conn conn = db_->Lock();
  // SQLite integers are signed 64-bit, so the last two values pass through as negatives: 1 << 63
  // as the smallest int64 and the maximum as -1. Reading must undo the same conversion.
  for (uint64_t v : {uint64_t{0}, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()}) {
    Statement st = conn.Prepare("SELECT ?1").value();
    st.BindU64(1, v);
    ASSERT_TRUE(st.Step().value());
    EXPECT_EQ(st.ColumnU64(0), v);
  }
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    Conn conn = db_->Lock();
    // Declared after conn and so destroyed before it, which lets the rollback at the end of the
    // block still use the connection.
    Transaction tx = Transaction::Begin(conn).value();
    ASSERT_TRUE(insert(conn, 1));
  }
  EXPECT_EQ(count(), 0);
  {
    Conn conn = db_->Lock();
    Transaction tx = Transaction::Begin(conn).value();
    ASSERT_TRUE(insert(conn, 2));
    ASSERT_TRUE(tx.Commit());
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, ErrorsCarrySQLiteMessageAndTheStatementIsReusable) {
  Conn conn = db_->Lock();
  ASSERT_TRUE(insert(conn, 7));
  Statement st = conn.Prepare("INSERT INTO t (k, v) VALUES (?1, NULL)").value();
  st.Bind(1, int64_t{7});
  auto dup = st.Run();
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), ErrConstraint));
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.k");
  // SQLite refuses to bind on a statement that has been stepped and not reset, so the failed Run
  // must have reset it too.
  st.Bind(1, int64_t{8});
  EXPECT_EQ(st.Run().value(), 1);

  // An unknown column is found while compiling, so the error comes from Prepare and not from a
  // later run.
  auto bad = conn.Prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such column: nope");
}

TEST_F(SqliteTest, BindErrorIsReportedByTheNextRun) {
  Conn conn = db_->Lock();
  Statement st = conn.Prepare("INSERT INTO t (k, v) VALUES (?1, NULL)").value();
  st.Bind(1, int64_t{1});
  // Bind returns nothing to check, so the wrapper must remember this failure until the statement
  // is run.
  st.Bind(2, int64_t{2});  // no such parameter
  auto r = st.Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "column index out of range");
  st.Bind(1, int64_t{1});
  // Shows that the remembered error is cleared once reported, and that the failed run wrote
  // nothing: otherwise key 1 would already exist and this insert would be refused.
  EXPECT_EQ(st.Run().value(), 1);
}

TEST_F(SqliteTest, ClosedDatabaseRefusesStatements) {
  db_->Close();
  // Closing twice is allowed. Lock still hands out a Conn afterwards, and the refusal comes when
  // that is used.
  db_->Close();
  Conn conn = db_->Lock();
  auto r = conn.Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed));
}

TEST_F(SqliteTest, UniqueRefusalsAreToldFromOtherConstraints) {
  Conn conn = db_->Lock();
  ASSERT_TRUE(conn.Exec("CREATE TABLE u (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, n INTEGER NOT NULL CHECK (n > 0))"));
  ASSERT_TRUE(conn.Exec("INSERT INTO u (id, name, n) VALUES ('a', 'x', 1)"));
  struct Case {
    Sql sql;
    bool unique;
    const char* msg;
  } cases[] = {
      {"INSERT INTO u (id, name, n) VALUES ('a', 'y', 1)", true, "UNIQUE constraint failed: u.id"},
      {"INSERT INTO u (id, name, n) VALUES ('b', 'x', 1)", true, "UNIQUE constraint failed: u.name"},
      {"INSERT INTO u (id, name, n) VALUES ('c', NULL, 1)", false, "NOT NULL constraint failed: u.name"},
      {"INSERT INTO u (id, name, n) VALUES ('d', 'z', 0)", false, "CHECK constraint failed: n > 0"},
  };
  for (const Case& c : cases) {
    auto r = conn.Exec(c.sql);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().message(), c.msg);
    // A unique refusal matches the general constraint error as well, so callers testing for the
    // broader one still catch it.
    EXPECT_TRUE(Is(r.error(), ErrConstraint)) << c.msg;
    EXPECT_EQ(Is(r.error(), ErrUniqueConstraint), c.unique) << c.msg;
  }
}

TEST_F(SqliteTest, CachedStatementsAreReusedAndResetWhenReleased) {
  Conn conn = db_->Lock();
  for (int64_t k = 1; k <= 3; ++k) {
    // The same SQL text on each pass, so later passes can reuse the compiled statement with a new
    // key bound.
    Statement st = conn.Cached("INSERT INTO t (k, v) VALUES (?1, NULL)").value();
    st.Bind(1, k);
    EXPECT_EQ(st.Run().value(), 1);
    EXPECT_EQ(conn.Changes(), 1);
  }
  {
    // Left mid-row: releasing the handle resets it, so it holds no read of the table.
    Statement st = conn.Cached("SELECT k FROM t ORDER BY k").value();
    ASSERT_TRUE(st.Step().value());
    EXPECT_EQ(st.ColumnInt(0), 1);
  }
  {
    Statement st = conn.Cached("SELECT k FROM t ORDER BY k").value();
    ASSERT_TRUE(st.Step().value());
    EXPECT_EQ(st.ColumnInt(0), 1);  // from the first row again, not the second
  }
  ASSERT_TRUE(conn.Exec("DELETE FROM t WHERE k >= 2"));
  // Keys 2 and 3 of the three inserted rows are gone; key 1 stays for the read below.
  EXPECT_EQ(conn.Changes(), 2);
  // A writer on another connection is not blocked by a statement that was left mid-row.
  {
    Statement st = conn.Cached("SELECT k FROM t ORDER BY k").value();
    ASSERT_TRUE(st.Step().value());
  }
  auto other = Database::Open(dir_ / "t.sqlite").value();
  Conn oc = other->Lock();
  EXPECT_TRUE(oc.Exec("INSERT INTO t (k, v) VALUES (9, NULL)"));
}

TEST_F(SqliteTest, ClosingFinalisesCachedStatements) {
  {
    Conn conn = db_->Lock();
    Statement st = conn.Cached("SELECT COUNT(*) FROM t").value();
    ASSERT_TRUE(st.Step().value());
  }
  // SQLite will not fully close a connection that still has unfinalised statements, so the cache
  // has to be emptied first, although its handle was released above.
  db_->Close();
  Conn conn = db_->Lock();
  auto r = conn.Cached("SELECT COUNT(*) FROM t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed));
}

TEST_F(SqliteTest, TransactionCarriesItsConnectionAndRollsBackEarly) {
  Conn conn = db_->Lock();
  Transaction tx = Transaction::Begin(conn).value();
  ASSERT_TRUE(insert(tx.conn(), 1));
  ASSERT_TRUE(insert(tx.conn(), 2));
  tx.Rollback();
  tx.Rollback();  // once only
  EXPECT_TRUE(conn.Exec("SELECT 1"));  // the connection is free for the next transaction
  // SQLite does not nest BEGIN, so this succeeds only if the rollback really ended the first
  // transaction, whose object is still alive here.
  Transaction again = Transaction::Begin(conn).value();
  ASSERT_TRUE(insert(again.conn(), 3));
  ASSERT_TRUE(again.Commit());
  Statement st = conn.Prepare("SELECT group_concat(k) FROM t").value();
  ASSERT_TRUE(st.Step().value());
  // Only the committed row is left; 1 and 2 were rolled back.
  EXPECT_EQ(st.ColumnText(0), "3");
}

TEST(SqliteOpen, MissingDirectoryFailsWithSQLiteMessage) {
  testing::TempDir dir;
  // SQLite creates a missing file but not missing directories.
  auto db = Database::Open(dir / "no/such/dir.sqlite");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "unable to open database file");
}

// A new file is private whatever the umask.
TEST(SqliteOpen, NewFileIsOwnerOnly) {
  // Mask 0277 is the hard case: it removes owner write, so asking for 0600 at creation would leave
  // 0400. The mode has to be set in a way the umask does not affect.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    testing::TempDir dir;
    // The umask belongs to the whole process, so it is put back before any assertion can leave the
    // test early.
    const mode_t old = ::umask(mask);
    auto db = Database::Open(dir / "p.sqlite");
    ::umask(old);
    ASSERT_TRUE(db);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "p.sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace kwo::sqlite
