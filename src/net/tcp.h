// Socket connections: TCP dialing and listening, and a connected in-memory pair for tests. Sockets
// are non-blocking; a call that would block waits in poll() until its deadline, so every read and
// write honours the deadline set on the connection, and Close() from another thread (a shutdown())
// wakes it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "net/conn.h"

namespace kwo::net {

// A connection over one socket descriptor, which it owns and closes when destroyed.
class SocketConn final : public Conn {
 public:
  // Takes ownership of fd (made non-blocking here).
  SocketConn(int fd, std::string network, std::string local, std::string remote);
  // A connection a listener accepted non-blocking: its local address is asked of the socket only
  // when someone wants it (an accept then costs no system call beyond its own).
  struct Accepted {};
  SocketConn(Accepted, int fd, std::string remote);
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(ByteSpan b) override;
  Status WriteGather(std::span<const ByteSpan> pieces) override;
  // One read that never waits: the bytes read, or 0 when none have come yet; ErrEOF at the end.
  Result<size_t> TryRead(std::span<uint8_t> buf);
  // One gathered send that never waits: the bytes the socket took, 0 when it had no room.
  Result<size_t> TryWriteGather(std::span<const ByteSpan> pieces);
  void Close() override;
  void SetReadDeadline(Deadline d) override { readDeadline_.store(d.time_since_epoch().count()); }
  void SetWriteDeadline(Deadline d) override { writeDeadline_.store(d.time_since_epoch().count()); }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override;
  int PollFd() const override { return fd_; }

 private:
  // Waits until fd is ready for events or the deadline passes; false on time-out.
  bool WaitReady(short events, int64_t deadline) const;
  // One sendmsg over the pieces from byte skip of piece first on (at most 64 of them); its result.
  ssize_t sendOnce(std::span<const ByteSpan> pieces, size_t first, size_t skip, int flags) const;
  // The error of a failed call, as Read and Write report it.
  Error callError(std::string_view op, int e) const;
  Error OpError(std::string_view op, const Error& cause) const;

  int fd_;
  std::string network_, local_, remote_;
  // An accepted connection's local address is asked of the socket once, on first use.
  bool localOnDemand_ = false;
  mutable std::once_flag localOnce_;
  mutable std::string askedLocal_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0}, writeDeadline_{0};  // steady-clock ticks; 0 = none
};

using TcpConn = SocketConn;

// Connects to "host:port" (a name is resolved; each address is tried in turn) within timeout.
// Failures read "dial tcp <addr>: connect: connection refused", "dial tcp <addr>: i/o timeout"
// (testing as ErrTimeout), "dial tcp: lookup <host>: <reason>".
Result<std::unique_ptr<Conn>> Dial(std::string_view addr, std::chrono::nanoseconds timeout);

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection. After Close() (from any thread) it returns an error testing as
  // ErrClosed, also when it was already waiting, and the port takes no more connections.
  Result<std::unique_ptr<Conn>> Accept();
  // A connection that is waiting now, taken without waiting: null when none is. After Close() an
  // error testing as ErrClosed.
  Result<std::unique_ptr<Conn>> TryAccept();
  // The listening socket: readable when a connection waits (or once closed). The listener's own.
  int Fd() const { return fd_; }
  void Close();
  // The bound address, "127.0.0.1:40123" (the real port when 0 was asked for).
  std::string Addr() const { return addr_; }

 private:
  friend Result<std::unique_ptr<Listener>> Listen(std::string_view, int);
  Listener(int fd, int wakeFd, std::string addr) : fd_(fd), wakeFd_(wakeFd), addr_(std::move(addr)) {}
  int fd_;
  int wakeFd_;  // an eventfd that Close() makes readable to end a waiting Accept
  std::string addr_;
  std::atomic<bool> closed_{false};
};

// Listens on "host:port"; an empty host listens on every address. backlog is the kernel's queue of
// connections not yet accepted.
Result<std::unique_ptr<Listener>> Listen(std::string_view addr, int backlog = SOMAXCONN);

// Two connected ends of an in-memory socket pair; end a's local name is nameA and its remote name
// nameB, and the other way round for end b.
using ConnPair = std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>;
Result<ConnPair> Pipe(std::string nameA = "pipe:a", std::string nameB = "pipe:b");

}  // namespace kwo::net
