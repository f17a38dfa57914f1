// The merchant database schema as ordered statement lists (internal to the store).
#pragma once

#include <span>

#include "sqlite/sqlite.h"

namespace kwo::product::store::schema {

// One migration statement: a fixed SQL text, or (when version is set) the insertion of that
// version row, whose text is shared and takes the name as a bound value.
struct Step {
  sqlite::Sql sql;
  const char* version = nullptr;
};

// A column appended to an existing table when it lacks it. table and column name compile-time
// identifiers; alter is the whole ALTER TABLE text.
struct GuardedColumn {
  const char* table;
  const char* column;
  sqlite::Sql alter;
};

// The version row insertion: only when absent, stamped by the database's own clock.
inline constexpr sqlite::Sql kInsertVersion =
    "INSERT OR IGNORE INTO schema_migrations (version, checksum, applied_at) "
    "VALUES (?1, 'builtin', CAST(strftime('%s','now') AS INTEGER))";

std::span<const Step> Step1();
std::span<const GuardedColumn> Step1Columns();
std::span<const Step> Step2();
// Columns of the console tables added after their creation.
std::span<const GuardedColumn> Step2Columns();
std::span<const Step> Step3();
std::span<const GuardedColumn> Step3Columns();
// Run last; each one's failure is ignored (a unique index that old rows violate stays absent).
std::span<const Step> Closing();

// Unique indexes that guard money and identity (double spend of a reserved output, double credit
// of a received output, duplicate transfers, duplicate users); Open refuses to run without them.
std::span<const char* const> CriticalIndexes();

}  // namespace kwo::product::store::schema
