/*
 * Builds the seed rows from the deployment's hosts and a comma-separated text of extra addresses.
 * ParseSeedRegistrySettings checks the operator's texts, and its result feeds seedRegistryEntries,
 * which lays down the fixed rows and appends candidates after them.
 * defaultSeedRegistryEntriesR1C18 does the same with the extra text from the environment, and
 * SeedRegistryEntryJSON renders a single row. No state is kept between calls.
 */
#include "product/service/seed_registry.h"

#include <cstdlib>

#include "base/gofmt.h"
#include "base/strings.h"
#include "net/addr.h"

namespace kwo::product::service {

namespace {

// Pads to at least four digits: 4 gives "seed-0004", 12345 gives "seed-12345".
std::string seedID(int64_t seq) { return Sprintf("seed-%04d", seq); }

std::string dnsName(const SeedRegistrySettings& s, int64_t seq) {
  const std::string_view domain = TrimSpace(s.domain);
  if (domain.empty()) return {};
  return seedID(seq) + "." + std::string(domain);
}

SeedRegistryEntry builtIn(const SeedRegistrySettings& s, int64_t seq, std::string_view code, std::string_view role,
                          std::string_view region, const std::string& host, bool canMine, std::string_view notes) {
  SeedRegistryEntry e;
  e.Sequence = seq;
  e.SeedID = seedID(seq);
  e.Code = std::string(code);
  e.Role = std::string(role);
  e.Region = std::string(region);
  // The port is fixed, so rows 2 and 3, built from one host, carry the same address; the duplicate
  // check below applies to extra seeds only.
  e.Address = net::JoinHostPort(TrimSpace(host), kSeedPeerPort);
  e.DNSName = dnsName(s, seq);
  e.Status = "active";
  e.Canonical = true;
  e.PublicP2P = true;
  e.CanMine = canMine;
  e.Notes = std::string(notes);
  return e;
}

}  // namespace

Result<SeedRegistrySettings> ParseSeedRegistrySettings(std::string_view hosts, std::string_view domain) {
  const size_t comma = hosts.find(',');
  if (comma == std::string_view::npos) return Fail(ErrSeedHosts);
  SeedRegistrySettings s;
  s.primaryHost = std::string(TrimSpace(hosts.substr(0, comma)));
  s.sharedHost = std::string(TrimSpace(hosts.substr(comma + 1)));
  // The split is at the first comma, so "a,b,c" leaves "b,c" as the shared host, and the leftover
  // comma gets it refused.
  if (s.primaryHost.empty() || s.sharedHost.empty() || s.sharedHost.find(',') != std::string::npos)
    return Fail(ErrSeedHosts);
  s.domain = std::string(TrimSpace(domain));
  return s;
}

std::vector<SeedRegistryEntry> seedRegistryEntries(const SeedRegistrySettings& s, std::string_view extraSeeds) {
  std::vector<SeedRegistryEntry> rows = {
      builtIn(s, 1, "NA-1", "canonical-relay", "North America", s.primaryHost, false, "US public ingress / relay"),
      builtIn(s, 2, "AP-1", "canonical-relay", "Asia / Singapore", s.sharedHost, false, "SIN relay"),
      builtIn(s, 3, "SIN-1", "canonical-kwo-miner-relay", "Singapore", s.sharedHost, true,
              "SIN KWO miner + merchant backend"),
  };
  const std::string_view extra = TrimSpace(extraSeeds);
  if (extra.empty()) return rows;
  for (std::string_view rest = extra;;) {
    const size_t comma = rest.find(',');
    const std::string_view item = TrimSpace(rest.substr(0, comma));
    bool listed = item.empty();
    // Compares exact text against the rows added so far, so a repeated extra is dropped too, but
    // another letter case counts as a new address.
    for (const SeedRegistryEntry& r : rows) listed = listed || r.Address == item;
    if (!listed) {
      SeedRegistryEntry e;
      // Skipped items use up no number: the first extra kept is 4, with "seed-0004" and "EXT-4".
      // Reordering the list therefore renumbers its seeds.
      e.Sequence = static_cast<int64_t>(rows.size()) + 1;
      e.SeedID = seedID(e.Sequence);
      e.Code = Sprintf("EXT-%d", e.Sequence);
      e.Role = "candidate-relay";
      e.Region = "external";
      e.Address = std::string(item);
      e.DNSName = dnsName(s, e.Sequence);
      e.Status = "candidate";
      e.PublicP2P = true;
      e.Notes = "added from KWO_R1C18_EXTRA_SEEDS";
      rows.push_back(std::move(e));
    }
    // Must come before the next line: npos + 1 wraps to 0, which would scan the last item forever.
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Rows are appended in sequence order, so they are sorted already.
  return rows;
}

std::vector<SeedRegistryEntry> defaultSeedRegistryEntriesR1C18(const SeedRegistrySettings& s) {
  const char* env = std::getenv(std::string(kExtraSeedsEnv).c_str());
  // An unset variable gives a null pointer, from which no string_view may be built.
  return seedRegistryEntries(s, env != nullptr ? env : "");
}

json::Value SeedRegistryEntryJSON(const SeedRegistryEntry& e) {
  json::Value v = json::Value::object();
  v["sequence"] = e.Sequence;
  v["seed_id"] = e.SeedID;
  v["code"] = e.Code;
  v["role"] = e.Role;
  v["region"] = e.Region;
  v["address"] = e.Address;
  if (!e.DNSName.empty()) v["dns_name"] = e.DNSName;
  v["status"] = e.Status;
  v["canonical"] = e.Canonical;
  v["public_p2p"] = e.PublicP2P;
  v["can_mine"] = e.CanMine;
  if (!e.Notes.empty()) v["notes"] = e.Notes;
  return v;
}

}  // namespace kwo::product::service
