// A loopback HTTP server that records each request and answers with canned bytes, so client tests
// control exactly what a node sends: malformed members, stalls, oversized bodies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kwo::rpcclient::testing {

class FixtureServer {
 public:
  // handler writes the whole reply to fd for the request text it is given.
  using Handler = std::function<void(int fd, const std::string& request)>;

  explicit FixtureServer(Handler h) : h_(std::move(h)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { loop(); });
  }
  ~FixtureServer() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    th_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return reqs_;
  }

  // A complete reply with this status and JSON body.
  static std::string Reply(const std::string& body, int status = 200) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  static void WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // A handler answering every request with body.
  static Handler Always(std::string body, int status = 200) {
    return [body, status](int fd, const std::string&) { WriteAll(fd, Reply(body, status)); };
  }

 private:
  void loop() {
    while (!stop_) {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string req = readRequest(fd);
      {
        std::lock_guard<std::mutex> lk(mu_);
        reqs_.push_back(req);
      }
      h_(fd, req);
      ::close(fd);
    }
  }
  static std::string readRequest(int fd) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      auto hdrEnd = buf.find("\r\n\r\n");
      if (hdrEnd != std::string::npos) {
        size_t want = 0;
        auto p = buf.find("Content-Length: ");
        if (p != std::string::npos && p < hdrEnd) want = std::stoul(buf.substr(p + 16));
        if (buf.size() >= hdrEnd + 4 + want) return buf;
      }
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return buf;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }

  Handler h_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> reqs_;
  std::thread th_;
};

}  // namespace kwo::rpcclient::testing
