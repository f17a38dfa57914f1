// The network's public seed registry as the merchant service lists it: three built-in rows and
// the further seeds an operator names in KWO_R1C18_EXTRA_SEEDS. Built anew on every call, so a
// changed environment shows at once; the public registry route and the wallet metrics both read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kwo::product::service {

inline constexpr std::string_view kExtraSeedsEnv = "KWO_R1C18_EXTRA_SEEDS";
inline constexpr uint16_t kSeedPeerPort = 33444;

struct SeedRegistryEntry {
  int64_t Sequence = 0;
  std::string SeedID;
  std::string Code;
  std::string Role;
  std::string Region;
  std::string Address;
  std::string DNSName;  // "dns_name" left out when empty
  std::string Status;
  bool Canonical = false;
  bool PublicP2P = false;
  bool CanMine = false;
  std::string Notes;  // "notes" left out when empty
};

// The hosts of the built-in seeds and their DNS domain belong to the deployment. Row 1 runs on
// primaryHost; rows 2 and 3 share sharedHost (one machine serves both roles). An empty domain
// leaves the DNS names out.
struct SeedRegistrySettings {
  std::string primaryHost;
  std::string sharedHost;
  std::string domain;
};

inline const ErrorId ErrSeedHosts{"seed hosts: want two host names separated by a comma"};

// The settings from the operator's texts: hosts holds two names separated by a comma (blanks
// around each dropped), the first for row 1, the second for rows 2 and 3. Anything else is
// ErrSeedHosts, so a typing slip stops the start instead of publishing a wrong registry.
Result<SeedRegistrySettings> ParseSeedRegistrySettings(std::string_view hosts, std::string_view domain);

// The rows in sequence order: the three built-in ones, then every distinct item of extraSeeds
// (comma-separated, blanks around items dropped, empty items and addresses already listed skipped).
std::vector<SeedRegistryEntry> seedRegistryEntries(const SeedRegistrySettings& s, std::string_view extraSeeds);
// The same with the extra seeds read from the environment.
std::vector<SeedRegistryEntry> defaultSeedRegistryEntriesR1C18(const SeedRegistrySettings& s = {});

json::Value SeedRegistryEntryJSON(const SeedRegistryEntry& e);

}  // namespace kwo::product::service
