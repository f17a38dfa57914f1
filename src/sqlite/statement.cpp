// Prepared statements: binding, stepping and reading columns.
#include <sqlite3.h>

#include <utility>

#include "sqlite/error.h"
#include "sqlite/sqlite.h"

namespace kwo::sqlite {

// The source is left with a null stmt_, so its destructor's release() does nothing and the handle
// has one owner. A bind error not yet reported moves along with it.
Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)), bindRc_(o.bindRc_),
      cached_(o.cached_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The old handle must go first: once stmt_ is overwritten, nothing here could finalise or
    // reset it.
    release();
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    bindRc_ = o.bindRc_;
    cached_ = o.cached_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  // The connection's cache still holds this pointer and Database::Close finalises it, so
  // finalising here would leave a dangling entry.
  if (cached_) {
    reset();
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

void Statement::noteBind(int rc) {
  // The first failure wins: if parameter 3 of a two-parameter statement gives SQLITE_RANGE, a
  // later good bind does not clear it.
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
}

void Statement::Bind(int i, int64_t v) { noteBind(sqlite3_bind_int64(stmt_, i, v)); }

void Statement::Bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // before Step.
  noteBind(sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::Bind(int i, ByteSpan blob) {
  // SQLite stores a blob with a null pointer as NULL; an empty value must stay an empty blob.
  if (blob.empty()) {
    noteBind(sqlite3_bind_zeroblob(stmt_, i, 0));
    return;
  }
  noteBind(sqlite3_bind_blob64(stmt_, i, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

void Statement::Bind(int i, double v) { noteBind(sqlite3_bind_double(stmt_, i, v)); }

void Statement::BindNull(int i) { noteBind(sqlite3_bind_null(stmt_, i)); }

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bindRc_ = SQLITE_OK;
}

Result<bool> Statement::Step() {
  if (bindRc_ != SQLITE_OK) {
    const int rc = bindRc_;
    reset();
    // Uses the code's generic text, because later binds may have replaced the connection's
    // message.
    return Fail(detail::CodeError(rc));
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    reset();
    return false;
  }
  // Read before reset(), since further calls on the connection can change its message.
  Error err = detail::ConnError(db_, rc);
  reset();
  return Fail(std::move(err));
}

Result<int64_t> Statement::Run() {
  while (KWO_TRY(Step())) {
  }
  return sqlite3_changes64(db_);
}

bool Statement::ColumnIsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

int64_t Statement::ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }

double Statement::ColumnDouble(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::ColumnText(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // Asked after the text call, which may convert the value to UTF-8 and so change its length.
  const int n = sqlite3_column_bytes(stmt_, i);
  return p == nullptr ? std::string() : std::string(p, size_t(n));
}

Bytes Statement::ColumnBlob(int i) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  // SQL NULL and an empty blob both come back as empty Bytes; ColumnIsNull tells them apart.
  return p == nullptr ? Bytes() : Bytes(p, p + n);
}

}  // namespace kwo::sqlite
