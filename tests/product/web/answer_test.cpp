/*
 * Checks how answers are written and how a request is sorted before it is served. The first test
 * fixes the exact bytes of JSON and error bodies, including members and texts that are replaced on
 * the way out. The others cover the token taken from the headers, the scope a route asks for, the
 * splitting of path tails and the comparison of tokens. Tests that need a real request build it
 * with WithRequest.
 */
#include "product/web/answer.h"

#include <gtest/gtest.h>

#include "request.h"

namespace kwo::product::web {
namespace {

using store::PublicValue;
using testing::Req;
using testing::WithRequest;

PublicValue Text(std::string s) { return PublicValue::Scalar(json::Value(std::move(s))); }

TEST(WriteJSON, SanitisedIndentedWithLineEnd) {
  http::Response w;
  // Set beforehand in lower case to show that writeJSON replaces a content type whatever its case;
  // adding a second one would fail the size check below.
  w.headers.emplace_back("content-type", "text/html");
  PublicValue::Map m;
  m["ok"] = PublicValue::Scalar(json::Value(true));
  m["client_transfer_policy_gate_marker"] = Text("KWO_CLIENT_TRANSFER_POLICY_GATE_CM=1");
  writeJSON(w, 202, PublicValue::Of(std::move(m)));
  EXPECT_EQ(w.status, 202);
  ASSERT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.headers[0], (std::pair<std::string, std::string>("Content-Type", "application/json")));
  // Two members went in and four come out: the gate marker is gone, three release members are
  // added, and they stand in key order.
  EXPECT_EQ(w.body,
            "{\n"
            "  \"current_release\": \"kwoR1-solvane-halvern-xolun\",\n"
            "  \"kwo_current_release\": \"kwoR1-solvane-halvern-xolun\",\n"
            "  \"ok\": true,\n"
            "  \"single_current_release_marker\": \"KWO_SINGLE_CURRENT_RELEASE_BUILDID=kwoR1-solvane-halvern-xolun\"\n"
            "}\n");

  writeErr(w, 400, "bad <json> & more");
  EXPECT_EQ(w.body, "{\n  \"error\": \"bad \\u003cjson\\u003e \\u0026 more\"\n}\n");
  // A message holding an internal marker such as R1C9 is replaced whole; none of its own words
  // reach the body.
  writeErr(w, 409, "state R1C9 refused");
  EXPECT_EQ(w.body,
            "{\n  \"error\": \"current release kwoR1-solvane-halvern-xolun; internal audit details are hidden from "
            "public obrins\"\n}\n");
}

TEST(SubtleToken, HeadersAndSchemes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // The scheme matches in any case and blanks around the token go. X-API-Key wins over
  // Authorization, but a blank one counts as absent, so tok-2 is found.
  const std::vector<Case> cases = {
      {{{"Authorization", "BEARER  tok-1 "}}, "tok-1"},
      {{{"Authorization", "bearer x"}}, "x"},
      {{{"Authorization", "Bearer"}}, ""},
      {{{"Authorization", "Bearer "}}, ""},
      {{{"Authorization", "Basic dXNlcjpwYXNz"}}, ""},
      {{{"X-API-Key", " key-1 "}, {"Authorization", "Bearer tok-2"}}, "key-1"},
      {{{"x-api-key", "   "}, {"Authorization", "Bearer tok-2"}}, "tok-2"},
      {{}, ""},
  };
  for (const Case& c : cases)
    WithRequest(Req{.headers = c.headers}, [&](http::Request& r) { EXPECT_EQ(subtleToken(r), c.want); });
}

TEST(APIScope, RouteTable) {
  struct Case {
    std::string method, path, scope;
  };
  // The method alone does not decide: refresh is a POST that needs only transfer.read, while a GET
  // of client-transfer/record needs transfer.write. An unknown path falls back to wallet.read.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/transfers/quote", "transfer.quote"},
      {"POST", "/api/v1/transfers", "transfer.write"},
      {"GET", "/api/v1/transfers", "transfer.read"},
      {"POST", "/api/v1/transfers/tr_1/cancel", "transfer.write"},
      {"GET", "/api/v1/transfers/tr_1/cancel", "transfer.read"},
      {"POST", "/api/v1/transfers/tr_1/refresh", "transfer.read"},
      {"POST", "/api/v1/wallets", "wallet.write"},
      {"DELETE", "/api/v1/wallets/wal_1", "wallet.write"},
      {"GET", "/api/v1/wallets/wal_1", "wallet.read"},
      {"POST", "/api/v1/address/validate", "wallet.read"},
      {"GET", "/api/v1/client-transfer/record", "transfer.write"},
      {"POST", "/api/v1/client-transfer/submit-acks", "wallet.read"},
      {"POST", "/api/v1/webhooks", "webhook.write"},
      {"GET", "/api/v1/webhooks", "webhook.read"},
      {"POST", "/api/v1/webhooks/wh_1/test", "webhook.write"},
      {"POST", "/api/v1/payment-intents/pi_1/scanner-output", "scanner.write"},
      {"POST", "/api/v1/payment-intents", "intent.write"},
      {"GET", "/api/v1/payment-intents", "wallet.read"},
      {"GET", "/api/v1/anything", "wallet.read"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requiredAPIScope(c.path, c.method), c.scope) << c.method << " " << c.path;
    // The added query must not change the scope, so the request form has to match on the path
    // alone.
    WithRequest(Req{.method = c.method, .target = c.path + "?q=1"},
                [&](http::Request& r) { EXPECT_EQ(requiredAPIScopeForRequest(r), c.scope); });
  }
}

TEST(SplitTail, Segments) {
  const std::string prefix = "/api/v1/webhooks/";
  EXPECT_EQ(splitTail(prefix + "deliveries/out_1/resend", prefix),
            (std::vector<std::string>{"deliveries", "out_1", "resend"}));
  EXPECT_TRUE(splitTail(prefix, prefix).empty());
  // An empty segment in the middle is kept, while the one after a closing slash is dropped.
  EXPECT_EQ(splitTail(prefix + "a//b/", prefix), (std::vector<std::string>{"a", "", "b"}));
  // A path without the prefix is not refused: it is split whole, less its leading slash.
  EXPECT_EQ(splitTail("/other/x", prefix), (std::vector<std::string>{"other", "x"}));
}

TEST(TokensEqual, ContentAndLength) {
  // The unequal pairs differ in the last character, in length only, and by one side being empty,
  // so a comparison of just the common part would fail here.
  EXPECT_TRUE(tokensEqual("secret-token", "secret-token"));
  EXPECT_FALSE(tokensEqual("secret-token", "secret-tokem"));
  EXPECT_FALSE(tokensEqual("secret-token", "secret-token2"));
  EXPECT_FALSE(tokensEqual("", "x"));
}

}  // namespace
}  // namespace kwo::product::web
