// The public wallet page: how it is put together (marker texts in their places, the meta block, no
// address outside this service and the local companion, no markup built from text) and the handler's
// refusal of other paths. The served answers are checked on a running `kwo merchantd`.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "product/support/front_harness.h"
#include "product/web/console_page.h"
#include "product/web/wallet_page.h"
#include "request.h"
#include "web_test_values.h"

namespace kwo::product::web {
namespace {

using product::testing::FrontHarness;

constexpr std::string_view kFixedRun =
    " KWO_CURRENT_RELEASE_STICKY_VAULT_BALANCE_R1CW=1 KWO_CURRENT_RELEASE_EVENT_TRIGGERED_SCAN_R1CX=1"
    " KWO_CURRENT_RELEASE_WALLET_LITE_SEND_PARITY_R1CY=1 KWO_CURRENT_RELEASE_WALLET_LITE_VAULT_SESSION_PREVIEW_R1Z=1"
    " KWO_CURRENT_RELEASE_WALLET_LITE_IDLE20_UNLOCK_AND_VAULT_TX_HISTORY_R1Z7=1"
    " KWO_CURRENT_RELEASE_WALLET_LITE_BUILD_PAYLOAD_SLIM_JSON_EOF_R1Z8=1 KWO_R1C2I_COMPANION_AUTOUPDATER_SHELL=1"
    " KWO_R1C2K_FAST_SIMPLE_WALLET_UI_INSTALL_FLOW=1 KWO_R1C2T_UNIFIED_PORTFOLIO_SECURITY_CENTER=1"
    " KWO_R1C2U_WALLET_ACTIONABLE_MULTICHAIN_ADDRESSBOOK=1 ";

std::string Joined(size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += (i == from ? "" : " ") + std::string(walletPageMarkers()[i]);
  return out;
}

TEST(WalletPage, MarkersMetaBlockAndConstants) {
  ASSERT_EQ(kFixedRun.size(), 535u);
  const std::string page = consumerWalletLiteHTMLR1C18();
  EXPECT_EQ(page, consumerWalletLiteHTMLR1C18());  // nothing in it depends on the moment

  // The meta block, once, ending in the page's only "</head>".
  const std::string_view meta = walletPageMetaBlock();
  ASSERT_EQ(meta.size(), 647u);
  EXPECT_EQ(Count(page, meta), 1u);
  EXPECT_EQ(Count(page, "</head>"), 1u);
  EXPECT_EQ(page.find(meta) + meta.size(), page.find("</head>") + 7);
  EXPECT_EQ(Count(meta, "<meta "), 4u);
  EXPECT_EQ(Count(meta, "<!-- "), 6u);
  EXPECT_TRUE(meta.starts_with("<meta name=\"kwoR1C22h4-version\" content=\"kwoR1-solvane-halvern-xolun\""));
  EXPECT_EQ(page.substr(page.find(meta) - 1, 1), "\n");

  // The footer comment: ten markers, the fixed run, twenty markers, in order and blank-separated.
  const std::string footer = "<!-- " + Joined(0, 10) + std::string(kFixedRun) + Joined(10, 30) + " -->";
  EXPECT_EQ(Count(page, footer), 1u) << "footer comment not found";
  EXPECT_LT(page.find("</head>"), page.find(footer));

  // The script's first ten string constants are the last ten markers.
  const size_t script = page.find("<script>", page.find(footer));
  ASSERT_NE(script, std::string::npos);
  EXPECT_EQ(Count(page, "<script"), 1u);
  EXPECT_EQ(Count(page, "<style"), 1u);
  const std::regex literal("\"([^\"\\\\]*)\"");
  std::vector<std::string> constants;
  for (auto it = std::sregex_iterator(page.begin() + static_cast<std::ptrdiff_t>(script), page.end(), literal);
       it != std::sregex_iterator() && constants.size() < 10; ++it)
    constants.push_back((*it)[1]);
  ASSERT_EQ(constants.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(constants[i], walletPageMarkers()[30 + i]) << i;
  EXPECT_EQ(constants[1], "kwoR1-solvane-halvern-xolun");
  EXPECT_EQ(page.find(kWalletPageMarkerSlot), std::string::npos);
}

// The page names no origin but the two companion bases (and XML namespace names), and never turns
// text into markup.
TEST(WalletPage, NoOutsideOriginAndNoMarkupFromText) {
  const std::string page = consumerWalletLiteHTMLR1C18();
  const std::regex url("(https?|wss?|ftp)://[^\\s\"'`<>)\\\\]*");
  size_t companion = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), url); it != std::sregex_iterator(); ++it) {
    const std::string u = it->str();
    if (u == "http://www.w3.org/2000/svg") continue;
    const bool ok = u.starts_with("http://127.0.0.1:28999") || u.starts_with("http://localhost:28999");
    EXPECT_TRUE(ok) << u;
    companion += ok;
  }
  EXPECT_GT(companion, 0u);
  for (std::string_view sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(",
                                "new Function", "srcdoc"})
    EXPECT_EQ(page.find(sink), std::string::npos) << sink;
  // The fallback QR code is drawn by the page's own encoder, never loaded from elsewhere.
  EXPECT_NE(page.find("const QR = (() => {"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
}

TEST(WalletPage, ScriptStringEscape) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"KWO_R1C18_CONSUMER_WALLET_LITE=1", "KWO_R1C18_CONSUMER_WALLET_LITE=1"},
      {"</script><!--", "\\u003c/script\\u003e\\u003c!--"},
      {"a\"b'c\\d", "a\\\"b\\'c\\\\d"},
      {"x\ny\r\t\x01", "x\\ny\\r\\t\\u0001"},
      {"a&b", "a\\u0026b"},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xa6", "\\u2028|\\u2029|\xe2\x80\xa6"},
  };
  for (const auto& c : cases) EXPECT_EQ(scriptStringEscape(c.in), c.want) << c.in;
}

// The handler's own refusal of a path outside "/wallet" (the route table never sends one), with the
// page headers on it.
TEST(WalletPage, HandlerRefusesOtherPaths) {
  FrontHarness h;
  ASSERT_TRUE(h.ok());
  for (const std::string target : {"/walletx", "/api/v1/wallet", "/"}) {
    testing::WithRequest({.target = target}, [&](http::Request& r) {
      const http::Response w = handleConsumerWalletLitePage(h.front(), r);
      EXPECT_EQ(w.status, 404) << target;
      EXPECT_NE(w.body.find("\"not found\""), std::string::npos) << w.body;
      bool ui = false;
      for (const auto& [k, v] : w.headers) ui |= k == "X-KWO-Wallet-UI-Version";
      EXPECT_TRUE(ui) << target;
    });
  }
}

}  // namespace
}  // namespace kwo::product::web
