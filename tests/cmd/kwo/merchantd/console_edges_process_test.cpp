// The console's login, logout, page and workspace answers of a running `kwo merchantd` on a real
// SQLite file, as one table of requests: cookies over plain and forwarded HTTPS, login texts,
// logout forms, the page without a session, the security headers on every console answer, and a
// workspace file carried from one session to another.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"

namespace kwo::product::testing {
namespace {

using Json = nlohmann::json;

// Drives a running merchantd over HTTP and compares its console answers with rows of expected
// values. Expect sends one row's request and checks status, body texts, cookie and, where set, the
// redirect; on login and page paths it also checks the security headers. The first test logs in
// before any sign-up. The second signs an owner up first, because its later logins and workspace
// calls depend on that account and its session cookie, then runs the table and finally moves a
// workspace export into a second session.
const std::string kLoginBody = "email=owner%40shop.test&password=correct+horse+battery+";

// Rows fill this by position, so the order of the members matters. An empty list checks nothing,
// and an empty location leaves the Location header uncompared.
struct Case {
  std::string name, method, path;
  Headers headers;
  std::string body;
  long status;
  std::vector<std::string> inBody;    // texts the answer's body holds
  std::vector<std::string> inCookie;  // texts the Set-Cookie header holds ("" = none set)
  std::vector<std::string> notInCookie;
  std::string location;
};

// Uses EXPECT checks throughout, so a failing row does not stop the rows after it; the trace puts
// the row's name into each failure message.
void Expect(const MerchantdProcess& p, const Case& c) {
  SCOPED_TRACE(c.name);
  const HttpReply r = HttpCall(c.method, p.URL(c.path), c.headers, c.body);
  EXPECT_EQ(r.status, c.status) << r.body;
  // The search is case-sensitive and accepts the text anywhere in the body, so a changed capital
  // fails the row while added text around it does not.
  for (const std::string& s : c.inBody) EXPECT_NE(r.body.find(s), std::string::npos) << s << "\n" << r.body;
  const std::string cookie = r.Header("Set-Cookie");
  for (const std::string& s : c.inCookie) EXPECT_NE(cookie.find(s), std::string::npos) << s << "\n" << cookie;
  for (const std::string& s : c.notInCookie) EXPECT_EQ(cookie.find(s), std::string::npos) << s << "\n" << cookie;
  if (!c.location.empty()) {
    EXPECT_EQ(r.Header("Location"), c.location);
  }
  // The prefix also takes in login paths with a query, such as "/kwoadmin/login?password=...",
  // while "/kwoadmin" must match exactly. Logout and workspace rows therefore skip this block.
  if (c.path.starts_with("/kwoadmin/login") || c.path == "/kwoadmin") {
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.Header("Permissions-Policy"), "camera=(), microphone=(), geolocation=(), payment=()");
    EXPECT_EQ(r.Header("Cross-Origin-Opener-Policy"), "same-origin");
    EXPECT_EQ(r.Header("X-KWO-Dashboard-Wallet-Hardening"), "KWO_DASHBOARD_WALLET_HARDENING_R1F=1");
    // Only the start and the end of the policy are pinned; further sources or directives between
    // "img-src 'self' data:" and "; object-src" would still pass.
    const std::string csp = r.Header("Content-Security-Policy");
    EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
                                "'unsafe-inline'; connect-src 'self' http://127.0.0.1:28999 http://localhost:28999; "
                                "img-src 'self' data:"))
        << csp;
    // Requests are upgraded only behind a TLS proxy: over plain HTTP the page's own calls would
    // otherwise go to an https origin where nothing answers.
    const bool tls = std::any_of(c.headers.begin(), c.headers.end(),
                                 [](const auto& h) { return h.first == "X-Forwarded-Proto" && EqualFoldASCII(h.second, "https"); });
    // The leading "; " belongs to the compared text. As the policy must end with this string on
    // plain HTTP, a trailing upgrade-insecure-requests fails there, and its absence fails behind
    // forwarded HTTPS.
    const std::string rest = "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
    EXPECT_TRUE(csp.ends_with(tls ? rest + "; upgrade-insecure-requests" : rest)) << csp;
  }
}

// The same login goes to two services that differ only in -public-register. Without users both
// refuse with 401, and the flag decides which text tells the reader how to go on.
TEST(MerchantdConsoleEdges, NoUsersYet) {
  const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  MerchantdProcess open(Launch({"-public-register"}));
  ASSERT_TRUE(open.WaitListening()) << open.Output();
  Expect(open, {"first owner", "POST", "/kwoadmin/login", form, kLoginBody, 401,
             {"Create your first owner account before signing in."}, {}, {}, ""});
  MerchantdProcess closed(Launch({}));
  ASSERT_TRUE(closed.WaitListening()) << closed.Output();
  Expect(closed, {"sign-up disabled", "POST", "/kwoadmin/login", form, kLoginBody, 401,
               {"Public sign-up is disabled. Use the internal bootstrap flow."}, {}, {}, ""});
}

TEST(MerchantdConsoleEdges, LoginLogoutPageAndWorkspace) {
  MerchantdProcess p(Launch({"-public-register"}));
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  const Headers jsonType = {{"Content-Type", "application/json"}};
  const HttpReply signup = HttpCall("POST", p.URL("/kwoadmin/signup"), jsonType,
                                    Json{{"email", "owner@shop.test"}, {"password", "correct horse battery"}}.dump());
  // Stops the test here, since the logins and the workspace calls below need this account.
  ASSERT_EQ(signup.status, 201) << signup.body;
  const std::string setCookie = signup.Header("Set-Cookie");
  // Keeps the name=value pair and drops the attributes: "kwo_dashboard_session=abc; Path=/"
  // becomes "kwo_dashboard_session=abc", the form a Cookie request header takes.
  const std::string session = setCookie.substr(0, setCookie.find(';'));

  const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The upper-case value checks that the service compares the scheme without regard to case;
  // Expect folds case too, so this row must also carry upgrade-insecure-requests.
  const Headers formHTTPS = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forwarded-Proto", "HTTPS"}};
  const std::string cookieName = "kwo_dashboard_session=";
  // The + ending kLoginBody decodes to a blank that the sign-up password lacks, so the 303 shows
  // that the blank is ignored. In the JSON row the password comes from the query, because the
  // empty member in the body must not replace it. The HEAD row expects no text, as such an answer
  // has no body. Neither logout row sends the session cookie, and the export below still uses that
  // session.
  const Case cases[] = {
      {"form login, blank after the password", "POST", "/kwoadmin/login", form, kLoginBody, 303, {},
       {cookieName, "Path=/", "HttpOnly", "SameSite=Strict", "Expires="}, {"Secure", "Max-Age", "Domain"}, "/kwoadmin"},
      {"forwarded HTTPS sets Secure", "POST", "/kwoadmin/login", formHTTPS, kLoginBody, 303, {},
       {cookieName, "Secure"}, {}, "/kwoadmin"},
      {"empty JSON members keep the form's", "POST",
       "/kwoadmin/login?password=correct+horse+battery&otp=", jsonType,
       R"({"email":"owner@shop.test","password":"","otp":""})", 200, {"\"ok\": true"}, {cookieName}, {}, ""},
      {"unknown e-mail", "POST", "/kwoadmin/login", form, "email=nobody%40shop.test&password=x", 401,
       {"Invalid credentials"}, {}, {cookieName}, ""},
      {"wrong password", "POST", "/kwoadmin/login", form, "email=owner%40shop.test&password=wrong", 401,
       {"invalid credentials"}, {}, {cookieName}, ""},
      {"login page", "GET", "/kwoadmin/login", {}, "", 200, {"/kwoadmin/login"}, {}, {}, ""},
      {"login by PUT", "PUT", "/kwoadmin/login", {}, "", 405, {"method not allowed"}, {}, {}, ""},
      {"console without a session", "GET", "/kwoadmin", {}, "", 200, {"/kwoadmin/login"}, {}, {}, ""},
      {"console by HEAD", "HEAD", "/kwoadmin", {}, "", 405, {}, {}, {}, ""},
      {"console by POST", "POST", "/kwoadmin", {}, "", 405, {"method not allowed"}, {}, {}, ""},
      {"workspace with the sign-up session", "GET", "/kwoadmin/workspace", {{"Cookie", session}}, "", 200,
       {"\"loaded\": true", "\"masked_prefix\": \""}, {}, {}, ""},
      {"workspace without a session", "DELETE", "/kwoadmin/workspace", {}, "", 401, {"dashboard not authorized"},
       {}, {}, ""},
      {"logout as JSON", "GET", "/kwoadmin/logout", {{"Accept", "application/json"}}, "", 200, {"\"ok\": true"},
       {cookieName, "Max-Age=0"}, {}, ""},
      {"logout as a page", "POST", "/kwoadmin/logout", {}, "", 303, {}, {"Max-Age=0"}, {}, "/kwoadmin"},
  };
  for (const Case& c : cases) Expect(p, c);

  // A workspace file carried to a second session of the same merchant.
  const HttpReply exported =
      HttpCall("POST", p.URL("/kwoadmin/workspace/export"), {{"Cookie", session}, {"Content-Type", "application/json"}},
               R"({"password":"file-pass","label":"till"})");
  // Must hold before the answer is read as JSON, here and again when the import body is built.
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_TRUE(exported.JSON()["filename"].get<std::string>().ends_with(".kwows.json"));
  const HttpReply login = HttpCall("POST", p.URL("/kwoadmin/login"), form, kLoginBody);
  // A fresh login gives the second session its own cookie, cut at the first semicolon like the one
  // from sign-up.
  const std::string second = login.Header("Set-Cookie").substr(0, login.Header("Set-Cookie").find(';'));
  // Passes the exported value on unchanged, with the same file password as the export.
  const HttpReply imported =
      HttpCall("POST", p.URL("/kwoadmin/workspace/import"), {{"Cookie", second}, {"Content-Type", "application/json"}},
               Json{{"password", "file-pass"}, {"workspace_export", exported.JSON()["workspace_export"]}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  // No request in this test creates a wallet, so the carried file holds none.
  EXPECT_EQ(imported.JSON()["wallet_count"], 0);
  // Ties both answers to one merchant, although they were asked for under different sessions.
  EXPECT_EQ(imported.JSON()["merchant_id"], exported.JSON()["merchant_id"]);
}

}  // namespace
}  // namespace kwo::product::testing
