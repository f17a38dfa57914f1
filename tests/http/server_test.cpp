#include "http/server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "http/exchange.h"
#include "http/raw_client.h"

namespace kwo::http {
namespace {

using testing::Post;
using testing::RawClient;

// Echoes the method and body; "/refuse" answers 401 without reading the body; "/take" takes the
// connection over and echoes what it holds; "/wait" reads a body the client never finishes.
class ServerTest : public ::testing::Test {
 protected:
  void StartWith(Options o) {
    srv_ = std::make_unique<Server>(
        [this](Request& r) -> Response {
          {
            MutexLock lock(mu_);
            seen_.push_back(r.Target());
          }
          if (r.Target() == "/refuse") return Response{.status = 401, .headers = {}, .body = {}};
          if (r.Target() == "/take") {
            auto t = r.TakeOver();
            std::string got(t.buffered.begin(), t.buffered.end());
            uint8_t b[64];
            if (got.size() < 4) {
              auto n = t.conn->Read(b);
              if (n) got.append(reinterpret_cast<char*>(b), *n);
            }
            std::string out = "took:" + got;
            (void)t.conn->Write(ByteSpan(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
            return {};
          }
          if (r.Target() == "/hand") {
            auto t = r.HandOver();
            if (!t) return Response{.status = 500, .headers = {}, .body = {}};
            MutexLock lock(mu_);
            handed_.push_back(std::move(*t));
            return {};
          }
          if (r.Target() == "/wait") inFlight_ = true;
          auto body = r.ReadBody();
          if (!body) return Response{.status = 400, .headers = {}, .body = body.error().message()};
          return Response{.status = 200, .headers = {{"X-Method", r.Method()}}, .body = r.Method() + " " + *body};
        },
        o);
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    srv_->Start(std::move(*l));
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
  }
  std::vector<std::string> Seen() {
    MutexLock lock(mu_);
    return seen_;
  }

  std::unique_ptr<Server> srv_;
  Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
  std::vector<Request::TakenOver> handed_ GUARDED_BY(mu_);
  std::atomic<bool> inFlight_{false};
};

TEST_F(ServerTest, KeepAliveServesThousandRequestsOnOneConnection) {
  StartWith({});
  RawClient c(srv_->Addr());
  for (int i = 0; i < 1000; ++i) {
    const std::string body = "n" + std::to_string(i);
    ASSERT_TRUE(c.Send(Post(i % 2 ? "/a" : "/any/path?q=1", body)));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "POST " + body);
    EXPECT_EQ(r->headers["x-method"], "POST");
  }
  EXPECT_EQ(Seen().size(), 1000u);
}

TEST_F(ServerTest, ChunkedBodyAndPipelinedRequests) {
  StartWith({});
  RawClient c(srv_->Addr());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
                     Post("/", "second")));
  auto r1 = c.Read();
  auto r2 = c.Read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "POST abcde");
  EXPECT_EQ(r2->body, "POST second");
}

TEST_F(ServerTest, BodyCeilingPassesAndOneMoreByteIs413) {
  Options o;
  o.maxBody = 1000;
  StartWith(o);
  {
    RawClient c(srv_->Addr());
    ASSERT_TRUE(c.Send(Post("/", std::string(1000, 'x'))));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), 1005u);
  }
  {
    // Declared above the ceiling: refused on the head, with none of the body sent.
    RawClient c(srv_->Addr());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // Chunked past the ceiling: refused at the chunk that crosses it.
    RawClient c(srv_->Addr());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'y') +
                       "\r\n1\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "");
    EXPECT_TRUE(c.WaitClosed());
  }
}

// A per-target ceiling replaces the server-wide one, for announced and chunked bodies alike.
TEST_F(ServerTest, BodyCeilingByTarget) {
  Options o;
  o.maxBody = 1000;
  o.maxBodyFor = [](std::string_view target) -> uint64_t { return target.starts_with("/open") ? 1u << 20 : 10; };
  StartWith(o);
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {Post("/small", std::string(10, 'x')), 200},
      {"POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n", 413},
      {"POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n" + std::string(11, 'y') +
           "\r\n0\r\n\r\n",
       413},
      {Post("/open?q=1", std::string(5000, 'z')), 200},
  };
  for (const Case& c : cases) {
    RawClient client(srv_->Addr());
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.Read();
    ASSERT_TRUE(r) << c.request.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 40);
  }
}

TEST_F(ServerTest, RefusalReadsNoBodyAndClosesAfterReply) {
  StartWith({});
  RawClient c(srv_->Addr());
  // Only the head of a large body: the reply must come without the body being sent.
  ASSERT_TRUE(c.Send("POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 16000000\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsWanted) {
  StartWith({});
  RawClient c(srv_->Addr());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto go = c.Read();
  ASSERT_TRUE(go);
  EXPECT_EQ(go->status, 100);
  ASSERT_TRUE(c.Send("body"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST body");
  // A refusal sends no go-ahead: the first thing back is the refusal.
  RawClient d(srv_->Addr());
  ASSERT_TRUE(d.Send("POST /refuse HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto refused = d.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

TEST_F(ServerTest, GetWithoutBodyKeepsConnection) {
  StartWith({});
  RawClient c(srv_->Addr());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET ");
  }
}

TEST_F(ServerTest, MalformedHeadIs400AndClosed) {
  StartWith({});
  RawClient c(srv_->Addr());
  ASSERT_TRUE(c.Send("NOT HTTP AT ALL\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(Seen().empty());
}

TEST_F(ServerTest, IdleConnectionIsClosed) {
  Options o;
  o.idleTimeout = std::chrono::milliseconds(100);
  StartWith(o);
  RawClient c(srv_->Addr());
  ASSERT_TRUE(c.Send(Post("/", "a")));
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerTest, HeadNeverFinishedIsClosed) {
  Options o;
  o.readHeaderTimeout = std::chrono::milliseconds(100);
  StartWith(o);
  RawClient c(srv_->Addr());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(Seen().empty());
}

TEST_F(ServerTest, TakeOverHandsConnectionAndBufferedBytes) {
  StartWith({});
  RawClient c(srv_->Addr());
  ASSERT_TRUE(c.Send("GET /take HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\n\r\nab"));
  ASSERT_TRUE(c.Send("cd"));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.Leftover().substr(0, 7), "took:ab");
  EXPECT_EQ(c.Leftover().find("HTTP/"), std::string::npos);
}

// A connection handed over leaves the server at once, with the bytes that came after its head: it
// no longer counts among the server's connections, its handler's thread is free, and the server's
// stop leaves it to its new owner, which still writes to it afterwards.
TEST_F(ServerTest, HandOverLeavesTheServerAndItsStop) {
  StartWith({});
  RawClient c(srv_->Addr());
  ASSERT_TRUE(c.Send("GET /hand HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\n\r\nab"));
  auto handed = [this] {
    MutexLock lock(mu_);
    return handed_.size();
  };
  for (int i = 0; i < 2000 && (handed() < 1 || srv_->Counts().open != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(handed(), 1u);
  EXPECT_EQ(srv_->Counts().open, 0u);
  srv_->Stop();
  Request::TakenOver t;
  {
    MutexLock lock(mu_);
    t = std::move(handed_.front());
  }
  EXPECT_EQ(std::string(t.buffered.begin(), t.buffered.end()), "ab");
  const std::string out = "kept";
  EXPECT_TRUE(t.conn->Write(ByteSpan(reinterpret_cast<const uint8_t*>(out.data()), out.size())));
  t.conn->Close();
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.Leftover(), "kept");
}

// Connections taken over belong to their new owner and last as long as it serves them: many more
// of them than the handler pool's threads (at most twice its bound counted before) are served at
// once, and ordinary requests still find a thread meanwhile instead of 503 from the queue.
TEST_F(ServerTest, TakeOversBeyondThePoolLeaveRequestsServed) {
  Options o;
  o.ioThreads = 1;
  o.handlerThreads = 1;
  o.queueTimeout = std::chrono::seconds(1);
  StartWith(o);
  std::vector<std::unique_ptr<RawClient>> taken;
  for (int i = 0; i < 12; ++i) {
    taken.push_back(std::make_unique<RawClient>(srv_->Addr()));
    ASSERT_TRUE(taken.back()->Send("GET /take HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  // Every take-over is under way (its handler waits for the rest of its bytes).
  auto takes = [this] {
    auto seen = Seen();
    return std::count(seen.begin(), seen.end(), "/take");
  };
  for (int i = 0; i < 2000 && takes() < 12; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(takes(), 12);
  RawClient c(srv_->Addr());
  ASSERT_TRUE(c.Send(Post("/a", "1")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (auto& t : taken) {
    ASSERT_TRUE(t->Send("abcd"));
    EXPECT_TRUE(t->WaitClosed());
    EXPECT_EQ(t->Leftover().substr(0, 7), "took:ab");
  }
}

TEST_F(ServerTest, StopWithRequestInFlightReturns) {
  StartWith({});
  RawClient c(srv_->Addr());
  ASSERT_TRUE(c.Send("POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nhalf"));
  while (!inFlight_) std::this_thread::yield();
  srv_->Stop();
  EXPECT_TRUE(c.WaitClosed());
  // The port is free again.
  auto l = ListenTCP(srv_->Addr());
  EXPECT_TRUE(l) << l.error().message();
}

TEST_F(ServerTest, ShutdownClosesIdleAndLetsRequestsInProgressFinish) {
  StartWith({});
  RawClient idle(srv_->Addr());
  ASSERT_TRUE(idle.Send(Post("/a", "1")));
  ASSERT_TRUE(idle.Read());
  RawClient busy(srv_->Addr());
  ASSERT_TRUE(busy.Send("POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\nhalf"));
  while (!inFlight_) std::this_thread::yield();
  std::thread stopper([&] { srv_->Shutdown(std::chrono::seconds(60)); });
  // The kept-alive connection goes at once; the request in progress is still answered in full.
  EXPECT_TRUE(idle.WaitClosed());
  ASSERT_TRUE(busy.Send("rest"));
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST halfrest");
  EXPECT_TRUE(busy.WaitClosed());
  stopper.join();
}

TEST_F(ServerTest, ShutdownEndsWhatOutlastsTheGrace) {
  StartWith({});
  RawClient busy(srv_->Addr());
  ASSERT_TRUE(busy.Send("POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nhalf"));
  while (!inFlight_) std::this_thread::yield();
  srv_->Shutdown(std::chrono::milliseconds(20));
  EXPECT_TRUE(busy.WaitClosed());
}

TEST_F(ServerTest, ConnectionCapDefersFurtherConnections) {
  Options o;
  o.maxConns = 1;
  o.reclaimIdleWhenFull = false;
  StartWith(o);
  RawClient a(srv_->Addr());
  ASSERT_TRUE(a.Send(Post("/a", "1")));
  ASSERT_TRUE(a.Read());
  RawClient b(srv_->Addr());
  ASSERT_TRUE(b.Send(Post("/b", "2")));
  ASSERT_TRUE(a.Send(Post("/a", "3")));
  ASSERT_TRUE(a.Read());
  EXPECT_EQ(Seen(), (std::vector<std::string>{"/a", "/a"}));
  a.conn().Close();
  auto r = b.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST 2");
}

// Connection places: a full table, a table near its cap and one address holding many connections.

constexpr std::string_view kWaitHead = "POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nhalf";

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Marks the clients the server has closed by now (seen at their end of stream) and tells whether
// every client is gone; waits up to deadline for the first news.
bool allClosed(std::vector<std::unique_ptr<RawClient>>& clients, std::vector<bool>& gone,
               std::chrono::milliseconds deadline) {
  gone.resize(clients.size());
  std::vector<pollfd> fds;
  std::vector<size_t> which;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (gone[i]) continue;
    fds.push_back(pollfd{.fd = clients[i]->conn().PollFd(), .events = POLLIN | POLLRDHUP, .revents = 0});
    which.push_back(i);
  }
  if (fds.empty()) return true;
  if (::poll(fds.data(), fds.size(), int(deadline.count())) > 0) {
    for (size_t k = 0; k < fds.size(); ++k)
      if (fds[k].revents != 0 && clients[which[k]]->WaitClosed()) gone[which[k]] = true;
  }
  return std::all_of(gone.begin(), gone.end(), [](bool g) { return g; });
}

// Kept-alive connections that each made one request and now hold their places silently.
std::vector<std::unique_ptr<RawClient>> holdIdle(const std::string& addr, size_t n, const std::string& from) {
  std::vector<std::unique_ptr<RawClient>> held;
  for (size_t i = 0; i < n; ++i) {
    held.push_back(from.empty() ? std::make_unique<RawClient>(addr) : std::make_unique<RawClient>(addr, from));
    // Generous, but short of the header and idle limits: a place found only once those end is none.
    held.back()->conn().SetReadDeadline(net::DeadlineIn(std::chrono::seconds(10)));
    EXPECT_TRUE(held.back()->Send(Post("/held", "x")));
    EXPECT_TRUE(held.back()->Read());
  }
  return held;
}

size_t seenCount(const std::vector<std::string>& seen, std::string_view target) {
  return size_t(std::count(seen.begin(), seen.end(), target));
}

TEST_F(ServerTest, FullTableGivesTheLongestIdlePlaceToANewClient) {
  Options o;
  o.maxConns = 8;
  StartWith(o);
  RawClient busy(srv_->Addr());
  ASSERT_TRUE(busy.Send(kWaitHead));
  ASSERT_TRUE(eventually([&] { return inFlight_.load(); }));
  auto held = holdIdle(srv_->Addr(), 7, "");

  RawClient late(srv_->Addr());
  ASSERT_TRUE(late.Send(Post("/late", "y")));
  late.conn().SetReadDeadline(net::DeadlineIn(std::chrono::seconds(10)));
  auto r = late.Read();
  ASSERT_TRUE(r) << "a new client found no place";
  EXPECT_EQ(r->body, "POST y");
  std::vector<bool> gone;
  allClosed(held, gone, std::chrono::milliseconds(5000));
  EXPECT_EQ(std::count(gone.begin(), gone.end(), true), 1) << "the longest idle connection gives way, no other";
  // The connection inside a request kept its place and is answered.
  ASSERT_TRUE(busy.Send(std::string(96, 'b')));
  auto b = busy.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "POST half" + std::string(96, 'b'));
}

TEST_F(ServerTest, NearTheCapSilentConnectionsGiveWayToANewOne) {
  Options o;
  o.maxConns = 8;
  o.reclaimIdleWhenFull = false;
  o.idleTimeoutNearCap = std::chrono::nanoseconds(0);
  StartWith(o);
  auto held = holdIdle(srv_->Addr(), 7, "");
  // The server counts a connection idle just after its answer left.
  ASSERT_TRUE(eventually([&] { return srv_->Counts().idle == 7; }));
  RawClient next(srv_->Addr());
  ASSERT_TRUE(next.Send(Post("/next", "z")));
  ASSERT_TRUE(next.Read());
  std::vector<bool> gone;
  EXPECT_TRUE(eventually([&] { return allClosed(held, gone, std::chrono::milliseconds(200)); }));
}

// "Near the cap" is near the table the process's descriptors allow, not near the configured
// bound: a server whose descriptors hold 344 connections (a limit of 600) and whose options allow
// 65,536 closes its silent connections for a newcomer once it holds 320. The server runs in a
// child process of its own, whose descriptor limit the test lowers.
TEST(ServerCap, NearTheDescriptorsSilentConnectionsGiveWayToANewOne) {
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports[0]);
    const rlimit low{.rlim_cur = 600, .rlim_max = 600};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    Options o;
    o.idleTimeoutNearCap = std::chrono::nanoseconds(0);
    Server srv([](Request&) { return Response{.status = 200, .headers = {}, .body = "ok"}; }, o);
    auto l = ListenTCP("127.0.0.1:0");
    if (!l) ::_exit(3);
    srv.Start(std::move(*l));
    const std::string addr = srv.Addr() + "\n";
    if (::write(ports[1], addr.data(), addr.size()) != ssize_t(addr.size())) ::_exit(4);
    for (;;) ::pause();  // until the test ends it
  }
  ::close(ports[1]);
  std::string addr;
  char c = 0;
  while (::read(ports[0], &c, 1) == 1 && c != '\n') addr += c;
  ::close(ports[0]);
  ASSERT_FALSE(addr.empty()) << "the server did not start";
  {
    auto held = holdIdle(addr, 320, "");
    // Idle for a few of the server's rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RawClient next(addr);
    ASSERT_TRUE(next.Send(Post("/next", "z")));
    ASSERT_TRUE(next.Read());
    EXPECT_TRUE(held[0]->WaitClosed()) << "the longest silent connection kept its place near the cap";
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(ServerTest, OneAddressCannotTakeEveryPlace) {
  Options o;
  o.maxConns = 64;
  o.maxConnsPerAddr = 4;
  o.idleTimeoutNearCap = std::chrono::nanoseconds(0);
  StartWith(o);
  // Four requests in progress from one address fill its share; a fifth connection is refused.
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawClient>(srv_->Addr(), "127.0.0.2"));
    ASSERT_TRUE(busy.back()->Send(kWaitHead));
  }
  ASSERT_TRUE(eventually([&] { return seenCount(Seen(), "/wait") == 4; }));
  RawClient refused(srv_->Addr(), "127.0.0.2");
  auto no = refused.Read();
  ASSERT_TRUE(no);
  EXPECT_EQ(no->status, 503);
  EXPECT_TRUE(refused.WaitClosed());

  // Another address is served meanwhile.
  RawClient other(srv_->Addr(), "127.0.0.1");
  ASSERT_TRUE(other.Send(Post("/other", "o")));
  auto ok = other.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  // Once one of the four is answered and idle, the address's next connection takes its place.
  ASSERT_TRUE(busy[0]->Send(std::string(96, 'b')));
  ASSERT_TRUE(busy[0]->Read());
  ASSERT_TRUE(eventually([&] { return srv_->Counts().idle == 2; }));  // with the other address's
  RawClient fifth(srv_->Addr(), "127.0.0.2");
  ASSERT_TRUE(fifth.Send(Post("/fifth", "f")));
  auto in = fifth.Read();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 200);
  EXPECT_TRUE(busy[0]->WaitClosed());
}

TEST_F(ServerTest, AddressAtItsCapIsRefusedWhileItsConnectionsAreFresh) {
  Options o;
  o.maxConns = 64;
  o.maxConnsPerAddr = 4;
  StartWith(o);
  // Four connections answered just now: idle, but not for the short limit.
  auto held = holdIdle(srv_->Addr(), 4, "127.0.0.2");
  ASSERT_TRUE(eventually([&] { return srv_->Counts().idle == 4; }));
  for (int round = 0; round < 3; ++round) {
    RawClient again(srv_->Addr(), "127.0.0.2");
    auto no = again.Read();
    ASSERT_TRUE(no);
    EXPECT_EQ(no->status, 503);
    EXPECT_TRUE(again.WaitClosed());
  }
  // None of the four gave its place up to the refused ones.
  for (auto& c : held) {
    ASSERT_TRUE(c->Send(Post("/still", "s")));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST s");
  }
  EXPECT_EQ(seenCount(Seen(), "/still"), 4u);
}

TEST_F(ServerTest, FloodFromOneAddressLeavesOthersServed) {
  Options o;
  o.maxConns = 32;
  o.maxConnsPerAddr = 8;
  o.readHeaderTimeout = std::chrono::seconds(60);
  StartWith(o);
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 200; ++i) {
    flood.push_back(std::make_unique<RawClient>(srv_->Addr(), "127.0.0.2"));
    ASSERT_TRUE(flood.back()->ok());
  }
  auto held = holdIdle(srv_->Addr(), 3, "127.0.0.1");
  for (auto& c : held) {
    ASSERT_TRUE(c->Send(Post("/again", "a")));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST a");
  }
}

// A quick route runs on the loop's thread, where it must not wait; one whose answer needs a wait
// hands the request to the pool and runs again there from the start, with its body and its context
// still going, whether the body came with the head or after it. Only a handler on the loop's
// thread may ask for the pool: elsewhere the request is answered 500.
TEST(QuickRoutes, AnswerOnTheLoopOrHandTheRequestToThePool) {
  struct Run {
    bool onLoop;
    std::string body;
    bool ctxGoing;
  };
  Mutex mu;
  std::vector<Run> runs;
  Options o;
  o.ioThreads = 1;
  o.quickRoute = [](std::string_view, std::string_view target) { return target != "/pool"; };
  Server srv(
      [&](Request& r) -> Response {
        auto body = r.ReadBody();
        {
          MutexLock lock(mu);
          runs.push_back({r.OnLoop(), body.value_or("?"), !r.Ctx().Done()});
        }
        if (r.Target() != "/loop" && (r.OnLoop() || r.Target() == "/pool")) return ToPool();
        return Response{.status = 200, .headers = {}, .body = (r.OnLoop() ? "loop " : "pool ") + body.value_or("?")};
      },
      o);
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  srv.Start(std::move(*l));

  struct Case {
    std::string name, target;
    bool bodyLater;
    int status;
    std::string answer;
    std::vector<bool> runsOnLoop;
  };
  const std::vector<Case> cases = {
      {"answered on the loop", "/loop", false, 200, "loop abc", {true}},
      {"handed to the pool", "/waits", false, 200, "pool abc", {true, false}},
      {"handed to the pool after its body", "/waits", true, 200, "pool abc", {true, false}},
      {"asked for by a pool route", "/pool", false, 500, "", {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MutexLock lock(mu);
      runs.clear();
    }
    RawClient client(srv.Addr());
    client.conn().SetReadDeadline(net::DeadlineIn(std::chrono::seconds(10)));
    const std::string req = Post(c.target, "abc");
    if (c.bodyLater) {
      ASSERT_TRUE(client.Send(req.substr(0, req.size() - 3)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(client.Send("abc"));
    } else {
      ASSERT_TRUE(client.Send(req));
    }
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.answer);
    }
    MutexLock lock(mu);
    ASSERT_EQ(runs.size(), c.runsOnLoop.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].onLoop, c.runsOnLoop[i]) << i;
      EXPECT_EQ(runs[i].body, "abc") << i;
      EXPECT_TRUE(runs[i].ctxGoing) << i;
    }
  }
  srv.Stop();
}

// Every write call a connection receives, over fixed input bytes.
class CountingConn final : public net::Conn {
 public:
  explicit CountingConn(std::string_view in) : inner_(ByteSpan(reinterpret_cast<const uint8_t*>(in.data()), in.size())) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return inner_.Read(buf); }
  Status Write(ByteSpan b) override {
    ++writes;
    return inner_.Write(b);
  }
  Status WriteGather(std::span<const ByteSpan> pieces) override {
    ++writes;
    for (const ByteSpan& p : pieces) KWO_TRY(inner_.Write(p));
    return Ok();
  }
  void Close() override { inner_.Close(); }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return "127.0.0.1:9"; }
  std::string LocalAddr() const override { return "127.0.0.1:8"; }
  std::string Written() const { return std::string(inner_.Written().begin(), inner_.Written().end()); }

  int writes = 0;

 private:
  net::BufferConn inner_;
};

// What the server at addr answers to input sent at once on a fresh connection: up to size bytes (the
// loop leaves a kept-alive connection open where the thread path saw its input end), or what came
// before the connection ended.
std::string AnswerOf(const std::string& addr, const std::string& input, size_t size) {
  RawClient c(addr);
  if (!c.Send(input)) return "(send failed)";
  c.conn().SetReadDeadline(net::DeadlineIn(std::chrono::seconds(10)));
  std::string got;
  uint8_t b[4096];
  while (got.size() < size) {
    auto n = c.conn().Read(b);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(b), *n);
  }
  return got;
}

// An answer held in memory leaves in one write (status line, headers and body together), so a
// small answer is one segment on the wire.
TEST(ServeConnWrites, OneWritePerAnswer) {
  struct Case {
    std::string name, request;
    int answers;
  };
  const std::vector<Case> cases = {
      {"body", "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi", 1},
      {"head", "HEAD /a HTTP/1.1\r\nHost: t\r\n\r\n", 1},
      {"empty", "GET /empty HTTP/1.1\r\nHost: t\r\n\r\n", 1},
      {"http/1.0", "GET /a HTTP/1.0\r\n\r\n", 1},
      {"pipelined", "GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /empty HTTP/1.1\r\nHost: t\r\n\r\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<CountingConn>(c.request);
    ServeConn(conn, [](Request& r) -> Response {
      if (r.Target() == "/empty") return Response{.status = 204, .headers = {}, .body = {}};
      return Response{.status = 200, .headers = {{"Content-Type", "text/plain"}, {"X-One", "1"}}, .body = "answer"};
    }, Options{});
    EXPECT_EQ(conn->writes, c.answers);
    const std::string out = conn->Written();
    size_t heads = 0;
    for (size_t at = out.find("HTTP/1."); at != std::string::npos; at = out.find("HTTP/1.", at + 1)) ++heads;
    EXPECT_EQ(heads, size_t(c.answers)) << out;
  }
}

// The event loop writes the bytes of an answer itself, most heads without Beast's serializer: every
// answer must leave as the same bytes the thread-per-connection path writes through Beast (status
// line, header order, trimmed values, the framing and connection headers added for it).
TEST(ServeConnWrites, TheLoopWritesTheBytesBeastWrites) {
  const Handler handler = [](Request& r) -> Response {
    const std::string t = r.Target();
    if (t == "/plain")
      return Response{.status = 200, .headers = {{"Content-Type", "application/json"}, {"X-Pad", " \tpadded \t"}},
                      .body = "{}"};
    if (t == "/unknown-status") return Response{.status = 299, .headers = {{"x-lower", "a"}}, .body = "b"};
    if (t == "/no-content") return Response{.status = 204, .headers = {}, .body = {}};
    if (t == "/says-close") return Response{.status = 200, .headers = {{"Connection", "close"}}, .body = "c"};
    if (t == "/own-length") return Response{.status = 200, .headers = {{"content-length", "99"}}, .body = "d"};
    return Response{.status = 503, .headers = {}, .body = {}};
  };
  Server srv(handler, Options{});
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  srv.Start(std::move(*l));
  for (const std::string target : {"/plain", "/unknown-status", "/no-content", "/says-close", "/own-length", "/busy"}) {
    for (const std::string version : {"HTTP/1.1\r\nHost: t\r\n", "HTTP/1.1\r\nHost: t\r\nConnection: close\r\n",
                                      "HTTP/1.0\r\nConnection: keep-alive\r\n", "HTTP/1.0\r\n"}) {
      const std::string request = "GET " + target + " " + version + "\r\n";
      SCOPED_TRACE(request);
      auto thread = std::make_shared<CountingConn>(request);
      ServeConn(thread, handler, Options{});
      const std::string want = thread->Written();
      EXPECT_EQ(AnswerOf(srv.Addr(), request, want.size()), want);
    }
  }
  srv.Stop();
}

// A request the loop finds whole in its first read is parsed where it landed; what follows its head
// (its body, a chunked body's start, the next requests) must be read exactly as bytes that came in
// pieces are: the answers are the bytes the thread-per-connection path writes for the same input,
// whether the input fits one small read or runs past it.
TEST(ServeConnWrites, WhatOneReadBringsIsReadAsTheThreadPathReadsIt) {
  const Handler handler = [](Request& r) -> Response {
    auto body = r.ReadBody();
    if (!body) return Response{.status = 400, .headers = {}, .body = {}};
    return Response{.status = 200, .headers = {{"Content-Type", "text/plain"}},
                    .body = std::string(r.Method()) + " " + r.Target() + " [" + *body + "]"};
  };
  Options o;
  o.maxBodyFor = [](std::string_view target) -> uint64_t { return target == "/small" ? 4 : 1u << 20; };
  const std::string get = "GET /g HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string chunked = "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  const std::string pad = "X-Pad: " + std::string(420, 'p') + "\r\n";
  struct Case {
    std::string name, input;
  };
  const std::vector<Case> cases = {
      {"get", get},
      {"post with its body", Post("/p", "abc")},
      {"post without a body", Post("/p", "")},
      {"two posts and a get", Post("/a", "one") + Post("/b", "two") + get},
      {"chunked, then a get", chunked + get},
      {"a get, then a chunked post", get + chunked},
      {"a body past the target's ceiling", Post("/small", "too long") + get},
      {"a chunked body past the target's ceiling", "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n"},
      {"a head that is not HTTP", "NOT HTTP AT ALL\r\n\r\n" + get},
      {"a head past the first read", "POST /long HTTP/1.1\r\nHost: t\r\n" + pad + "Content-Length: 3\r\n\r\nxyz" + get},
      {"a body past the first read", Post("/long", std::string(600, 'b')) + get},
      {"a next request past the first read", Post("/p", std::string(400, 'q')) + Post("/p", std::string(200, 'r'))},
  };
  Server srv(handler, o);
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  srv.Start(std::move(*l));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto thread = std::make_shared<CountingConn>(c.input);
    ServeConn(thread, handler, o);
    const std::string want = thread->Written();
    EXPECT_EQ(AnswerOf(srv.Addr(), c.input, want.size()), want);
  }
  srv.Stop();
}

// A request's context is made only when something asks for it. Ended before it is made, it is
// made ended; ended while another thread makes it, it ends either way.
TEST(RequestContextTest, EndsWhetherMadeBeforeOrAfterItsEnd) {
  {
    RequestContext c(Context::Background());
    c.Cancel();
    EXPECT_TRUE(c.Get().Done());
  }
  {
    RequestContext c(Context::Background());
    const Context made = c.Get();
    EXPECT_FALSE(made.Done());
    c.Cancel();
    EXPECT_TRUE(made.Done());
  }
  {
    const Context parent = Context::WithCancel(Context::Background());
    RequestContext c(parent);
    parent.Cancel();
    EXPECT_TRUE(c.Get().Done());
  }
  for (int i = 0; i < 2000; ++i) {
    RequestContext c(Context::Background());
    std::thread maker([&] { (void)c.Get(); });
    c.Cancel();
    maker.join();
    ASSERT_TRUE(c.Get().Done()) << "round " << i;
  }
}

}  // namespace
}  // namespace kwo::http
