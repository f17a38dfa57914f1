// A small wrapper over SQLite for the stores that keep their state in one database file (the
// wallet's, the merchant's). It exists to make the safe way the only way:
//  - SQL text is always a string literal (the Sql type accepts nothing else), and every value
//    reaches the database as a bound parameter, so outside input never changes what a statement
//    does;
//  - one connection per Database, used only while its mutex is held (a Conn is the held lock);
//  - handles are RAII: a statement is finalised (a cached one reset) and a transaction rolled back
//    on every exit path;
//  - a statement run often can come from the connection's cache, prepared once and reused;
//  - a new database file is created with mode 0600 before SQLite opens it: these files hold
//    secrets, and SQLite gives its -wal and -shm files the mode of the database file.
// Every failure SQLite reports comes back as an Error whose message is SQLite's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/bytes.h"
#include "base/mutex.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kwo::sqlite {

// What kind of failure SQLite reported; the message is SQLite's text.
inline const ErrorId ErrDatabase{"database error"};
inline const ErrorId ErrConstraint{"constraint failed"};     // UNIQUE, NOT NULL, ...
// A UNIQUE or PRIMARY KEY refusal: tests as ErrConstraint too, so callers that only care that a
// constraint refused keep working, while callers that treat "already there" as an answer can tell.
inline const ErrorId ErrUniqueConstraint{"unique constraint failed"};
inline const ErrorId ErrBusy{"database is locked"};          // the busy time-out ran out
inline const ErrorId ErrNotADatabase{"file is not a database"};  // garbled, truncated or foreign file
inline const ErrorId ErrClosed{"database is closed"};

// SQL text known at compile time. The constructor only runs at compile time, so text assembled
// at run time (from input or otherwise) cannot become a statement.
class Sql {
 public:
  template <size_t N>
  consteval Sql(const char (&text)[N]) : text_(text) {}  // NOLINT: implicit on purpose
  const char* c_str() const { return text_; }

 private:
  const char* text_;
};

// A prepared statement, borrowed from the Conn that made it: it must not outlive that Conn.
// Bind errors are kept and reported by the next Step or Run, so binding reads as a list.
class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  void Bind(int i, int64_t v);
  // Stored as the signed 64-bit integer with the same bits; read back with ColumnU64.
  void BindU64(int i, uint64_t v) { Bind(i, static_cast<int64_t>(v)); }
  void Bind(int i, bool v) { Bind(i, int64_t{v ? 1 : 0}); }
  void Bind(int i, double v);
  void Bind(int i, std::string_view text);
  void Bind(int i, const char* text) { Bind(i, std::string_view(text)); }
  // An empty span is stored as an empty blob, not as NULL.
  void Bind(int i, ByteSpan blob);
  void BindNull(int i);

  // Advances to the next row: true when a row is ready, false when the statement is done.
  // After false or an error the statement is reset and can be bound and run again.
  Result<bool> Step();
  // Runs the statement to its end (rows are skipped) and resets it; the number of rows it
  // inserted, updated or deleted.
  Result<int64_t> Run();

  // Columns of the current row, numbered from 0.
  bool ColumnIsNull(int i) const;
  int64_t ColumnInt(int i) const;
  double ColumnDouble(int i) const;
  uint64_t ColumnU64(int i) const { return static_cast<uint64_t>(ColumnInt(i)); }
  std::string ColumnText(int i) const;
  Bytes ColumnBlob(int i) const;

 private:
  friend class Conn;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool cached = false) : db_(db), stmt_(stmt), cached_(cached) {}
  void noteBind(int rc);
  void reset();
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bindRc_ = 0;       // the first failed bind's code, 0 when none
  bool cached_ = false;  // owned by the connection's cache: reset, never finalised, on release
};

class Database;

// Exclusive use of a Database's connection: holds its mutex from construction to destruction.
// Statements and transactions made through a Conn are declared after it, so they end first.
class Conn {
 public:
  // Not movable: transactions keep a pointer to it.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() NO_THREAD_SAFETY_ANALYSIS;
  Result<Statement> Prepare(Sql sql);
  // The same, from the connection's cache: prepared on first use, reset (bindings cleared) when
  // the returned handle ends, so a statement left mid-row holds no read lock. Keyed by the
  // literal's address: each call site's text is one entry. At most one handle per text at a time.
  Result<Statement> Cached(Sql sql);
  // Runs one statement without parameters to its end (rows are skipped).
  Status Exec(Sql sql);
  // The same through the cache, for the statements a connection runs over and over (BEGIN,
  // COMMIT, savepoints): parsing them again for every transaction costs more than running them.
  Status ExecCached(Sql sql);
  // Rows inserted, updated or deleted by the most recent statement of this connection.
  int64_t Changes() const;

 private:
  friend class Database;
  friend class Transaction;
  // Takes the database's mutex; ~Conn gives it back. The analysis cannot follow a hold kept by an
  // object returned by value, so these two are not checked, and the members state the hold with
  // Database::HeldByConn: the connection is reached only through a Conn, and a Conn exists only
  // while it holds the mutex.
  explicit Conn(Database& db) NO_THREAD_SAFETY_ANALYSIS;
  sqlite3* handle() const;
  std::unordered_map<const char*, sqlite3_stmt*>& cache() const;
  Database* db_;
};

// BEGIN IMMEDIATE: the write lock is taken (waiting up to the busy time-out) before the first
// statement, so two writers queue instead of failing half-way. Rolled back when it ends without
// a successful Commit. It holds the connection (through the Conn it was begun on) from BEGIN to
// the end: every statement of the transaction goes through conn(), never through a new Lock(),
// which would wait for this thread's own connection forever.
class Transaction {
 public:
  static Result<Transaction> Begin(Conn& conn);
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status Commit();
  // Ends the transaction now, undoing its statements; the destructor's job done early.
  void Rollback();
  // The connection the transaction holds; valid until Commit or Rollback.
  Conn& conn() { return *conn_; }

 private:
  explicit Transaction(Conn* conn) : conn_(conn) {}
  Conn* conn_;  // nullptr once committed or moved from
};

class Database {
 public:
  // Opens (creating with mode 0600 when absent) the database file at path with one connection.
  // Nothing is read yet: a file that is not a database fails at the first statement.
  static Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Waits for the connection. After Close, every statement fails with ErrClosed.
  Conn Lock() EXCLUDES(mu_) { return Conn(*this); }
  // Closes the connection; later calls fail with ErrClosed. Idempotent.
  void Close() EXCLUDES(mu_);

 private:
  friend class Conn;
  friend class Transaction;
  explicit Database(sqlite3* db) : db_(db) {}
  // Called by a Conn, which holds mu_ for its whole life (see Conn).
  void HeldByConn() const ASSERT_CAPABILITY(mu_) {}
  Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);  // nullptr once closed
  std::unordered_map<const char*, sqlite3_stmt*> cache_ GUARDED_BY(mu_);  // finalised by Close
};

}  // namespace kwo::sqlite
