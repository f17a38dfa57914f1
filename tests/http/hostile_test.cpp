// The server under clients that mean it harm: handlers that throw, lengths announced to make it
// allocate, bodies and answers that trickle or stall to hold its memory and threads, fresh
// connections that must not be pushed out, a socket that never drains, and handlers that block
// while quick routes must still be answered.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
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
using testing::ThreadsOfThisProcess;

// "/throw" throws before reading anything, "/throw-after-body" once its body has arrived;
// "/prefix" reads 16 bytes of its body; "/hold" reads its body, then waits until released;
// "/block" waits until released without reading; "/big?n=N" answers N bytes; "/quick" answers at
// once; anything else echoes its body.
class HostileTest : public ::testing::Test {
 protected:
  void StartWith(Options o) {
    srv_ = std::make_unique<Server>([this](Request& r) { return Handle(r); }, std::move(o));
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    srv_->Start(std::move(*l));
  }
  void TearDown() override {
    gate_.Open();
    if (srv_) srv_->Stop();
  }

  Response Handle(Request& r) {
    const std::string path = r.Path();
    if (path == "/throw") throw std::runtime_error("handler failed");
    if (path == "/throw-after-body") {
      (void)r.ReadBody();
      throw std::logic_error("handler failed after its body");
    }
    if (path == "/prefix") {
      auto b = r.ReadBodyPrefix(16);
      return Response{.status = b ? 200 : 400, .headers = {}, .body = b ? *b : b.error().message()};
    }
    if (path == "/block" || path == "/hold") {
      if (path == "/hold") (void)r.ReadBody();
      gate_.Wait(30s);
      return Response{.status = 200, .headers = {}, .body = "released"};
    }
    if (path == "/big") return Response{.status = 200, .headers = {}, .body = std::string(std::stoul(r.QueryValue("n")), 'b')};
    if (path == "/quick") {
      ++quickCalls_;
      return Response{.status = 200, .headers = {}, .body = "quick"};
    }
    auto body = r.ReadBody();
    if (!body) return Response{.status = 400, .headers = {}, .body = "no body"};
    return Response{.status = 200, .headers = {}, .body = "got " + *body};
  }
  void Release() { gate_.Open(); }
  bool WaitWaiting(int n) { return gate_.AwaitWaiting(n, Scaled(20s)); }
  // A request on a fresh connection, answered within the time a waiting client would bear.
  std::optional<testing::Reply> Call(const std::string& target, const std::string& body = "x") {
    return testing::SendOnce(srv_->Addr(), Post(target, body), Scaled(10s));
  }

  std::unique_ptr<Server> srv_;
  testing::Gate gate_;
  std::atomic<int> quickCalls_{0};
};

// A handler that throws costs its request a 500, never the process; the server goes on serving,
// whether the handler ran on the pool, on the loop as a quick route, or after waiting for its body.
TEST_F(HostileTest, ThrowingHandlersAreAnswered500AndTheServerGoesOn) {
  Options o;
  o.quickRoute = [](std::string_view, std::string_view target) { return target == "/throw?quick"; };
  StartWith(o);
  struct Case {
    std::string name;
    std::vector<std::string> sends;
  };
  const std::vector<Case> cases = {
      {"before the body", {Post("/throw", "abc")}},
      {"as a quick route", {Post("/throw?quick", "")}},
      {"after a body that came later",
       {"POST /throw-after-body HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabc", "def"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(srv_->Addr());
    client.conn().SetReadDeadline(net::DeadlineIn(Scaled(10s)));
    for (const auto& s : c.sends) {
      ASSERT_TRUE(client.Send(s));
      std::this_thread::sleep_for(50ms);
    }
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
  }
  auto r = Call("/echo", "still here");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got still here");
}

// A length announced far past anything that will arrive reserves nothing: a route without a
// ceiling of its own reads its prefix and answers; every other route refuses it on the head.
TEST_F(HostileTest, AnnouncedLengthReservesNothing) {
  Options o;
  o.maxBody = 1000;
  o.maxBodyFor = [](std::string_view target) -> uint64_t {
    return target == "/prefix" ? std::numeric_limits<uint64_t>::max() : 1000;
  };
  StartWith(o);
  const std::string huge = "Content-Length: 2000000000000000000\r\n\r\n";
  auto r = testing::SendOnce(srv_->Addr(), "POST /prefix HTTP/1.1\r\nHost: t\r\n" + huge + "0123456789abcdefXYZ",
                             Scaled(10s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789abcdef");
  r = testing::AnnounceHugeBody(srv_->Addr(), "POST", "/echo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  r = Call("/echo", "alive");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got alive");
}

// Bodies held by requests in progress count against the budget: a body that finds no room is not
// read, and at its deadline its client hears 503; once room comes back, bodies are read again.
TEST_F(HostileTest, BodyFindingNoRoomWaitsThenIs503) {
  Options o;
  o.memoryBudget = 4u << 20;
  o.memoryPerAddr = 4u << 20;
  o.readBodyTimeout = 1s;
  o.minRate = 0;
  StartWith(o);
  // Two and a half MiB held by a handler that has not answered yet (with the room its growth
  // took, at most 3.9 MiB); a further 2 MiB cannot fit beside it.
  RawClient holder(srv_->Addr());
  ASSERT_TRUE(holder.Send(Post("/hold", std::string(5u << 19, 'h'))));
  ASSERT_TRUE(WaitWaiting(1));
  auto r = Call("/echo", std::string(2u << 20, 'w'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  Release();
  holder.conn().SetReadDeadline(net::DeadlineIn(Scaled(10s)));
  auto held = holder.Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "released");
  r = Call("/echo", std::string(2u << 20, 'w'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Bodies that stall after tens of kilobytes hold a buffer each, not a thread: hundreds of them
// leave the thread count near where it was, and a new client is answered.
TEST_F(HostileTest, StalledBodiesHoldNoThreadEach) {
  Options o;
  o.ioThreads = 2;
  o.handlerThreads = 8;
  o.minRate = 0;
  StartWith(o);
  const size_t before = ThreadsOfThisProcess();
  const auto stalled = Crowd(srv_->Addr(), 300, "127.0.1.",
                             {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n", std::string(70000, 's')});
  std::this_thread::sleep_for(Scaled(1s));
  auto r = Call("/echo", "fresh");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got fresh");
  // The loop's and the pool's threads (at most 2 + 10 + 10 away), nowhere near one per client.
  EXPECT_LE(ThreadsOfThisProcess(), before + 24);
}

// Short bodies that trickle hold what they owe, not a full read's worth each: a crowd of them
// cannot fill the budget between them and keep a fresh client waiting for room.
TEST_F(HostileTest, ShortTrickledBodiesLeaveRoomForFreshCalls) {
  Options o;
  o.memoryBudget = 4u << 20;
  o.memoryPerAddr = 4u << 20;
  o.minRate = 0;
  StartWith(o);
  const auto trickling =
      Crowd(srv_->Addr(), 200, "127.0.2.", {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nx"});
  std::this_thread::sleep_for(Scaled(1s));
  // Its head and body fit, though 200 reads of a full window would have taken the whole budget.
  auto r = Call("/echo", "fresh");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "got fresh");
}

// A client that sends its body or takes its answer slower than the minimum rate is closed, well
// before the deadlines (here a minute) would end it.
TEST_F(HostileTest, TransfersBelowTheMinimumRateAreClosed) {
  Options o;
  o.minRate = 4096;
  o.minRateWindow = 1s;
  o.readBodyTimeout = 60s;
  o.streamWriteTimeout = 60s;
  StartWith(o);
  {
    SCOPED_TRACE("a body trickled");
    RawClient c(srv_->Addr());
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n"));
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
      closed = !c.Send(std::string(100, 'x'));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    SCOPED_TRACE("an answer taken slowly");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const auto colon = srv_->Addr().rfind(':');
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(uint16_t(std::stoi(srv_->Addr().substr(colon + 1))));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    net::SocketConn c(fd, "tcp", "", srv_->Addr());
    const std::string req = "GET /big?n=33554432 HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_TRUE(c.Write(ByteSpan(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
    // Nothing taken for a few windows, then everything: the server has given up by then. (Scaled: a
    // slow build may still be making the 32 MiB answer a few seconds in.)
    std::this_thread::sleep_for(Scaled(4s));
    c.SetReadDeadline(net::DeadlineIn(Scaled(30s)));
    uint64_t got = 0;
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto n = c.Read(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    EXPECT_LT(got, uint64_t{32} << 20);
  }
}

// A connection just accepted has its grace to send a head: with the table full, a request that
// has trickled past its grace gives its place to the next connection, never the fresh one.
TEST_F(HostileTest, FreshConnectionsKeepTheirPlaceWhenTheTableIsFull) {
  Options o;
  o.maxConns = 20;
  o.unfinishedRequestGrace = 500ms;
  o.minRate = 0;
  StartWith(o);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 19; ++i) {
    slow.push_back(std::make_unique<RawClient>(srv_->Addr()));
    ASSERT_TRUE(slow.back()->Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nx"));
  }
  std::this_thread::sleep_for(800ms);
  RawClient fresh(srv_->Addr());
  for (int i = 0; i < 500 && srv_->Counts().open < 20; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv_->Counts().open, 20u);
  RawClient next(srv_->Addr());
  next.conn().SetReadDeadline(net::DeadlineIn(Scaled(10s)));
  ASSERT_TRUE(next.Send(Post("/echo", "next")));
  auto rn = next.Read();
  ASSERT_TRUE(rn) << "the next connection found no place";
  fresh.conn().SetReadDeadline(net::DeadlineIn(Scaled(10s)));
  ASSERT_TRUE(fresh.Send(Post("/echo", "fresh")));
  auto rf = fresh.Read();
  ASSERT_TRUE(rf) << "the fresh connection was closed to make room";
  EXPECT_EQ(rf->body, "got fresh");
}

// A full table of addresses with one kept-alive connection each: a newcomer from another address
// is accepted and served, the connection idle the longest giving it its place, never accepted only
// to be refused for want of one.
TEST_F(HostileTest, AFullTableOfOneConnectionAddressesMakesRoomForANewcomer) {
  Options o;
  o.maxConns = 4;
  o.minRate = 0;
  StartWith(o);
  std::vector<std::unique_ptr<RawClient>> kept;
  for (int a = 1; a <= 4; ++a) {
    kept.push_back(std::make_unique<RawClient>(srv_->Addr(), "127.0.11." + std::to_string(a)));
    ASSERT_TRUE(kept.back()->Send(Post("/echo", "kept")));
    ASSERT_TRUE(kept.back()->Read());
    std::this_thread::sleep_for(20ms);
  }
  // Idle for a few of the server's rounds.
  std::this_thread::sleep_for(Scaled(300ms));
  RawClient newcomer(srv_->Addr(), "127.0.11.5");
  newcomer.conn().SetReadDeadline(net::DeadlineIn(Scaled(10s)));
  ASSERT_TRUE(newcomer.Send(Post("/echo", "new")));
  auto r = newcomer.Read();
  ASSERT_TRUE(r) << "the newcomer was closed unanswered";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "got new");
  EXPECT_TRUE(kept[0]->WaitClosed()) << "the longest idle connection kept its place";
}

// A table larger than the sweep looks at in one round (it goes over it in slices): full of silent
// connections past their grace, it still gives a newcomer the place of the one open the longest,
// and every deadline still holds.
TEST_F(HostileTest, ALargeFullTableGivesWayByAgeAndKeepsItsDeadlines) {
  constexpr size_t kTable = 4500;
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) != 0 || fds.rlim_max < 3 * kTable) GTEST_SKIP() << "needs descriptors for both ends";
  Options o;
  o.maxConns = kTable;
  o.readHeaderTimeout = Scaled(4s);
  o.unfinishedRequestGrace = 500ms;
  o.minRate = 0;
  StartWith(o);
  std::vector<std::unique_ptr<net::Conn>> silent;
  for (size_t i = 0; i < kTable; ++i) {
    auto c = net::Dial(srv_->Addr(), Scaled(5s));
    ASSERT_TRUE(c) << c.error().message();
    silent.push_back(std::move(*c));
  }
  for (int i = 0; i < 1000 && srv_->Counts().open < kTable; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv_->Counts().open, kTable);
  // Past their grace, and past a whole pass of the sweep.
  std::this_thread::sleep_for(Scaled(1s));
  RawClient newcomer(srv_->Addr());
  newcomer.conn().SetReadDeadline(net::DeadlineIn(Scaled(10s)));
  ASSERT_TRUE(newcomer.Send(Post("/echo", "new")));
  auto r = newcomer.Read();
  ASSERT_TRUE(r) << "the newcomer found no place";
  EXPECT_EQ(r->body, "got new");
  uint8_t b = 0;
  silent.front()->SetReadDeadline(net::DeadlineIn(Scaled(5s)));
  EXPECT_FALSE(silent.front()->Read(std::span<uint8_t>(&b, 1))) << "the oldest silent connection kept its place";
  // At their head's deadline every silent connection is closed (the newcomer's is kept alive).
  const auto until = std::chrono::steady_clock::now() + Scaled(10s);
  while (srv_->Counts().open > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv_->Counts().open, 1u);
}

// Handlers that block fill the pool; quick routes are answered on the loop meanwhile, and a
// request that waits in the queue past its limit hears 503.
TEST_F(HostileTest, QuickRoutesAnsweredWhileThePoolIsFull) {
  Options o;
  o.ioThreads = 1;
  o.handlerThreads = 2;
  o.queueTimeout = 500ms;
  o.quickRoute = [](std::string_view method, std::string_view target) { return method == "POST" && target == "/quick"; };
  StartWith(o);
  std::vector<std::unique_ptr<RawClient>> blocked;
  for (int i = 0; i < 20; ++i) {
    blocked.push_back(std::make_unique<RawClient>(srv_->Addr()));
    ASSERT_TRUE(blocked.back()->Send(Post("/block", "")));
  }
  ASSERT_TRUE(WaitWaiting(3));
  for (int i = 0; i < 5; ++i) {
    auto r = Call("/quick");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "quick");
  }
  auto queued = Call("/echo", "late");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 503);
}

// Gives the connections a listening socket on this port will accept a small send buffer of their
// own (they take the listener's), so a client that never reads fills one after a few kilobytes.
void ShrinkAcceptedSendBuffers(uint16_t port) {
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t optLen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        a.sin_port != htons(port) || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) != 0 ||
        listening == 0)
      continue;
    int small = 4096;
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  }
  ::closedir(d);
}

// Refusals to clients whose sockets are full (they never read) are written as the sockets take
// them: the loop's one thread goes on, and another client is answered at once.
TEST_F(HostileTest, FullSocketsNeverHoldTheLoop) {
  Options o;
  o.ioThreads = 1;
  o.streamWriteTimeout = 25s;
  o.minRate = 0;
  StartWith(o);
  const auto colon = srv_->Addr().rfind(':');
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(uint16_t(std::stoi(srv_->Addr().substr(colon + 1))));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ShrinkAcceptedSendBuffers(ntohs(dst.sin_port));
  std::vector<int> fds;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closeAll{fds};
  const std::string one = "GET /quick HTTP/1.1\r\nHost: t\r\n\r\n";
  // A client that never reads, with k small requests pipelined and then what follows.
  auto pipeline = [&](int k, const std::string& then) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    int small = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    std::string all;
    for (int i = 0; i < k; ++i) all += one;
    all += then;
    size_t sent = 0;
    while (sent < all.size()) {
      const ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += size_t(n);
    }
  };
  // How many answers such a socket takes: the handler runs once more, for the answer that no
  // longer fits.
  pipeline(3000, "");
  int seen = -1;
  for (int i = 0; i < 100 && quickCalls_ != seen; ++i) {
    seen = quickCalls_;
    std::this_thread::sleep_for(Scaled(300ms));
  }
  const int fits = quickCalls_ - 1;
  ASSERT_GT(fits, 10);
  // Then clients whose sockets are full exactly when their malformed request is refused (a few
  // counts below too, in case one socket takes a little less).
  for (int k = fits - 3; k <= fits; ++k) pipeline(k, "NOT HTTP AT ALL\r\n\r\n");
  std::this_thread::sleep_for(Scaled(1s));
  auto r = Call("/echo", "answered");
  ASSERT_TRUE(r) << "a client waited on the loop";
  EXPECT_EQ(r->body, "got answered");
}

}  // namespace
}  // namespace kwo::http
