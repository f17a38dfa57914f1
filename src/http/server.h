// The one HTTP server of the node and its services. Connections wait on an event loop (Asio) run by a
// few threads, so an open connection costs a small record and, while bytes are moving, buffers;
// never a thread. The loop reads each request's head without blocking and hands the request to
// its handler: quick routes (Options::quickRoute) on the loop's own threads, every other one on a
// bounded pool of threads with a queue, where a request that waits past Options::queueTimeout is
// answered 503. So handlers that block on a store or a node fill the pool at worst, and quick
// routes are answered meanwhile.
//
// The handler sees the request head first and reads the body only when it asks for it, so a
// refusal (wrong method, no credentials) costs no body bytes when the body is large or the client
// waits to be told to go ahead; a connection whose body was left unread is closed after the reply.
// A handler that asks for a body still arriving waits on a fiber (a stack, not a thread) while the
// loop reads the body as the client sends it, then goes on on a thread of its kind. Bodies above
// the server's ceiling are answered 413 without reading past it, and a body's memory grows only
// with the bytes that arrived. The answer is written by the loop as the socket takes it.
//
// Memory held for requests and answers (heads, bodies, answers waiting to leave, shared data an
// answer keeps alive) is bounded by bytes for the whole server and per client address
// (Options::memoryBudget): a request that finds no room reads nothing more (the socket's window
// holds the client back) until room comes back or its deadline passes (then 503). Every read and
// write has a deadline, and a transfer slower than Options::minRate is closed.
//
// A handler may stream its answer (status and headers first, then pieces sent as they are flushed,
// chunked coding on HTTP/1.1) or take the connection over (a WebSocket upgrade) with the bytes
// already buffered; both write from the handler's thread, which then stops counting against the
// pool's bound (at most as many away as the bound). A connection on the event loop may instead be
// handed over for good (Request::HandOver): it leaves the server and the handler returns at once.
//
// Connections come from a Listener: a plain TCP port, or a port whose connections pass through a
// layer (TLS, net::MemoryLayer). The loop runs such a layer itself: the handshake, and every read
// and write after it, are non-blocking steps under the same deadlines, minimum rate, byte budget
// and per-address limits as a plain connection, so a client that trickles its handshake or request
// or never reads its answers costs a descriptor and the bytes it sent, never a thread.
//
// Every request carries a context that ends when its client closes its side (watched once the body
// has been read), when the server begins to stop, and when the request has been answered; slow
// handlers and streams pass it on and end through it. No exception from a handler ends the
// process: it is answered 500.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "net/conn.h"

namespace kwo::http {

inline const ErrorId ErrBodyTooLarge{"http: request body too large"};
inline const ErrorId ErrBodyRead{"http: body read failed"};
inline const ErrorId ErrStreamClosed{"http: stream closed"};

// Where connections come from: a TCP port, or a TLS port (its connections net::MemoryLayers).
// Close ends a waiting Accept. A connection that is neither a socket nor layered is closed unserved.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::unique_ptr<net::Conn>> Accept() = 0;
  // A listener that can also take a waiting connection without waiting (null when none waits) and
  // names the descriptor that turns readable when one does is accepted from by the server's event
  // loop itself, with no thread of its own: PollFd() is -1 for one that cannot.
  virtual int PollFd() const { return -1; }
  virtual Result<std::unique_ptr<net::Conn>> TryAccept() { return std::unique_ptr<net::Conn>(); }
  virtual void Close() = 0;
  virtual std::string Addr() const = 0;
};

// The kernel's queue of connections not yet accepted, as the server's listeners ask for it: the only
// queue of new connections. The loop accepts what it can start at once; the rest waits there, where
// a flood costs nothing, and past it a dropped connection attempt is retried by its client.
inline constexpr int kListenBacklog = 511;

// A plain TCP listener on "host:port" with that backlog; the listen error is returned unchanged.
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr, int backlog = kListenBacklog);

// Bytes a reply streams instead of holding: a file opened for the reply, or content shared
// between replies. Read from any thread; a source never changes while it is served.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t Size() const = 0;
  // Up to out.size() bytes from offset; 0 only at the end.
  virtual Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) const = 0;
  // Memory the source keeps alive while an answer holds it (content shared between replies and
  // kept only while a reply uses it), and what identifies that memory among sources: answers
  // holding the same SharedKey count it once against the server's memory budget, from the first
  // until the last has been sent. An answer whose memory finds no room is answered 503 instead.
  // 0 for a file.
  virtual uint64_t HeldBytes() const { return 0; }
  virtual const void* SharedKey() const { return this; }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is sourceLength bytes of source from sourceOffset, written piece by piece
  // (body is ignored), with that length as Content-Length. A source that fails or ends early
  // closes the connection, so a client never takes a short body for a whole one.
  std::shared_ptr<const BodySource> source = nullptr;
  uint64_t sourceOffset = 0;
  uint64_t sourceLength = 0;
  // With source: its length is not known yet (content still being made, each ReadAt waiting for
  // the next bytes), so the body is read from sourceOffset until ReadAt gives 0 and sent chunked
  // (on HTTP/1.0 until the connection closes); sourceLength is ignored. A failed read cuts the
  // connection before the last chunk, so a client never takes a short body for a whole one.
  bool sourceUntilEnd = false;
  // From a handler on the event loop's thread (Request::OnLoop) that finds its answer needs a wait
  // (a lock held elsewhere, a store read, a node call): the request goes to the handler pool and
  // the handler runs again there from the start; nothing else in this response is used. See
  // ToPool.
  bool toPool = false;
};

// The answer of a handler on the loop's thread that must wait for its answer (Response::toPool). It
// has changed nothing the second run would see differently; it may have read the whole body
// (ReadBody gives the same text again), never pieces of it.
inline Response ToPool() {
  Response r;
  r.toPool = true;
  return r;
}

struct Options {
  // From the first byte of a request (or from accept) until its head is complete.
  std::chrono::nanoseconds readHeaderTimeout = std::chrono::seconds(5);
  // From the end of a request's head until its whole body has arrived.
  std::chrono::nanoseconds readBodyTimeout = std::chrono::seconds(60);
  // Between requests on a kept-alive connection.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  // The largest body read; a larger one is answered 413.
  uint64_t maxBody = 32u << 20;
  // When set, the largest body read for a request target (path and query), in place of maxBody:
  // for a route that reads only a prefix of its body and answers an oversized one itself.
  std::function<uint64_t(std::string_view target)> maxBodyFor;
  uint32_t maxHeaderBytes = 64u << 10;
  // Connections served at once. When the table is full, a new connection takes the place of the
  // connection idle the longest, else of the request (or handshake) arriving the longest past
  // unfinishedRequestGrace since it began; otherwise further connections wait in the kernel's
  // queue. Room goes by age alone, never by how many connections an address holds or what a
  // client sent. An open connection costs little (no buffer while it is silent), so the table is
  // large; at start it is held below the descriptors the process may open (whose soft limit is
  // raised to the hard one).
  size_t maxConns = size_t{1} << 16;
  // Whether a full table makes room for a new connection by closing the longest idle one; when
  // off, further connections always wait.
  bool reclaimIdleWhenFull = true;
  // Once the table is within an eighth of maxConns, a connection idle longer than this is closed
  // when the next connection arrives (in place of idleTimeout, which applies when there is room).
  std::chrono::nanoseconds idleTimeoutNearCap = std::chrono::seconds(15);
  // Connections from one peer address (the TCP peer, not a forwarded client) at once; 0 for no
  // limit. A connection past it takes the place of that address's longest idle connection when
  // that one has been silent for idleTimeoutNearCap; otherwise it is answered 503 and closed at
  // once, before any of its bytes are read or a thread is given to it.
  size_t maxConnsPerAddr = 0;
  // Peer hosts the cap per address does not apply to (a reverse proxy in front, which carries
  // many clients on its connections); none when unset.
  std::function<bool(std::string_view peerHost)> peerCapExempt;
  // Whether a request's context ends when its client closes its side while the handler runs.
  bool watchPeerClose = true;
  // The longest an answer (or a piece of a streamed one) may go without any of it leaving.
  std::chrono::nanoseconds streamWriteTimeout = std::chrono::seconds(30);
  // Threads running the event loop (reading heads and bodies, writing answers, running quick
  // routes); 0 for the cores this process may run on, at most 4.
  size_t ioThreads = 0;
  // The pool of threads that run handlers (other than quick routes) holds ioThreads +
  // handlerThreads at most; 0 for twice the cores, at least 8.
  size_t handlerThreads = 0;
  // With the table full and nothing idle, a request whose head or body is still arriving after
  // this long gives its place to a new connection: clients that trickle their requests cannot keep
  // everyone else out, while a request in its first moments (a connection just accepted included)
  // is never cut.
  std::chrono::nanoseconds unfinishedRequestGrace = std::chrono::seconds(2);
  // Once the table is within an eighth of maxConns, a head still trickling in after this long is
  // closed (in place of readHeaderTimeout); never shorter than unfinishedRequestGrace. Never a
  // handshake: a slow client's handshake is held to handshakeTimeout alone.
  std::chrono::nanoseconds readHeaderTimeoutNearCap = std::chrono::seconds(2);

  // Routes whose handlers never block (health probes, static files, reads of memory): run on the
  // loop's threads, so they are answered while the pool is full of handlers waiting on a node or
  // a store, and a small request costs no handoff between threads. A quick route's handler that
  // finds, for some request, that its answer needs a wait returns ToPool() and runs again on the
  // pool. Never a route that streams its answer, takes the connection over or answers with
  // content still being made (those write from the handler's thread). Unset: every handler runs
  // on the pool.
  std::function<bool(std::string_view method, std::string_view target)> quickRoute;
  // The longest a request waits in the pool's queue for a thread; then it is answered 503.
  std::chrono::nanoseconds queueTimeout = std::chrono::seconds(10);

  // Bytes held for requests and answers in flight, over the whole server, and for one client
  // address (0 for a quarter of memoryBudget). A body needs room for what arrived; an answer
  // counts while it is sent. When the whole budget runs short, room is taken back at once by age:
  // the connection idle the longest that holds bytes, else the request (or handshake) holding bytes
  // that has been arriving the longest past unfinishedRequestGrace since it began; a request that
  // finds none waits with its bytes unread in its socket.
  uint64_t memoryBudget = uint64_t{256} << 20;
  uint64_t memoryPerAddr = 0;
  // The longest a request waits for room in the budget before it is answered 503 (never longer
  // than its head's or body's own deadline): waiting for room is no way to hold a place.
  std::chrono::nanoseconds roomWaitTimeout = std::chrono::seconds(5);
  // Handlers whose request body is still arriving wait on a fiber each (its stack: memory for the
  // pages it touched and two memory mappings). At most this many at once; past it such a request
  // is answered 503 before its handler runs. The default keeps their mappings (two each) well
  // inside the kernel's usual per-process limit of 65,530 with room for the rest of the process.
  size_t maxWaitingHandlers = 16384;
  // A layered link's (TLS) handshake, from the accept until it is done: long enough for a slow
  // honest client (a phone on a slow link, a user's browser behind a busy NAT). A handshake that
  // stalls keeps its place and its state until then; it gives way only when the table or the
  // budget is full and it is the oldest, never early to be signed again when its client reopens.
  // Its first request's head then has readHeaderTimeout from the handshake's end.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(60);
  // The slowest a body may arrive or an answer be taken, in bytes per second averaged over each
  // minRateWindow of the transfer (the first window included, so a transfer has that long to
  // start); a slower client is closed. 0 for none.
  uint64_t minRate = 1024;
  std::chrono::nanoseconds minRateWindow = std::chrono::seconds(10);
};

class PeerWatcher;
class Request;

struct Exchange;
// Runs one request whose head has been read (server internals).
struct AnswerAccess;

// Where a connection stands, for a graceful stop and for making room: waiting for its next request,
// receiving a request's head or body, inside a request's handler, or taken over by its handler.
enum class ConnState { Idle, Reading, Active, TakenOver };
using ConnStateHook = std::function<void(ConnState)>;

using Headers = std::vector<std::pair<std::string, std::string>>;

// A streamed answer, begun by Request::StartStream. Write gathers bytes and Flush sends what was
// gathered as one piece, so the client reads it before the handler goes on. Nothing is sent for
// HEAD beyond the head. Once a write fails every later call fails, and the request's context has
// been cancelled: the client is gone.
class Stream {
 public:
  void Write(std::string_view piece) { pending_.append(piece); }
  Status Flush();
  // Ok while the client can still be written to.
  Status Err() const;

 private:
  friend class Request;
  friend struct AnswerAccess;
  explicit Stream(Exchange& ex) : ex_(ex) {}
  Exchange& ex_;
  std::string pending_;
};

// One request as the handler sees it. Valid only during the handler call.
class Request {
 public:
  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  // The first value of a header (names case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string RemoteAddr() const;
  // The address the connection arrived on, and whether it is TLS.
  std::string LocalAddr() const;
  bool IsTLS() const;

  // The target's path, percent-decoded ("/a%20b" is "/a b"); a bad escape leaves the path as sent.
  std::string Path() const;
  // The raw query (after the first '?'), and the decoded value of its first parameter of that
  // name ('+' is a blank); empty when absent.
  std::string RawQuery() const;
  std::string QueryValue(std::string_view name) const;
  // The value of the first cookie of that name over every Cookie header, as sent (not trimmed);
  // nullopt when no such cookie is present.
  std::optional<std::string> Cookie(std::string_view name) const;

  // Reads the whole body (once; later calls give the same text). ErrBodyTooLarge past the
  // ceiling (the server then answers 413 whatever the handler returns), ErrBodyRead otherwise.
  Result<std::string> ReadBody();
  // Reads the body up to limit bytes and returns at most that many; a longer body is cut there,
  // its rest left unread (the connection then closes after the reply). Never ErrBodyTooLarge
  // below the server's ceiling; ErrBodyRead when the peer fails first. Not mixed with ReadBody.
  Result<std::string> ReadBodyPrefix(uint64_t limit);

  // Reads the next piece of the body into out as it arrives, so the body is never held whole; 0 at
  // its end. ErrBodyTooLarge past the ceiling, ErrBodyRead when the peer fails first. Not mixed
  // with ReadBody or ReadBodyPrefix (they fail after it).
  Result<size_t> ReadBodySome(std::span<uint8_t> out);

  // Hands the connection over: the server writes no reply and stops reading it; the handler
  // serves it on this thread and returns when done. Stop still closes it. The thread no longer
  // counts against the handler pool, whatever else is away: the handler's owner bounds how many
  // connections it takes over.
  struct TakenOver {
    std::shared_ptr<net::Conn> conn;
    Bytes buffered;  // bytes received after the request head (and read body), not yet consumed
  };
  TakenOver TakeOver();
  // Hands the connection over for good: the server writes no reply, stops reading it and forgets
  // it (it leaves the connection table, its counts and its memory budget, and a stop no longer
  // closes it); the caller owns it from here, and the handler returns at once, so no thread waits
  // on it. Only a connection the event loop serves can be handed over, a plain socket or a link
  // driven from memory (a TLS connection, net::MemoryLayer, whose state and buffered bytes go with
  // it); nullopt otherwise, and the handler may then take it over.
  std::optional<TakenOver> HandOver();

  // Whether the handler runs on the event loop's thread (a quick route), where it must not wait:
  // one that would answers ToPool() instead.
  bool OnLoop() const;

  // The request's context: ends when the client closes its side after its body was read, when the
  // server begins to stop, and once the request is answered.
  const Context& Ctx() const;

  // Sends status and headers now and returns the stream the answer's body goes through; the
  // Response the handler returns afterwards is not used. On HTTP/1.1 the body is chunked and the
  // connection may serve another request after it; on HTTP/1.0 the connection closes after it.
  // A second call returns the same stream.
  Stream& StartStream(int status, Headers headers);

 private:
  friend struct AnswerAccess;
  explicit Request(Exchange& ex);
  // The connection and its buffered bytes, out of the server's reading (for good, or for the
  // handler's thread).
  TakenOver takeConnection(bool forGood);
  Exchange& ex_;
  std::string method_, target_;
};

using Handler = std::function<Response(Request&)>;

// Serves one connection until it ends (peer gone, time-out, error, close without keep-alive or a
// take-over). The caller closes the connection afterwards. Used by Server and by the fuzz target.
// onState, when given, hears every change of the connection's state. Each request's context is a
// child of base; with a watcher (and opts.watchPeerClose) it also ends when the client goes away.
void ServeConn(const std::shared_ptr<net::Conn>& conn, const Handler& handler, const Options& opts,
               const ConnStateHook& onState = {}, const Context& base = Context::Background(),
               PeerWatcher* watcher = nullptr);

struct ServerImpl;

class Server {
 public:
  Server(Handler handler, Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listener on a background thread until Stop. Called once.
  void Start(std::unique_ptr<Listener> listener);
  // Ends every request's context, closes the listener and every connection, and joins every
  // thread. Idempotent.
  void Stop();
  // A graceful stop: closes the listener and the idle connections at once, gives requests in
  // progress up to grace to finish (each connection closes when its request is answered), then
  // stops as Stop does, which also ends connections taken over by their handlers. Called from the
  // thread that would call Stop, never beside it.
  void Shutdown(std::chrono::nanoseconds grace);
  // The listener's address ("127.0.0.1:40123"); empty before Start.
  std::string Addr() const { return addr_; }
  // Connections open now, and those among them idle between requests (a connection counts as
  // idle once its answer has left).
  struct ConnCounts {
    size_t open = 0;
    size_t idle = 0;
    // Requests that waited for room in the memory budget and were told to look again, in all
    // since the start (each such look costs the server a turn of the loop).
    uint64_t roomWakes = 0;
    // Bytes held against the memory budget now.
    uint64_t held = 0;
  };
  ConnCounts Counts();

 private:
  std::unique_ptr<ServerImpl> impl_;
  std::string addr_;
};

}  // namespace kwo::http
