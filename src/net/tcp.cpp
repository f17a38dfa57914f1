#include "net/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/gofmt.h"
#include "net/addr.h"

namespace kwo::net {

namespace {

// strerror in the lower-case form the node's messages use ("connection refused").
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);  // a failure shows as a blocking call; never seen on Linux
}

// Milliseconds poll() may wait before deadline (in steady ticks; 0 = forever); -1 = forever, 0 = passed.
int PollTimeout(int64_t deadline) {
  if (deadline == 0) return -1;
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (now >= deadline) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::duration(deadline - now)).count() + 1;
  return ms > 1'000'000'000 ? 1'000'000'000 : int(ms);
}

std::string SockaddrText(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    auto ip = IP::FromBytes(ByteSpan(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4));
    return JoinHostPort(ip->String(), ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    auto ip = IP::FromBytes(ByteSpan(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16));
    return JoinHostPort(ip->String(), ntohs(sin6->sin6_port));
  }
  return "";
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}
std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}

}  // namespace

SocketConn::SocketConn(int fd, std::string network, std::string local, std::string remote)
    : fd_(fd), network_(std::move(network)), local_(std::move(local)), remote_(std::move(remote)) {
  SetNonBlocking(fd_);
}

SocketConn::SocketConn(Accepted, int fd, std::string remote)
    : fd_(fd), network_("tcp"), remote_(std::move(remote)), localOnDemand_(true) {}

SocketConn::~SocketConn() { ::close(fd_); }

std::string SocketConn::LocalAddr() const {
  if (!localOnDemand_) return local_;
  std::call_once(localOnce_, [this] { askedLocal_ = LocalText(fd_); });
  return askedLocal_;
}

void SocketConn::Close() {
  // shutdown(), not close(): a thread blocked in Read or Write on this descriptor wakes with an end of
  // stream, and the number stays ours until the destructor, so it cannot be reused under that thread.
  // Once is enough: every owner may close.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

Error SocketConn::OpError(std::string_view op, const Error& cause) const {
  return Wrap(Sprintf("%s %s %s->%s", std::string(op), network_, LocalAddr(), remote_), cause);
}

bool SocketConn::WaitReady(short events, int64_t deadline) const {
  for (;;) {
    int timeout = PollTimeout(deadline);
    if (timeout == 0) return false;
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the next call report the error
    // Time-out or signal: re-read the deadline, which another thread may have moved.
  }
}

Error SocketConn::callError(std::string_view op, int e) const {
  if (closed_.load()) return OpError(op, ErrClosed);
  return OpError(op, Error(ErrnoText(e)));
}

Result<size_t> SocketConn::Read(std::span<uint8_t> buf) {
  for (;;) {
    auto n = TryRead(buf);
    if (!n || *n > 0) return n;
    if (!WaitReady(POLLIN, readDeadline_.load())) return Fail(OpError("read", ErrTimeout));
  }
}

Result<size_t> SocketConn::TryRead(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_.load()) return Fail(OpError("read", ErrClosed));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return size_t(n);
    if (n == 0) {
      if (closed_.load()) return Fail(OpError("read", ErrClosed));
      return Fail(ErrEOF);
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return size_t{0};
    return Fail(callError("read", e));
  }
}

Status SocketConn::Write(ByteSpan b) {
  const ByteSpan one[] = {b};
  return SocketConn::WriteGather(one);
}

ssize_t SocketConn::sendOnce(std::span<const ByteSpan> pieces, size_t first, size_t skip, int flags) const {
  constexpr size_t kMaxIov = 64;
  iovec iov[kMaxIov];
  size_t n = 0;
  for (size_t i = first; i < pieces.size() && n < kMaxIov; ++i) {
    const size_t off = i == first ? skip : 0;
    if (pieces[i].size() == off) continue;
    iov[n].iov_base = const_cast<uint8_t*>(pieces[i].data() + off);
    iov[n].iov_len = pieces[i].size() - off;
    ++n;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  return ::sendmsg(fd_, &msg, flags | MSG_NOSIGNAL);
}

Result<size_t> SocketConn::TryWriteGather(std::span<const ByteSpan> pieces) {
  for (;;) {
    if (closed_.load()) return Fail(OpError("write", ErrClosed));
    const ssize_t sent = sendOnce(pieces, 0, 0, MSG_DONTWAIT);
    if (sent >= 0) return size_t(sent);
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return size_t{0};
    return Fail(callError("write", e));
  }
}

Status SocketConn::WriteGather(std::span<const ByteSpan> pieces) {
  // One sendmsg over every piece; after a partial send the rest of the vector is sent again from
  // where it stopped.
  size_t first = 0;  // the piece the next send starts in
  size_t skip = 0;   // bytes of that piece already sent
  while (first < pieces.size()) {
    if (pieces[first].size() == skip) {
      ++first;
      skip = 0;
      continue;
    }
    if (closed_.load()) return Fail(OpError("write", ErrClosed));
    ssize_t sent = sendOnce(pieces, first, skip, 0);
    if (sent > 0) {
      size_t left = size_t(sent);
      while (left > 0) {
        const size_t here = std::min(left, pieces[first].size() - skip);
        skip += here;
        left -= here;
        if (skip == pieces[first].size()) {
          ++first;
          skip = 0;
        }
      }
      continue;
    }
    int e = sent < 0 ? errno : EAGAIN;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (!WaitReady(POLLOUT, writeDeadline_.load())) return Fail(OpError("write", ErrTimeout));
      continue;
    }
    return Fail(callError("write", e));
  }
  return Ok();
}

Result<std::unique_ptr<Conn>> Dial(std::string_view addr, std::chrono::nanoseconds timeout) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Wrap("dial tcp " + std::string(addr), hp.error()));
  auto port = ParsePort(hp->port);
  if (!port) return Fail(Wrap("dial tcp " + std::string(addr), port.error()));
  int64_t deadline = DeadlineIn(timeout).time_since_epoch().count();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string host = hp->host.empty() ? "localhost" : hp->host;
  int gai = ::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res);
  if (gai != 0) return Fail(Error(Sprintf("dial tcp: lookup %s: %s", host, ::gai_strerror(gai))));

  Error last("dial tcp " + std::string(addr) + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    std::string target = SockaddrText(*reinterpret_cast<sockaddr_storage*>(ai->ai_addr));
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Error(Sprintf("dial tcp %s: socket: %s", target, ErrnoText(errno)));
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int e = r == 0 ? 0 : errno;
    if (e == EINPROGRESS || e == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int pr;
      do {
        pr = ::poll(&p, 1, PollTimeout(deadline));
      } while (pr < 0 && errno == EINTR);
      if (pr == 0) {
        ::close(fd);
        last = Wrap("dial tcp " + target, ErrTimeout);
        break;  // the time-out covers the whole dial
      }
      socklen_t len = sizeof e;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    }
    if (e != 0) {
      ::close(fd);
      last = Error(Sprintf("dial tcp %s: connect: %s", target, ErrnoText(e)));
      continue;
    }
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // latency only; the link works without
    ::freeaddrinfo(res);
    return std::unique_ptr<Conn>(new SocketConn(fd, "tcp", LocalText(fd), PeerText(fd)));
  }
  ::freeaddrinfo(res);
  return Fail(last);
}

Listener::~Listener() {
  ::close(fd_);
  ::close(wakeFd_);
}

void Listener::Close() {
  closed_.store(true);
  // Stops the kernel from completing further handshakes on the port now (queued ones are reset);
  // the descriptor itself is closed by the owner.
  ::shutdown(fd_, SHUT_RDWR);
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);  // an eventfd write only fails on overflow, which still wakes
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    // Taken at once while connections wait (the listening socket never blocks); the wait comes
    // only when none does, so a busy listener costs one call a connection.
    auto c = TryAccept();
    if (!c || *c) return c;
    // None waits (or another waiter took it): wait for the next, or the close.
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(Error("accept tcp " + addr_ + ": poll: " + ErrnoText(errno)));
  }
}

Result<std::unique_ptr<Conn>> Listener::TryAccept() {
  for (;;) {
    if (closed_.load()) return Fail(Wrap("accept tcp " + addr_, ErrClosed));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // The client gave up before we got to it: the next.
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return std::unique_ptr<Conn>();
      // A close that came between the look at the flag and the call (the socket shut down under
      // it) is still a close.
      if (closed_.load()) return Fail(Wrap("accept tcp " + addr_, ErrClosed));
      return Fail(Error("accept tcp " + addr_ + ": " + ErrnoText(e)));
    }
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // latency only
    return std::unique_ptr<Conn>(new SocketConn(SocketConn::Accepted{}, fd, SockaddrText(ss)));
  }
}

Result<std::unique_ptr<Listener>> Listen(std::string_view addr, int backlog) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Wrap("listen tcp " + std::string(addr), hp.error()));
  auto port = ParsePort(hp->port);
  if (!port) return Fail(Wrap("listen tcp " + std::string(addr), port.error()));

  addrinfo hints{};
  hints.ai_family = hp->host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const char* node = hp->host.empty() ? nullptr : hp->host.c_str();
  int gai = ::getaddrinfo(node, hp->port.c_str(), &hints, &res);
  if (gai != 0 && node == nullptr) {
    hints.ai_family = AF_INET;  // a host without IPv6 listens on every IPv4 address
    gai = ::getaddrinfo(node, hp->port.c_str(), &hints, &res);
  }
  if (gai != 0) return Fail(Error(Sprintf("listen tcp %s: lookup: %s", std::string(addr), ::gai_strerror(gai))));

  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return Fail(Error(Sprintf("listen tcp %s: socket: %s", std::string(addr), ErrnoText(errno))));
  }
  int one = 1, zero = 0;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // a restart may reuse a port in TIME_WAIT
  if (res->ai_family == AF_INET6 && node == nullptr)
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);  // both families on one socket
  int r = ::bind(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (r != 0 || ::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error(Sprintf("listen tcp %s: bind: %s", std::string(addr), ErrnoText(e))));
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error(Sprintf("listen tcp %s: eventfd: %s", std::string(addr), ErrnoText(e))));
  }
  return std::unique_ptr<Listener>(new Listener(fd, wake, LocalText(fd)));
}

Result<ConnPair> Pipe(std::string nameA, std::string nameB) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail(Error("socketpair: " + ErrnoText(errno)));
  }
  return ConnPair{std::make_unique<SocketConn>(fds[0], "unix", nameA, nameB),
                  std::make_unique<SocketConn>(fds[1], "unix", nameB, nameA)};
}

}  // namespace kwo::net
