// The relay stream multiplexer: many byte streams and a small control channel over one WebSocket.
// Each binary message carries one mux frame: op (1 byte), stream id (u32 LE, 0 = control), payload
// length (u32 LE), payload. Clients open odd ids, servers even ones.
//
// One read thread per Session feeds the streams and the control waiters: a thread of the session's
// own, or the caller's (a served session, which hands streams the other side opens and control
// messages to the server's handlers on that thread instead of queueing them). Every peer-facing store
// is bounded: a stream buffers at most kMaxStreamBuffer bytes (kMaxUnacceptedBuffer before it is
// accepted), at most kMaxWaitingStreams opened by the other side wait to be accepted (every one of
// them is offered to Accept in order; one more is refused with a close), and ids
// closed recently are remembered (bounded) so that late frames for them are dropped rather than
// opening a new stream. Locks are never nested: the session's mu_, ctrlMu_, acceptMu_ and each
// stream's rmu_ are released before any send.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/mutex.h"
#include "net/conn.h"
#include "relay/ws.h"

namespace kwo::relay {

inline const ErrorId ErrConcurrentRequest{"relay: concurrent control request"};
inline const ErrorId ErrConcurrentWait{"relay: concurrent control wait"};
inline const ErrorId ErrControlTimeout{"relay: control timeout"};
inline const ErrorId ErrClosedPipe{"io: read/write on closed pipe"};

enum MuxOp : uint8_t {
  kOpHello = 1,
  kOpDirRequest = 16,
  kOpDirReply = 17,
  kOpPing = 18,
  kOpPong = 19,
  kOpOpenStatus = 0x21,
  kOpSource = 0x22,
  kOpData = 0x30,
  kOpStreamClose = 0x31,
};

inline constexpr size_t kMuxHeader = 9;
inline constexpr size_t kMaxChunk = 65536;
inline constexpr size_t kMaxWaitingStreams = 64;
inline constexpr size_t kMaxStreamBuffer = 32u << 20;
inline constexpr size_t kMaxUnacceptedBuffer = 256u << 10;
inline constexpr size_t kRecentClosedMax = 4096;
inline constexpr std::chrono::minutes kRecentClosedFor{5};
inline constexpr std::chrono::seconds kDefaultControlTimeout{5};

// Builds one mux frame.
Bytes EncodeMuxFrame(uint8_t op, uint32_t id, ByteSpan payload);

class Session;

// One relayed byte stream, usable wherever a connection is.
class Stream final : public net::Conn {
 public:
  Stream(std::weak_ptr<Session> s, uint32_t id, bool accepted) : s_(std::move(s)), id_(id), accepted_(accepted) {}

  Result<size_t> Read(std::span<uint8_t> buf) override EXCLUDES(rmu_);
  Status Write(ByteSpan b) override EXCLUDES(rmu_, wmu_);
  // Closes the local side: one 0x31, later writes fail, a waiting Read ends.
  void Close() override EXCLUDES(rmu_);
  void SetReadDeadline(net::Deadline d) override EXCLUDES(rmu_);
  void SetWriteDeadline(net::Deadline) override {}
  // Copies up to out.size() unread bytes without taking them; how many were copied.
  size_t Peek(std::span<uint8_t> out) EXCLUDES(rmu_);
  // Whether the other side has closed its end.
  bool RemoteClosed() EXCLUDES(rmu_);
  std::string RemoteAddr() const override { return "relay"; }
  std::string LocalAddr() const override { return "relay"; }
  uint32_t ID() const { return id_; }
  // The bytes sent before the first error (for a Write that failed part-way).
  size_t LastWritten() const { return lastWritten_.load(); }

 private:
  friend class Session;
  // Read-thread side. push/pushPrefixed return false when the bytes would overflow the buffer.
  bool push(ByteSpan data) EXCLUDES(rmu_);
  bool pushPrefixed(uint8_t op, ByteSpan content) EXCLUDES(rmu_);
  void remoteClose() EXCLUDES(rmu_);
  // Drops the buffer and marks the stream closed on both sides (overflow or refused data).
  void abort() EXCLUDES(rmu_);
  // The session ended: wake a waiting Read.
  void wake() EXCLUDES(rmu_);
  bool isClosed() EXCLUDES(rmu_);
  size_t limit() const { return accepted_.load() ? kMaxStreamBuffer : kMaxUnacceptedBuffer; }

  const std::weak_ptr<Session> s_;
  const uint32_t id_;
  std::atomic<bool> accepted_;
  std::atomic<size_t> lastWritten_{0};
  Mutex rmu_;
  std::condition_variable rcv_;
  // Received bytes: rbuf_[rpos_, end) is unread; compacted as it is read.
  Bytes rbuf_ GUARDED_BY(rmu_);
  size_t rpos_ GUARDED_BY(rmu_) = 0;
  size_t buffered() const REQUIRES(rmu_) { return rbuf_.size() - rpos_; }
  bool closed_ GUARDED_BY(rmu_) = false;
  bool remoteClosed_ GUARDED_BY(rmu_) = false;
  bool sessionDone_ GUARDED_BY(rmu_) = false;
  net::Deadline readDeadline_ GUARDED_BY(rmu_){};
  Mutex wmu_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Called by the read thread before a data frame is buffered; false drops the frame and closes
  // the stream (the gateway charges its byte budgets here).
  using DataHook = std::function<bool(uint32_t id, size_t n)>;
  // A served session's handler of a stream the other side opened: called on the read thread after
  // every frame for it (its first included) until the handler adopts or closes it.
  using OpenHandler = std::function<void(const std::shared_ptr<Stream>&)>;
  // A served session's handler of control messages: called on the read thread before any waiter;
  // true when it took the message.
  using ControlHandler = std::function<bool(uint8_t op, ByteSpan payload)>;

  // Takes ws and starts the read thread.
  static std::shared_ptr<Session> NewSession(std::unique_ptr<WSConn> ws, bool isClient, DataHook hook = {});
  // A session read by whoever calls Serve: no thread of its own.
  static std::shared_ptr<Session> NewServedSession(std::unique_ptr<WSConn> ws, bool isClient, DataHook hook,
                                                   OpenHandler onOpen, ControlHandler onControl);
  // Reads until the session ends, then closes it (a served session only).
  void Serve();
  // Takes a stream the open handler was given as accepted: it leaves the waiting count and may
  // buffer as much as any accepted stream.
  void Adopt(const std::shared_ptr<Stream>& st) EXCLUDES(mu_);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new stream with the next own id; nothing is sent until it writes.
  std::shared_ptr<Stream> Open() EXCLUDES(mu_);
  // Ends the session (once): every waiter ends with net::ErrEOF and the WebSocket is closed.
  Status Close() EXCLUDES(mu_, ctrlMu_, acceptMu_);
  // The next stream the other side opened; net::ErrEOF once the session has ended.
  Result<std::shared_ptr<Stream>> Accept() EXCLUDES(mu_, acceptMu_);
  bool Done() const { return done_.load(); }
  // Blocks until the session has ended.
  void WaitDone() EXCLUDES(acceptMu_);

  Status send(uint8_t op, uint32_t id, ByteSpan payload);
  Result<Bytes> request(uint8_t op, uint8_t replyOp, ByteSpan payload, std::chrono::nanoseconds timeout)
      EXCLUDES(ctrlMu_);
  Result<Bytes> WaitControl(uint8_t op, std::chrono::nanoseconds timeout) EXCLUDES(ctrlMu_);

  WSConn& ws() { return *ws_; }
  bool IsClient() const { return isClient_; }
  // Registered streams (tests and metrics).
  size_t StreamCount() EXCLUDES(mu_);

  // One mux message as the read thread handles it (the fuzz target feeds these directly).
  void handleMessage(ByteSpan msg) EXCLUDES(mu_, ctrlMu_, acceptMu_);

 private:
  friend class Stream;
  struct Waiter {
    std::optional<Bytes> reply;
  };

  Session(std::unique_ptr<WSConn> ws, bool isClient, DataHook hook, OpenHandler onOpen = {},
          ControlHandler onControl = {});
  void readLoop();
  void dispatchControl(uint8_t op, ByteSpan payload) EXCLUDES(ctrlMu_);
  Result<Bytes> waitFor(uint8_t op, const std::shared_ptr<Waiter>& w, std::chrono::nanoseconds timeout)
      EXCLUDES(ctrlMu_);
  // Removes id from the stream table, remembering it as recently closed.
  void forget(uint32_t id) EXCLUDES(mu_, acceptMu_);
  // Aborts a stream on our side and tells the other side.
  void closeOverflowing(const std::shared_ptr<Stream>& st);
  bool recentlyClosed(uint32_t id) REQUIRES(mu_);

  std::unique_ptr<WSConn> ws_;
  const bool isClient_;
  const DataHook hook_;
  const OpenHandler onOpen_;
  const ControlHandler onControl_;

  Mutex mu_;
  uint32_t nextID_ GUARDED_BY(mu_);
  std::map<uint32_t, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  std::set<uint32_t> waiting_ GUARDED_BY(mu_);  // opened by the other side, not yet accepted
  std::deque<std::pair<uint32_t, std::chrono::steady_clock::time_point>> recentOrder_ GUARDED_BY(mu_);
  std::unordered_set<uint32_t> recent_ GUARDED_BY(mu_);

  Mutex acceptMu_;
  std::condition_variable acceptCv_;
  std::deque<std::shared_ptr<Stream>> acceptQ_ GUARDED_BY(acceptMu_);
  bool acceptDone_ GUARDED_BY(acceptMu_) = false;

  Mutex ctrlMu_;
  std::condition_variable ctrlCv_;
  std::map<uint8_t, std::shared_ptr<Waiter>> ctrlWait_ GUARDED_BY(ctrlMu_);
  bool ctrlDone_ GUARDED_BY(ctrlMu_) = false;

  std::atomic<bool> done_{false};
  std::thread reader_;
};

// A connection shown under fixed address names (a relayed peer in logs and peer lists).
class NamedConn final : public net::Conn {
 public:
  NamedConn(std::shared_ptr<net::Conn> inner, std::string remote, std::string local)
      : inner_(std::move(inner)), remote_(std::move(remote)), local_(std::move(local)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  Status Write(ByteSpan b) override { return inner_->Write(b); }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

 private:
  std::shared_ptr<net::Conn> inner_;
  std::string remote_, local_;
};

// An address known only by its text; its network is "relay".
struct namedAddr {
  std::string text;
  std::string Network() const { return "relay"; }
  const std::string& String() const { return text; }
};

}  // namespace kwo::relay
