/*
 * Reads and prepares SQLite files directly by path for tests that compare schemas or stored
 * values. Each database helper opens its own connection and holds its lock until it returns, and
 * KWO_TRY hands the first error to the caller. GoldenList works on plain text files instead, one
 * list entry per line, in the form ReadSchemaList produces.
 */
#include "support/build_paths.h"
#include "product/support/schema_list.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kwo::product::testing {

Result<std::vector<std::string>> ReadSchemaList(const std::string& path) {
  std::unique_ptr<sqlite::Database> db = KWO_TRY(sqlite::Database::Open(path));
  sqlite::Conn conn = db->Lock();
  std::vector<std::string> out;

  // Names starting with sqlite_ are SQLite's own tables, such as sqlite_sequence; ordering by name
  // makes the list independent of creation order.
  sqlite::Statement tables = KWO_TRY(conn.Prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
  std::vector<std::string> names;
  while (KWO_TRY(tables.Step())) names.push_back(tables.ColumnText(0));
  // notnull is quoted because it is an SQLite keyword. The one statement serves every table, with
  // the name bound as ?1.
  sqlite::Statement cols = KWO_TRY(conn.Prepare(
      "SELECT cid, name, type, \"notnull\", COALESCE(dflt_value, '-'), pk FROM pragma_table_info(?1) ORDER BY cid"));
  for (const std::string& t : names) {
    out.push_back("table " + t);
    cols.Bind(1, t);
    while (KWO_TRY(cols.Step())) {
      std::ostringstream line;
      // A first key column may read "  0 id TEXT NOT NULL default=- pk=1"; pk is 0 for a column
      // outside the primary key.
      line << "  " << cols.ColumnInt(0) << " " << cols.ColumnText(1) << " " << cols.ColumnText(2)
           << (cols.ColumnInt(3) != 0 ? " NOT NULL" : "") << " default=" << cols.ColumnText(4)
           << " pk=" << cols.ColumnInt(5);
      out.push_back(line.str());
    }
  }

  sqlite::Statement indexes = KWO_TRY(conn.Prepare(
      "SELECT name, tbl_name, COALESCE(sql, '(automatic)') FROM sqlite_master WHERE type = 'index' ORDER BY name"));
  while (KWO_TRY(indexes.Step())) {
    out.push_back("index " + indexes.ColumnText(0) + " on " + indexes.ColumnText(1) + ": " + indexes.ColumnText(2));
  }
  return out;
}

std::vector<std::string> GoldenList(const std::string& relative, const std::vector<std::string>& current) {
  const std::string path = ::kwo::testing::SourceDir() + "/" + relative;
  if (const char* w = std::getenv("KWO_WRITE_GOLDEN"); w != nullptr && std::string(w) == "1" && !current.empty()) {
    std::ofstream f(path, std::ios::trunc);
    for (const std::string& line : current) f << line << "\n";
  }
  std::vector<std::string> out;
  // A file that cannot be opened gives an empty list.
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

Status RunRawSQL(const std::string& path, std::initializer_list<sqlite::Sql> statements) {
  // The explicit vector selects the other overload, so this does not call itself.
  return RunRawSQL(path, std::vector<sqlite::Sql>(statements));
}

Status RunRawSQL(const std::string& path, const std::vector<sqlite::Sql>& statements) {
  std::unique_ptr<sqlite::Database> db = KWO_TRY(sqlite::Database::Open(path));
  sqlite::Conn conn = db->Lock();
  // Stops at the first failing statement; no transaction is opened here around the list.
  for (sqlite::Sql sql : statements) KWO_TRY(conn.Exec(sql));
  return Ok();
}

Result<int64_t> QueryInt(const std::string& path, sqlite::Sql sql) {
  std::unique_ptr<sqlite::Database> db = KWO_TRY(sqlite::Database::Open(path));
  sqlite::Conn conn = db->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare(sql));
  // A query without a row is an error, not 0.
  if (!KWO_TRY(st.Step())) return Fail(std::string("no row"));
  return st.ColumnInt(0);
}

Result<std::string> QueryText(const std::string& path, sqlite::Sql sql) {
  std::unique_ptr<sqlite::Database> db = KWO_TRY(sqlite::Database::Open(path));
  sqlite::Conn conn = db->Lock();
  sqlite::Statement st = KWO_TRY(conn.Prepare(sql));
  if (!KWO_TRY(st.Step())) return Fail(std::string("no row"));
  return st.ColumnText(0);
}

}  // namespace kwo::product::testing
