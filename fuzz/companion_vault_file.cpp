// Outside bytes as a vault file: read, cleaned by the wallet-list housekeeping every reader
// applies, written and read again. The second read must equal the first, and the housekeeping
// must leave a cleaned list as it is.
#include <set>
#include <string>

#include "base/strings.h"
#include "companion/vault_store.h"
#include "fuzz.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = companion::parseVaultFile(fuzz::Text(data, size));
  if (!first) return 0;
  const auto wallets = companion::normalizeVaultWalletsR1C19I(*first);
  const auto addresses = companion::vaultAddressesR1C19I(*first);
  FUZZ_CHECK(addresses.size() == wallets.size());
  std::set<std::string> unique(addresses.begin(), addresses.end());
  FUZZ_CHECK(unique.size() == addresses.size());
  for (const auto& w : wallets) {
    FUZZ_CHECK(!w.address.empty() && TrimSpace(w.address) == w.address);
    FUZZ_CHECK(!TrimSpace(w.id).empty() && !TrimSpace(w.label).empty());
  }

  const std::string text = companion::vaultFileText(*first);
  FUZZ_CHECK(text.empty() || text.back() != '\n');
  auto second = companion::parseVaultFile(text);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(*second == *first);
  companion::normalizeVaultWalletsR1C19I(*second);
  FUZZ_CHECK(*second == *first);
  return 0;
}
