// Turning SQLite's result codes into errors (internal to the package).
#pragma once

#include "base/error.h"

struct sqlite3;

namespace kwo::sqlite::detail {

// The connection's current message (what SQLite says about the call that just failed with rc).
Error ConnError(sqlite3* db, int rc);
// The generic text of a result code, for failures that have no connection message.
Error CodeError(int rc);

}  // namespace kwo::sqlite::detail
