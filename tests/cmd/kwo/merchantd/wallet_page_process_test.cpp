// "/wallet" of a running `kwo merchantd` over plain HTTP on loopback: the page below "/wallet/" too,
// the console, cache and release headers on every answer of its handler (a refused method's
// included), HEAD without a body, the catch-all's 404 for a path that only begins like it, and the
// archived console address sent to the page for any method.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "product/web/console_page.h"
#include "product/web/wallet_page.h"

namespace kwo::product::testing {
namespace {

TEST(MerchantdWalletPage, AnswersAndHeaders) {
  MerchantdProcess p(Launch());
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  const std::string page = web::consumerWalletLiteHTMLR1C18();
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Content-Security-Policy", std::string(web::kDashboardCSPPlainHTTP)},
      {"X-KWO-Dashboard-Wallet-Hardening", "KWO_DASHBOARD_WALLET_HARDENING_R1F=1"},
      {"Cache-Control", "no-store, no-cache, must-revalidate, proxy-revalidate"},
      {"Pragma", "no-cache"},
      {"Expires", "0"},
      {"X-KWO-Wallet-UI-Version", "KWO_R1C2U_WALLET_ACTIONABLE_MULTICHAIN_ADDRESSBOOK=1"},
      {"X-KWO-R1C2Q-Resilient-Public-Payload-Verify", "KWO_R1C2Q_RESILIENT_PUBLIC_PAYLOAD_VERIFY=1"},
      {"X-KWO-R1C2R-Human-Readable-Tx-Preview-Risk-Shield", "KWO_R1C2R_HUMAN_READABLE_TX_PREVIEW_RISK_SHIELD=1"},
      {"X-KWO-R1C2T-Unified-Portfolio-Security-Center", "KWO_R1C2T_UNIFIED_PORTFOLIO_SECURITY_CENTER=1"},
      {"X-KWO-R1C2U-Wallet-Actionable-Multichain-Addressbook", "KWO_R1C2U_WALLET_ACTIONABLE_MULTICHAIN_ADDRESSBOOK=1"},
  };
  const struct {
    std::string method, path;
    long status;
    std::string body;  // "page", "" or the JSON error
    bool pageHeaders;
  } cases[] = {
      {"GET", "/wallet", 200, "page", true},
      {"GET", "/wallet/", 200, "page", true},
      {"GET", "/wallet/anything/below?x=1", 200, "page", true},
      {"HEAD", "/wallet", 200, "", true},
      {"POST", "/wallet", 405, "method not allowed", true},
      {"DELETE", "/wallet/x", 405, "method not allowed", true},
      {"GET", "/walletx", 404, "not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto r = HttpCall(c.method, p.URL(c.path));
    EXPECT_EQ(r.status, c.status);
    if (c.body == "page") {
      EXPECT_EQ(r.body, page);
    } else if (c.body.empty()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.JSON().value("error", ""), c.body) << r.body;
    }
    if (c.status == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    } else if (c.status == 405) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
    if (c.pageHeaders) {
      for (const auto& [name, value] : headers) EXPECT_EQ(r.Header(name), value) << name;
    } else {
      EXPECT_EQ(r.Header("X-KWO-Wallet-UI-Version"), "");  // not this handler's answer
    }
  }
  // The archived console address sends every method to the page.
  for (const std::string method : {"GET", "POST", "PUT"}) {
    for (const std::string path : {"/dashboard", "/dashboard/", "/dashboard/x"}) {
      const auto r = HttpCall(method, p.URL(path));
      EXPECT_EQ(r.status, 303) << method << " " << path;
      EXPECT_EQ(r.Header("Location"), "/wallet") << method << " " << path;
    }
  }
}

}  // namespace
}  // namespace kwo::product::testing
