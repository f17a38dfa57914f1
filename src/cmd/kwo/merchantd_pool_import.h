// The address-pool file of `kwo merchantd -address-pool-import`: one row a line, merchant id,
// wallet id, ring address and derived index, separated by commas or blanks; blank lines and lines
// starting with '#' are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "product/store/store.h"

namespace kwo::cmd {

struct PoolImportRow {
  int line = 0;
  std::string merchantID;
  std::string walletID;
  std::string address;
  int64_t derivedIndex = 0;
};

// The rows of a pool file; an error names the first line of the wrong shape.
Result<std::vector<PoolImportRow>> ParsePoolImportFile(std::string_view text);

// Checks every row (a mainnet ring address; a wallet of that merchant) and adds them all in one
// transaction: the first refused line refuses the file and nothing is added. The number of rows
// added (an address already pooled is skipped).
Result<int64_t> ImportPoolRows(product::store::Store& st, const std::vector<PoolImportRow>& rows);

}  // namespace kwo::cmd
