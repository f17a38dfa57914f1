// The server's inside, shared by the thread-per-connection path (ServeConn) and the event loop:
// Beast's stream concept over a net::Conn, the state of one request, and the code that runs a
// request whose head has been read. Not for use outside src/http.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "http/server.h"
#include "net/conn.h"
#include "net/tcp.h"

namespace kwo::http {

namespace detail {

// Tells the event loop that the thread running this request is about to wait on something that
// lasts as long as the client (or the handler) makes it last: the thread stops counting against
// the loop's bounded set, which may then add a thread. bodyWait marks a wait for request body
// bytes, which the loop also counts. A no-op off the loop's threads.
void LeaveLoop(bool bodyWait);
// The same for a connection the handler took over: its thread leaves whatever else is away.
void LeaveLoopTakenOver();

}  // namespace detail

// Beast's synchronous stream concept over a net::Conn. The first bytes of a request move the read
// deadline from the idle wait to the header time-out. On a plain socket every read and write is
// first tried without waiting; only a call that would wait tells the loop (LeaveLoop) and then
// waits through the connection, under its deadlines.
class ConnStream {
 public:
  ConnStream(net::Conn& c, const Options& o);

  template <class Buffers>
  size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      return ReadSome(static_cast<uint8_t*>(b.data()), b.size(), ec);
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // The whole sequence leaves as one gathered write: the status line, headers and body of an
  // answer are one send, not one per piece.
  template <class Buffers>
  size_t write_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    pieces_.clear();
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      pieces_.emplace_back(static_cast<const uint8_t*>(b.data()), b.size());
      total += b.size();
    }
    if (pieces_.empty()) return 0;
    if (!WriteAll()) {
      ec = boost::asio::error::connection_aborted;
      return 0;
    }
    return total;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Waits up to the idle time-out for the next request, then the header time-out from its first
  // byte; onFirstByte, when set, hears that first byte.
  void ArmIdle();
  void ArmHeader();
  std::function<void()> onFirstByte;
  // Hears that a read of the body is about to wait for bytes still to come.
  std::function<void()> onBodyWait;

 private:
  size_t ReadSome(uint8_t* p, size_t n, boost::system::error_code& ec);
  bool WriteAll();
  void awaitInput();

  net::Conn& c_;
  const Options& o_;
  net::SocketConn* const sock_;  // the link as a plain socket, tried without waiting; null otherwise
  bool idleArmed_ = false;
  net::Deadline idleUntil_;
  std::vector<ByteSpan> pieces_;
};

// A request body held as text that grows only with the bytes that arrive: an announced length
// reserves nothing (Beast's string body reserves it whole, so one head could ask for any amount).
// Growth is by half again of what is held, so a large body costs few copies.
struct GrowingBody {
  using value_type = std::string;
  static uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    explicit reader(boost::beast::http::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const size_t extra = boost::asio::buffer_size(buffers);
      const size_t size = body_.size();
      if (extra > body_.max_size() - size) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      if (size + extra > body_.capacity()) {
        // A fresh string of the exact size wanted: reserve on the held one may double it.
        std::string grown;
        grown.reserve(std::max(size + extra, size + size / 2));
        grown.append(body_);
        body_.swap(grown);
      }
      body_.resize(size + extra);
      boost::asio::buffer_copy(boost::asio::buffer(body_.data() + size, extra), buffers);
      ec = {};
      return extra;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = boost::beast::http::request_parser<GrowingBody>;

// Asks the event loop for request body bytes (a handler on a fiber waits without a thread).
class BodyPump {
 public:
  virtual ~BodyPump() = default;
  // Reads until the body is whole or holds at least upTo bytes, telling 100 Continue first when
  // the client waits for it; the parser then holds what was read. On return, the exchange's
  // flags tell a body too large or a failed read.
  virtual void AwaitBody(uint64_t upTo) = 0;
};

// A request's context, made from its parent only when something asks for it: most answers never
// look at it, and making one (its state, a place among the parent's children) is a good part of a
// small call's cost. Ending it before it was made leaves a context made later already ended.
class RequestContext {
 public:
  explicit RequestContext(Context parent) : parent_(std::move(parent)) {}
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  const Context& Get() const {
    std::call_once(once_, [this] {
      made_.emplace(Context::WithCancel(parent_));
      madeFlag_.store(true);
      if (ended_.load()) made_->Cancel();
    });
    return *made_;
  }
  void Cancel() const {
    // Either this sees the context made, or its maker sees the end (both flags sequentially
    // consistent), so a context made on another thread meanwhile still ends.
    ended_.store(true);
    if (madeFlag_.load()) made_->Cancel();
  }

 private:
  const Context parent_;
  mutable std::once_flag once_;
  mutable std::optional<Context> made_;
  mutable std::atomic<bool> madeFlag_{false};
  mutable std::atomic<bool> ended_{false};
};

struct Exchange {
  std::shared_ptr<net::Conn> conn;
  ConnStream& stream;
  boost::beast::flat_buffer& buf;
  Parser& parser;
  bool bodyRead = false;
  // The body is being read in pieces (ReadBodySome); the parser's body holds the piece, of which
  // the first pieceOff bytes were handed out.
  bool bodyPieces = false;
  size_t pieceOff = 0;
  bool bodyTooLarge = false;
  bool bodyFailed = false;
  bool tookOver = false;
  bool handedOver = false;  // taken over for good: the loop forgets the connection
  const ConnStateHook* onState = nullptr;
  const Options* opts = nullptr;
  RequestContext ctx{Context::Background()};
  PeerWatcher* watcher = nullptr;
  uint64_t watchID = 0;
  // A streamed answer, once the handler began one.
  std::unique_ptr<Stream> out = nullptr;
  bool outHeadSent = false;
  bool outChunked = false;
  bool outKeep = false;
  bool outFailed = false;
  bool head = false;
  // Served by the event loop, which writes the answer itself.
  bool onLoop = false;
  // The handler runs on the loop's own thread (a quick route), where it must not wait.
  bool onLoopThread = false;
  // With the event loop: reads the body for a handler that asks for it, without blocking.
  BodyPump* pump = nullptr;
  // Set when the body could not be read for want of room before its deadline: the answer is this
  // status (503), whatever the handler returns.
  int forceStatus = 0;
};

struct AnswerAccess {
  // A fresh parser for the next request, with the server's limits.
  static void ResetParser(std::optional<Parser>& parser, const Options& opts);
  // After the head: the per-target ceiling against the announced length. The status to refuse
  // the request with (413), or 0.
  static int CheckHead(Parser& parser, const Options& opts);
  // The status a failed head read is answered with (400, 413, 431), or 0 for none (time-out, end).
  static int HeadFailureStatus(const boost::system::error_code& ec);
  // Writes an empty answer with that status and "Connection: close".
  static void Refuse(ConnStream& stream, int status);
  // Runs the handler for the request whose head is in parser (its body unread, partly buffered, or
  // read) and answers it. True when the connection may serve another request; false when it must
  // close (or was taken over: ex.tookOver).
  static bool Answer(Exchange& ex, const Handler& handler);

  // The two halves of Answer, for the event loop, which writes the answer itself. RunHandler calls
  // the handler (an exception it throws is answered 500; so is ToPool off the loop's thread) and,
  // for a streamed answer, a take-over
  // or content still being made, does the writing on this thread: written is then set and keep
  // tells whether the connection may go on. Otherwise the answer is for the caller to write.
  struct Outcome {
    Response resp;
    bool written = false;
    bool keep = false;
    bool handedOver = false;  // the connection is no longer the server's
    // The handler on the loop's thread asked to run on the pool (ToPool): nothing was answered and
    // the request's context goes on.
    bool toPool = false;
  };
  static Outcome RunHandler(Exchange& ex, const Handler& handler);
  // The head of an answer (status line and headers, with its framing) and, for a body held as
  // text, the body; for an answer from a source, the body is the caller's to send (chunked when
  // chunked is set). keep is the connection's keep-alive as the head tells it.
  struct Wire {
    std::string head;
    std::string body;
    bool chunked = false;
  };
  static Wire Serialize(Response& r, unsigned version, bool keep, bool headOnly);
  // An empty answer with that status and "Connection: close", as bytes to send.
  static std::string RefusalBytes(int status);
};

}  // namespace kwo::http
