// The schema of a database file as a list of lines that compares exactly: every table (by name)
// with its columns in order (type, NOT NULL, default, primary-key position), then every index
// (by name) with its table and its full definition, partial conditions included. Read through a
// connection of its own, from sqlite_master and the table-information pragma.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "base/error.h"
#include "sqlite/sqlite.h"

namespace kwo::product::testing {

Result<std::vector<std::string>> ReadSchemaList(const std::string& path);

// Reads the golden list kept in the repository at relative (below the source root). When the
// environment sets KWO_WRITE_GOLDEN=1 and current is not empty it first writes current there: how the list is refreshed
// after a deliberate schema change, then read and reviewed in the diff.
std::vector<std::string> GoldenList(const std::string& relative, const std::vector<std::string>& current);

// Runs fixed SQL on the file at path (created when absent) outside any store: the way tests
// build files in the shape an earlier schema left them, or damage a current one.
Status RunRawSQL(const std::string& path, std::initializer_list<sqlite::Sql> statements);
Status RunRawSQL(const std::string& path, const std::vector<sqlite::Sql>& statements);

// One integer or text read with fixed SQL from the file at path (the first column of the first row).
Result<int64_t> QueryInt(const std::string& path, sqlite::Sql sql);
Result<std::string> QueryText(const std::string& path, sqlite::Sql sql);

}  // namespace kwo::product::testing
