// The seed registry rows: the three built-in seeds and the operator's extra ones.
#include "product/service/seed_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kwo::product::service {
namespace {

// The first address becomes built-in row 0, the second is shared by rows 1 and 2, and the last
// value is the DNS suffix.
const SeedRegistrySettings kSettings{"198.51.100.7", "203.0.113.9", "seeds.example"};

TEST(SeedRegistry, BuiltInRows) {
  // An extra list of nothing but spaces counts as empty, so only the built-in rows come back.
  const auto rows = seedRegistryEntries(kSettings, "  ");
  ASSERT_EQ(rows.size(), 3u);
  // Comparing the dumped text pins key order and spelling as well as the values.
  EXPECT_EQ(SeedRegistryEntryJSON(rows[2]).dump(),
            R"({"sequence":3,"seed_id":"seed-0003","code":"SIN-1","role":"canonical-kwo-miner-relay",)"
            R"("region":"Singapore","address":"203.0.113.9:33444","dns_name":"seed-0003.seeds.example",)"
            R"("status":"active","canonical":true,"public_p2p":true,"can_mine":true,)"
            R"("notes":"SIN KWO miner + merchant backend"})");
  EXPECT_EQ(rows[0].Address, "198.51.100.7:33444");
  EXPECT_EQ(rows[1].Address, rows[2].Address);  // one host serves both roles
  // With empty settings the dns_name key is left out rather than written as an empty string.
  EXPECT_EQ(SeedRegistryEntryJSON(seedRegistryEntries({}, "")[0]).count("dns_name"), 0u);
}

TEST(SeedRegistry, ExtraSeeds) {
  // The first case covers trimming, an empty item between commas and a repeat within the list:
  // four items, two rows added.
  struct Case {
    const char* extra;
    std::vector<std::string> added;
  } cases[] = {
      {" 192.0.2.1:33444 , 192.0.2.2:33444,,192.0.2.1:33444 ", {"192.0.2.1:33444", "192.0.2.2:33444"}},
      {"203.0.113.9:33444", {}},  // the address of built-in row 2
      {",, ,", {}},
  };
  for (const Case& c : cases) {
    const auto rows = seedRegistryEntries(kSettings, c.extra);
    ASSERT_EQ(rows.size(), 3 + c.added.size()) << c.extra;
    for (size_t i = 0; i < c.added.size(); ++i) {
      const SeedRegistryEntry& e = rows[3 + i];
      // Numbering continues after the built-in rows, so i = 0 gives 4, "seed-0004" and "EXT-4".
      // The literal "seed-000" prefix fits single-digit sequences only.
      const int64_t seq = static_cast<int64_t>(4 + i);
      EXPECT_EQ(e.Sequence, seq);
      EXPECT_EQ(e.SeedID, "seed-000" + std::to_string(seq));
      EXPECT_EQ(e.Code, "EXT-" + std::to_string(seq));
      EXPECT_EQ(e.Address, c.added[i]);
      EXPECT_EQ(e.DNSName, "seed-000" + std::to_string(seq) + ".seeds.example");
      EXPECT_EQ(e.Role, "candidate-relay");
      EXPECT_EQ(e.Status, "candidate");
      EXPECT_FALSE(e.Canonical);
      EXPECT_TRUE(e.PublicP2P);
      EXPECT_EQ(e.Notes, "added from KWO_R1C18_EXTRA_SEEDS");
    }
  }

  ::setenv("KWO_R1C18_EXTRA_SEEDS", "192.0.2.5:33444", 1);
  EXPECT_EQ(defaultSeedRegistryEntriesR1C18().size(), 4u);
  ::unsetenv("KWO_R1C18_EXTRA_SEEDS");
  // The variable is read on each call, so unsetting it brings the count from 4 back to 3.
  EXPECT_EQ(defaultSeedRegistryEntriesR1C18().size(), 3u);
}

}  // namespace
}  // namespace kwo::product::service
