// Connections waiting for their hello, on an event loop of their own (one thread for all): a client
// that upgrades and says nothing, over TLS or not, costs a socket and a small record, never a
// thread. Frames are
// taken from the bytes as they arrive, so memory grows only with what came; the hello, once whole,
// is handed on with the bytes after it, and only then does the connection get a thread.
//
// Waits are bounded three ways: each by a deadline for everything before its hello, all of them by
// a count (a new connection past it ends the oldest wait, so waits that are merely kept open never
// lock out a client that says its hello at once), and the bytes they hold by a budget (past it the
// wait holding the most ends first).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/mutex.h"
#include "net/conn.h"

namespace kwo::relay {

// The largest message read before a session is admitted: a hello with its key, signature and a
// generous address and caps. Before admission at most kMaxBeforeHello bytes are read in all.
inline constexpr size_t kMaxHelloMessage = 16u << 10;
inline constexpr size_t kMaxBeforeHello = 64u << 10;
// Waits at once in all, and the bytes they may hold between them.
inline constexpr size_t kMaxHelloWaits = 16384;
inline constexpr uint64_t kHelloWaitBytes = 32u << 20;

// What came before the admission: the hello's payload, and the first directory request and ping
// that came before it (answered once the session is admitted).
struct EarlyControl {
  Bytes hello;
  std::optional<Bytes> dir, ping;
  size_t total = 0;  // bytes of messages taken so far

  // Takes one message read before the hello (size counted toward the cap): true once it was the
  // hello, an error once more than a hello's worth has come. Stream frames are dropped: no stream
  // is served before admission.
  Result<bool> Take(ByteSpan msg);
  // Counts n more bytes read before the hello (a control frame's): an error past the cap.
  Status Count(size_t n);
};

class HelloLoop {
 public:
  struct Limits {
    std::chrono::nanoseconds wait{};
    size_t maxWaits = kMaxHelloWaits;
    uint64_t maxBytes = kHelloWaitBytes;
  };
  // The hello came: conn's session starts with rest (bytes after the hello, not yet read) and, first
  // of all, writes unsent (a pong the socket did not take whole yet).
  using OnHello = std::function<void(std::shared_ptr<net::Conn> conn, Bytes rest, Bytes unsent, EarlyControl early,
                                     const std::string& ip)>;
  // The wait ended without a hello; conn has been closed.
  using OnEnd = std::function<void(const std::shared_ptr<net::Conn>& conn, const std::string& ip)>;

  // Starts the loop's thread; ErrNoThread when none can be had.
  static Result<std::unique_ptr<HelloLoop>> Start(Limits limits, OnHello onHello, OnEnd onEnd);
  // Ends every wait and joins the thread.
  ~HelloLoop();
  HelloLoop(const HelloLoop&) = delete;
  HelloLoop& operator=(const HelloLoop&) = delete;

  // Waits for the hello of conn, whose bytes so far are buffered: a plain socket connection, or
  // one whose bytes pass through a layer driven from memory (TLS, net::MemoryLayer), which the
  // loop feeds from the socket and whose plain bytes it takes, a few records a step. unsent is
  // what the socket has not yet taken of the upgrade's answer (on a layered link: what the layer
  // holds to send, unsent then empty): it is sent first, as the socket takes it, under the same
  // deadline, so no thread waits on a client that does not read. Exactly one of the callbacks
  // hears of it, on the loop's thread or (once closed) on this one. A layered link's session
  // starts once its layer has sent all it made, and its own reads then begin with what the layer
  // still holds.
  void Add(std::shared_ptr<net::Conn> conn, Bytes buffered, std::string ip, Bytes unsent = {}) EXCLUDES(mu_);
  // Ends every wait; a later Add ends its wait at once.
  void Close() EXCLUDES(mu_);
  size_t Waits() const;

 private:
  struct Impl;
  explicit HelloLoop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kwo::relay
