// The HTTP client against a loopback keep-alive server that counts its connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/client.h"

namespace kwo::httpclient {
namespace {

// Serves every request on a connection with reply(request target) until the client closes.
class KeepAliveServer {
 public:
  // Port 0 (sin_port is left zero) lets the kernel pick a free port, so parallel test runs don't
  // collide. The socket is already listening before the thread starts, so a client may connect as
  // soon as the constructor returns.
  KeepAliveServer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 64);
    // getsockname reads back the port the kernel chose, in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        // Counted before the serving thread starts, so once a client holds a reply its connection
        // is already in the total.
        ++accepted;
        conns_.emplace_back([fd] { serve(fd); });
      }
    });
  }
  // The shutdown wakes the blocked accept, which then fails and ends the acceptor thread. That
  // thread is joined first because it appends to conns_. Each serving thread ends only when its
  // peer closes or the socket fails, so a Client must be destroyed before the server, or the joins
  // wait on its idle connections. The tests declare the server first for this reason.
  ~KeepAliveServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::atomic<int> accepted{0};

 private:
  // MSG_NOSIGNAL turns a write to a connection the client has already closed into an error instead
  // of a SIGPIPE that would kill the test process.
  static void send(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  static void serve(int fd) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      // Reads more only while no complete request head is buffered. A head split over several
      // reads is thus joined, and the search restarts after each read.
      if (end == std::string::npos) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
        continue;
      }
      std::string head = buf.substr(0, end);
      // Bytes past the blank line stay buffered as the start of the next request. Request bodies
      // are not parsed, so requests must come without one.
      buf.erase(0, end + 4);
      // "GET /echo HTTP/1.1" is cut after the first space, then before the next, leaving "/echo".
      std::string target = head.substr(head.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      if (target == "/redirect") {
        send(fd, "HTTP/1.1 302 Found\r\nLocation: /echo\r\nContent-Length: 0\r\n\r\n");
      } else {
        // Echoes the X-Probe header so a test sees its request headers arrive.
        std::string probe;
        // 9 is the length of "X-Probe: ". If the header is the last one, no line end follows it in
        // head; find gives npos, the count stays huge, and substr stops at the end of head.
        if (auto p = head.find("X-Probe: "); p != std::string::npos) probe = head.substr(p + 9, head.find("\r\n", p) - p - 9);
        const std::string body = "ok:" + probe;
        send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      }
    }
    ::close(fd);
  }
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

TEST(HttpClient, ReusesConnectionsAcrossCallsAndThreads) {
  KeepAliveServer srv;
  {
    Client c;
    Request req;
    req.url = srv.URL("/echo");
    req.headers.emplace_back("X-Probe", "p1");
    for (int i = 0; i < 20; ++i) {
      auto r = c.Do(Context::Background(), req);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "ok:p1");
    }
    EXPECT_EQ(srv.accepted.load(), 1) << "one keep-alive connection for sequential calls";

    std::vector<std::thread> ts;
    // The threads count failures instead of asserting, since a fatal assertion would only leave
    // the lambda.
    std::atomic<int> failures{0};
    // Four callers plus the connection left from the sequential calls give the bound of 5 for 200
    // further calls.
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          if (!c.Do(Context::Background(), req)) ++failures;
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    // At most one connection per concurrent caller, never one per call.
    EXPECT_LE(srv.accepted.load(), 5);
  }
}

TEST(HttpClient, RedirectsOnlyWhenAsked) {
  KeepAliveServer srv;
  Client c;
  Request req;
  req.url = srv.URL("/redirect");
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->statusLine, "302 Found");
  req.followRedirects = true;
  r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusLine, "200 OK");  // the final response's line, not the redirect's
  // No X-Probe header was set, so the echo is the bare prefix.
  EXPECT_EQ(r->body, "ok:");
}

TEST(HttpClient, ReplyCeilingAndBadURL) {
  KeepAliveServer srv;
  // The body "ok:" is 3 bytes, one over this ceiling.
  Client small(Options{.timeout = std::chrono::seconds(5), .maxReplyBytes = 2});
  Request req;
  req.url = srv.URL("/echo");
  auto r = small.Do(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrReplyTooLarge)) << r.error().message();
  // Asked to, the client keeps the head of a longer body instead.
  Client cut(Options{.timeout = std::chrono::seconds(5), .maxReplyBytes = 2, .truncateReply = true});
  r = cut.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok");

  req.url = "ftp://127.0.0.1/x";
  r = small.Do(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTransport));
}

TEST(HttpClient, AddressHookRefusesBeforeConnecting) {
  KeepAliveServer srv;
  // Declared before the client, whose hook holds a reference to it.
  std::vector<std::string> asked;
  Client c(Options{.timeout = std::chrono::seconds(5),
                   .noProxy = true,
                   .allowAddress = [&](const net::IP& ip) -> Status {
                     asked.push_back(ip.String());
                     if (ip.IsLoopback()) return Fail(Error("refused " + ip.String()));
                     return Ok();
                   }});
  Request req;
  req.url = srv.URL("/echo");
  auto r = c.Do(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused 127.0.0.1");
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(srv.accepted.load(), 0);

  // The same request passes with a hook that accepts, so the refusal above came from the hook
  // alone.
  Client open(Options{.allowAddress = [](const net::IP&) { return Ok(); }});
  r = open.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace kwo::httpclient
