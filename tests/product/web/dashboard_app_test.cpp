// The console application as a signed-in browser receives it: the console paths rewritten, the
// security centre inserted once before the body closes, and no address outside this service and
// the local companion anywhere in it.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "product/support/front_harness.h"
#include "product/web/front.h"
#include "product/web/dashboard_app.h"
#include "web_test_values.h"

namespace kwo::product::web {
namespace {

using Json = nlohmann::json;

TEST(DashboardApp, Assembly) {
  struct Case {
    std::string page, centre, want;
  };
  const Case cases[] = {
      {"<a href=\"/dashboard/logout\"></a></body></html>", "<s>", "<a href=\"/kwoadmin/logout\"></a><s></body></html>"},
      // A replacement is not scanned again; only the first closing tag gets the centre.
      {"/dashboard/dashboard/ x</body></body>", "C", "/kwoadmin/dashboard/ xC</body></body>"},
      // The centre's own text is not rewritten.
      {"<p>/dashboard</p></body>", "/dashboard/", "<p>/dashboard</p>/dashboard/</body>"},
      {"no body", "C", "no bodyC"},
  };
  for (const Case& c : cases) EXPECT_EQ(assembleDashboardApp(c.page, c.centre), c.want) << c.page;
}

TEST(DashboardApp, ServedToASignedInSession) {
  product::testing::FrontHarnessOptions o;
  o.configure = [](service::Config& c) { c.PublicRegistration = true; };
  product::testing::FrontHarness h(std::move(o));
  ASSERT_TRUE(h.ok());
  const auto signup = h.Do("POST", "/kwoadmin/signup", {{"Content-Type", "application/json"}},
                           Json{{"email", "owner@shop.test"}, {"password", "correct horse battery"}}.dump());
  ASSERT_EQ(signup.status, 201) << signup.body;
  const std::string setCookie = signup.Header("Set-Cookie");
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  ASSERT_TRUE(cookie.starts_with(std::string(kSessionCookie) + "=")) << cookie;

  const auto first = h.Do("GET", "/kwoadmin", {{"Cookie", cookie}});
  ASSERT_EQ(first.status, 200);
  const std::string& page = first.body;
  EXPECT_EQ(h.Do("GET", "/kwoadmin", {{"Cookie", cookie}}).body, page);
  EXPECT_NE(page.find("<title>KWO Wallet</title>"), std::string::npos);
  EXPECT_EQ(page.find("/dashboard/"), std::string::npos);
  EXPECT_NE(page.find("/kwoadmin/workspace"), std::string::npos);
  EXPECT_EQ(Count(page, "<script id=\"kwo-security-centre\">"), 1u);
  EXPECT_LT(page.find("<script id=\"kwo-security-centre\">"), page.find("</body>"));
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);

  // Absolute URLs: the companion's two loopback origins, and the SVG namespace name.
  const std::regex url(R"([A-Za-z][A-Za-z0-9+.-]*://[^\s"'`<>)]*)");
  size_t companion = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), url); it != std::sregex_iterator(); ++it) {
    const std::string u = it->str();
    if (u == "http://127.0.0.1:28999" || u == "http://localhost:28999") {
      ++companion;
      continue;
    }
    EXPECT_EQ(u, "http://www.w3.org/2000/svg");
  }
  EXPECT_EQ(companion, 2u);

  // Without a session the console answers with the login page instead.
  const auto anonymous = h.Do("GET", "/kwoadmin");
  EXPECT_EQ(anonymous.body.find("kwo-security-centre"), std::string::npos);
}

}  // namespace
}  // namespace kwo::product::web
