// A client of a streamed HTTP answer on loopback over a plain socket: sends one GET, reads the
// head, then hands out the body one chunk at a time, so a test sees each piece the server flushed
// as it was flushed. Every read waits at most readLimit; a stalled server fails the read instead
// of hanging the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/time_scale.h"

namespace kwo::product::testing {

class StreamClient {
 public:
  // addr is "127.0.0.1:port".
  StreamClient(const std::string& addr, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& headers,
               std::chrono::seconds readLimit = std::chrono::seconds(20)) {
    const size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.substr(colon + 1).c_str())));
    if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{static_cast<time_t>(kwo::testing::Scaled(readLimit).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      Close();
      return;
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + addr + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      Close();
      return;
    }
    const size_t end = readUntil("\r\n\r\n");
    if (end == std::string::npos) return;
    head_ = buf_.substr(0, end);
    buf_.erase(0, end + 4);
  }
  ~StreamClient() { Close(); }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // The status line and headers; empty when no head arrived.
  const std::string& Head() const { return head_; }
  // The next chunk of a chunked body; none when the stream ended, failed or stalled.
  std::optional<std::string> NextChunk() {
    const size_t eol = readUntil("\r\n");
    if (eol == std::string::npos) return std::nullopt;
    const size_t size = std::strtoul(buf_.substr(0, eol).c_str(), nullptr, 16);
    buf_.erase(0, eol + 2);
    if (size == 0) return std::nullopt;
    while (buf_.size() < size + 2)
      if (!fill()) return std::nullopt;
    std::string chunk = buf_.substr(0, size);
    buf_.erase(0, size + 2);
    return chunk;
  }
  // Ends a read blocked in another thread (the socket stays open until Close).
  void Shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  // Goes away without a word, as a closed browser tab does.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill() {
    if (fd_ < 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  size_t readUntil(const std::string& marker) {
    for (;;) {
      if (const size_t at = buf_.find(marker); at != std::string::npos) return at;
      if (!fill()) return std::string::npos;
    }
  }

  int fd_ = -1;
  std::string buf_, head_;
};

}  // namespace kwo::product::testing
