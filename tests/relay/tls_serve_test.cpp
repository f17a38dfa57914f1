// The HTTP server over the TLS port: handshakes, reads and writes run on the event loop, so
// clients that stall their request or never read their answers cost no thread, are cut at the
// same deadlines as plain clients, and never keep an honest client from being served.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_client.h"
#include "http/server.h"
#include "net/tcp.h"
#include "relay/tls.h"
#include "relay/tls_listener.h"
#include "support/time_scale.h"
#include "test_pki.h"

namespace kwo::relay {
namespace {

using namespace std::chrono_literals;
using http::testing::ThreadsOfThisProcess;
using kwo::testing::Scaled;

// An answer's worth of bytes made as they are sent: no client reads it all before its deadline.
class Endless final : public http::BodySource {
 public:
  uint64_t Size() const override { return uint64_t{1} << 30; }
  Result<size_t> ReadAt(uint64_t, std::span<uint8_t> out) const override {
    std::memset(out.data(), 'x', out.size());
    return out.size();
  }
};

struct TLSRig {
  explicit TLSRig(http::Options o) : pki("IP:127.0.0.1") {
    srv = std::make_unique<http::Server>(
        [](http::Request& r) {
          if (r.Target() == "/endless") {
            static const auto endless = std::make_shared<Endless>();
            return http::Response{.status = 200, .headers = {}, .body = {}, .source = endless, .sourceLength = endless->Size()};
          }
          return http::Response{.status = 200, .headers = {}, .body = r.IsTLS() ? "tls ok" : "plain"};
        },
        std::move(o));
    auto ctx = TLSServerContext::FromPEM(pki.certFile, pki.keyFile);
    EXPECT_TRUE(ctx) << ctx.error().message();
    auto l = http::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    srv->Start(std::make_unique<TLSListener>(std::move(*l), std::move(*ctx)));
    cfg.RootCAFile = pki.caFile;
  }
  ~TLSRig() { srv->Stop(); }

  // A socket from a chosen loopback address (a receive buffer of rcvbuf bytes when set).
  std::shared_ptr<net::Conn> Raw(const std::string& fromIP, int rcvbuf = 0) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, fromIP.c_str(), &src.sin_addr);
    const std::string addr = srv->Addr();
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons(uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1))));
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
    EXPECT_TRUE(ok) << "connect from " << fromIP << ": " << std::strerror(errno);
    if (!ok) {
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    return std::make_shared<net::SocketConn>(fd, "tcp", fromIP, addr);
  }

  // A TLS connection from fromIP whose handshake is done.
  std::unique_ptr<net::Conn> Dial(const std::string& fromIP, int rcvbuf = 0) const {
    auto raw = Raw(fromIP, rcvbuf);
    if (!raw) return nullptr;
    raw->SetDeadline(net::DeadlineIn(Scaled(10s)));
    auto t = TLSClient(raw, "127.0.0.1", tlsConfOrDefault(&cfg));
    EXPECT_TRUE(t) << t.error().message();
    if (!t) return nullptr;
    raw->SetDeadline(net::NoDeadline());
    return std::move(*t);
  }

  // One GET / on a fresh TLS connection from fromIP: the status and body, or 0 when none came.
  std::pair<int, std::string> Get(const std::string& fromIP) const {
    auto c = Dial(fromIP);
    if (!c) return {0, ""};
    c->SetDeadline(net::DeadlineIn(Scaled(10s)));
    if (!c->Write(AsBytes(std::string_view("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")))) return {0, ""};
    std::string in;
    uint8_t buf[4096];
    for (;;) {
      auto n = c->Read(buf);
      if (!n) break;
      in.append(reinterpret_cast<const char*>(buf), *n);
    }
    if (in.rfind("HTTP/1.1 ", 0) != 0) return {0, in};
    return {std::stoi(in.substr(9, 3)), in.substr(in.find("\r\n\r\n") + 4)};
  }

  // Whether the server's open connections come down to at most n within the time a slow machine
  // needs.
  bool OpenFallsTo(size_t n) const {
    const auto until = std::chrono::steady_clock::now() + Scaled(20s);
    while (srv->Counts().open > n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  TestPKI pki;
  TLSConfig cfg;
  std::unique_ptr<http::Server> srv;
};

// From four addresses, clients that finish their handshake and then stall their request head, and
// clients that ask for a large answer and never read: none of them holds a thread, an honest TLS
// client from another address is served meanwhile, each time, and every one of them is cut at its
// deadline (the head's, or the write's).
TEST(TLSOnTheLoop, StalledHeadsAndSilentReadersHoldNoThreadAndAreCut) {
  http::Options o;
  o.readHeaderTimeout = 1s;
  o.streamWriteTimeout = 1s;
  o.queueTimeout = 2s;
  o.handlerThreads = 8;
  // Every answer is made on the loop: the process's threads are the loop's, whatever comes.
  o.quickRoute = [](std::string_view, std::string_view) { return true; };
  TLSRig rig(o);
  ASSERT_EQ(rig.Get("127.0.0.9").first, 200);
  const size_t threadsBefore = ThreadsOfThisProcess();

  std::vector<std::unique_ptr<net::Conn>> attackers;
  for (int a = 2; a <= 5; ++a) {
    const std::string from = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 6; ++i) {
      auto stalled = rig.Dial(from);
      ASSERT_TRUE(stalled);
      ASSERT_TRUE(stalled->Write(AsBytes(std::string_view("GET / HTTP/1.1\r\nHo"))));
      attackers.push_back(std::move(stalled));
      auto silent = rig.Dial(from, 4096);
      ASSERT_TRUE(silent);
      ASSERT_TRUE(silent->Write(AsBytes(std::string_view("GET /endless HTTP/1.1\r\nHost: t\r\n\r\n"))));
      attackers.push_back(std::move(silent));
    }
  }
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 10; ++i) {
    const auto [status, body] = rig.Get("127.0.0.9");
    EXPECT_EQ(status, 200) << i;
    EXPECT_EQ(body, "tls ok") << i;
  }
  EXPECT_LE(ThreadsOfThisProcess(), threadsBefore + 2);
  // The attackers' connections are closed by the server, not left waiting on them.
  EXPECT_TRUE(rig.OpenFallsTo(0)) << rig.srv->Counts().open << " still open";
}

// A handshake that trickles in, a byte at a time, is cut at the first request's head deadline; a
// garbage handshake is closed at once; a client that sends its request in the handshake's last
// flight is answered.
TEST(TLSOnTheLoop, HandshakesRunUnderTheHeadDeadline) {
  http::Options o;
  o.readHeaderTimeout = 1s;
  TLSRig rig(o);
  auto trickle = rig.Raw("127.0.0.2");
  ASSERT_TRUE(trickle);
  const uint8_t hello[] = {0x16, 0x03, 0x01, 0x00, 0xf0, 0x01};
  auto garbage = rig.Raw("127.0.0.3");
  ASSERT_TRUE(garbage);
  ASSERT_TRUE(garbage->Write(Bytes(512, 0x42)));
  bool cut = false;
  for (uint8_t b : hello) {
    if (!trickle->Write(ByteSpan(&b, 1))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(300ms);
  }
  trickle->SetReadDeadline(net::DeadlineIn(Scaled(10s)));
  uint8_t buf[64];
  auto n = trickle->Read(buf);
  EXPECT_TRUE(cut || !n) << "a trickled handshake was not cut";
  if (!n) {
    EXPECT_FALSE(Is(n.error(), net::ErrTimeout)) << "not closed at the head deadline";
  }
  garbage->SetReadDeadline(net::DeadlineIn(Scaled(10s)));
  auto g = garbage->Read(buf);
  ASSERT_FALSE(g);
  EXPECT_FALSE(Is(g.error(), net::ErrTimeout)) << "a garbage handshake was not closed";
  EXPECT_EQ(rig.Get("127.0.0.4").first, 200);
}

}  // namespace
}  // namespace kwo::relay
