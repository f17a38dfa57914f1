/*
 * Checks what the web layer concludes about a caller before it handles the request: the client's
 * address behind proxies, whether cookies should be secure, the decoded parts of the request, and
 * whether host, origin and path are let through. The address depends on an environment variable,
 * which TrustedEnv sets for the span of a case. Most checks are tables whose rows give the input
 * and the expected answer; the address rows run once through the plain function and once through a
 * full request.
 */
#include "product/web/client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "request.h"

namespace kwo::product::web {
namespace {

using testing::Req;
using testing::WithRequest;

// Sets KWO_TRUSTED_PROXY_CJDRS for one scope (unset when value is null).
class TrustedEnv {
 public:
  explicit TrustedEnv(const char* value) {
    if (value == nullptr)
      ::unsetenv("KWO_TRUSTED_PROXY_CJDRS");
    else
      ::setenv("KWO_TRUSTED_PROXY_CJDRS", value, 1);
  }
  // The variable ends up unset whatever it held before, so the next case starts from the loopback
  // default.
  ~TrustedEnv() { ::unsetenv("KWO_TRUSTED_PROXY_CJDRS"); }
};

TEST(ClientIP, TrustedProxiesAndForwardedFor) {
  struct Case {
    const char* trusted;  // null: unset (loopback only)
    std::string peer;
    std::string xff;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Loopback is trusted by default; the client is the right-most untrusted entry.
      {nullptr, "127.0.0.1:5000", "203.0.113.9", "203.0.113.9"},
      {nullptr, "127.0.0.1:5000", "  203.0.113.9 , 198.51.100.4 ", "198.51.100.4"},
      // Anything the client wrote to the left of what the proxy appended is ignored.
      {nullptr, "127.0.0.1:5000", "1.1.1.1, 203.0.113.9", "203.0.113.9"},
      {nullptr, "[::1]:5000", "2001:DB8::0001", "2001:db8::1"},
      // Any other peer: the header is ignored.
      {nullptr, "203.0.113.50:443", "1.2.3.4", "203.0.113.50"},
      {nullptr, "[2001:db8::7]:443", "1.2.3.4", "2001:db8::7"},
      // A blank header, or one with an entry that is no address: the peer.
      {nullptr, "127.0.0.1:5000", "   ", "127.0.0.1"},
      {nullptr, "127.0.0.1:5000", "1.2.3.4, evil", "127.0.0.1"},
      {nullptr, "127.0.0.1:5000", "1.2.3.4,", "127.0.0.1"},
      // A chain of trusted proxies is walked past; all trusted gives the left-most.
      {"10.0.0.0/8", "10.1.1.1:80", "198.51.100.1, 10.9.9.9, 10.2.2.2", "198.51.100.1"},
      {"10.0.0.0/8", "10.1.1.1:80", "10.3.3.3, 10.2.2.2", "10.3.3.3"},
      // Bad entries of the list are skipped; the others still count; mapped IPv4 single entries.
      {"bogus, 10.0.0.0/33, ::ffff:192.0.2.7", "192.0.2.7:80", "198.51.100.2", "198.51.100.2"},
      {"bogus, 10.0.0.0/33", "127.0.0.1:80", "198.51.100.2", "127.0.0.1"},
      {"2001:db8::/32", "[2001:db8::1]:80", "198.51.100.3", "198.51.100.3"},
      // A peer address without a port is taken whole.
      {nullptr, " relay-peer ", "1.2.3.4", "relay-peer"},
  };
  for (const Case& c : cases) {
    // Must stay alive through both checks of the case. The value changes from row to row, so the
    // list has to be read afresh and not kept from an earlier call.
    TrustedEnv env(c.trusted);
    EXPECT_EQ(clientIP(c.peer, c.xff, trustedProxyCIDRs()), c.want)
        << (c.trusted ? c.trusted : "(unset)") << " " << c.peer << " " << c.xff;
    // The same row again through requestIP, which has to find the peer and the header in the
    // request itself.
    WithRequest(Req{.method = "GET", .target = "/", .headers = {{"X-Forwarded-For", c.xff}}, .peer = c.peer},
                [&](http::Request& r) { EXPECT_EQ(requestIP(r), c.want) << c.peer << " " << c.xff; });
  }
}

TEST(ClientIP, PeerHelpers) {
  TrustedEnv env(nullptr);
  EXPECT_EQ(remoteIPOnly("[::1]:80"), "::1");
  EXPECT_EQ(remoteIPOnly(" 1.2.3.4:9 "), "1.2.3.4");
  EXPECT_TRUE(peerIsTrustedProxy("127.0.0.1:1", trustedProxyCIDRs()));
  EXPECT_TRUE(peerIsTrustedProxy("[::1]:1", trustedProxyCIDRs()));
  EXPECT_FALSE(peerIsTrustedProxy("127.0.0.2:1", trustedProxyCIDRs()));
  EXPECT_FALSE(peerIsTrustedProxy("not-an-ip:1", trustedProxyCIDRs()));
  // Empty entries between commas are skipped, leaving one.
  EXPECT_EQ(parseTrustedProxies(" , 1.2.3.4 ,").size(), 1u);
  // An empty list stands for the two loopback addresses, IPv4 and IPv6.
  EXPECT_EQ(parseTrustedProxies("").size(), 2u);
}

TEST(RequestParts, SecureCookiesPathAndQuery) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool secure;
  };
  // The forwarded scheme is trimmed and compared without case; without the header a plain
  // connection counts as not secure.
  for (const Case& c : std::vector<Case>{{{}, false},
                                         {{{"X-Forwarded-Proto", " HTTPS "}}, true},
                                         {{{"X-Forwarded-Proto", "http"}}, false}}) {
    WithRequest(Req{.headers = c.headers}, [&](http::Request& r) { EXPECT_EQ(requestSecure(r), c.secure); });
  }
  // Repeated names are deliberate here: x occurs twice in the query, and the session cookie twice
  // in one header.
  WithRequest(Req{.target = "/a%20b/c?x=1&name=J%C3%BCrgen+K&x=2",
                  .headers = {{"Cookie", "other=1; kwo_dashboard_session= tok1 ; kwo_dashboard_session=tok2"},
                              {"Cookie", "late=\"quoted\""}}},
              [](http::Request& r) {
                EXPECT_EQ(r.Path(), "/a b/c");
                // The raw query keeps its escapes, while QueryValue decodes them and turns + into
                // a blank.
                EXPECT_EQ(r.RawQuery(), "x=1&name=J%C3%BCrgen+K&x=2");
                // The first of two equal names wins, as it does for the cookie below.
                EXPECT_EQ(r.QueryValue("x"), "1");
                EXPECT_EQ(r.QueryValue("name"), "J\xC3\xBCrgen K");
                EXPECT_EQ(r.QueryValue("none"), "");
                // The blank after the equals sign belongs to the value and stays; the one before
                // the semicolon is dropped.
                EXPECT_EQ(r.Cookie("kwo_dashboard_session").value_or("?"), " tok1");
                // Found in the second Cookie header, with its quotes taken off.
                EXPECT_EQ(r.Cookie("late").value_or("?"), "quoted");
                EXPECT_FALSE(r.Cookie("missing"));
                EXPECT_FALSE(r.IsTLS());
              });
  // A path with a bad escape is left as it was sent instead of being decoded in part.
  WithRequest(Req{.target = "/bad%zzescape"}, [](http::Request& r) { EXPECT_EQ(r.Path(), "/bad%zzescape"); });
}

TEST(AllowLists, HostsAndOrigins) {
  service::Config cfg;
  // With no list configured and no policy, any host passes.
  EXPECT_TRUE(hostAllowedForMerchant(cfg, "anything.example:8443", nullptr));
  cfg.AllowedHosts = " Shop.Example , admin.example ";
  // The port is cut off and case ignored on both sides, and blanks around list entries do not
  // count.
  EXPECT_TRUE(hostAllowedForMerchant(cfg, "SHOP.example:8443", nullptr));
  EXPECT_FALSE(hostAllowedForMerchant(cfg, "evil.example", nullptr));
  store::MerchantPolicy p;
  EXPECT_TRUE(hostAllowedForMerchant(cfg, "shop.example", &p));  // blank policy list: the configured one
  EXPECT_FALSE(hostAllowedForMerchant(cfg, "pay.example", &p));
  p.AllowedHosts = "pay.example";
  EXPECT_TRUE(hostAllowedForMerchant(cfg, "pay.example:443", &p));
  // A policy with its own list replaces the configured one and does not add to it, so shop.example
  // is now refused.
  EXPECT_FALSE(hostAllowedForMerchant(cfg, "shop.example", &p));

  EXPECT_TRUE(originAllowedForMerchant(cfg, "  ", nullptr));
  EXPECT_TRUE(originAllowedForMerchant(cfg, "https://x", nullptr));
  cfg.AllowedOrigins = "https://Shop.Example";
  EXPECT_TRUE(originAllowedForMerchant(cfg, " https://shop.example ", nullptr));
  // Unlike for hosts, the port counts: an origin on another port is a different origin.
  EXPECT_FALSE(originAllowedForMerchant(cfg, "https://shop.example:444", nullptr));
  // A request without an origin passes even when a list is set.
  EXPECT_TRUE(originAllowedForMerchant(cfg, "", nullptr));
}

TEST(PreAuthLists, ThreeLists) {
  struct Case {
    std::string path, method;
    bool first, second, hard;
  };
  // A closing slash matters to the lists differently: a GET of /kwoadmin/login/ is on the hard
  // list but not on the first. The hard list also looks at the method, taking HEAD but not DELETE
  // for the sign-up page.
  const std::vector<Case> cases = {
      {"/wallet/app.js", "GET", true, true, false},
      {"/wallet/app.js", "POST", true, false, false},
      {"/kwoadmin/login/", "GET", false, false, true},
      {"/kwoadmin/login", "POST", true, true, true},
      {"/api/v1/wallet-lite/companion-policy", "GET", true, false, false},
      {"/", "GET", true, false, false},
      {"/kwoadmin/bootstrap-owner", "GET", true, false, true},
      {"/kwoadmin/bootstrap-owner", "POST", true, true, true},
      {"/dashboard", "GET", false, false, false},
      {"/dashboard/signup/", "HEAD", false, false, true},
      {"/dashboard/signup", "DELETE", false, false, false},
      {"/gyl", "HEAD", true, true, false},
      {"/api/v1/gyl-chain/summary", "GET", true, true, false},
      {"/downloads/kwo/obrin-node-miner/x", "HEAD", true, true, false},
      {"/api/v1/transfers", "GET", false, false, false},
  };
  for (const Case& c : cases) {
    // The first list sees only the path, so both /wallet/app.js rows agree here, while the second
    // list takes the GET and not the POST.
    EXPECT_EQ(publicPreAuthPathR1C19D2(c.path), c.first) << c.path;
    EXPECT_EQ(publicPreAuthGETBypassR1C19F(c.path, c.method), c.second) << c.method << " " << c.path;
    EXPECT_EQ(publicPreAuthHardBypassR1C19H(c.path, c.method), c.hard) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace kwo::product::web
