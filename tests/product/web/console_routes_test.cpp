// The console routes and the sign-up, step-up and e-mail flows over real HTTP on loopback: the
// front (route table and middleware included) over a service on a real store file with a
// hand-driven clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "http/raw_client.h"
#include "product/web/auth.h"
#include "product/web/console_page.h"
#include "product/support/front_harness.h"
#include "product/web/front.h"
#include "support/tempdir.h"
#include "web_test_values.h"

namespace kwo::product::web {
namespace {

using Json = nlohmann::json;
using std::chrono::seconds;
using Reply = http::testing::Reply;
using product::testing::Headers;

// The content type decides more than decoding: a sign-up sent as JSON is answered with 201 and a
// JSON body, one sent as a form with a 303 redirect or an HTML error page.
const Headers kJSON = {{"Content-Type", "application/json"}};
const Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// DEV_RETURN_EMAIL_TOKENS for one scope.
struct DevTokens {
  // The environment belongs to the whole process, so the switch affects every service in it while
  // this object lives. With false the constructor changes nothing.
  explicit DevTokens(bool on) {
    if (on) ::setenv("DEV_RETURN_EMAIL_TOKENS", "1", 1);
  }
  // Removes the variable whatever the constructor did, so two of these must not overlap: the first
  // to end would switch off the other.
  ~DevTokens() { ::unsetenv("DEV_RETURN_EMAIL_TOKENS"); }
};

// Holds one running front at a time. The harness owns the service and the front, the raw pointers
// only borrow from it, and the clock is shared with the service by address.
class ConsoleRoutes : public ::testing::Test {
 protected:
  // Gives each test the default configuration. A test that needs other settings calls Open again
  // and loses any accounts and sessions made before.
  void SetUp() override { Open([](service::Config&) {}); }

  // A service on a fresh store file (each call its own) served by the front over real HTTP.
  void Open(const std::function<void(service::Config&)>& tweak) {
    // The old harness is torn down before the new one is built; pointers and session tokens taken
    // from it are no longer usable.
    harness_.reset();
    product::testing::FrontHarnessOptions o;
    // Captures by reference, including the caller's tweak, so it must not be called after Open
    // returns.
    o.configure = [&](service::Config& c) {
      c.PublicRegistration = true;
      c.ListenAddr = "127.0.0.1:8390";
      c.clock = &clock_;
      // Runs last so that a test can override the defaults set above, such as turning public
      // registration off.
      tweak(c);
    };
    harness_ = std::make_unique<product::testing::FrontHarness>(std::move(o));
    ASSERT_TRUE(harness_->ok());
    svc_ = &harness_->svc();
    front_ = &harness_->front();
  }

  // One exchange; header names lower-cased (one value each).
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const Headers& headers = {}) {
    // The harness takes headers before the body, the reverse of this helper's own order.
    const product::testing::HttpReply got = harness_->Do(method, target, headers, body);
    Reply r;
    r.status = int(got.status);
    r.body = got.body;
    // Lower-casing lets the tests look names up in one spelling. If a name is repeated, the last
    // value wins.
    for (const auto& [k, v] : got.headers) r.headers[ToLowerASCII(k)] = v;
    return r;
  }
  // Parsing is told not to throw: a body that is not JSON becomes a discarded value, on which
  // contains() is false.
  static Json Body(const Reply& r) { return Json::parse(r.body, nullptr, false); }
  // Takes the headers by value, so adding the cookie leaves shared constants such as kJSON
  // unchanged.
  static Headers With(Headers h, const std::string& cookie) {
    h.emplace_back("Cookie", std::string(kSessionCookie) + "=" + cookie);
    return h;
  }
  // The session token a Set-Cookie header carries.
  static std::string CookieToken(const Reply& r) {
    auto it = r.headers.find("set-cookie");
    if (it == r.headers.end()) return "";
    const std::string& v = it->second;
    // Cuts between the first '=' and the first ';'. In "kwo_dashboard_session=abc; Path=/" they
    // are at 21 and 25, so 25 - 21 - 1 = 3 characters are taken. With no ';' the length is huge
    // and substr stops at the end of the string.
    const size_t eq = v.find('='), semi = v.find(';');
    return v.substr(eq + 1, semi - eq - 1);
  }

  // A signed-up owner and the session cookie the sign-up set.
  std::string SignUp(const std::string& email) {
    // Sent as JSON because that path answers 201, which the check below expects, where a form
    // would be redirected.
    const Reply r = Call("POST", "/kwoadmin/signup",
                         Json{{"email", email}, {"password", std::string(kPassword)}}.dump(), kJSON);
    EXPECT_EQ(r.status, 201) << r.body;
    return CookieToken(r);
  }
  // Looks the account up across merchants, since the tests do not know the generated merchant id.
  // The result is a copy, so call it again to see a later change.
  store::UserWithSecrets User(const std::string& email) {
    auto all = svc_->Store().FindUserByEmailAnyMerchant(email);
    EXPECT_TRUE(all && *all);
    return **all;
  }
  // Reads the session's step-up time through the API, so the cookie must belong to a live session;
  // the value is compared as text only.
  std::string StepUpAt(const std::string& cookie) {
    return Body(Call("GET", "/api/v1/auth/me", "", With({}, cookie)))["session"]["step_up_at"];
  }

  // Declared before the harness so that it is destroyed after it: the service keeps this object's
  // address in its configuration.
  ManualClock clock_{std::chrono::system_clock::time_point(seconds(1767323045))};
  std::unique_ptr<product::testing::FrontHarness> harness_;
  // Borrowed from harness_ along with front_, and set again by each Open.
  service::Service* svc_ = nullptr;
  Front* front_ = nullptr;
};

// Renders the page by calling the front directly, with no request, so that the error text can be
// chosen freely.
TEST_F(ConsoleRoutes, LoginPageParts) {
  // Used as a brand name: its angle brackets must reach the page as &lt; and &gt;, in the title as
  // well as in the heading.
  const std::string evil = "<img src=x onerror=alert(1)>";
  const std::string escaped = "&lt;img src=x onerror=alert(1)&gt;";
  // The two flags pick the configuration and whether an account exists, the next four strings fill
  // the page, and the two lists hold text that must or must not appear in it.
  struct Case {
    std::string name;
    bool registration, users;
    std::string brand, password, logo, error;
    std::vector<std::string> present, absent;
  };
  // Registration decides whether the sign-up card is shown and an existing user changes its
  // heading; a dashboard password brings in the bootstrap card. The logo case checks escaping
  // inside an attribute, where & becomes &amp; and a double quote becomes &#34;.
  const Case cases[] = {
      {"sign-in only", false, false, "", "", "", "",
       {"<title>KWO Wallet Console Login</title>", "Commercial control plane for KWO wallets",
        "action=\"/kwoadmin/login\"", "name=\"otp\" placeholder=\"6-digit OTP code (if 2FA enabled)\"",
        "support@kwo.invalid", "Request password reset"},
       {"signup-card", "bootstrap-card", "id=\"logo\"", "id=\"error\""}},
      {"first owner", true, false, "", "", "", "", {"Create first owner", "action=\"/kwoadmin/signup\""}, {"bootstrap-card"}},
      {"later accounts", true, true, "", "", "", "", {"<h2 id=\"signup-heading\">Create account</h2>"}, {"Create first owner"}},
      {"bootstrap and logo", false, false, "", "console-pw", "https://cdn.test/l.png?a=1&b=\"2\"", "",
       {"Advanced / internal bootstrap", "src=\"https://cdn.test/l.png?a=1&amp;b=&#34;2&#34;\""}, {"signup-card"}},
      {"markup escaped", false, false, evil + " {{error}} '", "", "", "bad <b>&</b>",
       {"<title>" + escaped + " {{error}} &#39; Login</title>", "<h1 id=\"brand\">" + escaped,
        "<div class=\"error\" id=\"error\">bad &lt;b&gt;&amp;&lt;/b&gt;</div>"},
       {"<img src=x", "<b>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case keeps the user added for "later accounts" from changing the
    // heading in the cases after it.
    Open([&](service::Config& cfg) {
      cfg.PublicRegistration = c.registration;
      cfg.BrandName = c.brand;
      cfg.DashboardPassword = c.password;
      cfg.LogoURL = c.logo;
    });
    // The merchant is saved first because the user row carries its id. The test never signs in as
    // this user; its existence alone changes the page.
    if (c.users) {
      store::Merchant m{"mrc_000000000000000000000001", "M", "active", clock_.Now(), clock_.Now()};
      ASSERT_TRUE(svc_->Store().CreateMerchant(m));
      store::User u;
      u.ID = "usr_000000000000000000000001";
      u.MerchantID = m.ID;
      u.Email = "a@b.test";
      u.Role = "owner";
      u.State = "active";
      ASSERT_TRUE(svc_->Store().CreateUser(u, "00", "00", ""));
    }
    const std::string page = front_->renderLoginPage(c.error);
    for (const auto& s : c.present) EXPECT_NE(page.find(s), std::string::npos) << s << "\n" << page;
    // The last case lists raw "<b>" as absent, so the error text must be escaped too, not only the
    // brand.
    for (const auto& s : c.absent) EXPECT_EQ(page.find(s), std::string::npos) << s;
    // A slot's value is never filled again: the brand's "{{error}}" stays as text.
    EXPECT_EQ(page.find("{{"), c.brand.empty() ? std::string::npos : page.find("{{error}} &#39;"));
  }
}

// Walks through successes, a failed sign-in and refused methods, since error answers must carry
// the same headers as pages.
TEST_F(ConsoleRoutes, SecurityHeadersOnEveryConsoleAnswer) {
  const std::map<std::string, std::string> want = {
      {"x-frame-options", "DENY"},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
      {"permissions-policy", "camera=(), microphone=(), geolocation=(), payment=()"},
      {"cross-origin-opener-policy", "same-origin"},
      {"x-kwo-dashboard-wallet-hardening", "KWO_DASHBOARD_WALLET_HARDENING_R1F=1"},
  };
  // Nine directives over plain HTTP: asking for upgraded requests there would send the page's own
  // calls to an https origin where nothing answers. Behind a TLS proxy the tenth is added.
  const std::string plainCSP =
      "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; connect-src 'self' "
      "http://127.0.0.1:28999 http://localhost:28999; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
      "frame-ancestors 'none'; form-action 'self'";
  // Policies are compared as whole strings, so changing the order of the directives fails the test
  // just as dropping one does.
  const std::string tlsCSP = plainCSP + "; upgrade-insecure-requests";
  struct Case {
    std::string method, path;
    int status;
  };
  // The login POST has an empty form body and so gets 401, while the 405 rows are methods the path
  // does not take, HEAD on /kwoadmin among them.
  const Case cases[] = {{"GET", "/kwoadmin", 200},        {"HEAD", "/kwoadmin", 405},
                        {"POST", "/kwoadmin", 405},       {"GET", "/kwoadmin/login", 200},
                        {"POST", "/kwoadmin/login", 401}, {"DELETE", "/kwoadmin/login", 405}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Reply r = Call(c.method, c.path, "", kForm);
    EXPECT_EQ(r.status, c.status);
    // Counting first turns a missing header into an empty string, which fails the comparison with
    // the header's name instead of throwing from at().
    for (const auto& [k, v] : want) EXPECT_EQ(r.headers.count(k) ? r.headers.at(k) : "", v) << k;
    EXPECT_EQ(r.headers.count("content-security-policy") ? r.headers.at("content-security-policy") : "", plainCSP);
    // Repeats the same request with only the forwarded scheme added, so any difference in the
    // policy comes from that header.
    Headers proxied = kForm;
    proxied.emplace_back("X-Forwarded-Proto", "https");
    const Reply tls = Call(c.method, c.path, "", proxied);
    EXPECT_EQ(tls.headers.count("content-security-policy") ? tls.headers.at("content-security-policy") : "", tlsCSP);
  }
  // Without a session the console path itself answers 200 with the login form and does not
  // redirect to the login page.
  const Reply page = Call("GET", "/kwoadmin");
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("action=\"/kwoadmin/login\""), std::string::npos);
  EXPECT_EQ(Body(Call("POST", "/kwoadmin")), Json::parse(R"({"error":"method not allowed"})"));
  // A HEAD answer has no body to compare, so the JSON content type is what shows that the refusal
  // took the same form as for POST.
  EXPECT_EQ(Call("HEAD", "/kwoadmin").headers.at("content-type"), "application/json");
}

// The steps build on one store: no users, a form sign-up, a JSON sign-up, then a count of two. The
// order matters, since the duplicate address below relies on the first account.
TEST_F(ConsoleRoutes, BootstrapStatusAndSignup) {
  EXPECT_EQ(Body(Call("GET", "/api/v1/auth/bootstrap-status")), Json::parse(R"({"needs_bootstrap":true,"user_count":0})"));

  // A form sign-up ends signed in, in the console; the cookie is Secure only behind a TLS proxy.
  const Reply form = Call("POST", "/kwoadmin/signup", "email=%20Owner%40Shop.TEST%20&password=" + std::string("correct+horse+battery"), kForm);
  EXPECT_EQ(form.status, 303);
  EXPECT_EQ(form.headers.at("location"), "/kwoadmin");
  const std::string cookie = form.headers.at("set-cookie");
  EXPECT_TRUE(cookie.starts_with("kwo_dashboard_session=")) << cookie;
  for (const char* attr : {"; Path=/", "; Expires=", "; HttpOnly", "; SameSite=Strict"})
    EXPECT_NE(cookie.find(attr), std::string::npos) << attr;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  // The lifetime is given by Expires. Max-Age appears in the cookie that logout sends to clear the
  // session.
  EXPECT_EQ(cookie.find("Max-Age"), std::string::npos);
  const std::string token = CookieToken(form);
  // Asks the front in-process whether the new session already has a workspace key, so sign-up
  // needs no separate sign-in to get one.
  EXPECT_FALSE(front_->dashboardWorkspaceKeyForSession(token).empty());
  const Json me = Body(Call("GET", "/api/v1/auth/me", "", With({}, token)));
  EXPECT_EQ(me["user"]["email"], "owner@shop.test");

  // A second account may be created while registration is open. The scheme is sent as "HTTPS" to
  // show that its case does not matter.
  const Reply js = Call("POST", "/kwoadmin/signup",
                        Json{{"email", "two@shop.test"}, {"password", std::string(kPassword)}}.dump(),
                        {{"Content-Type", "application/json"}, {"X-Forwarded-Proto", "HTTPS"}});
  ASSERT_EQ(js.status, 201) << js.body;
  EXPECT_NE(js.headers.at("set-cookie").find("; Secure"), std::string::npos);
  const Json j = Body(js);
  EXPECT_EQ(j["workspace_ready"], true);
  EXPECT_EQ(j["wallet_created"], false);
  EXPECT_EQ(j["note"], "Account/workspace created without a default wallet. Use the Wallet tab to create or restore "
                       "a local 24-word wallet.");
  // The listener is on loopback but the token switch is not set in this test, so the verification
  // token is not echoed.
  EXPECT_FALSE(j.contains("verify_token"));

  EXPECT_EQ(Body(Call("GET", "/api/v1/auth/bootstrap-status")), Json::parse(R"({"needs_bootstrap":false,"user_count":2})"));

  // The address matches the first account only after that one was normalised. A form post gets its
  // error as the HTML page, with status 400.
  const Reply taken = Call("POST", "/kwoadmin/signup", "email=owner%40shop.test&password=correct+horse+battery", kForm);
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(taken.body.find("<div class=\"error\" id=\"error\">email already registered</div>"), std::string::npos);

  // HEAD is accepted on this path, unlike on /kwoadmin, and must describe the same page as GET.
  const Reply get = Call("GET", "/kwoadmin/signup"), head = Call("HEAD", "/kwoadmin/signup");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("content-type"), get.headers.at("content-type"));
  EXPECT_EQ(head.headers.at("content-security-policy"), get.headers.at("content-security-policy"));
  const Reply put = Call("PUT", "/kwoadmin/signup");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(Body(put), Json::parse(R"({"error":"method not allowed"})"));
  // This route does not look at the method: DELETE returns the account exactly as GET does and
  // removes nothing.
  EXPECT_EQ(Call("DELETE", "/api/v1/auth/me", "", With({}, token)).body,
            Call("GET", "/api/v1/auth/me", "", With({}, token)).body);
}

TEST_F(ConsoleRoutes, ConsoleLoginAndLogout) {
  // Both stores opened here are empty, but the hint differs: with registration off it points to
  // the bootstrap flow, with it on to creating the first owner.
  Open([](service::Config& c) { c.PublicRegistration = false; });
  EXPECT_NE(Call("POST", "/kwoadmin/login", "email=a%40b.test&password=x", kForm)
                .body.find("Public sign-up is disabled. Use the internal bootstrap flow."),
            std::string::npos);
  Open([](service::Config&) {});
  const Reply none = Call("POST", "/kwoadmin/login", "email=a%40b.test&password=x", kForm);
  EXPECT_EQ(none.status, 401);
  EXPECT_NE(none.body.find("Create your first owner account before signing in."), std::string::npos);
  // From here on an account exists, so the refusals below are about the credentials and no longer
  // about an empty store.
  SignUp("owner@shop.test");

  struct Case {
    std::string name, body;
    int status;
    std::string text;
  };
  const Case refusals[] = {
      {"empty", "email=&password=", 401, "Email and password required"},
      {"unknown e-mail", "email=nobody%40shop.test&password=whatever+it+is", 401, ">Invalid credentials<"},
      {"wrong password", "email=owner%40shop.test&password=wrong+password+here", 401, ">invalid credentials<"},
  };
  // Each refusal also has to leave the browser without a session cookie.
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    const Reply r = Call("POST", "/kwoadmin/login", c.body, kForm);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
    EXPECT_EQ(r.headers.count("set-cookie"), 0u);
  }

  // The address is normalised at sign-in as well, so capitals different from those used at sign-up
  // still find the account.
  const Reply form = Call("POST", "/kwoadmin/login", "email=Owner%40Shop.test&password=correct+horse+battery", kForm);
  EXPECT_EQ(form.status, 303);
  EXPECT_EQ(form.headers.at("location"), "/kwoadmin");
  const std::string token = CookieToken(form);
  // Fatal on purpose: the console page, logout and the 401 check below all use this token.
  ASSERT_EQ(token.size(), 48u);
  EXPECT_NE(Call("GET", "/kwoadmin", "", With({}, token)).body.find("kwo-security-centre"), std::string::npos);

  // The body is still a form; the Accept header alone turns the redirect into a 200 with JSON.
  const Reply js = Call("POST", "/kwoadmin/login", "email=owner%40shop.test&password=correct+horse+battery",
                        {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}});
  EXPECT_EQ(js.status, 200);
  const Json j = Body(js);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["user"]["email"], "owner@shop.test");
  EXPECT_TRUE(j["merchant"].contains("id"));

  // Logout: the session ends in the store, the cookie is cleared; JSON or a redirect.
  const Reply out = Call("POST", "/kwoadmin/logout", "", With({{"Accept", "application/json"}}, token));
  EXPECT_EQ(Body(out), Json::parse(R"({"ok":true})"));
  EXPECT_NE(out.headers.at("set-cookie").find("kwo_dashboard_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"),
            std::string::npos);
  // The test sends the old token again by hand, so a 401 shows that the session ended on the
  // server and not just in the browser.
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", "", With({}, token)).status, 401);
  // No cookie and no Accept header are sent here: logout without a session still redirects.
  EXPECT_EQ(Call("GET", "/kwoadmin/logout").status, 303);
  EXPECT_EQ(Call("PUT", "/kwoadmin/logout").status, 405);
  auto audit = svc_->Store().ListAuditLogs(User("owner@shop.test").user.MerchantID, 10);
  ASSERT_TRUE(audit);
  std::vector<std::string> actions;
  for (const auto& a : *audit) actions.push_back(a.Action);
  // Sorted so that the check does not depend on the order in which the log returns rows.
  std::sort(actions.begin(), actions.end());
  // The two logins are the form and the JSON one. The refused attempts and the logout without a
  // session add no row to this merchant's log.
  EXPECT_EQ(actions, (std::vector<std::string>{"login", "login", "logout", "signup"}));
}

TEST_F(ConsoleRoutes, JSONLoginKeepsFormValuesForEmptyMembers) {
  SignUp("owner@shop.test");
  const auto u = User("owner@shop.test");
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  // Two-factor sign-in is switched on directly in the store, which skips the enrolment routes.
  ASSERT_TRUE(svc_->Store().UpdateUserTwoFA(u.user.ID, secret, true));
  // The code belongs to the clock's current step. The clock does not move in this test, so the
  // code is still current when it is used.
  const std::string code = *hotp(secret, uint64_t(totpStep(clock_.Now())));
  const std::string body = Json{{"email", "owner@shop.test"}, {"password", std::string(kPassword)}, {"otp", ""}}.dump();
  // The password is right and the code is empty, so this 401 comes from the missing second factor.
  EXPECT_EQ(Call("POST", "/kwoadmin/login", body, kJSON).status, 401);
  // The body is unchanged and still has an empty code; the one in the query string must survive
  // it. If empty members overwrote form values, this would be another 401.
  const Reply r = Call("POST", "/kwoadmin/login?otp=" + code, body, kJSON);
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(ConsoleRoutes, StepUp) {
  const std::string cookie = SignUp("owner@shop.test");
  const std::string before = StepUpAt(cookie);
  // Time has to move before the next step-up, or the new stamp would equal the old one and the
  // comparison below could not tell them apart.
  clock_.Advance(seconds(100));
  const Reply wrong = Call("POST", "/api/v1/auth/reverify", R"({"password":"not the password"})", With(kJSON, cookie));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Body(wrong)["error"], "invalid credentials");
  // A failed attempt must leave the earlier step-up time as it was.
  EXPECT_EQ(StepUpAt(cookie), before);
  // Without two-factor sign-in the code is ignored, so "junk" does no harm here; the same route
  // needs a valid code once it is enabled.
  const Reply ok = Call("POST", "/api/v1/auth/reverify", Json{{"password", std::string(kPassword)}, {"otp", "junk"}}.dump(),
                        With(kJSON, cookie));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok)["step_up_at"], StepUpAt(cookie));
  EXPECT_NE(StepUpAt(cookie), before);

  // The console takes bodies only as JSON; the refusal comes before the body is decoded.
  const Reply refused = Call("POST", "/api/v1/auth/2fa-stepup", "this is not json", With(kJSON, cookie));
  // A body that could not be decoded would give 400, as in the last case of the table below.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Body(refused)["error"], "2FA must be enabled before exporting an encrypted 24-word backup");
  EXPECT_EQ(Body(refused)["two_fa_required"], true);
  EXPECT_FALSE(Body(refused).contains("marker"));

  // With 2FA: a code steps up once, its replay is refused, a recovery code works once.
  const auto u = User("owner@shop.test");
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  ASSERT_TRUE(svc_->Store().UpdateUserTwoFA(u.user.ID, secret, true));
  // Only the hash goes to the store; the cases below send the plain code.
  const std::vector<std::string> codes{hashRecoveryCode("1234-5678")};
  ASSERT_TRUE(svc_->Store().CreateRecoveryCodes(u.user.ID, codes));
  // The clock is not advanced again, so this code stays current for the whole table, and a later
  // refusal means that it was used and not that it expired.
  const std::string code = *hotp(secret, uint64_t(totpStep(clock_.Now())));
  struct Case {
    std::string path, body;
    int status;
  };
  const std::string pw = std::string(kPassword);
  // The order matters, because the cases share one account. The first spends the code, so the next
  // two refuse it, on both routes. The unknown recovery code is refused without harming the stored
  // one, which then works once and is refused on the other route, written without its dash. A
  // number in place of text is a 400.
  const Case cases[] = {
      {"/api/v1/auth/2fa-stepup", Json{{"otp", code}}.dump(), 200},
      {"/api/v1/auth/2fa-stepup", Json{{"otp", code}}.dump(), 401},
      {"/api/v1/auth/reverify", Json{{"password", pw}, {"otp", code}}.dump(), 401},
      {"/api/v1/auth/2fa-stepup", R"({"otp":"8765-4321"})", 401},
      {"/api/v1/auth/2fa-stepup", R"({"otp":"1234-5678"})", 200},
      {"/api/v1/auth/reverify", Json{{"password", pw}, {"otp", "12345678"}}.dump(), 401},
      {"/api/v1/auth/2fa-stepup", R"({"otp":7})", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const Reply r = Call("POST", c.path, c.body, With(kJSON, cookie));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(Body(r)["two_fa_stepup"], true);
    }
  }
  auto audit = svc_->Store().ListAuditLogs(u.user.MerchantID, 10);
  ASSERT_TRUE(audit);
  // Two cases succeeded and both used the same session, so whichever row is found first must name
  // that session.
  auto row = std::find_if(audit->begin(), audit->end(), [](const auto& a) { return a.Action == "2fa_stepup"; });
  ASSERT_NE(row, audit->end());
  EXPECT_EQ(row->TargetID, Body(Call("GET", "/api/v1/auth/me", "", With({}, cookie)))["session"]["id"]);
  // Both sides are parsed before they are compared, so the order of the stored members does not
  // matter.
  EXPECT_EQ(Json::parse(row->DetailsJSON),
            Json::parse(R"({"marker":"KWO_DASHBOARD_2FA_ENCRYPTED_RECOVERY_BACKUP_R1I=1","purpose":"encrypted_recovery_backup"})"));
}

TEST_F(ConsoleRoutes, EmailFlowsAndResetEndsSessions) {
  // Set after SetUp has already started the service, and the tokens still appear, so the switch is
  // not fixed at start-up. It has to last until the final token request.
  DevTokens dev(true);
  const std::string cookie = SignUp("owner@shop.test");
  const Reply unknown = Call("POST", "/api/v1/auth/password-reset/request", R"({"email":"nobody@shop.test"})", kJSON);
  // An unknown address gets the plain success answer with no token, even though the switch is on.
  EXPECT_EQ(Body(unknown), Json::parse(R"({"ok":true})"));

  const Json req = Body(Call("POST", "/api/v1/auth/password-reset/request", R"({"email":"OWNER@shop.test"})", kJSON));
  const std::string reset = req["token"]["plaintext"];
  ASSERT_EQ(reset.size(), 48u) << req;
  const std::string confirm = "/api/v1/auth/password-reset/confirm";
  // The password is nine characters long, one below the minimum. The refusal still uses up the
  // token, so the same token with a good password then fails and a second request is needed.
  const Reply shortPw = Call("POST", confirm, Json{{"token", reset}, {"password", "123456789"}}.dump(), kJSON);
  EXPECT_EQ(shortPw.status, 400);
  EXPECT_EQ(Body(shortPw)["error"], "password must be at least 10 characters");
  EXPECT_EQ(Body(Call("POST", confirm, Json{{"token", reset}, {"password", "a new password"}}.dump(), kJSON))["error"],
            "invalid or expired token");

  const std::string again = Body(Call("POST", "/api/v1/auth/password-reset/request", R"({"email":"owner@shop.test"})",
                                      kJSON))["token"]["plaintext"];
  // Asking for a reset leaves the session alive; it is the confirmed change of password that ends
  // it, as the 401 below shows.
  EXPECT_EQ(Call("POST", "/api/v1/auth/me", "", With({}, cookie)).status, 200);
  EXPECT_EQ(Body(Call("POST", confirm, Json{{"token", again}, {"password", "a new password"}}.dump(), kJSON)),
            Json::parse(R"({"ok":true})"));
  const Reply after = Call("GET", "/api/v1/auth/me", "", With({}, cookie));
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(Body(after)["error"], "login required");

  // The old cookie is dead, so a new session is needed to ask for verification. Signing in also
  // proves that the new password was stored.
  const std::string fresh = CookieToken(Call("POST", "/kwoadmin/login", "email=owner%40shop.test&password=a+new+password", kForm));
  const Json verify = Body(Call("POST", "/api/v1/auth/email/verify/request", "", With({}, fresh)));
  const std::string vt = verify["token"]["plaintext"];
  const std::string vc = "/api/v1/auth/email/verify/confirm";
  // Confirming needs no cookie, since the token identifies the account, and it works once.
  EXPECT_EQ(Call("POST", vc, Json{{"token", vt}}.dump(), kJSON).status, 200);
  EXPECT_EQ(Body(Call("POST", vc, Json{{"token", vt}}.dump(), kJSON))["error"], "invalid or expired token");
  // The user is read again after the confirmation; a default time would mean that the address was
  // never marked as verified.
  EXPECT_TRUE(User("owner@shop.test").user.EmailVerifiedAt != store::Time{});
}

TEST_F(ConsoleRoutes, TokenEchoNeedsTheSwitchAndALoopbackListener) {
  struct Case {
    std::string name;
    bool dev;
    std::string listen;
    bool echo;
  };
  // Each condition is tried alone and then both together: the switch without a loopback address,
  // or the address without the switch, must echo nothing.
  const Case cases[] = {
      {"off", false, "127.0.0.1:8390", false},
      {"on, loopback", true, "127.0.0.1:8390", true},
      {"on, public listener", true, "198.18.0.1:8390", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the service opens and destroyed at the end of the pass, so the setting does
    // not carry over to the next case.
    DevTokens dev(c.dev);
    // Only the configured address changes. The test still connects over loopback, so the decision
    // rests on the configuration and not on who is calling.
    Open([&](service::Config& cfg) { cfg.ListenAddr = c.listen; });
    const std::string email = "o" + std::to_string(n++) + "@shop.test";
    const Reply r = Call("POST", "/kwoadmin/signup", Json{{"email", email}, {"password", std::string(kPassword)}}.dump(), kJSON);
    // The same rule is checked in all three places that create a token: sign-up, password reset
    // and the verification request, which needs the cookie from this sign-up.
    EXPECT_EQ(Body(r).contains("verify_token"), c.echo) << r.body;
    const Json reset = Body(Call("POST", "/api/v1/auth/password-reset/request", Json{{"email", email}}.dump(), kJSON));
    EXPECT_EQ(reset.contains("token"), c.echo) << reset;
    const Json verify = Body(Call("POST", "/api/v1/auth/email/verify/request", "", With({}, CookieToken(r))));
    EXPECT_EQ(verify.contains("token"), c.echo) << verify;
  }
}

TEST_F(ConsoleRoutes, BootstrapOwner) {
  // Registration is off, which shows that the bootstrap password opens this way in by itself.
  Open([](service::Config& c) { c.DashboardPassword = "console-pw"; c.PublicRegistration = false; });
  // Makes a workspace directly through the service, with an API key but no owner account. The
  // plain key goes into each request to say which workspace to claim.
  service::RegisterMerchantRequest rq;
  rq.Name = "Existing";
  auto boot = svc_->RegisterMerchant(rq);
  ASSERT_TRUE(boot);
  const std::string key = boot->APIKey.Plaintext;
  // Everything except the dashboard password stays the same, so the "wrong" case can fail for that
  // reason only.
  auto body = [&](const std::string& pw) {
    return Json{{"dashboard_password", pw}, {"workspace_api_key", key}, {"email", "boss@shop.test"},
                {"password", std::string(kPassword)}}.dump();
  };
  EXPECT_EQ(Body(Call("POST", "/kwoadmin/bootstrap-owner", body("wrong"), kJSON))["error"], "invalid bootstrap password");
  // Valid JSON that is not an object is refused as bad, before the password is looked at.
  EXPECT_EQ(Body(Call("POST", "/kwoadmin/bootstrap-owner", "[1]", kJSON))["error"], "bad json");
  const Reply ok = Call("POST", "/kwoadmin/bootstrap-owner", body("console-pw"), kJSON);
  EXPECT_EQ(ok.status, 201) << ok.body;
  // The owner joins the existing workspace; no new merchant is created for the account.
  EXPECT_EQ(Body(ok)["merchant_id"], boot->Merchant.ID);
  // Unlike sign-up, this does not sign the owner in, so they still have to use the login form.
  EXPECT_EQ(ok.headers.count("set-cookie"), 0u);
  // The very same request fails the second time: the bootstrap is closed by the success, while the
  // refused attempts above left it open.
  EXPECT_EQ(Body(Call("POST", "/kwoadmin/bootstrap-owner", body("console-pw"), kJSON))["error"],
            "bootstrap already completed");
  EXPECT_EQ(Call("GET", "/kwoadmin/bootstrap-owner").status, 405);
}

}  // namespace
}  // namespace kwo::product::web
