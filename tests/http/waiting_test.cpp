// Handlers that wait for their request body, and requests that wait for memory: every handler that
// starts also ends whichever way its connection goes, waiting handlers are bounded, memory is held
// only for bytes that arrived, a full budget gives way to fresh calls, and bytes given back wake
// only the waiters that can go on.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_client.h"
#include "http/server.h"
#include "support/time_scale.h"

namespace kwo::http {
namespace {

using namespace std::chrono_literals;
using kwo::testing::Scaled;
using testing::Crowd;
using testing::Post;
using testing::RawClient;

// Counts handler runs as they begin and as their frames unwind: a handler left suspended for good
// shows as a start without its end.
struct Counts {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

class WaitingTest : public ::testing::Test {
 protected:
  // "/quick" is a quick route whose handler hands itself to the pool before it reads its body.
  void StartWith(Options o) {
    o.quickRoute = [](std::string_view, std::string_view target) { return target == "/quick"; };
    srv_ = std::make_unique<Server>(
        [this](Request& r) {
          if (r.OnLoop()) return ToPool();
          ++counts_.started;
          struct End {
            Counts& c;
            ~End() { ++c.ended; }
          } end{counts_};
          auto body = r.ReadBody();
          if (!body) return Response{.status = 400, .headers = {}, .body = "no body"};
          return Response{.status = 200, .headers = {}, .body = "got " + std::to_string(body->size())};
        },
        std::move(o));
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    srv_->Start(std::move(*l));
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
  }
  // Whether cond holds within the time a slow machine needs.
  static bool Eventually(const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + Scaled(20s);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Every handler that started has ended (a client's reset may also beat its head, and then no
  // handler starts at all).
  bool AllEnded() {
    std::this_thread::sleep_for(Scaled(300ms));
    return Eventually([&] { return counts_.ended.load() == counts_.started.load(); });
  }
  std::optional<testing::Reply> Call(const std::string& body, const std::string& from = "127.0.0.1") {
    RawClient c(srv_->Addr(), from);
    if (!c.ok()) return std::nullopt;
    c.conn().SetReadDeadline(net::DeadlineIn(Scaled(10s)));
    if (!c.Send(Post("/echo", body))) return std::nullopt;
    return c.Read();
  }

  void WaitingHandlersAreBoundedOn(const std::string& path);

  std::unique_ptr<Server> srv_;
  Counts counts_;
};

// Ends a connection with a reset instead of an orderly close: writes to it then fail at once.
void Reset(RawClient& c) {
  const linger now{.l_onoff = 1, .l_linger = 0};
  (void)::setsockopt(c.conn().PollFd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  c.conn().Close();
}

// However the connection of a handler waiting for its body ends, the handler is resumed (with a
// failed body) and its frames unwind: the client reset before it could be told to go on (the
// "100 Continue" write fails), left half-way through its body, or the server stopped.
TEST_F(WaitingTest, EveryHandlerWaitingForItsBodyEnds) {
  const std::string expectHead =
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 32768\r\nExpect: 100-continue\r\n\r\n";
  const std::string partHead = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 32768\r\n\r\nabc";
  // Twenty clients whose handlers are waiting for the rest of their bodies.
  auto waitingOnTheirBodies = [&] {
    std::vector<std::unique_ptr<RawClient>> cs;
    for (int i = 0; i < 20; ++i) {
      cs.push_back(std::make_unique<RawClient>(srv_->Addr()));
      EXPECT_TRUE(cs.back()->Send(partHead));
    }
    EXPECT_TRUE(Eventually([&] { return counts_.started.load() == 20; }));
    return cs;
  };
  struct Case {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"reset right after a head that waits for 100 Continue",
       [&] {
         for (int i = 0; i < 60; ++i) {
           RawClient c(srv_->Addr());
           ASSERT_TRUE(c.Send(expectHead));
           Reset(c);
         }
       }},
      {"reset half-way through the body",
       [&] {
         auto cs = waitingOnTheirBodies();
         for (auto& c : cs) Reset(*c);
       }},
      {"server stopped while handlers wait",
       [&] {
         auto cs = waitingOnTheirBodies();
         srv_->Stop();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    counts_.started = 0;
    counts_.ended = 0;
    StartWith(Options{});
    c.run();
    EXPECT_TRUE(AllEnded()) << counts_.started << " started, " << counts_.ended << " ended";
    srv_->Stop();
    srv_.reset();
    EXPECT_EQ(counts_.ended.load(), counts_.started.load());
  }
}

// Handlers waiting for their body are bounded, wherever they started (a quick route's handler
// handed on to the pool included): past the bound a request whose body is still to come is refused
// at once, while one whose body came whole with its head is served as ever, and a place freed by a
// handler that finished is taken again.
TEST_F(WaitingTest, WaitingHandlersAreBounded) {
  for (const std::string path : {"/echo", "/quick"}) {
    SCOPED_TRACE(path);
    if (srv_) srv_->Stop();
    counts_.started = 0;
    counts_.ended = 0;
    Options o;
    o.maxWaitingHandlers = 4;
    StartWith(o);
    WaitingHandlersAreBoundedOn(path);
  }
}

void WaitingTest::WaitingHandlersAreBoundedOn(const std::string& path) {
  const std::string partHead = "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabc";
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<RawClient>(srv_->Addr()));
    ASSERT_TRUE(waiting.back()->Send(partHead));
  }
  ASSERT_TRUE(Eventually([&] { return counts_.started.load() == 4; }));

  RawClient over(srv_->Addr());
  over.conn().SetReadDeadline(net::DeadlineIn(Scaled(10s)));
  ASSERT_TRUE(over.Send(partHead));
  auto r = over.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);

  r = Call("whole");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "got 5");

  // One waiting handler gets the rest of its body and answers; its place serves a new one.
  waiting[0]->conn().SetReadDeadline(net::DeadlineIn(Scaled(10s)));
  ASSERT_TRUE(waiting[0]->Send("def"));
  r = waiting[0]->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got 6");
  RawClient next(srv_->Addr());
  next.conn().SetReadDeadline(net::DeadlineIn(Scaled(10s)));
  ASSERT_TRUE(next.Send(partHead));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(next.Send("def"));
  r = next.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "got 6");
}

// Bodies that owe far more than they sent, trickling in, hold the bytes that arrived and no read
// window or growth ahead: a crowd of them leaves the budget to fresh calls.
TEST_F(WaitingTest, TrickledBodiesHoldOnlyWhatArrived) {
  struct Case {
    uint64_t announced;
    size_t sent;
  };
  for (const Case& c : {Case{100000, 10}, Case{1u << 20, 10}}) {
    SCOPED_TRACE(c.announced);
    Options o;
    o.memoryBudget = 4u << 20;
    o.memoryPerAddr = 4u << 20;
    o.minRate = 0;
    StartWith(o);
    const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(c.announced) +
                             "\r\n\r\n" + std::string(c.sent, 't');
    const auto trickling = Crowd(srv_->Addr(), 200, "127.0.4.", {head});
    ASSERT_TRUE(Eventually([&] { return counts_.started.load() >= 200; }));
    auto r = Call("fresh");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "got 5");
    srv_->Stop();
    srv_.reset();
    counts_.started = 0;
  }
}

// Stalled bodies that fill the whole budget give way, the oldest first, once a fresh call needs
// room: it is answered instead of waiting for their deadlines.
TEST_F(WaitingTest, FullBudgetGivesWayToFreshCalls) {
  Options o;
  o.memoryBudget = 4u << 20;
  o.memoryPerAddr = 4u << 20;
  o.minRate = 0;
  o.unfinishedRequestGrace = 200ms;
  StartWith(o);
  const auto stalled = Crowd(srv_->Addr(), 100, "127.0.5.",
                             {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n", std::string(70000, 's')});
  std::this_thread::sleep_for(Scaled(1s));
  for (int i = 0; i < 3; ++i) {
    auto r = Call("fresh", "127.0.6.1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "got 5");
  }
}

// Bytes given back by one address wake none of another address's waiters that are still short of
// their own share: a busy neighbour's calls cost no crowd of retries.
TEST_F(WaitingTest, GivingBackWakesOnlyWaitersThatCanGoOn) {
  Options o;
  o.memoryBudget = 64u << 20;
  o.memoryPerAddr = 1u << 20;
  o.minRate = 0;
  // The crowd waits past the test's end: no deadline sends it a look meanwhile.
  o.readHeaderTimeout = 120s;
  o.roomWaitTimeout = 120s;
  StartWith(o);
  // One address's share held by a stalled body, and a crowd of its requests waiting behind it.
  RawClient holder(srv_->Addr(), "127.0.7.1");
  ASSERT_TRUE(holder.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4194304\r\n\r\n"));
  ASSERT_TRUE(holder.Send(std::string(900000, 'h')));
  std::this_thread::sleep_for(Scaled(300ms));
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < 100; ++i) {
    crowd.push_back(std::make_unique<RawClient>(srv_->Addr(), "127.0.7.1"));
    ASSERT_TRUE(crowd.back()->Send(Post("/echo", std::string(200000, 'c'))));
  }
  std::this_thread::sleep_for(Scaled(300ms));
  const uint64_t before = srv_->Counts().roomWakes;
  // Another address's kept-alive calls, each giving its bytes back when answered.
  RawClient other(srv_->Addr(), "127.0.8.1");
  other.conn().SetReadDeadline(net::DeadlineIn(Scaled(10s)));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(other.Send(Post("/echo", "neighbour")));
    auto r = other.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got 9");
  }
  // Waking the crowd at every give would be 50 x 100; none of them can go on.
  EXPECT_LT(srv_->Counts().roomWakes - before, 100u);
}

}  // namespace
}  // namespace kwo::http
