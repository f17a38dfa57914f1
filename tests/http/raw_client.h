// A client that writes raw HTTP bytes over loopback and reads replies as sent, so tests see exactly
// when the server answers, what it leaves unread and when it closes.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "net/tcp.h"

namespace kwo::http::testing {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::vector<std::pair<std::string, std::string>> ordered;  // as sent, in order
  std::string body;
};

class RawClient {
 public:
  explicit RawClient(const std::string& addr) {
    auto c = net::Dial(addr, std::chrono::seconds(5));
    EXPECT_TRUE(c) << c.error().message();
    if (c) conn_ = std::move(*c);
  }
  // Connects from a chosen loopback source address ("127.0.0.2"), so one test plays two clients.
  RawClient(const std::string& addr, const std::string& fromIP) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, fromIP.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    const auto colon = addr.rfind(':');
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &dst.sin_addr);
    dst.sin_port = htons(uint16_t(std::stoi(addr.substr(colon + 1))));
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
    EXPECT_TRUE(ok) << "connect from " << fromIP << ": " << std::strerror(errno);
    if (ok) {
      conn_ = std::make_unique<net::SocketConn>(fd, "tcp", fromIP, addr);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  bool ok() const { return conn_ != nullptr; }
  bool Send(std::string_view bytes) {
    return bool(conn_->Write(ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  }
  // Reads one reply (Content-Length framed); nullopt when the connection ends first. A reply to
  // HEAD (headOnly) has no body whatever its Content-Length says.
  std::optional<Reply> Read(bool headOnly = false) {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply r;
    std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    size_t pos = head.find("\r\n");
    std::string status = head.substr(0, pos);
    r.status = std::stoi(status.substr(status.find(' ') + 1, 3));
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = std::string(TrimSpace(line.substr(colon + 1)));
      r.ordered.emplace_back(line.substr(0, colon), r.headers[name]);
      pos = next;
    }
    size_t len = !headOnly && r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (in_.size() < len) {
      if (!fill()) return std::nullopt;
    }
    r.body = in_.substr(0, len);
    in_.erase(0, len);
    return r;
  }
  // True when the server closes the connection (reads until end of stream, with a generous cap).
  bool WaitClosed() {
    conn_->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(30)));
    while (fill()) {
    }
    return !timedOut_;
  }
  std::string Leftover() const { return in_; }
  net::Conn& conn() { return *conn_; }

 private:
  bool fill() {
    uint8_t b[4096];
    auto n = conn_->Read(b);
    if (!n) {
      timedOut_ = n.error().Is(net::ErrTimeout);
      return false;
    }
    in_.append(reinterpret_cast<const char*>(b), *n);
    return true;
  }
  std::unique_ptr<net::Conn> conn_;
  std::string in_;
  bool timedOut_ = false;
};

// n clients from 50 loopback addresses (net + "1" .. net + "50", as an attack would come: each
// address holds its own share), each having sent the given pieces; a failed send fails the test.
inline std::vector<std::unique_ptr<RawClient>> Crowd(const std::string& addr, int n, const std::string& net,
                                                     const std::vector<std::string>& pieces) {
  std::vector<std::unique_ptr<RawClient>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_unique<RawClient>(addr, net + std::to_string(1 + i % 50)));
    for (const auto& piece : pieces) EXPECT_TRUE(out.back()->Send(piece));
  }
  return out;
}

inline std::string Post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// One request on a fresh connection and its answer, within wait (nullopt when none came).
inline std::optional<Reply> SendOnce(const std::string& addr, const std::string& request,
                                     std::chrono::nanoseconds wait = std::chrono::seconds(10)) {
  RawClient c(addr);
  if (!c.ok()) return std::nullopt;
  c.conn().SetReadDeadline(net::DeadlineIn(wait));
  if (!c.Send(request)) return std::nullopt;
  return c.Read();
}

// A request that announces a body of 2e18 bytes and sends none: the answer (nullopt when the
// connection ends first).
inline std::optional<Reply> AnnounceHugeBody(const std::string& addr, std::string_view method, std::string_view target) {
  return SendOnce(addr,
                  std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: 2000000000000000000\r\n\r\n",
                  std::chrono::seconds(30));
}

// The threads of this process now, as the kernel counts them.
inline size_t ThreadsOfThisProcess() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

// Handlers that wait until the test lets them go, counted as they arrive.
class Gate {
 public:
  // Counts the caller in and waits until the gate opens, or at most limit.
  void Wait(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, limit, [this] { return open_; });
  }
  // Whether n callers are waiting (or have waited) within limit.
  bool AwaitWaiting(int n, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace kwo::http::testing
