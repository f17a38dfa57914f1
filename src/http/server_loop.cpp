// The event loop that reads and writes every connection (a plain socket, or one under a layer
// such as TLS, whose handshake, reads and writes the loop runs as steps of its own), the pool that
// runs handlers that may block, the waiters for room in the budget, and the sweep of deadlines and
// rates. Accepting and who gives way when room runs short: admission.cpp.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "http/exchange.h"
#include "http/fiber.h"
#include "http/run_loop.h"
#include "http/server_impl.h"
#include "net/layer.h"
#include "net/tcp.h"

namespace kwo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// The cores this process may run on (a pinned process counts only its own).
size_t usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The table may hold as many connections as descriptors allow, with room left for the rest of
// the process (stores, logs, outgoing calls). The soft limit is raised to the hard one first.
size_t connsWithinDescriptors(size_t wanted) {
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) != 0) return wanted;
  if (fds.rlim_cur < fds.rlim_max) {
    rlimit raised = fds;
    raised.rlim_cur = fds.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) fds = raised;
  }
  if (fds.rlim_cur == RLIM_INFINITY) return wanted;
  const uint64_t spare = std::max<uint64_t>(256, fds.rlim_cur / 16);
  const uint64_t room = fds.rlim_cur > spare * 2 ? fds.rlim_cur - spare : fds.rlim_cur / 2;
  return std::max<size_t>(1, std::min<uint64_t>(wanted, room));
}

// Reads of a request head, and of a body; slices of an answer read from its source.
constexpr size_t kHeadRead = 4096;
// What a connection waiting for a request gives the kernel to read into: the bytes come with the
// readiness itself (one receive, no re-arming of the descriptor, no asking how many arrived), and
// a usual call fits whole.
constexpr size_t kInbox = 512;
constexpr size_t kBodyRead = 64u << 10;
// A layered link: what one read moves from the socket into the layer (a whole record and its
// framing), what one seal makes a record of, and what the layer may hold made and unsent before
// the connection is taken for one that never reads.
constexpr size_t kLayerRead = 16384 + 512;
constexpr size_t kSealPiece = 16384;
constexpr size_t kLayerOutCap = 64u << 10;
// What one step of a layered connection may do before it gives the loop to the others: bytes
// moved from the socket into the layer, and plain reads taken for a head (each a record at most,
// however small the client cut them).
constexpr size_t kStepFeed = 4 * kLayerRead;
constexpr size_t kStepHeadReads = 64;
constexpr size_t kSourceSlice = 64u << 10;

}  // namespace

// The threads running the event loop: a fixed few. Nothing they run blocks for long (quick routes
// at most), and no exception ends one.
class LoopThreads {
 public:
  explicit LoopThreads(asio::io_context& io) : io_(io) {}
  void Start(size_t n) {
    for (size_t i = 0; i < n; ++i)
      threads_.emplace_back([this] { RunLoopGuarded(io_); });
  }
  // After the loop has been stopped.
  void Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  asio::io_context& io_;
  std::vector<std::thread> threads_;
};

void detail::LeaveLoop(bool) { WorkPool::Leave(); }
void detail::LeaveLoopTakenOver() { WorkPool::Leave(true); }

// One connection on the event loop. Everything on it runs on its strand, one step at a time: a
// read, a write, a look at the budget; its handler runs between two of them (on the strand for a
// quick route, on the pool otherwise), and while a handler waits for body bytes on its fiber, the
// strand reads them. The sweep and the accept loop reach it only by shutting its socket down,
// which ends what it waits for.
using StrandSocket = asio::basic_stream_socket<asio::ip::tcp, asio::strand<asio::io_context::executor_type>>;

class ServerImpl::LoopConn : public std::enable_shared_from_this<LoopConn>, public BodyPump {
 public:
  LoopConn(ServerImpl& srv, uint64_t id, Live& live, StrandSocket sock, const std::string& budgetKey)
      : srv_(srv),
        id_(id),
        live_(live),
        conn_(live.conn),
        layer_(dynamic_cast<net::MemoryLayer*>(live.conn.get())),
        strand_(sock.get_executor()),
        sock_(std::move(sock)),
        stream_(*conn_, srv.opts),
        hold_(srv.budget.get(), budgetKey),
        answerHold_(BudgetHold::Beside{}, hold_),
        tell_([this](ConnState st) { srv_.stateChanged(live_, st, nowTicks()); }) {
    stream_.onBodyWait = [this] { live_.waitingBody = true; };
  }

  ~LoopConn() override {
    // A handler still suspended on its fiber is resumed with a failed body before its stack goes
    // back: its frames unwind and what it holds (its request, guards, slots) is given back.
    if (fiber_ && fiber_->Suspended()) {
      dying_ = true;
      if (ex_) ex_->bodyFailed = true;
      try {
        while (!fiber_->Resume()) {
        }
      } catch (...) {
        // Nothing leaves a fiber's body; this is the last guard of a destructor.
      }
    }
    fiber_.reset();
    if (fiberSlot_) srv_.giveFiberSlot();
    // A connection let go without its end (a step that could not be handed on for want of memory)
    // still leaves the table: nothing of it outlives it.
    if (!closed_) srv_.finished(id_);
  }

  void Start() {
    asio::post(strand_, [self = shared_from_this()] {
      self->srv_.connStarted();
      self->guard([&] {
        // A layered link's handshake (or a plain connection's first head) is timed from the accept,
        // not from when the loop first got to the connection.
        const auto limit = self->layer_ != nullptr ? self->srv_.opts.handshakeTimeout : self->srv_.opts.readHeaderTimeout;
        self->live_.deadline = self->live_.requestSince + ticksOf(limit);
        self->receiving_ = true;
        AnswerAccess::ResetParser(self->parser_, self->srv_.opts);
        // Reads and writes are first tried at once (readHead, readBody, sendSome), which must never
        // wait: a read takes what the socket holds.
        error_code ec;
        self->sock_.non_blocking(true, ec);
        if (ec) return self->close();
        if (self->layer_ != nullptr) return self->handshake();
        self->waitInput();
      });
    });
  }

  // From the budget's waiters: room may have come back, the deadline may have passed, or the
  // server closed the connection.
  void Retry() {
    guard([&] {
      const Waiting w = waiting_;
      if (w == Waiting::None || closed_) return;
      waiting_ = Waiting::None;
      unpark();
      if (live_.shut) return w == Waiting::Body ? failPump(0) : close();
      // The wait is over: the head (or handshake) is under its own deadline again, which no wait
      // for room moves (a body's is set again as it is read).
      if (w == Waiting::Head) live_.deadline = headDeadline_;
      if (nowTicks() >= waitUntil_) {
        if (w == Waiting::Body) return failPump(503);
        // Before its handshake is done a layered link cannot be answered.
        return shaken_ || layer_ == nullptr ? refuse(503) : close();
      }
      if (w == Waiting::Head) {
        return shaken_ || layer_ == nullptr ? readHead() : handshake();
      }
      return feedBody();
    });
  }

  const asio::strand<asio::io_context::executor_type>& strand() const { return strand_; }
  // Ended, or closed by the server (deadline, room, stop), while it waited. (Once ended, its
  // place in the table is gone: only the flag is read then.)
  bool Shut() const { return ended_.load(std::memory_order_acquire) || live_.shut; }

  // ---- BodyPump: called by the handler, on its fiber ----
  void AwaitBody(uint64_t upTo) override {
    // A connection on its way out reads nothing more: the handler hears a failed body at once.
    if (dying_) {
      ex_->bodyFailed = true;
      return;
    }
    pumpUpTo_ = upTo;
    Fiber::Current()->Suspend();
    if (dying_) ex_->bodyFailed = true;
  }

 private:
  enum class Waiting { None, Head, Body };

  // Runs a step of the connection; an exception in it costs the connection, never the loop.
  template <class F>
  void guard(F&& f) {
    stepNow_ = 0;
    stepFed_ = 0;
    steppedThisTurn_ = false;
    try {
      f();
    } catch (...) {
      if (pumping_) {
        failPump(0);
      } else {
        close();
      }
    }
  }
  // The clock read once a step (each run on the strand): the deadlines it sets are seconds long.
  int64_t stepNow() {
    if (stepNow_ == 0) stepNow_ = nowTicks();
    return stepNow_;
  }
  int64_t stepIn(std::chrono::nanoseconds d) { return stepNow() + ticksOf(d); }

  template <class F>
  auto onStrand(F f) {
    return [self = shared_from_this(), f = std::move(f)](auto&&... args) {
      self->guard([&] { f(*self, args...); });
    };
  }

  // ---- Reading a head ----

  // Nothing buffered: wait for bytes into the connection's small inbox before giving it a buffer,
  // so a silent connection holds none beyond its own few hundred bytes.
  void waitInput() {
    dropEmptyBuffer();
    if (layer_ != nullptr) {
      // Within a layered read the loop there takes the next record: no stack per record.
      if (inLayerInput_) {
        moreInput_ = true;
        return;
      }
      return layerInput();
    }
    sock_.async_receive(asio::buffer(inbox_), onStrand([](LoopConn& c, const error_code& ec, size_t n) {
                          // The client's end (n is 0) or an error.
                          if (ec || n == 0) return c.close();
                          c.inboxLen_ = n;
                          c.readHead();
                        }));
  }

  // A read buffer emptied goes back (and its hold with it) while the connection waits.
  void dropEmptyBuffer() {
    if (buf_.size() == 0 && buf_.capacity() > 0) {
      buf_.shrink_to_fit();
      settleHold();
    }
  }

  // What the socket holds now, read without waiting: memory (and budget) is only ever taken for
  // bytes that have arrived, never for a read window a client may leave empty.
  // Short: a layered link's bytes came, but the budget has no room for more (see fillLayer).
  enum class Input { Some, None, Gone, Short };
  Input arrived(size_t& n) {
    if (layer_ != nullptr) return arrivedLayered(n);
    error_code ec;
    n = sock_.available(ec);
    if (ec) return Input::Gone;
    if (n > 0) return Input::Some;
    // Readable with nothing to read: the client's end (or an error), or a wake with nothing new.
    char b = 0;
    const ssize_t r = ::recv(sock_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) {
      n = 1;
      return Input::Some;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Input::None;
    return Input::Gone;
  }

  // The read buffer's capacity once n more bytes are prepared in it (the buffer's own growth rule).
  size_t bufferAfter(size_t n) const {
    const size_t len = buf_.size();
    if (n <= buf_.capacity() - len) return buf_.capacity();
    return std::max(2 * len, len + n);
  }

  uint64_t bodyCapacity() const { return parser_ ? parser_->get().body().capacity() : 0; }

  // The request's memory as it stands: the hold follows it down (a buffer freed, a parser reset).
  void settleHold() {
    hold_.ShrinkTo(buf_.capacity() + bodyCapacity() + layerHeld());
    live_.held = hold_.Held();
  }

  void readHead() {
    bool fresh = false;
    if (inboxLen_ > 0 && inboxLen_ < kInbox && buf_.size() == 0 && parseInbox()) return;
    if (inboxLen_ > 0) {
      // The inbox's bytes join the buffer under the budget; without room they wait there.
      const size_t got = inboxLen_;
      const uint64_t need = bufferAfter(got) + bodyCapacity();
      if (const auto why = hold_.AtLeast(need); why != ByteBudget::Short::None) {
        return waitRoom(Waiting::Head, need - hold_.Held(), why);
      }
      live_.held = hold_.Held();
      asio::buffer_copy(buf_.prepare(got), asio::buffer(inbox_.data(), got));
      buf_.commit(got);
      inboxLen_ = 0;
      countIn(got);
      beginRequest();
      // An inbox not filled is all the socket held: parse without asking it again.
      if (got < kInbox) return parseHead();
      fresh = true;
    }
    size_t n = 0;
    switch (arrived(n)) {
      case Input::Gone:
        // The client ended right after bytes that filled the inbox: what came is still a request
        // to answer (the end is found again once it is).
        return fresh ? parseHead() : close();
      case Input::None:
        return fresh ? parseHead() : waitInput();
      case Input::Short:
        return waitRoom(Waiting::Head, shortWant_, shortWhy_);
      case Input::Some:
        break;
    }
    n = std::min(n, kHeadRead);
    const uint64_t need = bufferAfter(n) + bodyCapacity() + layerHeld();
    if (const auto why = hold_.AtLeast(need); why != ByteBudget::Short::None) {
      return waitRoom(Waiting::Head, need - hold_.Held(), why);
    }
    live_.held = hold_.Held();
    error_code ec;
    const size_t got = readSome(buf_.prepare(n), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return waitInput();
    if (ec || got == 0) return close();
    buf_.commit(got);
    countIn(got);
    beginRequest();
    parseHead();
  }

  // The usual request comes whole in one read, all the socket held: parsed where it landed, it
  // costs no read buffer. False, with nothing taken from the inbox, while its head is not whole.
  bool parseInbox() {
    Parser& p = *parser_;
    const size_t got = inboxLen_;
    error_code ec;
    size_t used = p.put(asio::buffer(inbox_.data(), got), ec);
    if (!ec && !p.is_header_done()) ec = bhttp::error::need_more;
    if (ec == bhttp::error::need_more && used == 0) return false;
    inboxLen_ = 0;
    countIn(got);
    beginRequest();
    if (ec && ec != bhttp::error::need_more) {
      refuse(AnswerAccess::HeadFailureStatus(ec));
      return true;
    }
    const bool headWhole = !ec;
    const bool feed = headWhole && used < got && !p.chunked();
    if (feed) {
      if (const int status = AnswerAccess::CheckHead(p, srv_.opts)) {
        refuse(status);
        return true;
      }
      // The body bytes that came with the head go straight into the body.
      p.eager(true);
      bool ok = true;
      used += putBody(inbox_.data() + used, got - used, std::numeric_limits<uint64_t>::max(), ok);
      if (!ok) return true;
    }
    // What is left (a chunked body's start, a next request) goes to the buffer as it would have.
    // These bytes have arrived: they are held whatever the budget says, as a head being answered is.
    if (used < got) {
      hold_.ForceAtLeast(bufferAfter(got - used) + bodyCapacity());
      live_.held = hold_.Held();
      asio::buffer_copy(buf_.prepare(got - used), asio::buffer(inbox_.data() + used, got - used));
      buf_.commit(got - used);
    }
    if (!headWhole) {
      waitInput();
      return true;
    }
    headParsed(feed);
    return true;
  }

  // The first bytes of a request: it is being received, under the head's deadline.
  void beginRequest() {
    if (receiving_) return;
    receiving_ = true;
    live_.inHead = true;
    live_.deadline = stepIn(srv_.opts.readHeaderTimeout);
    srv_.stateChanged(live_, ConnState::Reading, stepNow());
  }

  void parseHead() {
    Parser& p = *parser_;
    error_code ec;
    const size_t used = p.put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == bhttp::error::need_more || (!ec && !p.is_header_done())) {
      return waitInput();
    }
    if (ec) return refuse(AnswerAccess::HeadFailureStatus(ec));
    headParsed();
  }

  // checked: the head was checked against the ceilings already.
  void headParsed(bool checked = false) {
    Parser& p = *parser_;
    if (!checked) {
      if (const int status = AnswerAccess::CheckHead(p, srv_.opts)) return refuse(status);
    }
    live_.inHead = false;
    bodyDeadline_ = stepIn(srv_.opts.readBodyTimeout);
    // Body bytes that came with the head cost nothing more to hand over; the rest is read only
    // when the handler asks for it. A chunked body is left to the handler, which may refuse the
    // request before its size is found out.
    if (!p.is_done() && buf_.size() > 0 && !p.chunked()) {
      p.eager(true);
      if (!feedBuffered(std::numeric_limits<uint64_t>::max())) return;
    }
    dispatch();
  }

  // Gives the parser the buffered body bytes, up to upTo bytes of body. False when the body failed
  // (the connection is then answered and closed); outside a handler that is a refusal.
  bool feedBuffered(uint64_t upTo) {
    bool ok = true;
    buf_.consume(putBody(static_cast<const char*>(buf_.data().data()), buf_.size(), upTo, ok));
    return ok;
  }

  // Gives the parser body bytes from data, up to upTo bytes of body; how many it took. ok false when
  // the body failed, as for feedBuffered.
  size_t putBody(const char* data, size_t len, uint64_t upTo, bool& ok) {
    Parser& p = *parser_;
    size_t used = 0;
    while (!p.is_done() && used < len && p.get().body().size() < upTo) {
      error_code ec;
      const size_t n = p.put(asio::buffer(data + used, len - used), ec);
      used += n;
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        const bool tooLarge = ec == bhttp::error::body_limit;
        if (ex_ == nullptr) {
          refuse(tooLarge ? 413 : 400);
        } else if (tooLarge) {
          ex_->bodyTooLarge = true;
        } else {
          ex_->bodyFailed = true;
        }
        ok = false;
        break;
      }
      if (n == 0) break;
    }
    return used;
  }

  // ---- Running the handler ----

  void dispatch() {
    live_.deadline = 0;
    receiving_ = false;
    srv_.stateChanged(live_, ConnState::Active, stepNow());
    const auto& h = parser_->get();
    const auto method = h.method_string();
    const auto target = h.target();
    quick_ = srv_.opts.quickRoute && srv_.opts.quickRoute(std::string_view(method.data(), method.size()),
                                                          std::string_view(target.data(), target.size()));
    // A quick route with its whole body is answered within this turn, so what it holds is never
    // held across a wait; anything else holds what came with the head from now on.
    if (!quick_ || !parser_->is_done()) holdRequest();
    // A handler whose body is still to come runs on a fiber, which it keeps while it waits: past
    // the bound on such handlers the request is refused at once, before it costs a stack.
    if (!parser_->is_done()) {
      if (!srv_.takeFiberSlot()) return refuse(503);
      fiberSlot_ = true;
    }
    // A handler that reads its body on its own thread (no fiber could be had) keeps the body's deadline.
    conn_->SetReadDeadline(parser_->is_done() ? net::NoDeadline()
                                              : net::Deadline(std::chrono::steady_clock::duration(bodyDeadline_)));
    ex_.reset(new Exchange{.conn = conn_, .stream = stream_, .buf = buf_, .parser = *parser_, .onState = &tell_,
                           .opts = &srv_.opts, .ctx = RequestContext(connContext()), .watcher = srv_.watcher.get(),
                           .onLoop = true, .onLoopThread = quick_});
    if (quick_) return runHandler();
    toPool();
  }

  // The handler runs on the pool: a route that may block, or a quick one whose answer needs a wait.
  // What came with the head is memory the request holds (the buffer and the body begun in it).
  void holdRequest() {
    hold_.ForceAtLeast(buf_.capacity() + bodyCapacity());
    live_.held = hold_.Held();
  }

  void toPool() {
    holdRequest();
    quick_ = false;
    ex_->onLoopThread = false;
    outcome_ = AnswerAccess::Outcome{};
    auto self = shared_from_this();
    srv_.pool->Submit({.run = [self] { self->runHandler(); },
                       .expire =
                           [self] {
                             asio::post(self->strand_, [self] {
                               self->guard([&] {
                                 // Waited past the queue's limit for a thread: the server is busy.
                                 self->outcome_ = AnswerAccess::Outcome{};
                                 self->outcome_.resp.status = 503;
                                 self->outcome_.resp.headers = {{"Content-Type", "text/plain"}};
                                 self->outcome_.resp.body = "server busy";
                                 self->ex_->ctx.Cancel();
                                 self->writeAnswer();
                               });
                             });
                           }},
                      false);
  }

  // On the thread the handler runs on (the strand's for a quick route, the pool's otherwise).
  void runHandler() {
    if (parser_->is_done()) {
      outcome_ = AnswerAccess::RunHandler(*ex_, srv_.handler);
      return handlerDone();
    }
    // Every handler that waits for its body holds a place among the bounded waiters, wherever it
    // started; past the bound the request is refused before it costs a stack.
    if (!fiberSlot_) {
      if (!srv_.takeFiberSlot()) {
        outcome_ = AnswerAccess::Outcome{};
        outcome_.resp = Response{.status = 503, .headers = {{"Content-Type", "text/plain"}}, .body = "server busy"};
        return handlerDone();
      }
      fiberSlot_ = true;
    }
    fiber_ = std::make_unique<Fiber>([this] { outcome_ = AnswerAccess::RunHandler(*ex_, srv_.handler); });
    // Without a stack of its own, the handler reads its body on this thread, waiting as it must.
    if (fiber_->ok()) ex_->pump = this;
    stepFiber();
  }

  void stepFiber() {
    if (fiber_->Resume()) {
      // A request handed on to the pool keeps its place among the handlers waiting for a body.
      if (outcome_.toPool) {
        fiber_.reset();
      } else {
        endFiber();
      }
      return handlerDone();
    }
    // The handler waits for its body on the fiber: the strand reads it, and every way the wait can
    // end (the body, a failed read, a deadline, the client gone, a stop) resumes it.
    fiberWaiting_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->guard([&] { self->startPump(); }); });
  }

  void endFiber() {
    fiber_.reset();
    if (fiberSlot_) {
      fiberSlot_ = false;
      srv_.giveFiberSlot();
    }
  }

  void handlerDone() {
    if (outcome_.toPool) return toPool();
    if (quick_) {
      stepNow_ = 0;  // the handler took its time
      return writeAnswer();
    }
    asio::post(strand_, [self = shared_from_this()] { self->guard([&] { self->writeAnswer(); }); });
  }

  // ---- Reading a body the handler asked for ----

  void startPump() {
    pumping_ = true;
    live_.waitingBody = true;
    live_.deadline = bodyDeadline_;
    auto& h = parser_->get();
    parser_->eager(true);
    if (h.version() >= 11 && beast::iequals(h[bhttp::field::expect], "100-continue")) {
      // The client waits to be told to go ahead; told once.
      h.erase(bhttp::field::expect);
      clearOut();
      out_.head = "HTTP/1.1 100 Continue\r\n\r\n";
      after_ = After::Pump;
      return sendSome();
    }
    feedBody();
  }

  void feedBody() {
    if (!feedBuffered(pumpUpTo_)) return endPump();
    Parser& p = *parser_;
    if (p.is_done() || p.get().body().size() >= pumpUpTo_) return endPump();
    if (nowTicks() >= bodyDeadline_) {
      ex_->bodyFailed = true;
      return endPump();
    }
    if (live_.xferSince == 0) {
      live_.movedAtStart = live_.moved.load();
      live_.xferSince = nowTicks();
    }
    live_.deadline = bodyDeadline_;
    if (layerReady()) {
      // Decrypted bytes held above the socket would never show on it.
      asio::post(strand_, [self = shared_from_this()] { self->guard([&] { self->readBody(); }); });
      return;
    }
    sock_.async_wait(asio::ip::tcp::socket::wait_read, onStrand([](LoopConn& c, const error_code& ec) {
                       if (ec) {
                         c.ex_->bodyFailed = true;
                         return c.endPump();
                       }
                       c.readBody();
                     }));
  }

  // Reads what the socket holds of the body, at most what the body still owes, and hands it to the
  // parser straight from a scratch buffer: the request holds the body as it grows (by
  // half again when it must), and nothing for bytes still to come.
  void readBody() {
    size_t n = 0;
    switch (arrived(n)) {
      case Input::Gone:
        ex_->bodyFailed = true;
        return endPump();
      case Input::None:
        return feedBody();
      case Input::Short:
        return waitRoom(Waiting::Body, shortWant_, shortWhy_);
      case Input::Some:
        break;
    }
    Parser& p = *parser_;
    n = std::min(n, kBodyRead);
    if (const auto owed = p.content_length_remaining()) n = size_t(std::clamp<uint64_t>(*owed, 1, n));
    const uint64_t size = p.get().body().size();
    const uint64_t cap = p.get().body().capacity();
    const uint64_t grown = size + n > cap ? std::max<uint64_t>(size + n, size + size / 2) : cap;
    // A chunked body's framing may leave a few bytes for the buffer until the next read.
    const uint64_t need = (p.chunked() ? bufferAfter(n) : buf_.capacity()) + grown + layerHeld();
    if (const auto why = hold_.AtLeast(need); why != ByteBudget::Short::None) {
      return waitRoom(Waiting::Body, need - hold_.Held(), why);
    }
    live_.held = hold_.Held();
    // On the loop thread's own stack (strand steps never run on a fiber): no memory held between
    // reads, and none per thread beyond the stack it has anyway.
    std::array<char, kBodyRead> scratch;
    error_code ec;
    const size_t got = readSome(asio::buffer(scratch.data(), n), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return feedBody();
    if (ec || got == 0) {
      ex_->bodyFailed = true;
      return endPump();
    }
    countIn(got);
    // Bytes ahead of the parser (a chunked body's cut framing) go behind what the buffer holds.
    size_t used = 0;
    if (buf_.size() == 0) {
      error_code pec;
      used = p.put(asio::buffer(scratch.data(), got), pec);
      if (pec && pec != bhttp::error::need_more) {
        if (pec == bhttp::error::body_limit) {
          ex_->bodyTooLarge = true;
        } else {
          ex_->bodyFailed = true;
        }
        return endPump();
      }
    }
    if (used < got) {
      auto room = buf_.prepare(got - used);
      asio::buffer_copy(room, asio::buffer(scratch.data() + used, got - used));
      buf_.commit(got - used);
    }
    settleHold();
    feedBody();
  }

  void failPump(int status) {
    ex_->bodyFailed = true;
    if (status != 0) ex_->forceStatus = status;
    endPump();
  }

  // The body is there (or failed): the handler goes on, on its kind of thread.
  void endPump() {
    pumping_ = false;
    fiberWaiting_ = false;
    live_.deadline = 0;
    live_.xferSince = 0;
    live_.waitingBody = false;
    if (quick_) return stepFiber();
    auto self = shared_from_this();
    try {
      srv_.pool->Submit({.run = [self] { self->stepFiber(); }, .expire = {}}, true);
    } catch (...) {
      // No memory to queue it: the handler goes on here rather than never.
      stepFiber();
    }
  }

  // No room in the budget: read nothing until room comes back, or for a few seconds at most (then
  // 503). Short of the whole budget, room is first taken back at once from the address holding the
  // most (when this one holds less than it would), and the step goes on without a wait; otherwise
  // the request arriving the longest past its grace gives way.
  void waitRoom(Waiting w, uint64_t want, ByteBudget::Short why) {
    waiting_ = w;
    const int64_t limit = ticksIn(srv_.opts.roomWaitTimeout);
    if (w == Waiting::Head) headDeadline_ = live_.deadline.load();
    int64_t until = w == Waiting::Body ? bodyDeadline_ : live_.deadline.load();
    if (until == 0) until = ticksIn(srv_.opts.readHeaderTimeout);
    waitUntil_ = std::min(until, limit);
    want = std::max<uint64_t>(want, 1);
    if (why == ByteBudget::Short::Total && srv_.reclaimFor(id_, want)) {
      asio::post(strand_, [self = shared_from_this()] { self->Retry(); });
      return;
    }
    // The sweep must not cut the connection meanwhile: it is answered 503 at its deadline.
    live_.deadline = 0;
    live_.xferSince = 0;
    park(layer_ != nullptr && !shaken_);
    amongWaiters_ = true;
    srv_.waitForRoom(shared_from_this(), hold_.Key(), want, waitUntil_, why, w == Waiting::Head);
    if (why == ByteBudget::Short::Total) srv_.evictForRoom(id_);
  }

  // ---- Writing ----

  void writeAnswer() {
    endFiber();
    AnswerAccess::Outcome o = std::move(outcome_);
    const unsigned version = parser_->get().version();
    const bool headOnly = ex_->head;
    ex_.reset();
    if (o.handedOver) return release();
    if (o.written) return o.keep ? nextRequest() : close();
    keep_ = o.keep;
    clearOut();
    try {
      AnswerAccess::Wire w = AnswerAccess::Serialize(o.resp, version, keep_, headOnly);
      out_.head = std::move(w.head);
      out_.body = std::move(w.body);
    } catch (...) {
      // An answer that cannot be framed (a body on a status that has none): the client hears 500.
      keep_ = false;
      out_.head = AnswerAccess::RefusalBytes(500);
    }
    if (o.resp.source && !headOnly && !out_.body.size()) {
      const uint64_t held = o.resp.source->HeldBytes();
      const void* key = o.resp.source->SharedKey();
      if (held > 0 && !srv_.holdShared(key, held, answerHold_.Key())) {
        // The memory this answer would keep alive finds no room: the client asks again later.
        keep_ = false;
        out_.head = AnswerAccess::RefusalBytes(503);
      } else {
        out_.source = std::move(o.resp.source);
        out_.offset = o.resp.sourceOffset;
        out_.left = o.resp.sourceLength;
        if (held > 0) out_.sharedKey = key;
      }
    }
    after_ = After::Answer;
    sendSome();
  }

  void refuse(int status) {
    if (status == 0) return close();
    clearOut();
    out_.head = AnswerAccess::RefusalBytes(status);
    after_ = After::Close;
    answerHold_.ForceAtLeast(out_.head.size());
    sendSome();
  }

  // Sends what the socket takes; each write that moves bytes pushes the deadline on, and the
  // sweep holds the whole answer to the minimum rate. now: the first try of this turn, made at once.
  void sendSome(bool now = true) {
    if (live_.xferSince == 0) {
      live_.movedAtStart = live_.moved.load();
      live_.xferSince = stepNow();
    }
    live_.deadline = stepIn(srv_.opts.streamWriteTimeout);
    if (layer_ != nullptr) return sendLayered();
    std::array<asio::const_buffer, 2> bufs;
    size_t nbufs = 0;
    if (out_.sentHead < out_.head.size())
      bufs[nbufs++] = asio::buffer(out_.head.data() + out_.sentHead, out_.head.size() - out_.sentHead);
    if (out_.sentBody < out_.body.size())
      bufs[nbufs++] = asio::buffer(out_.body.data() + out_.sentBody, out_.body.size() - out_.sentBody);
    if (nbufs == 0 && out_.source && out_.left > 0) {
      if (!nextSlice()) return close();
      bufs[nbufs++] = asio::buffer(out_.body);
    }
    if (nbufs == 0) return written();
    if (now) {
      // One write that never waits: a small answer usually leaves whole here, with no completion to
      // run. What is left (or the next slice) goes out as the socket takes it.
      error_code ec;
      const size_t n = nbufs == 1 ? sock_.write_some(bufs[0], ec) : sock_.write_some(bufs, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        if (ec) return close();
        return sentSome(n);
      }
    }
    // The answer outlives this turn: it counts, and holds back reads, until it has left. (One that
    // leaves at once never needed to.)
    answerHold_.ForceAtLeast(out_.head.size() + out_.body.size() + (out_.source ? kSourceSlice : 0));
    auto onWritten = onStrand([](LoopConn& c, const error_code& ec, size_t n) {
      if (ec) return c.close();
      c.sentSome(n, true);
    });
    if (nbufs == 1) {
      sock_.async_write_some(bufs[0], std::move(onWritten));
    } else {
      sock_.async_write_some(bufs, std::move(onWritten));
    }
  }

  // The next slice of the answer's source, read here (a file, or content already made); false when
  // the source failed or ended early (the connection is then cut: never a short body taken for a
  // whole one).
  bool nextSlice() {
    out_.body.resize(size_t(std::min<uint64_t>(out_.left, kSourceSlice)));
    auto n = out_.source->ReadAt(out_.offset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out_.body.data()), out_.body.size()));
    if (!n || *n == 0) return false;
    out_.body.resize(*n);
    out_.sentBody = 0;
    out_.offset += *n;
    out_.left -= *n;
    return true;
  }

  // A layered link: the answer is sealed a record at a time, each once the layer has sent what it
  // made before, so the layer holds at most a record's worth beyond the answer itself.
  void sendLayered() {
    for (;;) {
      switch (pushLayer()) {
        case Push::Failed:
          return close();
        case Push::Blocked:
          return awaitWritable();
        case Push::Done:
          break;
      }
      std::array<char, kSealPiece> joined;
      std::string_view piece;
      if (out_.sentHead < out_.head.size()) {
        // The head, and as much of the body as fits beside it: a small answer is one record.
        size_t len = 0;
        auto take = [&](const std::string& from, size_t& sent) {
          const size_t n = std::min(from.size() - sent, kSealPiece - len);
          std::memcpy(joined.data() + len, from.data() + sent, n);
          len += n;
          sent += n;
        };
        take(out_.head, out_.sentHead);
        if (out_.sentHead == out_.head.size()) take(out_.body, out_.sentBody);
        piece = std::string_view(joined.data(), len);
      } else if (out_.sentBody < out_.body.size()) {
        piece = std::string_view(out_.body).substr(out_.sentBody, kSealPiece);
        out_.sentBody += piece.size();
      } else if (out_.source && out_.left > 0) {
        if (!nextSlice()) return close();
        continue;
      } else {
        return written();
      }
      if (!layer_->Seal(ByteSpan(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()))) return close();
    }
  }

  // What the layer made goes out as the socket takes it, without waiting.
  enum class Push { Done, Blocked, Failed };
  Push pushLayer() {
    for (;;) {
      const ByteSpan out = layer_->Outgoing();
      if (out.empty()) return Push::Done;
      const ssize_t n = ::send(sock_.native_handle(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        layer_->Consume(size_t(n));
        live_.moved += size_t(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Push::Blocked;
      return Push::Failed;
    }
  }

  void awaitWritable() {
    // The answer outlives this turn: it counts, and holds back reads, until it has left.
    answerHold_.ForceAtLeast(out_.head.size() + out_.body.size() + (out_.source ? kSourceSlice : 0) + kLayerRead);
    whenReady<&LoopConn::resumeSend>(asio::ip::tcp::socket::wait_write);
  }

  void resumeSend() { sendSome(false); }

  // Waits until the socket is ready that way, then runs Next; an error closes the connection.
  template <void (LoopConn::*Next)()>
  void whenReady(asio::socket_base::wait_type w) {
    sock_.async_wait(w, onStrand([](LoopConn& c, const error_code& ec) {
                       if (ec) return c.close();
                       (c.*Next)();
                     }));
  }

  void sentSome(size_t n, bool waited = false) {
    live_.moved += n;
    const size_t h = std::min(n, out_.head.size() - out_.sentHead);
    out_.sentHead += h;
    out_.sentBody += n - h;
    sendSome(waited);
  }

  void written() {
    live_.deadline = 0;
    live_.xferSince = 0;
    clearOut();
    answerHold_.Reset();
    switch (after_) {
      case After::Pump:
        return feedBody();
      case After::Close:
        return close();
      case After::Answer:
        return keep_ ? nextRequest() : close();
    }
  }

  void nextRequest() {
    srv_.stateChanged(live_, ConnState::Idle, stepNow());
    AnswerAccess::ResetParser(parser_, srv_.opts);
    settleHold();
    if (buf_.size() > 0) {
      beginRequest();
      // A pipelined request takes its turn on the strand: an answer may have left without a wait,
      // and a client sending many requests at once must not deepen this stack with each.
      asio::post(strand_, [self = shared_from_this()] { self->guard([&] { self->parseHead(); }); });
      return;
    }
    live_.deadline = stepIn(srv_.opts.idleTimeout);
    // The next request is rarely there the moment an answer has left, so asking the socket now
    // would mostly cost an empty read. Asked after the loop's other ready work (and its next look
    // at the descriptors), the read usually finds the request and no wait is needed.
    asio::post(strand_, [self = shared_from_this()] {
      self->guard([&] {
        if (!self->closed_) self->pollInput();
      });
    });
  }

  // A read tried at once, straight into the inbox; only without bytes does the connection wait
  // (through the event loop, which tries once more before it waits).
  void pollInput() {
    dropEmptyBuffer();
    if (layer_ != nullptr) return layerInput();
    const ssize_t n = ::recv(sock_.native_handle(), inbox_.data(), inbox_.size(), MSG_DONTWAIT);
    if (n > 0) {
      inboxLen_ = size_t(n);
      return readHead();
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return waitInput();
    close();  // the client's end, or an error
  }

  // ---- A layered link (TLS) ----

  // Runs the handshake as the client's bytes come, a step as soon as the bytes for it are in, in
  // the order the loop sees them, under the handshake's deadline from the accept; then the
  // connection reads its first request like any other. One step of the handshake a turn of the
  // loop, and at most kStepFeed bytes moved into the layer: the loop's other work goes on between.
  void handshake() {
    for (;;) {
      if (fedSinceStep_ && layer_->CanStep()) {
        if (steppedThisTurn_) return nextTurn<&LoopConn::handshake>();
        return stepHandshake();
      }
      if (stepFed_ >= kStepFeed) return nextTurn<&LoopConn::handshake>();
      switch (fillLayer()) {
        case Input::Gone:
          return close();
        case Input::None:
          return receiveLayered<&LoopConn::handshake>();
        case Input::Short:
          return waitRoom(Waiting::Head, shortWant_, shortWhy_);
        case Input::Some:
          break;
      }
    }
  }

  // Waits for the socket's next bytes by receiving them into the inbox, then goes on with Next: a
  // receive waits on the descriptor as it is registered, where a wait for readiness would register
  // it anew each time (a system call a wait). The bytes (an inbox at most) join the layer, counted,
  // before Next runs. With room short the connection waits for readiness instead, and reads
  // nothing it has no room for.
  template <void (LoopConn::*Next)()>
  void receiveLayered() {
    if (!roomToRead(kInbox)) return whenReady<Next>(asio::ip::tcp::socket::wait_read);
    sock_.async_receive(asio::buffer(inbox_), onStrand([](LoopConn& c, const error_code& ec, size_t n) {
                          // The client's end (n is 0) or an error: nothing is left to answer.
                          if (ec || n == 0) return c.close();
                          c.feedLayer(ByteSpan(reinterpret_cast<const uint8_t*>(c.inbox_.data()), n));
                          (c.*Next)();
                        }));
  }

  // Whether n more bytes may be read into the layer without asking first how many came: the whole
  // budget has plenty of room, and the address's share has room for them.
  bool roomToRead(size_t n) {
    return srv_.budget->PlentyOfRoom(16 * kLayerRead) && hold_.Room().key >= n;
  }

  // Bytes read from the socket, into the layer and counted (held over the bounds by at most what
  // one read may take once roomToRead said yes, when another thread took the room meanwhile).
  void feedLayer(ByteSpan raw) {
    layer_->Feed(raw);
    fedSinceStep_ = true;
    stepFed_ += raw.size();
    live_.moved += raw.size();
    const uint64_t need = buf_.capacity() + bodyCapacity() + layer_->Held();
    if (hold_.AtLeast(need) != ByteBudget::Short::None) hold_.ForceAtLeast(need);
    live_.held = hold_.Held();
  }

  // Goes on with Next at the connection's next turn on the loop, after the work queued before it.
  template <void (LoopConn::*Next)()>
  void nextTurn() {
    asio::post(strand_, [self = shared_from_this()] { self->guard([&] { ((*self).*Next)(); }); });
  }

  // One step of the handshake over what the client sent. The first makes the connection's state
  // (and signs), so it takes room for that state first, and never for a client already gone: its
  // bytes may still be read after its reset or its end, so the socket is asked, and any error or
  // end ends the connection unsigned.
  void stepHandshake() {
    const bool making = layer_->StateToMake() > 0;
    if (making) {
      char b = 0;
      const ssize_t r = ::recv(sock_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return close();
      const uint64_t need = buf_.capacity() + bodyCapacity() + layer_->Held() + layer_->StateToMake();
      if (const auto why = hold_.AtLeast(need); why != ByteBudget::Short::None) {
        return waitRoom(Waiting::Head, need - hold_.Held(), why);
      }
      live_.held = hold_.Held();
    }
    steppedThisTurn_ = true;
    fedSinceStep_ = false;
    auto done = layer_->StepHandshake();
    if (!done) return close();  // not a handshake this server takes: closed unanswered
    shakenInLayer_ = *done;
    settleHold();
    flight();
  }

  // Sends what the step made (the server's flight), then reads the client's next flight, or its
  // first request once the handshake is done.
  void flight() {
    switch (pushLayer()) {
      case Push::Failed:
        return close();
      case Push::Blocked:
        return whenReady<&LoopConn::flight>(asio::ip::tcp::socket::wait_write);
      case Push::Done:
        break;
    }
    if (!shakenInLayer_) return handshake();
    shaken_ = true;
    live_.shaking = false;
    // The first request's head has the head's own time from here: the handshake's was its own.
    live_.deadline = stepIn(srv_.opts.readHeaderTimeout);
    settleHold();
    // The handshake's last flight may have brought the request's first bytes with it.
    layerInput();
  }

  // While it waits for room nothing reads the socket, so a watch on it hears the client's end or
  // reset (and the server's own close, a shutdown) at once: a client that has gone costs nothing
  // from then on. Before its handshake is done a client's end is the end of it; after, only a
  // reset is (plain bytes that came before an end are still a request to answer).
  void park(bool endIsEnd) {
    parked_ = true;
    watchParked(++parkGen_, endIsEnd, asio::ip::tcp::socket::wait_read);
  }
  // Readable: the client's end, or bytes it sent meanwhile (which stay in the socket until the
  // wait is over). Then only a failure or a hang-up wakes the watch again, so bytes waiting in the
  // socket never wake it over and over.
  void watchParked(uint64_t gen, bool endIsEnd, asio::socket_base::wait_type on) {
    sock_.async_wait(on, onStrand([gen, endIsEnd](LoopConn& c, const error_code& ec) {
                       if (!c.parked_ || c.parkGen_ != gen || c.closed_ || ec == asio::error::operation_aborted) return;
                       if (ec || c.live_.shut || c.peerGone(endIsEnd)) return c.close();
                       c.watchParked(gen, endIsEnd, asio::ip::tcp::socket::wait_error);
                     }));
  }
  void unpark() {
    if (!parked_) return;
    parked_ = false;
    ++parkGen_;
    error_code ignored;
    sock_.cancel(ignored);
  }
  bool peerGone(bool endIsEnd) {
    pollfd p{.fd = sock_.native_handle(), .events = short(POLLIN | POLLRDHUP), .revents = 0};
    if (::poll(&p, 1, 0) < 0) return false;
    const short gone = short(POLLERR | POLLHUP | POLLNVAL | (endIsEnd ? POLLRDHUP : 0));
    return (p.revents & gone) != 0;
  }

  // Reads the socket's bytes into the layer: Some when bytes came, None when it had none, Gone at its
  // end (or an error, or a client that leaves what the layer made for it unread past a bound).
  // Everything the layer holds counts: its state, and its bytes both ways. Bytes are read only
  // once the budget holds room for them: while the whole budget has plenty and the address's share
  // has room for a whole record, a read takes what came and then its room (which another thread
  // may have taken meanwhile: then it is held over by a record at most, one a loop thread); when
  // room is short the socket is asked first how much came (the bytes stay there), and with no room
  // for it Short: nothing is read, and the connection waits for room (shortWant_ bytes) with its
  // bytes in the kernel, or ends unanswered at its deadline.
  Input fillLayer() {
    if (pushLayer() == Push::Failed || layer_->Outgoing().size() > kLayerOutCap) return Input::Gone;
    const int fd = sock_.native_handle();
    const uint64_t base = buf_.capacity() + bodyCapacity() + layer_->Held();
    // On the loop thread's own stack: a quiet connection holds no read buffer.
    std::array<uint8_t, kLayerRead> raw;
    size_t room = raw.size();
    if (!roomToRead(kLayerRead)) {
      const ssize_t there = ::recv(fd, raw.data(), raw.size(), MSG_DONTWAIT | MSG_PEEK);
      if (there == 0) return Input::Gone;
      if (there < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Input::None : Input::Gone;
      if (const auto why = hold_.AtLeast(base + size_t(there)); why != ByteBudget::Short::None) {
        shortWhy_ = why;
        shortWant_ = base + size_t(there) - std::min<uint64_t>(hold_.Held(), base + size_t(there));
        return Input::Short;
      }
      room = size_t(there);
    }
    const ssize_t got = ::recv(fd, raw.data(), room, MSG_DONTWAIT);
    if (got == 0) return Input::Gone;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Input::None : Input::Gone;
    feedLayer(ByteSpan(raw.data(), size_t(got)));
    return Input::Some;
  }

  // Plain bytes the layer can give now, reading the socket for them while it has bytes, up to the
  // step's share: past it None, so the caller waits on the socket (still readable) and the loop's
  // other work goes first. Records that carry no plain bytes are opened by Ready as they come.
  Input arrivedLayered(size_t& n) {
    for (;;) {
      auto ready = layer_->Ready();
      if (!ready) return Input::Gone;
      if (*ready > 0) {
        n = *ready;
        return Input::Some;
      }
      if (stepFed_ >= kStepFeed) return Input::None;
      if (const Input in = fillLayer(); in != Input::Some) return in;
    }
  }

  // Whether the layer holds plain bytes a wait on the socket would not see (a broken stream counts:
  // the read that follows finds out).
  bool layerReady() {
    if (layer_ == nullptr) return false;
    auto ready = layer_->Ready();
    return !ready || *ready > 0;
  }

  size_t layerHeld() { return layer_ != nullptr ? layer_->Held() : 0; }

  // Waiting for a request's next bytes on a layered link: taken at once when the layer or the
  // socket has them, through the loop otherwise. They land in the inbox as a plain read's would.
  // A head cut into many records is read here in a loop, a record a round (readHead asks for more
  // through waitInput, which only marks it), and after kStepHeadReads rounds the rest waits for the
  // loop's next turn: constant stack and bounded work a step, however the client cut its head.
  void layerInput() {
    struct Within {
      bool& flag;
      explicit Within(bool& f) : flag(f) { flag = true; }
      ~Within() { flag = false; }
    } within{inLayerInput_};
    for (size_t reads = 0;; ++reads) {
      if (reads == kStepHeadReads) {
        asio::post(strand_, [self = shared_from_this()] { self->guard([&] { self->layerInput(); }); });
        return;
      }
      moreInput_ = false;
      size_t n = 0;
      switch (arrived(n)) {
        case Input::Gone:
          return close();
        case Input::Short:
          return waitRoom(Waiting::Head, shortWant_, shortWhy_);
        case Input::None:
          return receiveLayered<&LoopConn::layerInput>();
        case Input::Some:
          break;
      }
      error_code ec;
      const size_t got = readSome(asio::buffer(inbox_.data(), std::min(n, kInbox)), ec);
      if (ec || got == 0) return close();
      inboxLen_ = got;
      readHead();
      if (!moreInput_ || closed_) return;
    }
  }

  // One read of bytes that have arrived, never waiting: from the socket, or from the layer.
  size_t readSome(asio::mutable_buffer into, error_code& ec) {
    if (layer_ == nullptr) return sock_.read_some(into, ec);
    auto got = layer_->Unseal(std::span<uint8_t>(static_cast<uint8_t*>(into.data()), into.size()));
    ec = !got ? error_code(asio::error::connection_reset) : *got == 0 ? error_code(asio::error::would_block) : error_code();
    return got ? *got : 0;
  }

  // Plain bytes read: on a layered link the socket's bytes were counted as they came.
  void countIn(size_t n) {
    if (layer_ == nullptr) live_.moved += n;
  }

  const Context& connContext() {
    if (!connCtx_) connCtx_.emplace(Context::WithCancel(srv_.stopCtx));
    return *connCtx_;
  }

  // Ends the connection. A handler waiting for its body on the fiber is resumed first, with a
  // failed body (the socket already shut, so its answer goes nowhere), and the connection ends
  // once that answer's write fails: no handler is left suspended on a connection that is gone.
  void close() {
    if (fiberWaiting_) {
      conn_->Close();
      waiting_ = Waiting::None;
      return failPump(0);
    }
    end(true);
  }
  // The handler handed the connection over: it leaves the server open, its new owner's to end.
  void release() { end(false); }

  void end(bool shut) {
    if (closed_) return;
    closed_ = true;
    ended_.store(true, std::memory_order_release);
    // The waiters' sweep reads a waiter's place in the table while it holds the waiters' lock:
    // once that lock has been let go after the flag, no look at the place is under way or to come.
    if (amongWaiters_) srv_.passWaiters();
    // A watch ends with the socket's release.
    parked_ = false;
    waiting_ = Waiting::None;
    // A layered link the server ends says so (close_notify), as far as the socket takes it now: a
    // client can then tell a whole answer from one cut short.
    if (shut && shaken_ && layer_ != nullptr && !live_.shut) {
      layer_->EndOrderly();
      (void)pushLayer();
    }
    // The descriptor stays the connection's, closed when its last owner lets it go.
    error_code ignored;
    (void)sock_.release(ignored);
    if (shut) conn_->Close();
    if (connCtx_) connCtx_->Cancel();
    hold_.Reset();
    live_.held = 0;
    clearOut();
    answerHold_.Reset();
    srv_.finished(id_, shut);
  }

  // Drops what was being written, and with it the shared memory its source kept counted.
  void clearOut() {
    if (out_.sharedKey != nullptr) srv_.releaseShared(out_.sharedKey);
    out_ = {};
  }

  // What is being written: a head, a body held as text, or slices of a source.
  struct Outgoing {
    std::string head;
    std::string body;
    size_t sentHead = 0;
    size_t sentBody = 0;
    std::shared_ptr<const BodySource> source;
    uint64_t offset = 0;
    uint64_t left = 0;
    const void* sharedKey = nullptr;  // counted in the server's shared holds
  };
  enum class After { Answer, Close, Pump };

  ServerImpl& srv_;
  const uint64_t id_;
  Live& live_;  // erased only by finished(id_), the last thing close() does
  const std::shared_ptr<net::Conn> conn_;
  net::MemoryLayer* const layer_;  // the link's layer (TLS), run here; null for a plain socket
  bool shaken_ = false;            // the layer's handshake is done and its last flight sent
  bool shakenInLayer_ = false;     // the layer's handshake is done (its last flight may be unsent)
  bool fedSinceStep_ = false;      // bytes came into the layer since its last handshake step
  bool steppedThisTurn_ = false;   // a handshake step ran in this turn of the loop
  bool parked_ = false;            // waiting for room, its socket watched
  uint64_t parkGen_ = 0;           // which park a watch's wake belongs to
  std::atomic<bool> ended_{false};  // end() has run (read by the waiters' sweep)
  bool amongWaiters_ = false;       // has waited for room (the waiters may still hold it)
  bool inLayerInput_ = false;      // within layerInput's loop: a wait for more is a round of it
  bool moreInput_ = false;         // a round asked for more of the head
  size_t stepFed_ = 0;             // bytes moved into the layer in this step
  ByteBudget::Short shortWhy_ = ByteBudget::Short::None;  // why fillLayer found no room
  uint64_t shortWant_ = 1;                                // and the room it wanted
  asio::strand<asio::io_context::executor_type> strand_;
  StrandSocket sock_;
  ConnStream stream_;
  beast::flat_buffer buf_;
  std::array<char, kInbox> inbox_;
  size_t inboxLen_ = 0;  // bytes in the inbox not yet in buf_
  int64_t stepNow_ = 0;  // the clock as this step read it (0: not yet)
  std::optional<Parser> parser_;
  BudgetHold hold_;        // the read buffer and the body
  BudgetHold answerHold_;  // the answer being written
  // What the connection's requests see ended when it ends: made with its first request, as a
  // connection that never sends one (a handshake that stops, a flood's) needs none.
  std::optional<Context> connCtx_;
  const ConnStateHook tell_;
  std::unique_ptr<Exchange> ex_;
  std::unique_ptr<Fiber> fiber_;
  AnswerAccess::Outcome outcome_;
  Outgoing out_;
  After after_ = After::Close;
  Waiting waiting_ = Waiting::None;
  int64_t waitUntil_ = 0;
  int64_t headDeadline_ = 0;  // the head's (or handshake's) deadline while it waits for room
  uint64_t pumpUpTo_ = 0;
  bool pumping_ = false;
  // The handler is suspended on its fiber waiting for body bytes; only resuming it ends the wait.
  bool fiberWaiting_ = false;
  // Set once the connection is being destroyed: a handler asking for body bytes hears a failure.
  bool dying_ = false;
  bool fiberSlot_ = false;  // holds one of the server's places for handlers on fibers
  bool quick_ = false;
  bool keep_ = false;
  bool receiving_ = false;  // a request's first bytes have come, its handler has not run
  int64_t bodyDeadline_ = 0;
  bool closed_ = false;
};

ServerImpl::ServerImpl(Handler h, Options o)
    : handler(std::move(h)), opts(std::move(o)), stopCtx(Context::WithCancel(Context::Background())) {}

ServerImpl::~ServerImpl() = default;

Server::Server(Handler handler, Options opts) : impl_(std::make_unique<ServerImpl>(std::move(handler), std::move(opts))) {}

Server::~Server() { Stop(); }

void Server::Start(std::unique_ptr<Listener> listener) {
  ServerImpl& s = *impl_;
  addr_ = listener->Addr();
  s.listener = std::move(listener);
  s.maxConns = connsWithinDescriptors(s.opts.maxConns);
  if (s.opts.watchPeerClose) s.watcher = std::make_unique<PeerWatcher>();
  const size_t cores = usableCores();
  const size_t ioThreads = s.opts.ioThreads > 0 ? s.opts.ioThreads : std::min<size_t>(cores, 4);
  const size_t handlerThreads = s.opts.handlerThreads > 0 ? s.opts.handlerThreads : std::max<size_t>(8, 2 * cores);
  s.budget = std::make_unique<ByteBudget>(s.opts.memoryBudget,
                                          s.opts.memoryPerAddr > 0 ? s.opts.memoryPerAddr : s.opts.memoryBudget / 4);
  s.budget->OnFreed([&s](const std::string& key) { s.roomFreed(key); });
  s.pool = std::make_unique<WorkPool>(ioThreads + handlerThreads, ioThreads, s.opts.queueTimeout);
  s.work.emplace(s.io.get_executor());
  s.loop = std::make_unique<LoopThreads>(s.io);
  s.loop->Start(ioThreads);
  // Accepting on the loop itself when the listener can: a flood of connections then costs no
  // thread switch a connection.
  const int listenFd = s.listener->PollFd();
  if (listenFd >= 0) {
    s.acceptStrand.emplace(asio::make_strand(s.io));
    s.acceptWait.emplace(*s.acceptStrand, listenFd);
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0) s.listenFamily = bound.ss_family;
  }
  s.watchThread = std::thread([&s] { s.watchLoop(); });
  if (listenFd >= 0) {
    asio::post(*s.acceptStrand, [&s] { s.acceptNext(); });
  } else {
    s.acceptThread = std::thread([&s] { s.acceptLoop(); });
  }
}

void ServerImpl::startOnLoop(uint64_t id, Live& l) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  const int fd = l.conn->PollFd();
  // The loop reads a plain socket, or a socket under a layer it runs (TLS); nothing else.
  if (fd < 0 || (dynamic_cast<net::SocketConn*>(l.conn.get()) == nullptr &&
                 dynamic_cast<net::MemoryLayer*>(l.conn.get()) == nullptr)) {
    l.conn->Close();
    finished(id);
    return;
  }
  auto strand = asio::make_strand(io);
  StrandSocket sock(strand);
  error_code ec;
  // Every connection the listener takes has the listener's family; a socket from elsewhere is asked.
  int family = listenFamily;
  if (family == 0) {
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      family = local.ss_family;
    } else {
      ec = error_code(errno, boost::system::system_category());
    }
  }
  if (!ec) sock.assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    l.conn->Close();
    finished(id);
    return;
  }
  // A proxy in front carries many clients: its connections do not share one address's part.
  std::string key = l.exempt ? "#" + std::to_string(id) : l.peer;
  {
    MutexLock lock(mu);
    l.key = key;
    if (capped(l.exempt)) byPeer[l.peer].insert(&l);
  }
  l.shaking = dynamic_cast<net::MemoryLayer*>(l.conn.get()) != nullptr;
  auto c = std::make_shared<LoopConn>(*this, id, l, std::move(sock), key);
  unstarted.fetch_add(1, std::memory_order_relaxed);
  c->Start();
}

void ServerImpl::waitForRoom(const std::shared_ptr<LoopConn>& c, const std::string& key, uint64_t want, int64_t until,
                             ByteBudget::Short why, bool head) {
  Waiter w{.conn = c, .key = key, .want = want, .until = until, .head = head};
  {
    MutexLock lock(waitMu);
    if (why == ByteBudget::Short::Key) {
      keyWaiters[key].push_back(std::move(w));
    } else {
      (head ? totalHeads : totalBodies).push_back(std::move(w));
      shortOfTotal = true;
    }
    waiting.fetch_add(1);
  }
  // Room may have come back between the failed take and the queueing: look once more, so a
  // waiter never waits for a give that already happened.
  roomFreed(key);
}

// Wakes, in arrival order, the waiters the room now present can take: those of the address that
// gave, then those short of the whole budget (heads before bodies). The rest sleep on, so a give
// costs as many wakes as requests that can go on, however many wait.
void ServerImpl::roomFreed(const std::string& key) {
  if (waiting.load() == 0) return;
  std::vector<std::shared_ptr<LoopConn>> wake;
  {
    MutexLock lock(waitMu);
    auto toTotal = [&](Waiter&& w) {
      (w.head ? totalHeads : totalBodies).push_back(std::move(w));
      shortOfTotal = true;
    };
    if (auto it = keyWaiters.find(key); it != keyWaiters.end()) {
      ByteBudget::Room room = budget->RoomFor(key);
      auto& q = it->second;
      while (!q.empty() && q.front().want <= room.key) {
        if (q.front().want > room.total) {
          // Its share has room now, the budget does not: it waits with those short of the whole.
          toTotal(std::move(q.front()));
          q.pop_front();
          continue;
        }
        room.key -= q.front().want;
        room.total -= q.front().want;
        wake.push_back(std::move(q.front().conn));
        q.pop_front();
      }
      if (q.empty()) keyWaiters.erase(it);
    }
    // Bounded looks per give: a waiter short of its own share moves aside once, never again.
    uint64_t total = budget->RoomFor(key).total;
    int looked = 0;
    for (auto* q : {&totalHeads, &totalBodies}) {
      for (; looked < 64 && !q->empty(); ++looked) {
        Waiter& w = q->front();
        if (w.want > total) break;
        if (budget->RoomFor(w.key).key < w.want) {
          keyWaiters[w.key].push_back(std::move(w));
          q->pop_front();
          continue;
        }
        total -= w.want;
        wake.push_back(std::move(w.conn));
        q->pop_front();
      }
      if (!q->empty()) break;
    }
    shortOfTotal = !totalHeads.empty() || !totalBodies.empty();
    waiting.fetch_sub(wake.size());
  }
  wakes.fetch_add(wake.size());
  for (auto& c : wake) asio::post(c->strand(), [c] { c->Retry(); });
}

// From the sweep: waiters past their deadline or closed by the server hear it (answered 503, or
// closed); at a stop, every waiter.
void ServerImpl::expireWaiters(bool all) {
  if (waiting.load() == 0) return;
  const int64_t t = nowTicks();
  std::vector<std::shared_ptr<LoopConn>> wake;
  {
    MutexLock lock(waitMu);
    auto sift = [&](std::deque<Waiter>& q) {
      for (auto it = q.begin(); it != q.end();) {
        if (all || it->until <= t || it->conn->Shut()) {
          wake.push_back(std::move(it->conn));
          it = q.erase(it);
        } else {
          ++it;
        }
      }
    };
    sift(totalHeads);
    sift(totalBodies);
    shortOfTotal = !totalHeads.empty() || !totalBodies.empty();
    for (auto it = keyWaiters.begin(); it != keyWaiters.end();) {
      sift(it->second);
      it = it->second.empty() ? keyWaiters.erase(it) : std::next(it);
    }
    waiting.fetch_sub(wake.size());
  }
  wakes.fetch_add(wake.size());
  for (auto& c : wake) asio::post(c->strand(), [c] { c->Retry(); });
}

bool ServerImpl::takeFiberSlot() {
  if (fibers.fetch_add(1) < opts.maxWaitingHandlers) return true;
  fibers.fetch_sub(1);
  return false;
}

bool ServerImpl::holdShared(const void* key, uint64_t bytes, const std::string& budgetKey) {
  MutexLock lock(sharedMu);
  auto it = shared.find(key);
  if (it != shared.end()) {
    ++it->second.holders;
    return true;
  }
  if (!budget->TryTake(budgetKey, bytes)) return false;
  shared.emplace(key, SharedHold{1, bytes, budgetKey});
  return true;
}

void ServerImpl::releaseShared(const void* key) {
  SharedHold gone;
  {
    MutexLock lock(sharedMu);
    auto it = shared.find(key);
    if (it == shared.end() || --it->second.holders > 0) return;
    gone = std::move(it->second);
    shared.erase(it);
  }
  budget->Give(gone.key, gone.bytes);
}

void ServerImpl::watchLoop() {
  for (;;) {
    {
      MutexLock lock(mu);
      if (!stopped) lock.WaitFor(watchCv, kSweepEvery);
      if (stopped) return;
    }
    try {
      sweep();
    } catch (...) {
      // Nothing in a sweep throws but allocation; the next round tries again.
    }
  }
}

// Requests whose head or body outlived its deadline, connections idle past theirs, heads still
// arriving past the shorter limit when the table is nearly full, and transfers below the minimum
// rate. Then the pool's stale work, and the connections waiting for room look again.
void ServerImpl::sweep() {
  pool->ExpireStale();
  // The loop's rate of starts over the last second (this round's count less the count ten rounds
  // ago): as many may wait to start as it starts in a quarter second.
  {
    const uint64_t now = started.load(std::memory_order_relaxed);
    uint64_t& then = startedBefore[startRound++ % startedBefore.size()];
    startable.store(std::max<size_t>(kStartFloor, size_t((now - then) / 4)), std::memory_order_relaxed);
    then = now;
  }
  const int64_t t = nowTicks();
  const int64_t window = ticksOf(opts.minRateWindow);
  const double perTick = double(opts.minRate) / double(ticksOf(std::chrono::seconds(1)));
  // A round looks at a slice of the table from where the last one stopped: a small table whole
  // every round, a large one over about a second (a tenth a round), never a walk of all of it under
  // the lock. Each look reads a connection's entry, out of the cache under thousands: looking at
  // each ten times a second cost a point of the core under a flood of stalled handshakes, when its
  // deadlines are seconds long. The lists by age are made over a whole pass and put in place when it
  // ends.
  std::vector<std::pair<int64_t, uint64_t>> idle, unfinished;
  bool passDone = false;
  {
    MutexLock lock(mu);
    const bool pressed = open + maxConns / 8 >= maxConns;
    const int64_t headBefore = t - ticksOf(std::max(opts.readHeaderTimeoutNearCap, opts.unfinishedRequestGrace));
    const int64_t silentBefore = t - ticksOf(opts.idleTimeoutNearCap);
    // (Every one silent that long then, as when the arrival walked the table itself.)
    silentThisPass = silentThisPass || std::exchange(arrivedNearCap, false);
    const size_t slice = std::max(kSweepSlice, live.size() / kSweepRoundsAPass);
    auto it = live.lower_bound(sweepFrom);
    for (size_t looked = 0; it != live.end() && looked < slice; ++it, ++looked) {
      auto& [id, l] = *it;
      if (l.closed) continue;
      const int64_t d = l.deadline.load();
      if (d != 0 && d < t) {
        markClosed(l);
        continue;
      }
      const int st = l.state;
      if (st == int(ConnState::Idle)) {
        if (silentThisPass && l.idleSince <= silentBefore) {
          markClosed(l);
          continue;
        }
        idleNext.emplace_back(l.idleSince, id);
      } else if (st == int(ConnState::Reading) || l.waitingBody) {
        unfinishedNext.emplace_back(l.requestSince, id);
      }
      // A head that has begun and still trickles (a silent new connection is left to the
      // table's own rules: it gives its place when a new one needs it, past its grace). Never a
      // handshake, held to its own deadline: a slow client's is as slow as a stalled one's.
      if (pressed && l.inHead && !l.shaking && l.state == int(ConnState::Reading) && l.moved > 0 &&
          l.requestSince < headBefore) {
        markClosed(l);
        continue;
      }
      const int64_t since = l.xferSince.load();
      if (opts.minRate == 0 || since == 0) {
        l.rateAt = 0;
        continue;
      }
      if (l.rateAt < since) {
        l.rateAt = since;
        l.rateMark = l.movedAtStart;
      }
      if (t - l.rateAt < window) continue;
      const uint64_t moved = l.moved;
      if (double(moved - l.rateMark) < perTick * double(t - l.rateAt)) {
        markClosed(l);
        continue;
      }
      l.rateAt = t;
      l.rateMark = moved;
    }
    if (it != live.end()) {
      sweepFrom = it->first;
    } else {
      // The pass is whole: its lists are sorted outside the lock, then put in place.
      sweepFrom = 0;
      passDone = true;
      silentThisPass = false;
      idle.swap(idleNext);
      unfinished.swap(unfinishedNext);
    }
  }
  if (passDone) {
    std::sort(idle.begin(), idle.end());
    std::sort(unfinished.begin(), unfinished.end());
    MutexLock lock(mu);
    idleByAge.swap(idle);
    unfinishedByAge.swap(unfinished);
    idleAt = staleAt = 0;
  }
  expireWaiters(false);
  resumeAccept();
  // Requests short of the whole budget: while they wait, the request arriving the longest past its
  // grace gives way every round, even when no new request arrives to ask.
  if (shortOfTotal) evictForRoom(kNoConn);
}

Server::ConnCounts Server::Counts() {
  ServerImpl& s = *impl_;
  MutexLock lock(s.mu);
  ConnCounts c;
  c.open = s.open;
  c.roomWakes = s.wakes.load();
  c.held = s.budget ? s.budget->Used() : 0;
  for (const auto& [id, l] : s.live)
    if (!l.closed && l.state == int(ConnState::Idle)) ++c.idle;
  return c;
}

void ServerImpl::stateChanged(Live& l, ConnState st, int64_t now) {
  if (st == ConnState::Idle) l.idleSince = now;
  if (st == ConnState::Reading) l.requestSince = now;
  l.state = int(st);
  // The lock only when someone waits on the change: the accept loop for a place, or a stop.
  if (!draining && !acceptWaiting) return;
  MutexLock lock(mu);
  // A connection answered during a graceful stop is not kept for another request.
  if (stopping && st == ConnState::Idle) markClosed(l);
  cv.notify_all();
  resumeAccept();
}

bool ServerImpl::closeIdle() {
  bool busy = false;
  for (auto& [id, l] : live) {
    const int st = l.state;
    if (st == int(ConnState::Active)) {
      busy = true;
    } else if (st == int(ConnState::Idle) || st == int(ConnState::Reading)) {
      markClosed(l);
    }
  }
  return busy;
}

void Server::Shutdown(std::chrono::nanoseconds grace) {
  ServerImpl& s = *impl_;
  {
    MutexLock lock(s.mu);
    if (s.stopped) return;
    s.stopping = true;
    s.draining = true;
    s.cv.notify_all();
  }
  if (s.listener) s.listener->Close();
  if (s.acceptThread.joinable()) s.acceptThread.join();
  {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    MutexLock lock(s.mu);
    while (s.closeIdle()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      lock.WaitFor(s.cv, deadline - now);
    }
  }
  Stop();
}

void ServerImpl::finished(uint64_t id, bool shut) {
  MutexLock lock(mu);
  auto it = live.find(id);
  if (it == live.end()) return;
  Live& l = it->second;
  markClosed(l, shut);
  if (capped(l.exempt)) {
    if (auto at = byPeer.find(l.peer); at != byPeer.end() && at->second.erase(&l) > 0 && at->second.empty()) {
      byPeer.erase(at);
    }
  }
  live.erase(it);
  cv.notify_all();
  resumeAccept();
}

void Server::Stop() { impl_->stop(); }

void ServerImpl::stop() {
  {
    MutexLock lock(mu);
    if (stopped) return;
    stopped = true;
    stopping = true;
    draining = true;
    for (auto& [id, l] : live) {
      l.shut = true;
      l.conn->Close();
    }
    cv.notify_all();
    watchCv.notify_all();
  }
  stopCtx.Cancel();
  if (listener) listener->Close();
  if (acceptThread.joinable()) acceptThread.join();
  if (watchThread.joinable()) watchThread.join();
  {
    MutexLock lock(mu);
    // Connections accepted while the loop was ending are closed too; handlers return once their
    // connection fails, and the loop finishes every connection it holds. Those waiting for room in
    // the budget hear it at their next look.
    for (auto& [id, l] : live) {
      l.shut = true;
      l.conn->Close();
    }
  }
  {
    MutexLock lock(mu);
    while (!live.empty()) {
      if (loop) expireWaiters(true);
      lock.WaitFor(cv, kSweepEvery);
    }
  }
  if (loop) {
    pool->Stop();
    work.reset();
    io.stop();
    loop->Join();
  }
  // The listening socket is the listener's to close.
  if (acceptWait) (void)acceptWait->release();
}

}  // namespace kwo::http
