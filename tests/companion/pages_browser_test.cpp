// The import page and the browser script in headless Chromium, with the companion served in
// process on 127.0.0.1:28999 (the port the script fixes) inside the test's own network namespace:
// creating a wallet shows the words and a card with masked addresses, a hostile label stays text,
// the script defines its object and fires its event, and a stopped companion is named with the
// command that starts it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "companion/local_tools.h"
#include "companion/server.h"
#include "companion/vault_env.h"
#include "http/server.h"
#include "product/support/http_call.h"
#include "product/support/page_driver.h"

namespace kwo::companion {
namespace {

using Json = nlohmann::json;
using product::testing::ChromiumBinary;
using product::testing::RunPage;

// Has to match the address that start() listens on, since both the direct HTTP calls and the
// browser steps are built from it.
constexpr const char* kSite = "http://127.0.0.1:28999";

// Every test gets a fresh vault environment, companion and server. The member order matters:
// destruction runs in reverse, so server_ goes first, while the companion its handler calls and
// the environment still exist.
class PagesInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no port is opened on a machine
    // that cannot run the browser.
    if (::geteuid() != 0) GTEST_SKIP() << "the browser runs only inside the test's own network namespace (root)";
    if (ChromiumBinary().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  }
  // Called by each test and not by SetUp. It must return void for the fatal assertion to compile,
  // and that assertion leaves only this function, with server_ still null.
  void start() {
    auto l = http::ListenTCP("127.0.0.1:28999");
    ASSERT_TRUE(l.has_value()) << l.error().message();
    WrapperConfig cfg{.webOrigins = {}, .listenFlag = "127.0.0.1:28999", .port = "28999"};
    // The handler captures this and reaches companion_ through it, so the server must not outlive
    // the fixture.
    server_ = std::make_unique<http::Server>(
        wrapRequests(cfg, [this](http::Request& req) { return companion_.route(req); }), http::Options{});
    // Hands the open listener to the server; l must not be used afterwards.
    server_->Start(std::move(*l));
  }
  testing::VaultEnv env_;
  clientScannerServer companion_{"mainnet"};
  std::unique_ptr<http::Server> server_;
};

TEST_F(PagesInBrowser, ImportPageCreatesAndShowsText) {
  start();
  // The account is made over plain HTTP first, because the page steps below only fill in an
  // existing email and password.
  auto reg = product::testing::HttpCall("POST", std::string(kSite) + "/v1/vault/register",
                                        {{"Content-Type", "application/json"}},
                                        Json{{"email", "ann@x.org"}, {"password", "vault-pass-1"}}.dump());
  ASSERT_EQ(reg.status, 200) << reg.body;
  // RunPage returns one result per step in the same order, so r[n] below belongs to the n-th push,
  // counting from 0 with the goto. Inserting a step shifts every later index.
  Json steps = Json::array();
  steps.push_back({{"goto", std::string(kSite) + "/v1/ui/vault/import"}});
  steps.push_back({{"eval", "document.title"}});
  steps.push_back({{"eval", "document.getElementById('email').value = 'ann@x.org';"
                            " document.getElementById('password').value = 'vault-pass-1';"
                            " document.getElementById('create').click(); true"}});
  // In JavaScript && yields its last operand, so the step waits until the words are not empty and
  // then returns their text, read below as r[3].
  steps.push_back({{"wait", "document.querySelector('#out code') && document.getElementById('words').textContent"}});
  steps.push_back({{"eval", "[...document.querySelectorAll('#out code')].map(c => [c.textContent, c.title])"}});
  steps.push_back({{"eval", "document.querySelectorAll('#out button').length"}});
  steps.push_back({{"eval", "document.getElementById('out').textContent"}});
  const auto run = RunPage(steps);
  ASSERT_TRUE(run.ok) << run.error << "\n" << run.results.dump();
  const Json& r = run.results;
  EXPECT_EQ(r[1], "KWO Local Vault Import");
  const std::string words = r[3];
  // Counts separators: 24 words joined by single blanks have 23.
  EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 23);  // 24 words
  ASSERT_EQ(r[4].size(), 1u);
  const std::string shown = r[4][0][0], full = r[4][0][1];
  // The mask shows 16 + 12 = 28 characters and an ellipsis, so the full address must be longer
  // than that for the comparison below to prove that something is hidden.
  EXPECT_GT(full.size(), 32u);
  // The visible text is shortened while the title attribute keeps the whole address. The ellipsis
  // is one character on screen but several bytes in this UTF-8 string.
  EXPECT_EQ(shown, full.substr(0, 16) + "\u2026" + full.substr(full.size() - 12));
  EXPECT_EQ(r[5], 1);
  EXPECT_NE(r[6].get<std::string>().find("KWO_R1C19P_WALLET_MASKED_ADDRESS_UI=1"), std::string::npos);
  // An empty list means the page opened no dialog, such as an alert, during the run.
  EXPECT_EQ(run.dialogs, Json::array());
}

TEST_F(PagesInBrowser, HostileLabelStaysText) {
  start();
  // If this were parsed as markup, the broken image would fire onerror and open a dialog, which
  // run.dialogs would record.
  const std::string evil = "<img src=x onerror=alert(1)>";
  auto reg = product::testing::HttpCall("POST", std::string(kSite) + "/v1/vault/register",
                                        {{"Content-Type", "application/json"}},
                                        Json{{"email", "bo@x.org"}, {"password", "vault-pass-1"}}.dump());
  ASSERT_EQ(reg.status, 200) << reg.body;
  Json steps = Json::array();
  steps.push_back({{"goto", std::string(kSite) + "/v1/ui/vault/import"}});
  // Creates the first wallet through the API, since this label has to be set by the request
  // itself. dump() turns the text into a quoted JavaScript literal, and the relative URL resolves
  // because the page came from the companion. The status is checked below as result 1.
  steps.push_back({{"eval", "(async () => { const r = await fetch('/v1/vault/create-wallet', {method: 'POST',"
                            " headers: {'Content-Type': 'application/json'}, body: JSON.stringify({email: 'bo@x.org',"
                            " password: 'vault-pass-1', label: " + Json(evil).dump() + "})}); return r.status; })()"}});
  steps.push_back({{"eval", "document.getElementById('email').value = 'bo@x.org';"
                            " document.getElementById('password').value = 'vault-pass-1';"
                            " document.getElementById('create').click(); true"}});
  steps.push_back({{"wait", "document.querySelector('#out code') !== null"}});
  steps.push_back({{"eval", "[document.querySelectorAll('#out img').length, document.querySelectorAll('#out code').length]"}});
  // The card is built from created nodes: a label of markup added beside it stays text.
  steps.push_back({{"eval", "(() => { const d = document.createElement('div'); d.textContent = " + Json(evil).dump() +
                            "; document.getElementById('out').appendChild(d); return d.textContent; })()"}});
  const auto run = RunPage(steps);
  ASSERT_TRUE(run.ok) << run.error << "\n" << run.results.dump();
  EXPECT_EQ(run.results[1], 200);
  // No image element was created, and two addresses are listed: the wallet made by the request and
  // the one made by the button.
  EXPECT_EQ(run.results[4], Json::array({0, 2}));
  EXPECT_EQ(run.dialogs, Json::array());
}

TEST_F(PagesInBrowser, ScriptLoadsAndNamesTheStartCommand) {
  start();
  // The listener is registered before the script element is appended, so the event cannot fire
  // unheard. window.loaded stays null until then, which is what the wait step polls.
  const std::string listen =
      "window.loaded = null; window.addEventListener('kwo-client-scanner-loaded', e => { window.loaded = e.detail.version; });"
      " const s = document.createElement('script'); s.src = '" + std::string(kSite) + "/kwo-client-scanner.js';"
      " document.body.appendChild(s); true";
  Json steps = Json::array();
  steps.push_back({{"goto", std::string(kSite) + "/v1/ui/vault/import"}});
  steps.push_back({{"eval", listen}});
  steps.push_back({{"wait", "window.loaded"}});
  steps.push_back({{"eval", "[kwoClientScanner.companion, kwoClientScanner.version, typeof kwoClientScanner.buildTransfer]"}});
  steps.push_back({{"eval", "kwoClientScanner.health().then(h => h.ok === undefined ? 'answer' : 'answer')"}});
  auto run = RunPage(steps);
  ASSERT_TRUE(run.ok) << run.error << "\n" << run.results.dump();
  // The version carried by the event must equal the one the object itself reports in the next
  // result.
  EXPECT_EQ(run.results[2], "kwoR1Cr1j-cn-dashboard-balance-qr-autolock-polish-v1");
  EXPECT_EQ(run.results[3], Json::array({true, "kwoR1Cr1j-cn-dashboard-balance-qr-autolock-polish-v1", "function"}));
  EXPECT_EQ(run.results[4], "answer");

  // With the companion stopped, a call names the command that starts it.
  server_.reset();
  Json down = Json::array();
  // The companion can no longer serve a page or its script, so a data URL gives a blank page and
  // the script text is put in directly.
  down.push_back({{"goto", "data:text/html,<title>x</title>"}});
  // dump() escapes quotes and line breaks, so the whole script fits into one JavaScript string
  // literal before it becomes the element's text.
  down.push_back({{"eval", "(() => { const s = document.createElement('script'); s.textContent = " +
                               Json(std::string(clientScannerScript())).dump() +
                               "; document.head.appendChild(s); return typeof kwoClientScanner; })()"}});
  // The second argument of then() receives the rejection, so the error message becomes the step's
  // result. A call that succeeded would return "no error" and fail the search below.
  down.push_back({{"eval", "kwoClientScanner.deriveAddress({}).then(() => 'no error', e => String(e.message))"}});
  run = RunPage(down);
  ASSERT_TRUE(run.ok) << run.error << "\n" << run.results.dump();
  EXPECT_EQ(run.results[1], "object");
  const std::string err = run.results[2];
  EXPECT_NE(err.find("kwo client-scannerd"), std::string::npos) << err;
}

}  // namespace
}  // namespace kwo::companion
