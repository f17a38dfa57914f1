// The multiplexer: exact against subtree patterns, twins, longest match, and no answer of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "product/web/mux.h"
#include "product/web/routes.h"

namespace kwo::product::web {
namespace {

TEST(Mux, PicksTheLongestMatchingPattern) {
  Mux m;
  const std::vector<std::string> patterns = {"/", "/wallet", "/wallet/", "/api/v1/payment-intents",
                                             "/api/v1/payment-intents/", "/kwoadmin", "/kwoadmin/",
                                             "/kwoadmin/login", "/a/b/"};
  for (size_t i = 0; i < patterns.size(); ++i) ASSERT_TRUE(m.Add(patterns[i], i));
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/wallet", "/wallet"},                    // the exact twin, never a redirect to "/wallet/"
      {"/wallet/", "/wallet/"},
      {"/wallet/x/y", "/wallet/"},
      {"/walletx", "/"},                         // a subtree pattern is a path prefix, not a text prefix
      {"/api/v1/payment-intents", "/api/v1/payment-intents"},
      {"/api/v1/payment-intents/pi_1/refresh", "/api/v1/payment-intents/"},
      {"/kwoadmin/login", "/kwoadmin/login"},    // exact beats the shorter subtree
      {"/kwoadmin/login/", "/kwoadmin/"},        // an exact pattern matches its own path only
      {"/kwoadmin/other", "/kwoadmin/"},
      {"/a/b", "/"},                             // a subtree pattern without its twin does not take the bare path
      {"/a/b/c", "/a/b/"},
      {"//wallet", "/"},                         // no cleaning: the path is matched as sent
      {"/nothing/here", "/"},
  };
  for (const auto& c : cases) {
    auto got = m.Lookup(c.path);
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(got->pattern, c.want) << c.path;
    EXPECT_EQ(patterns[got->id], c.want) << c.path;
  }
  EXPECT_FALSE(m.Lookup("").has_value());
  EXPECT_FALSE(m.Lookup("*").has_value());
  EXPECT_FALSE(m.Lookup("http://h/wallet").has_value());
}

TEST(Mux, RefusesDuplicateAndRelativePatterns) {
  Mux m;
  ASSERT_TRUE(m.Add("/x", 1));
  ASSERT_TRUE(m.Add("/x/", 2));  // the twin is another pattern
  EXPECT_TRUE(m.Add("/x", 3).error().Is(ErrDuplicatePattern));
  EXPECT_TRUE(m.Add("x", 4).error().Is(ErrBadPattern));
  EXPECT_TRUE(m.Add("", 5).error().Is(ErrBadPattern));
  EXPECT_EQ(m.Lookup("/x")->id, 1u);
}

// Every subtree pattern of the route table has its exact twin, so no path loses its handler for
// lacking a trailing slash, and "/" catches the rest.
TEST(RouteTable, SubtreePatternsHaveTwinsAndTheCatchAllIsLast) {
  Mux m;
  const auto table = RouteTable();
  for (size_t i = 0; i < table.size(); ++i) ASSERT_TRUE(m.Add(table[i].pattern, i)) << table[i].pattern;
  for (const RouteRow& r : table) {
    if (r.pattern == "/" || !r.pattern.ends_with('/')) continue;
    const std::string bare(r.pattern.substr(0, r.pattern.size() - 1));
    auto got = m.Lookup(bare);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->pattern, bare) << r.pattern << " has no exact twin";
  }
  EXPECT_EQ(table.back().pattern, "/");
  EXPECT_EQ(m.Lookup("/no/such/route")->pattern, "/");
  EXPECT_EQ(m.Lookup("/dashboard/login")->pattern, "/dashboard/");
}

}  // namespace
}  // namespace kwo::product::web
