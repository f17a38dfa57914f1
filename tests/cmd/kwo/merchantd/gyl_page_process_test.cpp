// The chain view page of a running `kwo merchantd` over plain HTTP on loopback: the same document on
// its three paths with the page and console headers, HEAD without a body, other methods refused as
// JSON, the settings' texts escaped into their places (defaults for blank ones), and a document that
// names no other origin and never turns text into markup.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "product/service/config.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "product/web/console_page.h"
#include "product/web/gyl_page.h"

namespace kwo::product::testing {
namespace {

// Two sources of the page are checked against each other and against fixed texts: what a started
// merchantd process answers, and what renderGylChainPage returns inside the test. The route test
// compares the two and checks 200 replies against the PageHeaders table. The settings test starts
// a new process for each case, because its options are given at launch, and uses Between to cut
// single values out of the body. The last test needs no process and scans the rendered text alone.
// Requests are sent only after WaitListening has succeeded.
const std::vector<std::pair<std::string, std::string>>& PageHeaders() {
  // The policy row takes the product's own constant and follows its changes; the other rows are
  // literals to be edited together with the server's headers.
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store, no-cache, must-revalidate, proxy-revalidate"},
      {"Pragma", "no-cache"},
      {"Expires", "0"},
      {"Vary", "Accept-Language"},
      {"X-KWO-R1C2V-Chain-Auto-Language", "KWO_R1C2V_CHAIN_AUTO_LANGUAGE=1"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Content-Security-Policy", std::string(web::kDashboardCSPPlainHTTP)},
      {"X-KWO-Dashboard-Wallet-Hardening", "KWO_DASHBOARD_WALLET_HARDENING_R1F=1"},
  };
  return headers;
}

// Gives "<missing>" when either mark is absent, so a lost element still fails where the expected
// text is empty, as for publicBase. For "<title>A</title>", a is 0 and b is 8, so one character
// from position 7 is returned.
std::string Between(const std::string& s, std::string_view open, std::string_view close) {
  const size_t a = s.find(open);
  if (a == std::string::npos) return "<missing>";
  // The search starts behind the opening mark because that mark may contain the closing one: the
  // meta tag's opening has several quotes, and its closing mark is a quote.
  const size_t b = s.find(close, a + open.size());
  return b == std::string::npos ? "<missing>" : s.substr(a + open.size(), b - a - open.size());
}

TEST(MerchantdGylPage, PathsMethodsAndHeaders) {
  MerchantdProcess p(Launch());
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  const std::string page = web::renderGylChainPage(service::Config{});
  const struct {
    std::string method, path;
    long status;
    std::string body;  // "page", "" or the JSON error
  } cases[] = {
      {"GET", "/gyl", 200, "page"},   {"GET", "/chain", 200, "page"},  {"GET", "/cube?lang=zh-SG", 200, "page"},
      {"HEAD", "/cube", 200, ""},     {"HEAD", "/gyl", 200, ""},       {"POST", "/gyl", 405, "method not allowed"},
      {"PUT", "/chain", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto r = HttpCall(c.method, p.URL(c.path));
    EXPECT_EQ(r.status, c.status);
    // Equality is byte for byte, so the lang query must leave the document unchanged too.
    if (c.body == "page") {
      EXPECT_EQ(r.body, page);
    } else if (c.body.empty()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.JSON().value("error", ""), c.body) << r.body;
    }
    // The HEAD cases pass through here as well and must carry the same headers as GET.
    if (c.status == 200) {
      for (const auto& [name, value] : PageHeaders()) EXPECT_EQ(r.Header(name), value) << name;
    }
  }
}

TEST(MerchantdGylPage, SettingsTextsInTheirPlaces) {
  // Whitespace-only options must give the same texts as no options, quotes must come out as
  // numeric entities, and the public address loses its trailing slash.
  const struct {
    std::vector<std::string> args;
    std::string title, tagline, support, publicBase;
  } cases[] = {
      {{}, "KWO Wallet Console", "Commercial control plane for KWO wallets", "support@kwo.invalid", ""},
      {{"-brand-name", "   ", "-brand-tagline", " ", "-support-email", "  "},
       "KWO Wallet Console", "Commercial control plane for KWO wallets", "support@kwo.invalid", ""},
      {{"-brand-name", "<b>x</b>", "-brand-tagline", "a & \"b\" 'c'", "-support-email", "<help@shop.test>"},
       "&lt;b&gt;x&lt;/b&gt;", "a &amp; &#34;b&#34; &#39;c&#39;", "&lt;help@shop.test&gt;", ""},
      {{"-app-url", "https://pay.shop.test/"}, "KWO Wallet Console", "Commercial control plane for KWO wallets",
       "support@kwo.invalid", "https://pay.shop.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    MerchantdProcess p(Launch(c.args));
    ASSERT_TRUE(p.WaitListening()) << p.Output();
    const auto r = HttpCall("GET", p.URL("/chain"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Between(r.body, "<title>", "</title>"), c.title);
    EXPECT_EQ(Between(r.body, "<div class=\"tagline\">", "</div>"), c.tagline);
    EXPECT_EQ(Between(r.body, "<span>Support:</span> ", "</span>"), c.support);
    EXPECT_EQ(Between(r.body, "<meta name=\"kwo-gyl-public-base\" content=\"", "\""), c.publicBase);
    // Searching for the prefix alone catches a leftover marker whatever follows it.
    EXPECT_EQ(r.body.find("@@KWO_GYL_"), std::string::npos);
  }
}

// No origin but the page's own (the operator's public address aside, and XML namespace names), and
// no way for text to become markup or code.
TEST(MerchantdGylPage, NoOutsideOriginAndNoMarkupFromText) {
  const std::string page = web::renderGylChainPage(service::Config{});
  // A match ends at whitespace, a quote, a bracket or a backslash, so a quoted namespace is
  // compared without its surroundings. A bare scheme matches too, which catches addresses joined
  // together in script.
  const std::regex url("(https?|wss?|ftp)://[^\\s\"'`<>)\\\\]*");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), url); it != std::sregex_iterator(); ++it)
    EXPECT_EQ(it->str(), "http://www.w3.org/2000/svg");
  for (std::string_view sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(",
                                "new Function", "srcdoc", "<img", "<iframe"})
    EXPECT_EQ(page.find(sink), std::string::npos) << sink;
  // Counted as a character, since a string literal holding NUL would be searched for as empty
  // text.
  EXPECT_EQ(std::count(page.begin(), page.end(), '\0'), 0);
  size_t scripts = 0, styles = 0;
  for (size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) ++scripts;
  for (size_t at = page.find("<style"); at != std::string::npos; at = page.find("<style", at + 1)) ++styles;
  EXPECT_EQ(scripts, 1u);
  EXPECT_EQ(styles, 1u);
}

}  // namespace
}  // namespace kwo::product::testing
