// The anchor for the RPC server's request rate: a bare HTTP/1.1 server that answers every request
// with the same fixed bytes the RPC server sends for getblockcount on an empty chain, so wrk
// measures what the kernel and a minimal event loop cost and nothing else. One epoll loop per
// thread on one shared listening socket; each read is split into requests by their heads and
// Content-Length, and the answers to a read leave in one send. Prints "listening <addr>" and
// serves until standard input closes.
//
//   rpc_static_server [host:port, default 127.0.0.1:0] [threads, default 2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 37\r\n\r\n"
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":-1}\n";

std::atomic<bool> stopping{false};

// Bytes of the first whole request in in (head and body), 0 when it is not complete yet.
size_t WholeRequest(std::string_view in) {
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  size_t body = 0;
  std::string_view head = in.substr(0, end + 2);
  for (size_t pos = 0; pos < head.size();) {
    size_t eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    constexpr std::string_view kLen = "content-length:";
    if (line.size() > kLen.size() && strncasecmp(line.data(), kLen.data(), kLen.size()) == 0)
      body = std::strtoull(std::string(line.substr(kLen.size())).c_str(), nullptr, 10);
  }
  const size_t whole = end + 4 + body;
  return in.size() >= whole ? whole : 0;
}

void Loop(int lfd) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN | EPOLLEXCLUSIVE;
  lev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
  std::unordered_map<int, std::string> pending;
  std::vector<epoll_event> evs(256);
  std::string out;
  char buf[16384];
  while (!stopping.load(std::memory_order_relaxed)) {
    const int n = epoll_wait(ep, evs.data(), int(evs.size()), 200);
    for (int i = 0; i < n; ++i) {
      const int fd = evs[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          const int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
          pending[c];
        }
        continue;
      }
      std::string& in = pending[fd];
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        pending.erase(fd);
        continue;
      }
      in.append(buf, size_t(r));
      out.clear();
      for (size_t whole; (whole = WholeRequest(in)) > 0;) {
        in.erase(0, whole);
        out.append(kAnswer);
      }
      if (!out.empty()) (void)!send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }
  for (auto& [fd, in] : pending) close(fd);
  close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  const size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(std::atoi(addr.substr(colon + 1).c_str())));
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    std::cerr << "rpc_static_server: bad address " << addr << "\n";
    return 1;
  }
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 4096) != 0) {
    std::cerr << "rpc_static_server: " << std::strerror(errno) << "\n";
    return 1;
  }
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
  std::cout << "listening " << host << ":" << ntohs(sa.sin_port) << std::endl;
  std::vector<std::thread> loops;
  for (int i = 0; i < threads; ++i) loops.emplace_back(Loop, lfd);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  stopping = true;
  for (auto& t : loops) t.join();
  close(lfd);
  return 0;
}
