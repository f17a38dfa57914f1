// The console of a running `kwo merchantd`: its pages in headless Chromium, and the development
// e-mail token echo, which a listener outside loopback never gives. Runs in a network namespace of
// its own; the echo test adds a namespace pair of its own for the outside listener.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "http/server.h"
#include "p2p/netns_rig.h"
#include "product/support/front_harness.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "product/support/page_driver.h"
#include "support/tempdir.h"

namespace kwo::product::testing {
namespace {

using Json = nlohmann::json;
const Headers kJSON = {{"Content-Type", "application/json"}};

std::string SignupBody(const std::string& email) {
  return Json{{"email", email}, {"password", "correct horse battery"}}.dump();
}

// The brand stays text, the sign-up form ends signed in, in the console, without the page seeing
// the session, the reset button shows the answer, and a page of another site posts without the
// session.
TEST(MerchantdConsole, PagesInChromium) {
  if (::geteuid() != 0) GTEST_SKIP() << "the browser runs only inside the test's own network namespace (root)";
  if (ChromiumBinary().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  const std::string evil = "<img src=x onerror=alert(1)>";
  MerchantdProcess p(Launch({"-public-register", "-brand-name", evil}));
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  const std::string site = p.URL("");
  // Another site: 127.0.0.2 (another port of 127.0.0.1 would be the same site and carry the
  // cookie). Its page posts a form that would end the owner's other sessions as soon as it loads.
  http::Server other(
      [&](http::Request&) {
        return http::Response{.status = 200,
                              .headers = {{"Content-Type", "text/html"}},
                              .body = "<form id=f method=POST action=\"" + site +
                                      "/api/v1/security/sessions/revoke-others\"><input name=a value=1></form>"
                                      "<script>document.getElementById('f').submit()</script>"};
      },
      http::Options{});
  auto l = http::ListenTCP("127.0.0.2:0");
  ASSERT_TRUE(l) << l.error().message();
  other.Start(std::move(*l));

  const Json steps = Json::array({
      {{"goto", site + "/kwoadmin"}},
      {{"eval", "[document.title, document.getElementById('brand').textContent, document.images.length]"}},
      {{"click",
        "(() => { const f = document.getElementById('signup-form'); f.email.value = 'owner@shop.test';"
        " f.password.value = 'correct horse battery'; f.querySelector('button').click(); return true; })()"},
       {"load", true}},
      {{"eval", "[location.pathname, document.cookie, !!document.getElementById('signin-form')]"}},
      {{"goto", site + "/kwoadmin"}},
      {{"eval", "!!document.getElementById('signin-form')"}},
      {{"eval", "fetch('/api/v1/auth/me', {method: 'POST'}).then(r => r.json()).then(j => j.user.email)"}},
      {{"goto", site + "/kwoadmin/login"}},
      {{"click", "document.getElementById('reset-email').value = 'owner@shop.test';"
                 " document.getElementById('reset-button').click(); true"}},
      {{"wait", "document.getElementById('reset-answer').textContent"}},
      {{"goto", "http://" + other.Addr() + "/"}},
      {{"wait", "location.href.includes('/revoke-others') && document.body && document.body.innerText"}},
  });
  const PageRun run = RunPage(steps);
  other.Stop();
  ASSERT_TRUE(run.ok) << run.error << "\n" << run.results.dump() << "\n" << p.Output();
  const Json& r = run.results;
  EXPECT_EQ(r[1], Json::array({evil + " Login", evil, 0}));
  // Sign-up lands in the console, signed in (no login form), the cookie out of the page's reach.
  EXPECT_EQ(r[3][0], "/kwoadmin");
  EXPECT_EQ(r[3][1].get<std::string>().find("kwo_dashboard_session"), std::string::npos) << r[3];
  EXPECT_EQ(r[3][2], false);
  EXPECT_EQ(r[5], false);  // signed in: the console, not the login page
  EXPECT_EQ(r[6], "owner@shop.test");  // same site: the cookie goes along
  EXPECT_EQ(Json::parse(r[9].get<std::string>())["ok"], true);
  // A form posted from another site is refused at the gate, before the cookie (which the browser
  // keeps back anyway) is looked at.
  EXPECT_EQ(Json::parse(r[11].get<std::string>()), Json::parse(R"({"error":"origin or host not allowed"})"));
  EXPECT_EQ(run.dialogs, Json::array());
  EXPECT_EQ(p.Terminate(), 0);
}

TEST(MerchantdConsole, TokenEchoOnlyOnALoopbackListener) {
  if (const std::string why = p2p::testing::NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::pair<std::string, std::string> dev{"DEV_RETURN_EMAIL_TOKENS", "1"};
  {
    MerchantdProcess p(Launch({"-public-register"}, {dev}));
    ASSERT_TRUE(p.WaitListening()) << p.Output();
    const HttpReply r = HttpCall("POST", p.URL("/kwoadmin/signup"), kJSON, SignupBody("a@shop.test"));
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.JSON()["verify_token"].get<std::string>().size(), 48u) << r.body;
    const HttpReply reset = HttpCall("POST", p.URL("/api/v1/auth/password-reset/request"), kJSON,
                                     R"({"email":"a@shop.test"})");
    EXPECT_TRUE(reset.JSON().contains("token")) << reset.body;
    EXPECT_EQ(p.Terminate(), 0);
  }
  // The same switch on a veth address: the service starts, and no answer carries a token.
  p2p::testing::NetnsRig rig(2);
  ASSERT_EQ(rig.Error(), "");
  kwo::testing::TempDir dir;
  const std::string addr = p2p::testing::NetnsRig::Addr(0, 1) + ":8390";
  p2p::testing::RigProcess p(rig.Name(0),
                             {::kwo::testing::BinDir() + "/kwo", "merchantd", "-http", addr, "-data-dir", dir / "m",
                              "-data-encryption-key-file", WriteTestDataKeyFile(dir), "-public-register"},
                             dir / "merchantd.log", {"DEV_RETURN_EMAIL_TOKENS=1"});
  ASSERT_TRUE(p.WaitForLine("merchantd listening on")) << p.Log();
  HttpReply signup, reset;
  ASSERT_TRUE(rig.RunIn(1, [&] {
    signup = HttpCall("POST", "http://" + addr + "/kwoadmin/signup", kJSON, SignupBody("b@shop.test"));
    reset = HttpCall("POST", "http://" + addr + "/api/v1/auth/password-reset/request", kJSON,
                     R"({"email":"b@shop.test"})");
  }));
  EXPECT_EQ(signup.status, 201) << signup.body;
  EXPECT_FALSE(signup.JSON().contains("verify_token")) << signup.body;
  EXPECT_EQ(reset.JSON(), Json::parse(R"({"ok":true})"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}

}  // namespace
}  // namespace kwo::product::testing
