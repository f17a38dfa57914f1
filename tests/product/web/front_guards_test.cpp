// What the whole front refuses before anything is stored, over real HTTP on a real store: requests a
// browser sends with the console cookie on another site's behalf, console bodies that are not JSON,
// and caller texts past their bounds or holding control characters.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "product/support/front_harness.h"
#include "product/web/auth.h"
#include "product/web/field_limits.h"
#include "product/web/front.h"
#include "product/web/same_site.h"
#include "request.h"
#include "web_test_values.h"

namespace kwo::product::web {
namespace {

using product::testing::Headers;
using product::testing::HttpReply;
using testing::Req;
using testing::WithRequest;

// Compared byte for byte, indent and closing newline included, so a change in how the front
// formats its JSON errors shows up here as well as a change of wording.
const std::string kOriginRefused = "{\n  \"error\": \"origin or host not allowed\"\n}\n";

// Gives each test a front with one owner signed up and a console session ready in cookie_.
// Requests travel over HTTP, while the store is read directly, so a test can tell a refusal that
// stored nothing from one that came too late.
class FrontGuards : public ::testing::Test {
 protected:
  // Replaces the whole harness, then makes owner_ and cookie_ again, because both belong to the
  // store they were made in. A second call signs up the same address, so it needs a store that
  // does not hold it yet.
  void Start(std::string allowedOrigins) {
    product::testing::FrontHarnessOptions o;
    o.configure = [allowedOrigins](service::Config& c) {
      c.PublicRegistration = true;
      c.AllowedOrigins = allowedOrigins;
    };
    h_ = std::make_unique<product::testing::FrontHarness>(std::move(o));
    ASSERT_TRUE(h_->ok());
    auto made = h_->front().signupOwner(PublicSignupRequest{"owner@shop.test", std::string(kPassword), "", "Shop", ""});
    ASSERT_TRUE(made) << made.error().message();
    owner_ = made->owner;
    WithRequest(Req{}, [&](http::Request& r) {
      auto s = h_->front().createUserSession(owner_, r);
      ASSERT_TRUE(s) << s.error().message();
      cookie_ = "kwo_dashboard_session=" + s->token;
    });
  }
  void SetUp() override { Start(""); }

  // Sign-up already makes a key of its own, so callers compare counts before and after a request
  // instead of expecting zero. A store failure is reported and counts as 0.
  size_t Keys() {
    auto keys = h_->store().ListAPIKeys(owner_.MerchantID);
    EXPECT_TRUE(keys);
    return keys ? keys->size() : 0;
  }
  // A key the owner makes, for the merchant API.
  std::string MakeKey(const std::string& scopes) {
    auto r = h_->Do("POST", "/api/v1/security/api-keys", {{"Cookie", cookie_}, {"Content-Type", "application/json"}},
                    nlohmann::json{{"label", "test"}, {"scopes_csv", scopes}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.JSON().value("api_key", "");
  }
  std::string Own() const { return h_->URL(""); }

  std::unique_ptr<product::testing::FrontHarness> h_;
  store::User owner_;
  std::string cookie_;
};

// Every row sends the same valid body and cookie, so the headers alone decide. Sec-Fetch-Site
// outranks Origin both ways: "cross-site" is refused even with the front's own Origin, and
// "same-origin" passes with "Origin: null", which is refused by itself.
TEST_F(FrontGuards, CrossSiteStateChangesWithTheCookieAreRefused) {
  const std::string body = R"({"label":"k","scopes_csv":"wallet.read"})";
  struct Case {
    const char* what;
    Headers headers;
    long status;
  } cases[] = {
      {"foreign origin, JSON", {{"Origin", "https://evil.example"}, {"Content-Type", "application/json"}}, 403},
      {"foreign origin, text/plain", {{"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}}, 403},
      {"foreign referer", {{"Referer", "https://evil.example/page"}, {"Content-Type", "application/json"}}, 403},
      {"opaque origin", {{"Origin", "null"}, {"Content-Type", "application/json"}}, 403},
      {"same host, other port", {{"Origin", "http://127.0.0.1:1"}, {"Content-Type", "application/json"}}, 403},
      {"own origin", {{"Origin", Own()}, {"Content-Type", "application/json"}}, 201},
      {"own referer", {{"Referer", Own() + "/kwoadmin"}, {"Content-Type", "application/json"}}, 201},
      {"no browser claim", {{"Content-Type", "application/json"}}, 201},
      {"browser says same-site", {{"Sec-Fetch-Site", "same-site"}, {"Content-Type", "application/json"}}, 403},
      {"browser says cross-site", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", Own()}, {"Content-Type", "application/json"}},
       403},
      // A page served with no referrer posts "Origin: null" even to its own origin.
      {"own page, no referrer", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "null"}, {"Content-Type", "application/json"}},
       201},
  };
  for (const Case& c : cases) {
    // Counted anew for each row, since rows that expect 201 add a key.
    const size_t before = Keys();
    Headers h = c.headers;
    h.emplace_back("Cookie", cookie_);
    auto r = h_->Do("POST", "/api/v1/security/api-keys", h, body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, kOriginRefused) << c.what;
      EXPECT_EQ(Keys(), before) << c.what;
    }
  }
  // Reads are not state changes, and a console entry page is refused a foreign post too.
  EXPECT_EQ(h_->Do("GET", "/api/v1/security/api-keys", {{"Cookie", cookie_}, {"Origin", "https://evil.example"}}).status,
            200);
  // No cookie goes with this post, so the foreign Origin alone brings the 403, ahead of any
  // verdict on the credentials.
  auto login = h_->Do("POST", "/kwoadmin/login",
                      {{"Origin", "https://evil.example"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                      "email=owner%40shop.test&password=x");
  EXPECT_EQ(login.status, 403);
}

TEST_F(FrontGuards, ConfiguredOriginListDecidesInstead) {
  // SetUp has started a front with an empty list; this one replaces it. The listed origin is not
  // the front's own address, so it would be refused under the empty list.
  Start("https://shop.example");
  const std::string body = R"({"label":"k","scopes_csv":"wallet.read"})";
  auto listed = h_->Do("POST", "/api/v1/security/api-keys",
                       {{"Cookie", cookie_}, {"Origin", "https://shop.example"}, {"Content-Type", "application/json"}}, body);
  EXPECT_EQ(listed.status, 201) << listed.body;
  auto other = h_->Do("POST", "/api/v1/security/api-keys",
                      {{"Cookie", cookie_}, {"Origin", "https://evil.example"}, {"Content-Type", "application/json"}}, body);
  EXPECT_EQ(other.status, 403);
}

TEST_F(FrontGuards, ConsoleBodiesMustBeJSON) {
  const std::string body = R"({"label":"k","scopes_csv":"wallet.read"})";
  // The three media types a browser may send across sites without a pre-flight request. The body
  // is valid JSON, so the refusal rests on the declared type.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"}) {
    const size_t before = Keys();
    Headers h = {{"Cookie", cookie_}, {"Content-Type", type}};
    auto r = h_->Do("POST", "/api/v1/security/api-keys", h, body);
    EXPECT_EQ(r.status, 415) << type;
    EXPECT_EQ(r.JSON()["error"], std::string(kJSONContentTypeRequired)) << type;
    EXPECT_EQ(Keys(), before) << type;
  }
  auto json = h_->Do("POST", "/api/v1/security/api-keys",
                     {{"Cookie", cookie_}, {"Content-Type", "application/json; charset=utf-8"}}, body);
  EXPECT_EQ(json.status, 201);
}

TEST_F(FrontGuards, CallerTextsAreBoundedAndPrintable) {
  // Carries the write scopes of the three merchant API routes below, so a missing scope cannot be
  // what refuses a row.
  const std::string key = MakeKey("webhook.write,transfer.write,wallet.write");
  ASSERT_FALSE(key.empty());
  const std::string longAddress(100000, 'q');
  // Strings with a NUL are built with an explicit length, 3 for "a", NUL, "b", because a plain
  // literal would end at the NUL.
  struct Case {
    const char* path;
    bool console;  // with the console cookie, else the API key
    // Sent as JSON text, where NUL and CR LF travel as escapes; they are control characters again
    // only once the body is parsed.
    nlohmann::json body;
    std::string error;
  } cases[] = {
      {"/api/v1/security/beneficiaries", true, {{"address", longAddress}, {"label", "a"}},
       "address is longer than " + std::to_string(maxAddressChars()) + " characters"},
      {"/api/v1/security/beneficiaries", true, {{"address", "kwo1abc"}, {"label", std::string("a\0b", 3)}},
       "label contains a control character"},
      {"/api/v1/security/api-keys", true, {{"label", std::string(201, 'l')}}, "label is longer than 200 characters"},
      {"/api/v1/webhooks", false, {{"url", "https://hooks.example/" + std::string(100000, 'u')}},
       "url is longer than 2048 characters"},
      {"/api/v1/webhooks", false, {{"url", "https://hooks.example/\r\nX-Injected: 1"}}, "url contains a control character"},
      {"/api/v1/transfers", false, {{"to_address", "kwo1abc"}, {"amount", 1}, {"idempotency_key", std::string(100000, 'k')}},
       "idempotency_key is longer than 255 characters"},
      {"/api/v1/wallets", false, {{"label", std::string("shop\0", 5)}}, "label contains a control character"},
  };
  for (const Case& c : cases) {
    Headers h = {{"Content-Type", "application/json"}};
    h.emplace_back(c.console ? "Cookie" : "X-API-Key", c.console ? cookie_ : key);
    auto r = h_->Do("POST", c.path, h, c.body.dump());
    EXPECT_EQ(r.status, 400) << c.path << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.JSON()["error"], c.error) << c.path;
  }
  // At the bound a label is taken, counted in characters rather than bytes.
  std::string label;
  // Each of these takes two bytes in UTF-8, so the label is 200 characters and 400 bytes; a bound
  // counted in bytes would refuse it.
  for (int i = 0; i < 200; ++i) label += "\u00e9";
  auto ok = h_->Do("POST", "/api/v1/security/api-keys", {{"Cookie", cookie_}, {"Content-Type", "application/json"}},
                   nlohmann::json{{"label", label}}.dump());
  EXPECT_EQ(ok.status, 201) << ok.body;
}

// Ties the bound to an address built by the test support: for a length of n it must be n or n + 1.
// A smaller bound would refuse valid addresses, and a larger one would let through texts too long
// to be one.
TEST(FieldLimits, AddressBoundFitsARealAddress) {
  const size_t real = product::testing::TestRingAddress(3).size();
  EXPECT_GE(maxAddressChars(), real);
  EXPECT_LE(maxAddressChars(), real + 1);  // the longer prefix off the release chain
}

}  // namespace
}  // namespace kwo::product::web
