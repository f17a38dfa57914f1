// A TLS port on the HTTP server for tests: a throw-away PKI, a handler that answers from memory
// (or an endless answer), sockets from chosen loopback addresses and TLS clients over them.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "http/server.h"
#include "net/tcp.h"
#include "relay/tls.h"
#include "relay/tls_listener.h"
#include "support/time_scale.h"
#include "test_pki.h"

namespace kwo::relay {

using namespace std::chrono_literals;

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
  // listen: where the TLS port listens ("[::]:0" for IPv6 clients too).
  explicit TLSRig(http::Options o, const std::string& listen = "127.0.0.1:0") : pki("IP:127.0.0.1") {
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
    tls = *ctx;
    auto l = http::ListenTCP(listen);
    EXPECT_TRUE(l) << l.error().message();
    srv->Start(std::make_unique<TLSListener>(std::move(*l), tls));
    cfg.RootCAFile = pki.caFile;
  }
  ~TLSRig() { srv->Stop(); }

  // A connected socket's descriptor from a chosen loopback address (an IPv6 one to ::1, a local
  // address the test has routed to loopback; a receive buffer of rcvbuf bytes when set); -1 when it
  // could not connect.
  int RawFd(const std::string& fromIP, int rcvbuf = 0) const {
    const bool v6 = fromIP.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (v6) {
      // Any address of a prefix the test routed to loopback, none of them configured one by one.
      const int on = 1;
      (void)::setsockopt(fd, SOL_IPV6, IPV6_FREEBIND, &on, sizeof on);
    }
    const std::string addr = srv->Addr();
    const auto port = htons(uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1))));
    sockaddr_storage src{}, dst{};
    socklen_t len = 0;
    if (v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&src);
      auto* d6 = reinterpret_cast<sockaddr_in6*>(&dst);
      s6->sin6_family = d6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, fromIP.c_str(), &s6->sin6_addr);
      ::inet_pton(AF_INET6, "::1", &d6->sin6_addr);
      d6->sin6_port = port;
      len = sizeof(sockaddr_in6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&src);
      auto* d4 = reinterpret_cast<sockaddr_in*>(&dst);
      s4->sin_family = d4->sin_family = AF_INET;
      ::inet_pton(AF_INET, fromIP.c_str(), &s4->sin_addr);
      ::inet_pton(AF_INET, "127.0.0.1", &d4->sin_addr);
      d4->sin_port = port;
      len = sizeof(sockaddr_in);
    }
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&src), len) == 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&dst), len) == 0;
    EXPECT_TRUE(ok) << "connect from " << fromIP << ": " << std::strerror(errno);
    if (!ok) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  // The same as a connection.
  std::shared_ptr<net::Conn> Raw(const std::string& fromIP, int rcvbuf = 0) const {
    const int fd = RawFd(fromIP, rcvbuf);
    if (fd < 0) return nullptr;
    return std::make_shared<net::SocketConn>(fd, "tcp", fromIP, srv->Addr());
  }

  // A TLS connection from fromIP whose handshake is done.
  std::unique_ptr<net::Conn> Dial(const std::string& fromIP, int rcvbuf = 0) const {
    auto raw = Raw(fromIP, rcvbuf);
    if (!raw) return nullptr;
    raw->SetDeadline(net::DeadlineIn(::kwo::testing::Scaled(10s)));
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
    c->SetDeadline(net::DeadlineIn(::kwo::testing::Scaled(10s)));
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
    const auto until = std::chrono::steady_clock::now() + ::kwo::testing::Scaled(20s);
    while (srv->Counts().open > n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  TestPKI pki;
  TLSConfig cfg;
  std::shared_ptr<TLSServerContext> tls;  // the port's, to count what it signed for
  std::unique_ptr<http::Server> srv;
};

}  // namespace kwo::relay
