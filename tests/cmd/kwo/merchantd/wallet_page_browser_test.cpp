// The public wallet page of a running `kwo merchantd` in headless Chromium, talking to a real
// `kwo client-scannerd` on 127.0.0.1:28999 with a vault directory of the test's own: the vault
// panels, wallet creation and import, showing the words, receive with the companion's QR code and
// with the page's own when that call fails, the address book, a companion that is not running, and
// the 20-minute unlock window on virtual time. Every run checks that the page only talks to the
// service and the companion, over plain HTTP as served, and never sends a secret to the service.
// Runs in a network namespace of its own, so the browser reaches nothing but loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "product/support/page_driver.h"
#include "product/support/wallet_road.h"
#include "support/child_process.h"
#include "support/tempdir.h"

namespace kwo::product::testing {
namespace {

using Json = nlohmann::json;

// 24 lower-case words pasted where an address belongs.
const std::string kPastedWords =
    "absorb abstract acoustic adjust admit adult advice aerobic affair afford agent airport alcohol alien almost "
    "alpha already amateur amazing ambush amount analyst anchor ancient";

// Sets an input's value and submits its form (or clicks a button).
Json Fill(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& then) {
  std::string e = "(() => { const $ = (id) => document.getElementById(id);";
  for (const auto& [id, value] : fields) e += " $(" + JSText(id) + ").value = " + JSText(value) + ";";
  e += " " + then + "; return true; })()";
  return {{"eval", e}};
}
std::string Submit(const std::string& form) { return "$(" + JSText(form) + ").requestSubmit()"; }
std::string Click(const std::string& button) { return "$(" + JSText(button) + ").click()"; }
const std::string kDiag = "JSON.parse(document.getElementById('diagnostics').textContent || '{}')";

class WalletPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the browser runs only inside the test's own network namespace (root)";
    if (ChromiumBinary().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
    merchantd_ = std::make_unique<MerchantdProcess>(Launch({"-db", dir_ / "m.sqlite"}));
    ASSERT_TRUE(merchantd_->WaitListening()) << merchantd_->Output();
    site_ = merchantd_->URL("");
  }
  void startCompanion() {
    companion_ = std::make_unique<PageCompanion>(dir_ / "home/vault");
    ASSERT_TRUE(companion_->WaitReady()) << companion_->Output();
  }
  Json open() {
    return Json::array({{{"goto", site_ + "/wallet"}},
                        Wait("(() => { const d = " + kDiag + "; return d.frontend_loaded && d.check_chain_done && d.companion_done; })()")});
  }
  // Every request went to the service or a companion origin over plain HTTP (nothing rewritten to
  // https, nothing to anyone else), and no body sent to the service carries a secret.
  void checkRequests(const PageRun& run, const std::vector<std::string>& secrets) {
    size_t service = 0, companion = 0;
    for (const Json& q : run.requests) {
      const std::string url = q.value("url", "");
      const bool toService = url.starts_with(site_ + "/");
      const bool toCompanion = url.starts_with(kPageCompanion + "/") || url.starts_with("http://localhost:28999/");
      EXPECT_TRUE(toService || toCompanion) << q;
      service += toService;
      companion += toCompanion;
      if (!toService) continue;
      const std::string body = q.value("body", "");
      EXPECT_EQ(ToLowerASCII(body).find("mnemonic"), std::string::npos) << q;
      for (const std::string& s : secrets) EXPECT_EQ(body.find(s), std::string::npos) << s << " in " << q;
    }
    EXPECT_GT(service, 0u);
    EXPECT_GT(companion, 0u);
  }
  std::string decodeQR(const std::string& png) {
    // Only QR codes: a random address can make the reader see a one-dimensional code in the modules too.
    kwo::testing::ChildProcess zbar("/usr/bin/zbarimg", {"--raw", "-q", "-Sdisable", "-Sqrcode.enable", png});
    std::string out = zbar.ReadAll();
    zbar.Wait();
    return std::string(TrimSpace(out));
  }

  kwo::testing::TempDir dir_;
  std::unique_ptr<MerchantdProcess> merchantd_;
  std::unique_ptr<PageCompanion> companion_;
  std::string site_;
};

// Served over plain HTTP from an address that is not loopback, the page's same-origin calls stay on
// plain HTTP (the policy asks for no upgrade there) and reach the service; companion calls go to
// loopback unchanged.
TEST(WalletPagePlainHTTP, SameOriginCallsAreNotUpgraded) {
  if (::geteuid() != 0 || !OwnNetworkNamespace()) GTEST_SKIP() << "needs the test's own network namespace (root)";
  if (ChromiumBinary().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  // An address of the namespace's own loopback device, so the browser sees a non-local origin.
  const std::string host = "198.18.0.1";
  ASSERT_EQ(std::system(("ip addr add " + host + "/32 dev lo").c_str()), 0);
  struct Drop {
    std::string host;
    ~Drop() { (void)std::system(("ip addr del " + host + "/32 dev lo").c_str()); }
  } drop{host};
  kwo::testing::TempDir dir;
  const std::string addr = host + ":" + std::to_string(FreeLoopbackPort());
  MerchantdProcess p(Launch({"-db", dir / "m.sqlite", "-http", addr}));
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  const std::string site = "http://" + addr;
  const PageRun run = RunPage(Json::array({
      {{"goto", site + "/wallet"}},
      Wait("JSON.parse(document.getElementById('diagnostics').textContent || '{}').check_chain_done"),
      Eval("[document.getElementById('chain-status').textContent, document.getElementById('chain-technical').textContent]"),
  }));
  ASSERT_TRUE(run.ok) << run.error << "\n" << run.results.dump() << "\n" << p.Output();
  // The status document answered (the node is absent, so it reports it unavailable): the probe
  // reached the service instead of failing on an upgraded https URL.
  const Json status = Json::parse(run.results[2][1].get<std::string>(), nullptr, false);
  EXPECT_EQ(status.value("probe_path", ""), "/api/v1/wallet-lite/status") << run.results[2];
  size_t sameOrigin = 0;
  for (const Json& q : run.requests) {
    const std::string url = q.value("url", "");
    EXPECT_FALSE(url.starts_with("https://")) << q;
    EXPECT_TRUE(url.starts_with(site + "/") || url.starts_with(kPageCompanion + "/")) << q;
    sameOrigin += url.starts_with(site + "/api/");
  }
  EXPECT_GT(sameOrigin, 0u);
}

// The vault panels end to end: register, login, a KWO wallet with a hostile label, a multi-chain
// wallet for every chain, an import refused in the page, the words after the password, receive
// with the companion's QR code, and the address book.
TEST_F(WalletPage, VaultWalletsReceiveAndAddressBook) {
  if (::access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg is not installed (scripts/install-deps.sh)";
  startCompanion();
  const std::string png = dir_ / "qr.png";
  Json steps = open();
  auto push = [&](Json s) { steps.push_back(std::move(s)); return steps.size() - 1; };
  const size_t firstStatus = push(Eval("[document.getElementById('companion-status').dataset.state,"
                                       " document.getElementById('panel-account').hidden]"));
  push(Fill({{"register-email", kPageEmail}, {"register-password", kPageVaultPassword}, {"register-password2", kPageVaultPassword}},
            Submit("register-form")));
  push(Wait("!document.getElementById('panel-account').hidden && document.getElementById('account-email').textContent === " + JSText(kPageEmail)));
  push(Eval("document.querySelector('[data-panel=panel-vault]').click(); true"));
  push(Fill({{"login-email", kPageEmail}, {"login-password", kPageVaultPassword}}, Submit("login-form")));
  const size_t loggedIn = push(Wait("!document.getElementById('panel-account').hidden &&"
                                    " document.getElementById('auth-status').className.includes('ok') &&"
                                    " [document.getElementById('auth-status').textContent, document.getElementById('login-password').value]"));
  // A KWO wallet whose label is markup: the words once, as a numbered list, and the label as text.
  push(Fill({{"new-label", kEvilLabel}, {"new-password", kPageVaultPassword}, {"new-chain", "kwo"}, {"new-role", "daily"}},
            Submit("new-form")));
  push(Wait("!document.getElementById('words-box').hidden"));
  const size_t words = push(Eval("[document.getElementById('words-list').tagName,"
                                 " [...document.querySelectorAll('#words-list li')].map(li => li.textContent)]"));
  push(Eval("document.getElementById('words-done').click(); document.getElementById('words-list').children.length"));
  push(Wait("document.querySelectorAll('#wallet-list li').length > 0 && document.querySelectorAll('#account-addresses li').length > 0"));
  const size_t labels = push(Eval("[[...document.querySelectorAll('#wallet-list li')].map(li => li.textContent),"
                                  " document.querySelectorAll('img').length]"));
  // A multi-chain wallet for every chain.
  push(Fill({{"new-label", "multi"}, {"new-password", kPageVaultPassword}, {"new-chain", "all"}}, Submit("new-form")));
  push(Wait("document.getElementById('create-status').className.includes('ok') && !document.getElementById('words-box').hidden"));
  push(Eval("document.getElementById('words-done').click(); true"));
  const size_t accounts = push(Wait("document.querySelectorAll('#multichain-list li').length >= 5 &&"
                                    " [...document.querySelectorAll('#multichain-list li')].map(li => li.textContent)"));
  // Two words are refused before any call.
  push(Fill({{"import-words", "absorb abstract"}, {"import-password", kPageVaultPassword}, {"import-chain", "kwo"}}, Submit("import-form")));
  const size_t refusedImport = push(Eval("[document.getElementById('import-status').className, document.getElementById('import-words').value]"));
  // The words again, after the password.
  push(Fill({{"show-password", kPageVaultPassword}}, Click("show-button")));
  push(Wait("document.querySelectorAll('#show-words-list li').length > 0"));
  const size_t shown = push(Eval("[document.getElementById('show-password').value,"
                                 " [...document.querySelectorAll('#show-words-list li')].map(li => li.textContent)]"));
  // Receive: the companion's SVG, read back by a QR reader.
  push(Eval("document.querySelector('[data-panel=panel-receive]').click(); document.getElementById('receive-address').value"));
  push(Fill({{"receive-amount", "1.5"}}, Click("receive-button")));
  push(Wait("document.querySelector('#receive-qr svg') !== null"));
  const size_t receive = push(Eval("[document.querySelector('#receive-qr svg').id, document.getElementById('receive-uri').textContent,"
                                   " document.querySelectorAll('#receive-qr svg *:not(rect):not(desc)').length]"));
  push({{"screenshot", png}, {"of", "document.querySelector('#receive-qr svg')"}, {"scale", 2}});
  // The address book: a pasted mnemonic is refused; the same address in upper case updates its entry.
  push(Eval("document.querySelector('[data-panel=panel-book]').click(); true"));
  push(Fill({{"book-label", "words"}, {"book-address", kPastedWords}}, Submit("book-form")));
  const size_t refusedBook = push(Eval("[document.getElementById('book-status').className, document.getElementById('book-address').value,"
                                       " document.querySelectorAll('#book-list li').length]"));
  push(Fill({{"book-label", "shop"}, {"book-address", "kwo1qshopaddressaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}, {"book-trust", "merchant"}},
            Submit("book-form")));
  push(Fill({{"book-label", "shop renamed"}, {"book-address", "KWO1QSHOPADDRESSAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}, {"book-trust", "trusted"}},
            Submit("book-form")));
  const size_t book = push(Eval("[[...document.querySelectorAll('#book-list li')].map(li => li.textContent),"
                                " JSON.parse(localStorage.getItem('kwo_wallet_r1c2u_address_book_' + " + JSText(kPageEmail) + "))]"));
  const size_t saved = push(Eval("JSON.parse(localStorage.getItem('kwo_wallet_lite_account_state'))"));

  const PageRun run = RunPage(steps);
  ASSERT_TRUE(run.ok) << run.error << "\n" << run.results.dump() << "\n" << merchantd_->Output() << "\n" << companion_->Output();
  const Json& r = run.results;
  EXPECT_EQ(r[firstStatus][1], true);  // nobody logged in yet
  EXPECT_EQ(r[loggedIn][1], "");       // the password box is cleared
  EXPECT_NE(r[loggedIn][0].get<std::string>().find(kPageEmail), std::string::npos);
  EXPECT_EQ(r[words][0], "OL");
  const std::vector<std::string> created = r[words][1];
  EXPECT_EQ(created.size(), 24u);
  EXPECT_EQ(r[words + 1], 0);  // shown once: gone after confirming
  ASSERT_EQ(r[labels][0].size(), 1u);
  EXPECT_NE(r[labels][0][0].get<std::string>().find(kEvilLabel + " daily"), std::string::npos) << r[labels];
  EXPECT_EQ(r[labels][1], 0);
  EXPECT_EQ(r[accounts].size(), 5u) << r[accounts];
  EXPECT_NE(r[refusedImport][0].get<std::string>().find("error"), std::string::npos);
  EXPECT_EQ(r[refusedImport][1], "absorb abstract");
  EXPECT_EQ(r[shown][0], "");
  EXPECT_EQ(r[shown][1].get<std::vector<std::string>>(), created);
  EXPECT_EQ(r[receive][0], "receive-qr-companion");
  const std::string uri = r[receive][1];
  EXPECT_TRUE(uri.starts_with("kwo:kwo1")) << uri;
  EXPECT_NE(uri.find("amount=1.5"), std::string::npos) << uri;
  EXPECT_EQ(r[receive][2], 0);
  EXPECT_EQ(decodeQR(png), uri);
  EXPECT_NE(r[refusedBook][0].get<std::string>().find("error"), std::string::npos);
  EXPECT_EQ(r[refusedBook][1], "");
  EXPECT_EQ(r[refusedBook][2], 0);
  ASSERT_EQ(r[book][1].size(), 1u) << r[book];
  EXPECT_EQ(r[book][1][0]["label"], "shop renamed");
  EXPECT_EQ(r[book][1][0]["trust"], "trusted");
  EXPECT_EQ(r[book][1][0]["chain"], "KWO");
  const Json& state = r[saved];
  EXPECT_EQ(state["email"], kPageEmail);
  EXPECT_FALSE(state["addresses"].empty());
  EXPECT_EQ(state.dump().find(created[0] + " " + created[1]), std::string::npos);
  EXPECT_EQ(run.dialogs, Json::array());

  // No import call went out for the refused words.
  for (const Json& q : run.requests) EXPECT_EQ(q.value("url", "").find("/v1/vault/import-mnemonic"), std::string::npos) << q;
  std::vector<std::string> secrets = created;
  secrets.push_back(kPageVaultPassword);
  checkRequests(run, secrets);
}

// A failing receive call: the page draws the QR code itself, a reader decodes the same URI, and
// nothing goes to any other origin.
TEST_F(WalletPage, ReceiveFallsBackToThePagesOwnQRCode) {
  if (::access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg is not installed (scripts/install-deps.sh)";
  startCompanion();
  const HttpReply reg = HttpCall("POST", kPageCompanion + "/v1/vault/register", {{"Content-Type", "application/json"}},
                                 Json{{"email", kPageEmail}, {"password", kPageVaultPassword}, {"password_confirm", kPageVaultPassword}}.dump());
  ASSERT_EQ(reg.status, 200) << reg.body;
  const HttpReply made = HttpCall("POST", kPageCompanion + "/v1/vault/create-wallet", {{"Content-Type", "application/json"}},
                                  Json{{"email", kPageEmail}, {"password", kPageVaultPassword}, {"label", "main"}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string png = dir_ / "local.png";
  Json steps = open();
  steps.push_back(Wait("document.getElementById('receive-address').options.length > 0"));
  steps.push_back({{"fail", Json::array({"*/v1/wallet/receive-qr*"})}});
  steps.push_back(Eval("document.querySelector('[data-panel=panel-receive]').click(); true"));
  steps.push_back(Fill({{"receive-amount", "2"}}, Click("receive-button")));
  steps.push_back(Wait("document.querySelector('#receive-qr svg') !== null"));
  const size_t shown = steps.size();
  steps.push_back(Eval("[document.querySelector('#receive-qr svg').id, document.getElementById('receive-uri').textContent]"));
  steps.push_back({{"screenshot", png}, {"of", "document.querySelector('#receive-qr svg')"}, {"scale", 2}});
  const PageRun run = RunPage(steps);
  ASSERT_TRUE(run.ok) << run.error << "\n" << run.results.dump() << "\n" << companion_->Output();
  EXPECT_EQ(run.results[shown][0], "receive-qr-local");
  const std::string uri = run.results[shown][1];
  EXPECT_TRUE(uri.starts_with("kwo:kwo1") && uri.ends_with("?amount=2")) << uri;
  // The page draws alphanumeric-free text as bytes: the reader gives the URI back unchanged.
  EXPECT_EQ(decodeQR(png), uri);
  bool asked = false;
  for (const Json& q : run.requests) asked |= q.value("url", "") == kPageCompanion + "/v1/wallet/receive-qr";
  EXPECT_TRUE(asked);
  checkRequests(run, {kPageVaultPassword});
  EXPECT_EQ(run.dialogs, Json::array());
}

// The companion's QR code is inserted only when it is one <svg> of <rect> and <desc> children with
// plain attributes; any other answer (here put in the companion's place by the browser) is left out
// and the page draws its own code for its own URI.
TEST_F(WalletPage, CompanionQRCodeInsertedOnlyWhenPlain) {
  startCompanion();
  const HttpReply reg = HttpCall("POST", kPageCompanion + "/v1/vault/register", {{"Content-Type", "application/json"}},
                                 Json{{"email", kPageEmail}, {"password", kPageVaultPassword}, {"password_confirm", kPageVaultPassword}}.dump());
  ASSERT_EQ(reg.status, 200) << reg.body;
  const HttpReply made = HttpCall("POST", kPageCompanion + "/v1/vault/create-wallet", {{"Content-Type", "application/json"}},
                                  Json{{"email", kPageEmail}, {"password", kPageVaultPassword}, {"label", "main"}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 9 9\">";
  const struct {
    std::string qr;
    bool inserted;
  } cases[] = {
      {svg + "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><rect x=\"1\" y=\"1\" width=\"1\" height=\"1\"/><desc>d</desc></svg>", true},
      {svg + "<rect width=\"1\" height=\"1\"/><script>alert(1)</script></svg>", false},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(2)\"><rect width=\"1\" height=\"1\"/></svg>", false},
      {svg + "<rect width=\"1\" height=\"1\" onclick=\"alert(3)\"/></svg>", false},
      {svg + "<image href=\"x\" onerror=\"alert(4)\"/></svg>", false},
      {svg + "<foreignObject><img xmlns=\"http://www.w3.org/1999/xhtml\" src=\"x\" onerror=\"alert(5)\"/></foreignObject></svg>", false},
      {svg + "<a href=\"javascript:alert(6)\"><rect width=\"9\" height=\"9\"/></a></svg>", false},
      {svg + "<rect width=\"9\" height=\"9\" fill=\"url(#p)\"/></svg>", false},
      {svg + "<rect width=\"9\" height=\"9\"><animate attributeName=\"x\" to=\"1\"/></rect></svg>", false},
      {"<img src=x onerror=alert(7)>", false},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"1\" height=\"1\"/>", false},  // not well formed
  };
  Json steps = open();
  steps.push_back(Wait("document.getElementById('receive-address').options.length > 0"));
  steps.push_back(Eval("document.querySelector('[data-panel=panel-receive]').click(); true"));
  std::vector<size_t> shown;
  for (const auto& c : cases) {
    steps.push_back({{"fulfill", kPageCompanion + "/v1/wallet/receive-qr"},
                     {"body", Json{{"ok", true}, {"qr_svg", c.qr}, {"uri", "kwo:given-by-the-answer"}}.dump()},
                     {"headers", {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", site_}}}});
    steps.push_back(Eval("document.getElementById('receive-button').click(); true"));
    steps.push_back(Wait("document.querySelector('#receive-qr svg') !== null"));
    shown.push_back(steps.size());
    steps.push_back(Eval("[document.querySelector('#receive-qr svg').id, document.getElementById('receive-uri').textContent,"
                         " document.querySelectorAll('#receive-qr script, #receive-qr foreignObject, #receive-qr image,"
                         " #receive-qr a, #receive-qr animate, img').length]"));
  }
  const PageRun run = RunPage(steps);
  ASSERT_TRUE(run.ok) << run.error << "\n" << run.results.dump() << "\n" << companion_->Output();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].qr);
    const Json& r = run.results[shown[i]];
    EXPECT_EQ(r[0], cases[i].inserted ? "receive-qr-companion" : "receive-qr-local");
    if (cases[i].inserted) {
      EXPECT_EQ(r[1], "kwo:given-by-the-answer");
    } else {
      EXPECT_TRUE(r[1].get<std::string>().starts_with("kwo:kwo1")) << r[1];
    }
    EXPECT_EQ(r[2], 0);
  }
  EXPECT_EQ(run.dialogs, Json::array());
  checkRequests(run, {kPageVaultPassword});
}

// With the companion down the page still shows the saved addresses and balance, and says the
// companion is not connected.
TEST_F(WalletPage, CompanionDownShowsTheSavedAccount) {
  const std::string address = "kwo1qsavedaddressbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  const Json saved = {{"logged_in", true}, {"email", kPageEmail}, {"addresses", {address}}, {"wallets", Json::array()},
                      {"multichain_accounts", Json::array()}, {"last_balance", 12.5}};
  Json steps = Json::array({{{"goto", site_ + "/wallet"}}});
  steps.push_back(Eval("localStorage.setItem('kwo_wallet_lite_account_state', " + JSText(saved.dump()) + "); true"));
  for (const Json& s : open()) steps.push_back(s);
  const size_t shown = steps.size();
  steps.push_back(Eval("[document.getElementById('companion-status').dataset.state, document.getElementById('companion-status').textContent,"
                       " [...document.querySelectorAll('#account-addresses code')].map(c => [c.textContent, c.title]),"
                       " document.getElementById('balance-value').textContent, document.getElementById('panel-account').hidden]"));
  const PageRun run = RunPage(steps);
  ASSERT_TRUE(run.ok) << run.error << "\n" << run.results.dump();
  const Json& r = run.results[shown];
  EXPECT_EQ(r[0], "not_running_or_cors");
  EXPECT_NE(r[1].get<std::string>().find("未連線"), std::string::npos) << r[1];
  ASSERT_EQ(r[2].size(), 1u);
  EXPECT_EQ(r[2][0][1], address);
  EXPECT_EQ(r[2][0][0], address.substr(0, 16) + "\u2026" + address.substr(address.size() - 12));
  EXPECT_EQ(r[3], "12.5");
  EXPECT_EQ(r[4], false);
  checkRequests(run, {});
}

// The page's unlock window: 20 idle minutes end in a lock call; activity moves the end. Driven by
// virtual time, which stays on once started.
TEST_F(WalletPage, IdleUnlockWindowLocksTheVault) {
  startCompanion();
  const HttpReply reg = HttpCall("POST", kPageCompanion + "/v1/vault/register", {{"Content-Type", "application/json"}},
                                 Json{{"email", kPageEmail}, {"password", kPageVaultPassword}, {"password_confirm", kPageVaultPassword}}.dump());
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string until = "Number(localStorage.getItem('kwo_wallet_lite_r1z7_vault_unlocked_until_' + " + JSText(kPageEmail) + ") || 0)";
  Json steps = open();
  const size_t before = steps.size();
  steps.push_back(Eval("document.querySelector('[data-panel=panel-send]').click(); document.getElementById('unlock-box').hidden"));
  steps.push_back(Fill({{"login-email", kPageEmail}, {"login-password", kPageVaultPassword}}, Submit("login-form")));
  steps.push_back(Wait(until + " > Date.now()"));
  const size_t opened = steps.size();
  steps.push_back(Eval("[document.getElementById('unlock-box').hidden, " + until + " - Date.now()]"));
  steps.push_back({{"advance", 15 * 60 * 1000}, {"network", true}});
  steps.push_back(Eval("window.dispatchEvent(new MouseEvent('click')); " + until + " - Date.now()"));
  steps.push_back({{"advance", 10 * 60 * 1000}, {"network", true}});
  const size_t extended = steps.size();
  steps.push_back(Eval(until + " - Date.now()"));
  steps.push_back({{"advance", 11 * 60 * 1000}, {"network", true}});
  const size_t closed = steps.size();
  steps.push_back(Wait("(" + until + ") === 0 && !document.getElementById('unlock-box').hidden && [" + until +
                       ", document.getElementById('unlock-box').hidden]"));
  const PageRun run = RunPage(steps);
  ASSERT_TRUE(run.ok) << run.error << "\n" << run.results.dump() << "\n" << companion_->Output();
  const Json& r = run.results;
  EXPECT_EQ(r[before], false);  // the unlock box shows before login
  EXPECT_EQ(r[opened][0], true);
  EXPECT_GT(r[opened][1].get<double>(), 19 * 60 * 1000);
  EXPECT_GT(r[opened + 2].get<double>(), 19 * 60 * 1000);  // the click moved the end
  EXPECT_GT(r[extended].get<double>(), 0);                  // still open 25 minutes after login
  EXPECT_EQ(r[closed][0], 0);
  EXPECT_EQ(r[closed][1], false);
  size_t locks = 0;
  for (const Json& q : run.requests) {
    if (q.value("url", "") != kPageCompanion + "/v1/vault/lock" || q.value("method", "") != "POST") continue;
    ++locks;
    const Json body = Json::parse(q.value("body", "{}"), nullptr, false);
    EXPECT_EQ(body.value("email", ""), kPageEmail) << q;
  }
  EXPECT_EQ(locks, 1u);
  checkRequests(run, {});
}

}  // namespace
}  // namespace kwo::product::testing
