// Identifiers, secrets, secret resolution, stored times and counts from decoded JSON.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <set>

#include "base/secret_source.h"
#include "base/json.h"
#include "product/store/ids.h"
#include "product/store/labels.h"
#include "product/store/values.h"
#include "support/tempdir.h"

namespace kwo::product::store {
namespace {

// Checks the store's small value helpers by their results alone, without a database. Random
// identifiers are matched against their exact text form, and a token is resolved from a literal, a
// file or an environment variable. The tables after that cover the edges where decoded JSON
// numbers become unsigned counts and Unix seconds become stored times. Only the token tests share
// a fixture, which holds one environment variable and a temporary directory.
TEST(Identifiers, FormAndLength) {
  const std::regex id("tr_[0-9a-f]{24}");
  const std::regex hex48("[0-9a-f]{48}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string tr = newID("tr");
    EXPECT_EQ(tr.size(), 27u);
    EXPECT_TRUE(std::regex_match(tr, id)) << tr;
    seen.insert(tr);

    const std::string secret = newSecret();
    EXPECT_TRUE(std::regex_match(secret, hex48)) << secret;
    seen.insert(secret);

    const std::string key = newAPIKey();
    ASSERT_EQ(key.size(), 56u);
    EXPECT_TRUE(key.starts_with(kAPIKeyMarker)) << key;
    // The marker fills the first 8 of the 56 characters, and 48 hex digits fill the rest.
    EXPECT_TRUE(std::regex_match(key.substr(8), hex48)) << key;
    // The shown prefix (12 characters) reaches into the random part, so keys can be told apart.
    EXPECT_EQ(key.substr(0, 12), std::string(kAPIKeyMarker) + key.substr(8, 4));
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 3u * 64u);  // no repeats
  EXPECT_EQ(newID("outbox").size(), 6u + 1u + 24u);
}

// The variable belongs to the whole process, so it is cleared before and after each test; a value
// left behind would change what the next one resolves.
class ResolveToken : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv(kVar); }
  void TearDown() override { ::unsetenv(kVar); }
  static constexpr const char* kVar = "KWO_TEST_MERCHANT_TOKEN";
  kwo::testing::TempDir dir_;
};

TEST_F(ResolveToken, Rows) {
  const std::string newline = dir_ / "newline";
  std::ofstream(newline) << "\n";
  const std::string good = dir_ / "good";
  std::ofstream(good) << "  tok-from-file \n";

  EXPECT_EQ(resolveToken("  word  ", "", "").value(), "word");
  // The file's text comes back without the spaces and newline around it.
  EXPECT_EQ(resolveToken("", good, kVar).value(), "tok-from-file");

  // A file that is named but blank is an error, not an empty token.
  auto empty = resolveToken("", newline, kVar);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "secret file " + newline + " is empty");

  ::setenv(kVar, "   ", 1);
  auto blank = resolveToken("", "", kVar);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), std::string("environment variable ") + kVar + " is set but empty");

  ::unsetenv(kVar);
  // An unset variable differs from a blank one: it gives an empty token and no error.
  auto none = resolveToken("", "", kVar);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
  EXPECT_EQ(resolveToken("", "", "").value(), "");
}

TEST(ResolveTokenName, IsTheCommandFlagResolution) {
  // One body under two names: the service and the command flags cannot drift apart.
  EXPECT_EQ(&resolveToken, &resolveSecretFlag);
}

// Values that are not numbers count as 0, and so do negatives and NaN. Halves round up (2.5 gives
// 3), and doubles from 2^64 upwards stop at the largest uint64_t. 18446744073709549568 is 2^64 -
// 2048, the largest double below that limit, so it must convert exactly.
TEST(AsUint64, Table) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    json::Value v;
    uint64_t want;
  } cases[] = {
      {"negative", json::Value(-5), 0},
      {"zero", json::Value(0), 0},
      {"signed", json::Value(int64_t{7}), 7},
      {"half rounds up", json::Value(2.5), 3},
      {"below half", json::Value(0.4), 0},
      {"half of one", json::Value(0.5), 1},
      {"negative double", json::Value(-2.5), 0},
      {"text", json::Value("12"), 0},
      {"unsigned", json::Value(uint64_t{12}), 12},
      {"unsigned max", json::Value(kMax), kMax},
      {"1e20", json::Value(1e20), kMax},
      {"2^64", json::Value(18446744073709551616.0), kMax},
      {"just below 2^64", json::Value(18446744073709549568.0), 18446744073709549568ull},
      {"infinity", json::Value(std::numeric_limits<double>::infinity()), kMax},
      {"NaN", json::Value(std::nan("")), 0},
      {"absent", json::Value(), 0},
      {"bool", json::Value(true), 0},
      {"object", json::Value::object(), 0},
      {"decoded", json::Value::parse("[300000000000]")[0], 300000000000ull},
  };
  for (const Case& c : cases) EXPECT_EQ(asUint64(c.v), c.want) << c.name;
}

TEST(StoredTimes, FromUnixAndText) {
  // Zero and negative seconds mean "no time", which prints as year 1 and not as 1970.
  EXPECT_EQ(fromUnix(0), Time{});
  EXPECT_EQ(fromUnix(-5), Time{});
  EXPECT_EQ(TimeText(fromUnix(0)), "0001-01-01T00:00:00Z");
  EXPECT_EQ(TimeText(fromUnix(1)), "1970-01-01T00:00:01Z");
  EXPECT_EQ(TimeText(fromUnix(1767323045)), "2026-01-02T03:04:05Z");
  EXPECT_EQ(TimeText(fromUnix(1) + std::chrono::milliseconds(250)), "1970-01-01T00:00:01.25Z");
  EXPECT_EQ(toUnix(Time{}), 0);
  // Part seconds are dropped, not rounded: 999 ms more still gives the same second.
  EXPECT_EQ(toUnix(fromUnix(1767323045) + std::chrono::milliseconds(999)), 1767323045);
}

}  // namespace
}  // namespace kwo::product::store
