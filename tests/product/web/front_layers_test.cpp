// The layers of the front over real HTTP and a real store: the pre-flight answer, the order of the
// host and origin gate, the rate-limit classes and buckets kept in the store, and what the
// multiplexer hands on. The gate's list tests are stand-ins driven by the Host header and a
// cookie, so each step of the gate shows which test it consulted.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "product/support/front_harness.h"
#include "product/support/schema_list.h"
#include "product/web/front_handler.h"
#include "product/web/front_layers.h"

namespace kwo::product::web {
namespace {

using kwo::product::testing::FrontHarness;
using kwo::product::testing::FrontHarnessOptions;
using kwo::product::testing::Headers;

const char kRateLimitedBody[] = "{\n  \"error\": \"rate_limited\",\n  \"retry_after_sec\": 60\n}\n";

bool hostStarts(const http::Request& r, std::string_view prefix) { return r.Header("Host").starts_with(prefix); }

// Hooks whose list tests read the request: config lists admit hosts "cfg-ok...", a caller with the
// cookie "sess" is judged by its policy (hosts "policy-ok..."), everyone else by the config lists.
LayerHooks StandInHooks(service::Service& svc) {
  LayerHooks h;
  h.clientIP = [](const http::Request& r) {
    std::string a = r.RemoteAddr();
    return a.substr(0, a.rfind(':'));
  };
  // Takes from the service's own store, which is what lets the tests read the buckets back by SQL.
  // The service is held by reference and has to outlive the hooks.
  h.takeToken = [&svc](std::string_view key, int64_t limit, std::chrono::nanoseconds window) {
    return svc.Store().TakeRateLimitToken(key, limit, window);
  };
  h.hardBypass = [](std::string_view path, std::string_view) { return path == "/kwoadmin/login"; };
  h.publicPath = [](std::string_view path) { return path == "/wallet" || path == "/gyl" || path == "/"; };
  // "/" is a public path but missing here, so a GET of it is still judged by its host, as the
  // refused "/" row in GateStepsInOrder shows.
  h.publicGETBypass = [](std::string_view path, std::string_view method) {
    return (path == "/wallet" || path == "/gyl") && method == "GET";
  };
  h.allowedByConfig = [](const http::Request& r) { return hostStarts(r, "cfg-ok"); };
  // Without a "sess=" cookie this gives the same answer as allowedByConfig, so only the rows with
  // a session tell which hook the gate asked.
  h.allowedForCaller = [](const http::Request& r) {
    if (r.Header("Cookie").find("sess=") != std::string::npos) return hostStarts(r, "policy-ok");
    return hostStarts(r, "cfg-ok");
  };
  return h;
}

// Reports the method it was called with, and answers a body of 4 bytes, which the HEAD test
// expects as Content-Length.
http::Response Page(http::Request& r) {
  http::Response out;
  out.headers.emplace_back("X-Method-Seen", r.Method());
  out.body = "page";
  return out;
}

FrontHarnessOptions StandInFront() {
  FrontHarnessOptions o;
  // The hooks need the service's store, so the handler is built once the harness has a service to
  // pass in. Only two route handlers are given; other routes are answered without one.
  o.handler = [](service::Service& svc) {
    return BuildFrontHandler({{"handleConsumerWalletLitePage", Page}, {"handleMe", Page}}, StandInHooks(svc));
  };
  return o;
}

// gtest makes a new fixture, and with it a new harness, for each test. The limit tests count exact
// requests, so they need buckets that no other test has drawn on.
class FrontLayers : public ::testing::Test {
 protected:
  int64_t BucketRows() {
    // -1 stands for a failed query, a value COUNT(*) cannot give.
    return kwo::product::testing::QueryInt(front_.dbPath(), "SELECT COUNT(*) FROM rate_limit_buckets").value_or(-1);
  }
  bool HasBucket(const std::string& key) {
    auto t = kwo::product::testing::QueryText(front_.dbPath(), sqlite::Sql("SELECT group_concat(bucket_key, '|') FROM rate_limit_buckets"));
    // The bars on both ends make the key match as a whole and not as a part of a longer one.
    return t && ("|" + *t + "|").find("|" + key + "|") != std::string::npos;
  }
  FrontHarness front_{StandInFront()};
};

// The Host is one the gate refuses and the first path has no route, yet each request gets 204: the
// answer comes before both gate and routing. Each is still charged to a bucket, the unknown path
// under a shared name instead of its own text.
TEST_F(FrontLayers, PreflightOnAnyPathIsAnsweredAndCounted) {
  ASSERT_TRUE(front_.ok());
  for (const std::string path : {"/no/such/path", "/api/v1/wallets", "/"}) {
    auto r = front_.Do("OPTIONS", path, {{"Origin", "  https://elsewhere.example "}, {"Host", "refused.example"}});
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://elsewhere.example");
    EXPECT_EQ(r.Header("Vary"), "Origin");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-API-Key");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
    EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "");
    EXPECT_EQ(r.Header("Access-Control-Max-Age"), "");
  }
  EXPECT_TRUE(HasBucket("127.0.0.1:/api/v1/wallets:OPTIONS"));
  EXPECT_TRUE(HasBucket("127.0.0.1:<unmatched>:OPTIONS"));
  EXPECT_TRUE(HasBucket("127.0.0.1:/:OPTIONS"));
}

// The rows run through the steps: entry path, public read, config lists, the caller's own policy.
// The host "cfg-ok.example" passes /api/v1/me without a session and fails with one, so the policy
// replaces the config lists instead of adding to them.
TEST_F(FrontLayers, GateStepsInOrder) {
  ASSERT_TRUE(front_.ok());
  struct Case {
    const char* method;
    const char* path;
    const char* host;
    bool session;
    bool passes;
  };
  const Case cases[] = {
      {"POST", "/kwoadmin/login", "refused.example", false, true},  // console entry: never tested
      {"GET", "/wallet", "refused.example", false, true},           // public read: not tested
      {"GET", "/gyl", "refused.example", false, true},
      {"POST", "/wallet", "refused.example", false, false},         // public path, not a bypassed read
      {"POST", "/wallet", "cfg-ok.example", false, true},
      {"GET", "/", "refused.example", false, false},
      {"GET", "/api/v1/me", "refused.example", false, false},
      {"GET", "/api/v1/me", "cfg-ok.example", false, true},
      {"GET", "/api/v1/me", "cfg-ok.example", true, false},         // the session's policy decides
      {"GET", "/api/v1/me", "policy-ok.example", true, true},
  };
  for (const auto& c : cases) {
    Headers h = {{"Host", c.host}, {"Origin", "https://o.example"}};
    if (c.session) h.emplace_back("Cookie", "sess=1");
    auto r = front_.Do(c.method, c.path, h);
    const std::string what = std::string(c.method) + " " + c.path + " host " + c.host;
    if (c.passes) {
      // Passing means anything but 403, because a route with no handler here still got through the
      // gate.
      EXPECT_NE(r.status, 403) << what;
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://o.example") << what;
      EXPECT_EQ(r.Header("Vary"), "Origin") << what;
    } else {
      EXPECT_EQ(r.status, 403) << what;
      EXPECT_EQ(r.body, "{\n  \"error\": \"origin or host not allowed\"\n}\n") << what;
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "") << what;
    }
  }
  // Without an Origin nothing is echoed.
  auto r = front_.Do("GET", "/wallet");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
}

// The classes match in different ways. "password-reset" counts in the middle of a path and for GET
// and DELETE alike; transfers needs POST and the exact path, so /quote gets 120; payment-intents
// needs POST and a matching start, so even "payment-intentsX" gets 60.
TEST(RateLimitClasses, FirstMatchingClassGivesTheLimit) {
  struct Case {
    const char* method;
    const char* path;
    int64_t limit;
  };
  const Case cases[] = {
      {"POST", "/kwoadmin/login", 10},
      {"GET", "/kwoadmin/login", 10},
      {"GET", "/dashboard/login", 10},
      {"POST", "/dashboard/bootstrap-owner", 10},
      {"POST", "/kwoadmin/signup", 10},
      {"DELETE", "/api/v1/auth/password-reset/confirm", 10},
      {"POST", "/api/v1/auth/email/verify/request", 10},
      {"GET", "/anything/password-reset", 10},
      {"POST", "/api/v1/transfers", 20},
      {"GET", "/api/v1/transfers", 120},
      {"POST", "/api/v1/transfers/quote", 120},
      {"POST", "/api/v1/payment-intents", 60},
      {"POST", "/api/v1/payment-intents/pi_1/refresh", 60},
      {"POST", "/api/v1/payment-intentsX", 60},
      {"GET", "/api/v1/payment-intents/pi_1", 120},
      {"OPTIONS", "/api/v1/transfers", 120},
      {"GET", "/kwoadmin/login/", 120},
      {"GET", "/", 120},
  };
  for (const auto& c : cases) EXPECT_EQ(RateLimitFor(c.path, c.method), c.limit) << c.method << " " << c.path;
}

TEST_F(FrontLayers, LimitsAreKeptPerClientPathAndMethod) {
  ASSERT_TRUE(front_.ok());
  // Spends a bucket: every request up to the limit passes, the next is refused.
  const Headers ok = {{"Host", "cfg-ok"}};
  // Sends limit + 1 requests, so limit is what is left in the bucket at the call, which can be
  // less than the class limit. Its ASSERT ends the lambda and not the test.
  auto spend = [&](const std::string& method, const std::string& path, int limit) {
    for (int i = 0; i < limit; ++i) {
      auto r = front_.Do(method, path, ok);
      ASSERT_NE(r.status, 429) << method << " " << path << " request " << i + 1;
    }
    auto r = front_.Do(method, path, ok);
    EXPECT_EQ(r.status, 429) << method << " " << path;
    EXPECT_EQ(r.body, kRateLimitedBody);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Retry-After"), "");
  };
  spend("POST", "/kwoadmin/login", 10);
  EXPECT_NE(front_.Do("GET", "/kwoadmin/login", ok).status, 429);  // its own bucket
  auto redirect = front_.Do("GET", "/dashboard/login", ok);
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.Header("Location"), "/wallet");
  // The redirect check above has already taken one of the 10, so 9 are left to pass before the
  // refusal.
  spend("GET", "/dashboard/login", 9);
  spend("POST", "/api/v1/payment-intents/pi_a/refresh", 60);
  // Another intent is the same family; the collection path is a route of its own.
  EXPECT_EQ(front_.Do("POST", "/api/v1/payment-intents/pi_b/refresh", ok).status, 429);
  EXPECT_NE(front_.Do("POST", "/api/v1/payment-intents", ok).status, 429);
  spend("POST", "/api/v1/transfers", 20);
  EXPECT_NE(front_.Do("POST", "/api/v1/transfers/quote", ok).status, 429);
}

TEST_F(FrontLayers, UnmatchedPathsShareOneBucket) {
  ASSERT_TRUE(front_.ok());
  const int64_t before = BucketRows();
  // Alternates two prefixes, to show that a made-up path below /kwoadmin/ falls into the same
  // bucket as one at the root. Requests 0 to 119 use up the limit of 120, and the later ones are
  // refused.
  for (int i = 0; i < 10000; ++i) {
    const std::string path = (i % 2 ? "/kwoadmin/no-such-" : "/no-such-") + std::to_string(i);
    auto r = front_.Do("GET", path, {{"Host", "cfg-ok"}});
    ASSERT_NE(r.status, 0);
    if (i >= 120) {
      ASSERT_EQ(r.status, 429) << path;
    }
  }
  // 10000 invented paths add a single row, so a caller cannot make the table grow by inventing
  // more.
  EXPECT_EQ(BucketRows(), before + 1);
  EXPECT_TRUE(HasBucket("127.0.0.1:<unmatched>:GET"));
  // Paths that have patterns of their own keep their own buckets.
  EXPECT_NE(front_.Do("GET", "/", {{"Host", "cfg-ok"}}).status, 429);
  // /kwoadmin/ is a pattern for itself alone: the paths below it went to the shared bucket, now
  // spent, yet this one still passes.
  EXPECT_NE(front_.Do("GET", "/kwoadmin/", {{"Host", "cfg-ok"}}).status, 429);
  EXPECT_TRUE(HasBucket("127.0.0.1:/kwoadmin/:GET"));
}

TEST_F(FrontLayers, PagePathsShareTheirFamilysBucket) {
  ASSERT_TRUE(front_.ok());
  for (const std::string family : {"/wallet/", "/dashboard/"}) {
    const int64_t before = BucketRows();
    for (int i = 0; i < 200; ++i) {
      const std::string path = family + "made-up-" + std::to_string(i);
      auto r = front_.Do("GET", path, {{"Host", "cfg-ok"}});
      ASSERT_NE(r.status, 0);
      if (i >= 120) {
        ASSERT_EQ(r.status, 429) << path;
      }
    }
    EXPECT_EQ(BucketRows(), before + 1) << family;
    EXPECT_TRUE(HasBucket("127.0.0.1:" + family + ":GET")) << family;
  }
  // The family's exact twin and a console entry path below it keep buckets of their own.
  EXPECT_NE(front_.Do("GET", "/wallet", {{"Host", "cfg-ok"}}).status, 429);
  EXPECT_NE(front_.Do("GET", "/dashboard/login", {{"Host", "cfg-ok"}}).status, 429);
  EXPECT_TRUE(HasBucket("127.0.0.1:/dashboard/login:GET"));
}

// Below the public pages too, a route family answers every made-up path and method alike: each
// family is one bucket at one limit, whatever ids or methods a caller invents before any guard.
TEST_F(FrontLayers, RoutePathsAndMethodsShareTheirFamilysBucket) {
  ASSERT_TRUE(front_.ok());
  struct Case {
    const char* method;
    const char* family;
    int limit;
    const char* bucket;
  };
  const Case cases[] = {
      {"GET", "/api/v1/transfers/", 120, "/api/v1/transfers/:GET"},
      {"POST", "/api/v1/payment-intents/", 60, "/api/v1/payment-intents/:POST"},
      {"DELETE", "/api/v1/wallets/", 120, "/api/v1/wallets/:DELETE"},
      {"POST", "/api/v1/security/users/", 120, "/api/v1/security/users/:POST"},
  };
  for (const Case& c : cases) {
    const int64_t before = BucketRows();
    // Sends limit + 11 requests: for a limit of 60, i runs from 0 to 70 and the last 11 must be
    // refused.
    for (int i = 0; i <= c.limit + 10; ++i) {
      const std::string path = std::string(c.family) + "id_" + std::to_string(i) + (i % 2 ? "/x" : "");
      auto r = front_.Do(c.method, path, {{"Host", "cfg-ok"}});
      ASSERT_NE(r.status, 0);
      if (i >= c.limit) {
        ASSERT_EQ(r.status, 429) << c.method << " " << path;
      }
    }
    EXPECT_EQ(BucketRows(), before + 1) << c.family;
    EXPECT_TRUE(HasBucket(std::string("127.0.0.1:") + c.bucket)) << c.family;
  }
  const int64_t before = BucketRows();
  // The methods M0 to M129 are unknown, so they share the name <other>: 120 pass the limit and the
  // last 10 are refused. Kept by name, each would open a bucket with a full limit.
  for (int i = 0; i < 130; ++i) {
    auto r = front_.Do("M" + std::to_string(i), "/api/v1/me", {{"Host", "cfg-ok"}});
    ASSERT_NE(r.status, 0);
    if (i >= 120) {
      ASSERT_EQ(r.status, 429) << i;
    }
  }
  EXPECT_EQ(BucketRows(), before + 1);
  EXPECT_TRUE(HasBucket("127.0.0.1:/api/v1/me:<other>"));
}

// GET /wallet is public and passes the gate with any host, so the 429 can only come from the token
// that the closed store could not give. A store failure thus counts as a spent limit, not as a
// free pass.
TEST_F(FrontLayers, StoreFailureDeniesEveryRequest) {
  ASSERT_TRUE(front_.ok());
  ASSERT_TRUE(front_.store().Close());
  auto r = front_.Do("GET", "/wallet");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, kRateLimitedBody);
}

TEST_F(FrontLayers, HeadReachesTheHandlerAndGetsNoBody) {
  ASSERT_TRUE(front_.ok());
  auto r = front_.Do("HEAD", "/wallet/anything", {{"Host", "cfg-ok"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("X-Method-Seen"), "HEAD");
  // The length a GET would have reported, 4 for "page". If the body were sent too, its bytes would
  // be taken for the start of the next reply on the same connection.
  EXPECT_EQ(r.Header("Content-Length"), "4");
  EXPECT_EQ(r.body, "");
  // The connection stays usable after a body-less reply.
  EXPECT_EQ(front_.Do("GET", "/wallet").body, "page");
}

TEST_F(FrontLayers, RowsWithoutHandlersAnswerNotImplemented) {
  ASSERT_TRUE(front_.ok());
  // The route exists in the table, but StandInFront gives it no handler, so the answer is 501.
  auto r = front_.Do("GET", "/api/v1/runtime", {{"Host", "cfg-ok"}});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "{\n  \"error\": \"not implemented\"\n}\n");
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    auto d = front_.Do(method, "/dashboard", {{"Host", "cfg-ok"}});
    EXPECT_EQ(d.status, 303) << method;
    EXPECT_EQ(d.Header("Location"), "/wallet");
  }
}

}  // namespace
}  // namespace kwo::product::web
