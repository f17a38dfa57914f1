// The server under clients that hold its resources: bodies that never finish, heads still arriving
// when the table is full, thousands of silent connections, and handlers that block.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_client.h"
#include "http/server.h"
#include "support/time_scale.h"

namespace kwo::http {
namespace {

using namespace std::chrono_literals;
using testing::Post;
using testing::RawClient;
using testing::ThreadsOfThisProcess;

// "/block" waits until released; every other target reads its body and echoes it (400 when the
// body cannot be read).
class LoopServerTest : public ::testing::Test {
 protected:
  void StartWith(Options o) {
    srv_ = std::make_unique<Server>(
        [this](Request& r) -> Response {
          if (r.Target() == "/block") {
            gate_.Wait(20s);
            return Response{.status = 200, .headers = {}, .body = "released"};
          }
          auto body = r.ReadBody();
          if (!body) return Response{.status = 400, .headers = {}, .body = "no body"};
          return Response{.status = 200, .headers = {}, .body = "got " + *body};
        },
        o);
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    srv_->Start(std::move(*l));
  }
  void TearDown() override {
    gate_.Open();
    if (srv_) srv_->Stop();
  }
  void Release() { gate_.Open(); }
  bool WaitBlocked(int n) { return gate_.AwaitWaiting(n, 10s); }
  // A request on a fresh connection, answered within the time a waiting client would bear.
  std::optional<testing::Reply> Call(const std::string& target, const std::string& body) {
    return testing::SendOnce(srv_->Addr(), Post(target, body));
  }

  std::unique_ptr<Server> srv_;
  testing::Gate gate_;
};

// Whether the client was answered or closed before its own read deadline.
bool AnsweredOrClosed(RawClient& c) {
  c.conn().SetReadDeadline(net::DeadlineIn(10s));
  auto r = c.Read();
  if (r) return true;
  return c.WaitClosed();
}

constexpr std::string_view kTrickleHead = "POST /t HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nx";

// Bodies that stop arriving end at the body deadline, both those a handler waits for on a thread of
// its own and those the loop reads first once many handlers wait.
TEST_F(LoopServerTest, BodyDeadlineEndsBodiesThatStopArriving) {
  Options o;
  o.readBodyTimeout = 500ms;
  StartWith(o);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 80; ++i) {
    slow.push_back(std::make_unique<RawClient>(srv_->Addr()));
    ASSERT_TRUE(slow.back()->Send(kTrickleHead));
  }
  for (size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(AnsweredOrClosed(*slow[i])) << "client " << i;
  auto r = Call("/after", "fine");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got fine");
}

// Clients that fill the whole table with requests they never finish, and more of them queued
// behind, cannot keep a new client out: once past the grace, an unfinished request gives its place.
TEST_F(LoopServerTest, TrickledRequestsFillingTheTableKeepNoClientOut) {
  Options o;
  o.maxConns = 100;
  o.unfinishedRequestGrace = 300ms;
  StartWith(o);
  std::vector<std::unique_ptr<RawClient>> slow;
  auto trickle = [&](int n) {
    for (int i = 0; i < n; ++i) {
      slow.push_back(std::make_unique<RawClient>(srv_->Addr()));
      ASSERT_TRUE(slow.back()->Send(kTrickleHead));
    }
  };
  trickle(100);
  std::this_thread::sleep_for(500ms);
  trickle(40);  // queued behind the full table, ahead of the clients below
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 3; ++i) {
    auto r = Call("/late", "in");
    ASSERT_TRUE(r) << "new client " << i << " found no place";
    EXPECT_EQ(r->body, "got in");
  }
}

// A head still arriving is a request in progress: with the table full, the idle connection gives
// its place, not the one whose head is half sent (though it connected first).
TEST_F(LoopServerTest, HeadStillArrivingKeepsItsPlace) {
  Options o;
  o.maxConns = 2;
  StartWith(o);
  RawClient half(srv_->Addr());
  ASSERT_TRUE(half.Send("POST /half HTTP/1.1\r\nHo"));
  RawClient idle(srv_->Addr());
  idle.conn().SetReadDeadline(net::DeadlineIn(10s));
  ASSERT_TRUE(idle.Send(Post("/idle", "i")));
  ASSERT_TRUE(idle.Read());
  // Until the server has read the first bytes, the half-sent head is not known to it as begun.
  for (int i = 0; i < 200 && srv_->Counts().idle != 1; ++i) std::this_thread::sleep_for(10ms);

  auto r = Call("/new", "n");
  ASSERT_TRUE(r) << "a new client found no place";
  EXPECT_EQ(r->body, "got n");
  EXPECT_TRUE(idle.WaitClosed());
  half.conn().SetReadDeadline(net::DeadlineIn(10s));
  ASSERT_TRUE(half.Send("st: t\r\nContent-Length: 1\r\n\r\nh"));
  auto h = half.Read();
  ASSERT_TRUE(h) << "the connection whose head was arriving was cut";
  EXPECT_EQ(h->body, "got h");
}

// Ten thousand silent connections hold no thread each and keep no new client out. The clients live
// in a child process, so the two ends of every connection do not share one descriptor table.
TEST_F(LoopServerTest, TenThousandIdleConnectionsCostNoThreadEach) {
  constexpr int kIdle = 10000;
  // Each side needs a descriptor per connection, with room for the rest of the process.
  rlimit fds{};
  ::getrlimit(RLIMIT_NOFILE, &fds);
  if (fds.rlim_cur < kIdle + 1000 && fds.rlim_max > fds.rlim_cur) {
    fds.rlim_cur = fds.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &fds);
  }
  if (fds.rlim_cur < kIdle + 1000) GTEST_SKIP() << "needs " << kIdle + 1000 << " descriptors, the limit is " << fds.rlim_cur;
  Options o;
  o.maxConns = kIdle + 500;
  o.readHeaderTimeout = 60s;
  StartWith(o);
  const auto colon = srv_->Addr().rfind(':');
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(uint16_t(std::stoi(srv_->Addr().substr(colon + 1))));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the parent's other threads are gone in this copy.
    ::close(ready[0]);
    ::close(hold[1]);
    char ok = 1;
    for (int i = 0; i < kIdle && ok == 1; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) ok = 2;
    }
    (void)!::write(ready[1], &ok, 1);
    char b;
    (void)!::read(hold[0], &b, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  struct Reap {
    pid_t pid;
    int fd;
    ~Reap() {
      ::close(fd);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child, hold[1]};
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 1) << "the child could not open its connections (descriptor limit?)";
  // Ten thousand accepts take a while on a slow or instrumented build: the wait is the machine's.
  const auto deadline = std::chrono::steady_clock::now() + kwo::testing::Scaled(20s);
  while (srv_->Counts().open < size_t(kIdle) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv_->Counts().open, size_t(kIdle));
  // The accept loop, the loop's few threads, the watch, the peer watcher: nowhere near one each.
  EXPECT_LT(ThreadsOfThisProcess(), 64u);
  auto r = Call("/new", "n");
  ASSERT_TRUE(r) << "a new client found no place";
  EXPECT_EQ(r->body, "got n");
}

// A handler that blocks holds its own thread only: the loop adds threads while every one is stuck,
// up to the bound, and other clients are served meanwhile.
TEST_F(LoopServerTest, BlockingHandlersLeaveOthersServed) {
  Options o;
  o.ioThreads = 1;
  o.handlerThreads = 2;
  StartWith(o);
  std::vector<std::unique_ptr<RawClient>> stuck;
  for (int i = 1; i <= 2; ++i) {
    stuck.push_back(std::make_unique<RawClient>(srv_->Addr()));
    ASSERT_TRUE(stuck.back()->Send(Post("/block", "")));
    ASSERT_TRUE(WaitBlocked(i));
  }
  for (int i = 0; i < 20; ++i) {
    auto r = Call("/x", std::to_string(i));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "got " + std::to_string(i));
  }
  Release();
  for (auto& c : stuck) {
    c->conn().SetReadDeadline(net::DeadlineIn(10s));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "released");
  }
}

}  // namespace
}  // namespace kwo::http
