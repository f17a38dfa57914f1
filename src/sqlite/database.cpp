// Opening and closing the connection, taking it, and transactions.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "sqlite/error.h"
#include "sqlite/sqlite.h"

namespace kwo::sqlite {
namespace detail {
namespace {

const ErrorId& category(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT: return ErrConstraint;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrBusy;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return ErrNotADatabase;
    default: return ErrDatabase;
  }
}

}  // namespace

Error ConnError(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The step's own code is the primary one; the connection keeps the extended one that tells
  // a uniqueness refusal from the other constraints.
  const int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
    return Error(ErrUniqueConstraint, msg, Error(ErrConstraint, msg));
  }
  return Error(category(rc), std::move(msg));
}

Error CodeError(int rc) { return Error(category(rc), sqlite3_errstr(rc)); }

}  // namespace detail

namespace {

// Creates a missing database file with mode 0600 whatever the umask, so that SQLite opens an
// existing private file (and copies that mode to the -wal and -shm files it creates). An
// existing file is left exactly as it is. A failure other than "exists" is left for SQLite to
// report in its own words.
void createPrivate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);  // a umask can only have narrowed it; this restores owner read-write
  ::close(fd);
}

}  // namespace

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  createPrivate(path);
  sqlite3* db = nullptr;
  // No SQLITE_OPEN_CREATE: the file was made above with the right mode, and SQLite must not make
  // one with the process umask instead. Our mutex serialises the connection, so SQLite's is off.
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = detail::ConnError(db, rc);
    sqlite3_close_v2(db);
    return Fail(std::move(err));
  }
  return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() { Close(); }

void Database::Close() {
  MutexLock lock(mu_);
  for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Conn::Conn(Database& db) : db_(&db) { db_->mu_.Lock(); }
Conn::~Conn() { db_->mu_.Unlock(); }
sqlite3* Conn::handle() const {
  db_->HeldByConn();
  return db_->db_;
}
std::unordered_map<const char*, sqlite3_stmt*>& Conn::cache() const {
  db_->HeldByConn();
  return db_->cache_;
}

Result<Statement> Conn::Prepare(Sql sql) {
  sqlite3* db = handle();
  if (db == nullptr) return Fail(ErrClosed);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(detail::ConnError(db, rc));
  }
  return Statement(db, stmt);
}

Result<Statement> Conn::Cached(Sql sql) {
  sqlite3* db = handle();
  if (db == nullptr) return Fail(ErrClosed);
  auto& stmts = cache();
  auto it = stmts.find(sql.c_str());
  if (it == stmts.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return Fail(detail::ConnError(db, rc));
    }
    it = stmts.emplace(sql.c_str(), stmt).first;
  }
  return Statement(db, it->second, /*cached=*/true);
}

int64_t Conn::Changes() const {
  sqlite3* db = handle();
  return db == nullptr ? 0 : sqlite3_changes64(db);
}

Status Conn::Exec(Sql sql) {
  Statement st = KWO_TRY(Prepare(sql));
  (void)KWO_TRY(st.Run());  // the change count of a statement run for its effect
  return Ok();
}

Status Conn::ExecCached(Sql sql) {
  Statement st = KWO_TRY(Cached(sql));
  (void)KWO_TRY(st.Run());  // the change count of a statement run for its effect
  return Ok();
}

Result<Transaction> Transaction::Begin(Conn& conn) {
  KWO_TRY(conn.ExecCached("BEGIN IMMEDIATE"));
  return Transaction(&conn);
}

Status Transaction::Commit() {
  KWO_TRY(conn_->ExecCached("COMMIT"));
  conn_ = nullptr;
  return Ok();
}

Transaction::~Transaction() { Rollback(); }

void Transaction::Rollback() {
  if (conn_ == nullptr) return;
  Conn* conn = std::exchange(conn_, nullptr);
  sqlite3* db = conn->handle();
  // A failed statement may already have ended the transaction (SQLite rolls back by itself on
  // some errors); roll back only what is still open. Its failure leaves nothing more to undo.
  if (db != nullptr && sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace kwo::sqlite
