// Servers on a listener other than a plain TCP port (a TLS port): a request takes a thread, a
// connection between requests does not; threads are bounded in all and per address; a thread that
// cannot be started refuses its connection and nothing more.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "http/raw_client.h"
#include "http/server.h"
#include "http/thread_conns.h"
#include "support/time_scale.h"

namespace kwo::http {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::RawClient;
using testing::ThreadsOfThisProcess;

// A TCP port served as any listener but a plain one is: a thread for a request.
class OtherListener final : public Listener {
 public:
  explicit OtherListener(std::unique_ptr<Listener> inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<net::Conn>> Accept() override { return inner_->Accept(); }
  void Close() override { inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  std::unique_ptr<Listener> inner_;
};

std::string HostOf(const std::string& addr) { return addr.substr(0, addr.rfind(':')); }

// "/hold" waits at the gate, counted per client address while it does; anything else answers at once.
struct Rig {
  explicit Rig(Options o = {}) {
    srv = std::make_unique<Server>(
        [this](Request& r) -> Response {
          if (r.Target() == "/hold") {
            const std::string host = HostOf(r.RemoteAddr());
            {
              std::lock_guard lock(mu);
              peak[host] = std::max(peak[host], ++holding[host]);
              peakAll = std::max(peakAll, ++holdingAll);
            }
            gate.Wait(kwo::testing::Scaled(60s));
            std::lock_guard lock(mu);
            --holding[host];
            --holdingAll;
          }
          return Response{.status = 200, .headers = {}, .body = "ok"};
        },
        o);
    auto l = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    srv->Start(std::make_unique<OtherListener>(std::move(*l)));
  }
  ~Rig() {
    gate.Open();
    srv->Stop();
  }
  std::unique_ptr<Server> srv;
  Gate gate;
  std::mutex mu;
  std::map<std::string, int> holding, peak;
  int holdingAll = 0, peakAll = 0;
};

constexpr std::string_view kGet = "GET /a HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::string_view kHold = "GET /hold HTTP/1.1\r\nHost: t\r\n\r\n";

// Kept-alive connections that say nothing after their answer hold no thread each, and each is
// served again when it speaks.
TEST(ThreadConns, QuietKeptAliveConnectionsHoldNoThread) {
  Rig r;
  const size_t before = ThreadsOfThisProcess();
  constexpr int kConns = 64;
  std::vector<std::unique_ptr<RawClient>> conns;
  for (int i = 0; i < kConns; ++i) {
    auto c = std::make_unique<RawClient>(r.srv->Addr());
    ASSERT_TRUE(c->ok());
    c->conn().SetReadDeadline(net::DeadlineIn(kwo::testing::Scaled(10s)));
    ASSERT_TRUE(c->Send(kGet));
    auto reply = c->Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
    conns.push_back(std::move(c));
  }
  EXPECT_LT(ThreadsOfThisProcess(), before + 16);
  EXPECT_EQ(r.srv->Counts().open, size_t(kConns));
  for (auto& c : conns) {
    ASSERT_TRUE(c->Send(kGet));
    auto reply = c->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  // Bytes of two requests sent at once: the second is served from what the first read left.
  ASSERT_TRUE(conns[0]->Send(std::string(kGet) + std::string(kGet)));
  for (int i = 0; i < 2; ++i) {
    auto reply = conns[0]->Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
  }
}

// With four threads, one address has two of them; its further requests wait in the queue and are
// answered 503 at the queue's limit, while other addresses are served.
TEST(ThreadConns, ThreadsAreBoundedPerAddressAndInAll) {
  Options o;
  o.handlerThreads = 4;
  o.queueTimeout = 1s;
  Rig r(o);
  std::vector<std::unique_ptr<RawClient>> first, others;
  for (int i = 0; i < 6; ++i) {
    first.push_back(std::make_unique<RawClient>(r.srv->Addr(), "127.0.0.1"));
    ASSERT_TRUE(first.back()->ok() && first.back()->Send(kHold));
  }
  for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
    others.push_back(std::make_unique<RawClient>(r.srv->Addr(), ip));
    ASSERT_TRUE(others.back()->ok() && others.back()->Send(kHold));
  }
  ASSERT_TRUE(r.gate.AwaitWaiting(4, kwo::testing::Scaled(10s)));
  // Every thread is held: the four requests of 127.0.0.1 that found none are refused (503, or
  // closed unanswered) at the queue's limit, while the two it holds stay unanswered.
  std::vector<RawClient*> pending;
  for (auto& c : first) pending.push_back(c.get());
  std::vector<int> refused;
  const auto until = std::chrono::steady_clock::now() + kwo::testing::Scaled(10s);
  while (refused.size() < 4 && std::chrono::steady_clock::now() < until) {
    for (auto it = pending.begin(); it != pending.end();) {
      pollfd p{(*it)->conn().PollFd(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) {
        ++it;
        continue;
      }
      auto reply = (*it)->Read();
      refused.push_back(reply ? reply->status : 0);
      it = pending.erase(it);
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(refused.size(), 4u);
  for (int status : refused) EXPECT_TRUE(status == 503 || status == 0) << status;
  r.gate.Open();
  for (auto* c : pending) {
    c->conn().SetReadDeadline(net::DeadlineIn(kwo::testing::Scaled(10s)));
    auto reply = c->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  for (auto& c : others) {
    c->conn().SetReadDeadline(net::DeadlineIn(kwo::testing::Scaled(10s)));
    auto reply = c->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.peak["127.0.0.1"], 2);
  EXPECT_EQ(r.peakAll, 4);
}

// A thread that cannot be started refuses the connection it was for; the server goes on and
// serves the next one.
TEST(ThreadConns, NoThreadRefusesOnlyThatConnection) {
  Rig r;
  FailThreadStartsForTest(2);
  for (int i = 0; i < 2; ++i) {
    RawClient c(r.srv->Addr());
    ASSERT_TRUE(c.ok());
    c.conn().SetReadDeadline(net::DeadlineIn(kwo::testing::Scaled(10s)));
    ASSERT_TRUE(c.Send(kGet));
    auto reply = c.Read();
    EXPECT_TRUE(!reply || reply->status == 503) << i << ": " << reply->status;
  }
  FailThreadStartsForTest(0);
  RawClient c(r.srv->Addr());
  c.conn().SetReadDeadline(net::DeadlineIn(kwo::testing::Scaled(10s)));
  ASSERT_TRUE(c.Send(kGet));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace kwo::http
