// Node calls made for a request end with the request and within their route's limit.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>

#include <nlohmann/json.hpp>

#include "net/tcp.h"
#include "product/support/front_harness.h"
#include "product/web/front.h"
#include "request.h"

namespace kwo::product::web {
namespace {

using namespace std::chrono_literals;
using product::testing::FakeNodeReply;
using product::testing::FrontHarness;
using product::testing::FrontHarnessOptions;

// The configured time-out binds merchant routes; public routes never wait past 10 s. A time-out
// of 0 is the service's 10 s default.
TEST(NodeCallContext, LimitsFollowTheConfiguredTimeout) {
  struct Case {
    std::chrono::nanoseconds configured;
    std::chrono::nanoseconds merchant;
    std::chrono::nanoseconds publicLimit;
  };
  const Case cases[] = {
      {5min, 5min, 10s},
      {2s, 2s, 2s},
      {0s, 10s, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.configured.count()) + "ns configured");
    FrontHarnessOptions o;
    o.configure = [&](service::Config& cfg) { cfg.RPCTimeout = c.configured; };
    FrontHarness h(o);
    ASSERT_TRUE(h.ok());
    testing::WithRequest(testing::Req{}, [&](http::Request& r) {
      const auto now = std::chrono::system_clock::now();
      const Context merchant = h.front().nodeCallContext(r);
      const Context pub = h.front().publicNodeCallContext(r);
      ASSERT_TRUE(merchant.HasDeadline());
      ASSERT_TRUE(pub.HasDeadline());
      // Within half the limit of the expected deadline: far apart from every other case.
      EXPECT_LE(merchant.Deadline() - now, c.merchant + 1s);
      EXPECT_GE(merchant.Deadline() - now, c.merchant / 2);
      EXPECT_LE(pub.Deadline() - now, c.publicLimit + 1s);
      EXPECT_GE(pub.Deadline() - now, c.publicLimit / 2);
      // Both end with the request.
      EXPECT_FALSE(merchant.Done());
    });
  }
}

// A merchant route whose node call stalls: the node call fails at the configured time-out, and
// a client that goes away ends the call at once instead of holding the thread.
class StalledNode : public ::testing::Test {
 protected:
  void Open(std::chrono::nanoseconds rpcTimeout) {
    FrontHarnessOptions o;
    o.configure = [rpcTimeout](service::Config& c) {
      c.ScannerToken = "scanner-token";
      c.RPCTimeout = rpcTimeout;
    };
    o.handler = [this](service::Service& svc) -> http::Handler {
      auto front = std::make_shared<Front>(svc);
      return [this, front, inner = front->Handler()](http::Request& r) {
        http::Response w = inner(r);
        MutexLock lock(mu_);
        answers_.push_back(w.body);
        cv_.notify_all();
        return w;
      };
    };
    h_ = std::make_unique<FrontHarness>(o);
    ASSERT_TRUE(h_->ok());
    // Longer than the configured time-out, short enough for the harness to wait out at the end.
    FakeNodeReply stall = FakeNodeReply::Result(nullptr);
    stall.delay = 5s;
    h_->node().Script("getoutputbygidx", {stall});
  }
  std::string NextAnswer() {
    MutexLock lock(mu_);
    while (answers_.empty()) lock.Wait(cv_);
    return answers_.front();
  }

  static std::string Request() {
    const std::string body = R"({"receive_address":"a","subaddress_index":0,"txid":")" + std::string(64, 'a') +
                             R"(","gidx":7,"amount":5})";
    return "POST /api/v1/payment-intents/pi_x/scanner-output HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Authorization: Bearer scanner-token\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::unique_ptr<FrontHarness> h_;
  Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> answers_ GUARDED_BY(mu_);
};

TEST_F(StalledNode, ConfiguredTimeoutEndsTheCall) {
  Open(2s);
  const std::string path = "/api/v1/payment-intents/pi_x/scanner-output";
  const std::string body = R"({"receive_address":"a","subaddress_index":0,"txid":")" + std::string(64, 'a') +
                           R"(","gidx":7,"amount":5})";
  auto r = h_->Do("POST", path, {{"Authorization", "Bearer scanner-token"}}, body);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("scanner output is not confirmed on chain"), std::string::npos) << r.body;
  ASSERT_EQ(h_->node().Requests().size(), 1u);
}

TEST_F(StalledNode, ClientLeavingEndsTheCall) {
  Open(5min);
  const std::string url = h_->URL("");
  const std::string addr = url.substr(std::string("http://").size(), url.find('/', 7) - 7);
  {
    auto c = net::Dial(addr, 5s);
    ASSERT_TRUE(c) << c.error().message();
    const std::string req = Request();
    ASSERT_TRUE((*c)->Write(ByteSpan(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
    // Gone once the node has the call.
    while (h_->node().Requests().empty()) std::this_thread::sleep_for(5ms);
  }
  // The handler answers through the cancelled call, not with the node's late reply.
  const std::string answer = NextAnswer();
  EXPECT_NE(answer.find("context canceled"), std::string::npos) << answer;
}

// The public health route never waits out a long configured time-out: with the node stalled for a
// minute and merchants' calls allowed five, "/healthz" answers from the 10 s public limit (an "ok"
// answer would mean it waited for the stalled reply).
TEST(PublicNodeCall, HealthAnswersWithinThePublicLimit) {
  FrontHarnessOptions o;
  o.configure = [](service::Config& c) { c.RPCTimeout = 5min; };
  FrontHarness h(o);
  ASSERT_TRUE(h.ok());
  h.node().Script("getblockcount", {FakeNodeReply::Stall(60s, 7)});
  auto r = h.Do("GET", "/healthz", {}, "");
  EXPECT_EQ(r.status, 200) << r.body;
  const nlohmann::json doc = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_EQ(doc.value("ok", true), false) << r.body;
  EXPECT_EQ(doc.value("rpc", true), false) << r.body;
}

}  // namespace
}  // namespace kwo::product::web
