#include "product/web/route_families.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "http/raw_client.h"
#include "product/support/front_harness.h"
#include "product/web/routes.h"
#include "product/web/server_options.h"

namespace kwo::product::web {
namespace {

using product::testing::FrontHarness;

std::set<std::string_view> TableHandlers() {
  std::set<std::string_view> names;
  for (const RouteRow& row : RouteTable()) names.insert(row.handler);
  return names;
}

// A family owning a name the table does not route (a typo) would leave its real row at 501 for
// good; a name in two families would make two features bind one row.
TEST(RouteFamilies, OwnNamesOfTheTableEachOnce) {
  const auto table = TableHandlers();
  std::map<std::string_view, std::string_view> owner;
  for (const RouteFamily& fam : RouteFamilies()) {
    for (std::string_view name : fam.handlers) {
      EXPECT_TRUE(table.contains(name)) << fam.name << " owns " << name << ", which no route uses";
      auto [it, fresh] = owner.emplace(name, fam.name);
      EXPECT_TRUE(fresh) << name << " is owned by " << it->second << " and " << fam.name;
    }
  }
}

// Each binder stays inside its own rows, so one feature's binder can never shadow another's.
TEST(RouteFamilies, BindOnlyTheirOwnRows) {
  FrontHarness h;
  ASSERT_TRUE(h.ok());
  for (const RouteFamily& fam : RouteFamilies()) {
    RouteHandlers bound;
    fam.bind(h.front(), bound);
    const std::set<std::string_view> own(fam.handlers.begin(), fam.handlers.end());
    for (const auto& [name, fn] : bound) {
      EXPECT_TRUE(own.contains(name)) << fam.name << " binds " << name << ", which it does not own";
      EXPECT_TRUE(static_cast<bool>(fn)) << fam.name << " binds an empty handler for " << name;
    }
  }
}

// Every path of the table is served by the front's own handlers or belongs to a family that will
// bind it: a row answering 501 outside every family would never be filled.
TEST(RouteFamilies, EveryUnservedRowBelongsToAFamily) {
  FrontHarness h;
  ASSERT_TRUE(h.ok());
  std::set<std::string_view> owned;
  for (const RouteFamily& fam : RouteFamilies()) owned.insert(fam.handlers.begin(), fam.handlers.end());
  for (const RouteRow& row : RouteTable()) {
    const std::string path(row.pattern);
    const auto reply = h.Do("GET", path);
    if (reply.status == 501 && reply.JSON().value("error", "") == "not implemented") {
      EXPECT_TRUE(owned.contains(row.handler)) << path << " (" << row.handler << ") answers 501 and no family owns it";
    }
  }
}

// A body announced at 2e18 bytes is refused on its head on every route of every family, with the
// settings merchantd serves with (no route is without a ceiling), and the service stays up. The
// client-signed submit route had none: its handler read into a body reserved at that length.
TEST(RouteFamilies, HugeAnnouncedBodiesAre413OnEveryRoute) {
  product::testing::FrontHarnessOptions o;
  o.server = merchantServerOptions();
  FrontHarness h(o);
  ASSERT_TRUE(h.ok());
  const std::string addr = h.URL("").substr(std::string_view("http://").size());
  for (const RouteRow& row : RouteTable()) {
    std::string path(row.pattern);
    if (path.ends_with("/")) path += "x";
    for (std::string_view method : {"POST", "PUT"}) {
      auto r = http::testing::AnnounceHugeBody(addr, method, path);
      ASSERT_TRUE(r) << method << " " << path << ": no answer";
      EXPECT_EQ(r->status, 413) << method << " " << path;
    }
  }
  EXPECT_EQ(h.Do("GET", "/livez").status, 200);
}

}  // namespace
}  // namespace kwo::product::web
