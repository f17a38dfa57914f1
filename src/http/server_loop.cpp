// The server's connections and threads: the accept loop and its admission rules, the event loop
// that waits on every plain socket, the threads that run it (a few, more while handlers block), the
// deadline sweep, and a thread each for connections of other listeners.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "http/exchange.h"
#include "http/peer_watch.h"
#include "http/server.h"
#include "net/addr.h"

namespace kwo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

int64_t ticksIn(std::chrono::nanoseconds d) {
  return nowTicks() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
}

// The cores this process may run on (a pinned process counts only its own).
size_t usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The host part of a peer address ("127.0.0.1:5000", "[::1]:5000"); the whole text when it has no port.
std::string peerHost(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  return hp ? hp->host : addr;
}

// A refusal sent on a connection that is never served: a fresh socket's send buffer takes it at once.
void refuseBusy(net::Conn& c) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain\r\n"
      "Content-Length: 25\r\n\r\ntoo many connections open";
  c.SetWriteDeadline(net::DeadlineIn(std::chrono::milliseconds(200)));
  (void)c.Write(ByteSpan(reinterpret_cast<const uint8_t*>(kBusy.data()), kBusy.size()));
  c.Close();
}

// Handlers waiting on body bytes (each on a thread of its own) beyond which the loop reads bodies
// before their handlers run, up to kEarlyBodyMax bytes each: a client then holds a buffer, not a
// thread, while it sends its body slowly.
constexpr size_t kMaxBodyWaiters = 64;
constexpr uint64_t kEarlyBodyMax = 64u << 10;
// How often the watch looks for loop threads all stuck in handlers while requests are in progress,
// and how often it sweeps the deadlines.
constexpr auto kWatchBusy = 10ms;
constexpr auto kSweepEvery = 100ms;
// A loop thread above the usual count that has run nothing for this long ends.
constexpr auto kExtraThreadLinger = 1s;

// The threads running the event loop. ioThreads of them always; one more whenever every counted
// thread has been inside a handler without any request finishing for a watch round, up to
// ioThreads + handlerThreads. A thread whose request will last as long as its client makes it
// (a stream, a take-over, a wait on a slow client) stops counting at once and ends with that request.
class LoopThreads {
 public:
  LoopThreads(asio::io_context& io, size_t floor, size_t extra) : io_(io), floor_(floor), max_(floor + extra) {}

  void Start() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (size_t i = 0; i < floor_; ++i) spawn();
  }
  // After the loop has been stopped: joins every thread, those in handlers once they return.
  void Stop() EXCLUDES(mu_) {
    std::map<uint64_t, std::thread> threads;
    std::vector<std::thread> done;
    {
      MutexLock lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
      done.swap(done_);
    }
    for (auto& [id, t] : threads) t.join();
    for (auto& t : done) t.join();
  }

  // One watch round: adds a thread when every counted one is stuck, and joins ended threads.
  // Whether a request is in progress (the watch then comes back sooner).
  bool Watch() EXCLUDES(mu_) {
    const uint64_t answered = answered_.load();
    const size_t busy = busy_.load();
    std::vector<std::thread> done;
    {
      MutexLock lock(mu_);
      const bool stuck = busy > 0 && busy >= counted_ && answered == lastAnswered_;
      if (!stopping_ && counted_ < max_ && stuck) spawn();
      lastAnswered_ = answered;
      done.swap(done_);
    }
    for (auto& t : done) t.join();
    return busy > 0;
  }

  void EnterRequest() {
    if (tlsThreads != this) return;
    tlsInRequest = true;
    if (!tlsLeft) ++busy_;
  }
  void ExitRequest() {
    if (tlsThreads != this) return;
    tlsInRequest = false;
    if (!tlsLeft) --busy_;
    if (tlsBodyWait) {
      tlsBodyWait = false;
      --bodyWaiters_;
    }
    ++answered_;
  }
  // The calling thread (inside a request) stops counting against the bound.
  void Leave(bool bodyWait) EXCLUDES(mu_) {
    if (tlsThreads != this || !tlsInRequest) return;
    if (bodyWait && !tlsBodyWait) {
      tlsBodyWait = true;
      ++bodyWaiters_;
    }
    if (tlsLeft) return;
    tlsLeft = true;
    --busy_;
    // The loop must not wait for the watch's next round: with one loop thread it would stand
    // still meanwhile. The thread that left ends with its request unless the loop is short again.
    MutexLock lock(mu_);
    --counted_;
    if (!stopping_ && counted_ < floor_) spawn();
  }
  size_t BodyWaiters() const { return bodyWaiters_.load(); }

  static LoopThreads* Current() { return tlsThreads; }

 private:
  void spawn() REQUIRES(mu_) {
    ++counted_;
    const uint64_t id = nextId_++;
    threads_.emplace(id, std::thread([this, id] { run(id); }));
  }

  void run(uint64_t id) EXCLUDES(mu_) {
    tlsThreads = this;
    for (;;) {
      const size_t ran = io_.run_one_for(kExtraThreadLinger);
      MutexLock lock(mu_);
      if (stopping_) return;
      if (tlsLeft) {
        // Back from a request that did not count: rejoin if the loop is short of threads.
        tlsLeft = false;
        if (counted_ < floor_) {
          ++counted_;
          continue;
        }
      } else if (ran > 0 || counted_ <= floor_) {
        continue;
      } else {
        --counted_;
      }
      auto it = threads_.find(id);
      if (it != threads_.end()) {
        done_.push_back(std::move(it->second));
        threads_.erase(it);
      }
      return;
    }
  }

  static thread_local LoopThreads* tlsThreads;
  static thread_local bool tlsInRequest;
  static thread_local bool tlsLeft;
  static thread_local bool tlsBodyWait;

  asio::io_context& io_;
  const size_t floor_;
  const size_t max_;
  std::atomic<size_t> busy_{0};  // counted threads inside a request
  std::atomic<uint64_t> answered_{0};
  std::atomic<size_t> bodyWaiters_{0};
  uint64_t lastAnswered_ = 0;  // the watch's own

  Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t counted_ GUARDED_BY(mu_) = 0;
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread> done_ GUARDED_BY(mu_);
};

thread_local LoopThreads* LoopThreads::tlsThreads = nullptr;
thread_local bool LoopThreads::tlsInRequest = false;
thread_local bool LoopThreads::tlsLeft = false;
thread_local bool LoopThreads::tlsBodyWait = false;

}  // namespace

void detail::LeaveLoop(bool bodyWait) {
  if (LoopThreads* t = LoopThreads::Current()) t->Leave(bodyWait);
}

struct ServerImpl {
  struct Live {
    std::shared_ptr<net::Conn> conn;
    std::string peer;  // the peer's host, the key of perPeer
    // Set by the connection's own thread without the lock, read by the accept loop and the sweep:
    // the request path takes no lock shared between connections.
    std::atomic<int> state{int(ConnState::Idle)};
    std::atomic<int64_t> idleSince{0};     // steady-clock ticks
    std::atomic<int64_t> requestSince{0};  // when the request being received began
    std::atomic<int64_t> deadline{0};      // loop connections: the sweep closes it past this; 0 for none
    std::atomic<bool> waitingBody{false};  // its handler waits for body bytes still to come
    bool closed = false;
  };
  class LoopConn;

  ServerImpl(Handler h, Options o)
      : handler(std::move(h)), opts(std::move(o)), stopCtx(Context::WithCancel(Context::Background())) {}

  void acceptLoop() EXCLUDES(mu);
  void workerLoop(uint64_t wid) EXCLUDES(mu);
  void watchLoop() EXCLUDES(mu);
  void stateChanged(Live& l, ConnState s) EXCLUDES(mu);
  bool closeIdle() REQUIRES(mu);
  void markClosed(Live& l) REQUIRES(mu);
  Live* longestIdle(const std::string* peer) REQUIRES(mu);
  Live* staleRequest() REQUIRES(mu);
  bool makeRoom(const std::string& peer) REQUIRES(mu);
  void finished(uint64_t id) EXCLUDES(mu);
  void joinDone() EXCLUDES(mu);
  void startOnLoop(uint64_t id, Live& l) EXCLUDES(mu);
  void stop() EXCLUDES(mu);

  const Handler handler;
  const Options opts;
  // The parent of every request's context; cancelled when the grace of a stop ends (Stop), so a
  // slow request may still finish within the grace and a stream ends at its end.
  const Context stopCtx;
  std::unique_ptr<PeerWatcher> watcher;
  std::unique_ptr<Listener> listener;
  bool onLoop = false;  // the listener gives plain sockets: served by the event loop
  std::thread acceptThread;

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<LoopThreads> loop;
  std::thread watchThread;

  Mutex mu;
  std::condition_variable cv;
  std::condition_variable workCv;   // a connection to serve, or the stop
  std::condition_variable watchCv;  // the stop, for the watch
  bool stopping GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  // stopping and "the accept loop waits for room", for a connection's thread to read without the
  // lock: only then does a change of its state need the lock.
  std::atomic<bool> draining{false};
  std::atomic<bool> acceptWaiting{false};
  uint64_t nextId GUARDED_BY(mu) = 0;
  std::map<uint64_t, Live> live GUARDED_BY(mu);
  // Connections not yet closed, in all and per peer host.
  size_t open GUARDED_BY(mu) = 0;
  std::map<std::string, size_t> perPeer GUARDED_BY(mu);
  // Connections of other listeners: accepted ones waiting for a pooled thread, the threads waiting
  // for one, and every pooled thread by its number.
  std::deque<uint64_t> ready GUARDED_BY(mu);
  size_t parked GUARDED_BY(mu) = 0;
  uint64_t nextWorker GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::thread> workers GUARDED_BY(mu);
  std::vector<std::thread> done GUARDED_BY(mu);
};

// One connection on the event loop. Only one thing happens on it at a time (a read in flight, or
// its bytes being parsed, or its request being answered), so it needs no lock of its own; the
// sweep and the accept loop reach it only by shutting its socket down, which ends the read.
class ServerImpl::LoopConn : public std::enable_shared_from_this<LoopConn> {
 public:
  LoopConn(ServerImpl& srv, uint64_t id, Live& live, asio::ip::tcp::socket sock)
      : srv_(srv),
        id_(id),
        live_(live),
        conn_(live.conn),
        sock_(std::move(sock)),
        stream_(*conn_, srv.opts),
        connCtx_(Context::WithCancel(srv.stopCtx)),
        tell_([this](ConnState st) { srv_.stateChanged(live_, st); }) {
    stream_.onBodyWait = [this] { live_.waitingBody = true; };
  }

  void Start() {
    // The first request's head is timed from the accept.
    live_.deadline = ticksIn(srv_.opts.readHeaderTimeout);
    fromAccept_ = true;
    AnswerAccess::ResetParser(parser_, srv_.opts);
    readMore();
  }

 private:
  void readMore() {
    // An idle connection holds a small buffer (given back after a large request); a request
    // arriving in pieces reads larger ones.
    if (buf_.size() == 0 && buf_.capacity() > 4096) buf_.shrink_to_fit();
    const size_t want = buf_.size() == 0 && !receiving_ ? 1024 : 16384;
    sock_.async_read_some(buf_.prepare(want),
                          [self = shared_from_this()](const error_code& ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(const error_code& ec, size_t n) {
    if (ec || n == 0) {
      close();
      return;
    }
    buf_.commit(n);
    beginRequest();
    while (step()) {
    }
  }

  // The first bytes of a request: it is being received, under the head's deadline.
  void beginRequest() {
    if (receiving_) return;
    receiving_ = true;
    if (!fromAccept_) live_.deadline = ticksIn(srv_.opts.readHeaderTimeout);
    fromAccept_ = false;
    tell_(ConnState::Reading);
  }

  // Parses what is buffered and answers the request once it may run. True to go on with bytes
  // still buffered (a pipelined request); false once a read is in flight or the connection closed.
  bool step() {
    Parser& p = *parser_;
    error_code ec;
    if (!p.is_header_done()) {
      const size_t used = p.put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more || (!ec && !p.is_header_done())) {
        readMore();
        return false;
      }
      if (ec) return refuse(AnswerAccess::HeadFailureStatus(ec));
      if (const int status = AnswerAccess::CheckHead(p, srv_.opts)) return refuse(status);
      bodyDeadline_ = ticksIn(srv_.opts.readBodyTimeout);
      earlyBody_ = !p.is_done() && readsBodyFirst();
      if (earlyBody_) p.eager(true);
    }
    if (earlyBody_ && !p.is_done()) {
      while (!p.is_done() && buf_.size() > 0 && p.get().body().size() < kEarlyBodyMax) {
        const size_t used = p.put(buf_.data(), ec);
        buf_.consume(used);
        if (ec == bhttp::error::need_more) break;
        if (ec) return refuse(ec == bhttp::error::body_limit ? 413 : 400);
      }
      if (!p.is_done() && p.get().body().size() < kEarlyBodyMax) {
        live_.deadline = bodyDeadline_;
        readMore();
        return false;
      }
    }
    return answer();
  }

  // Whether the loop reads this request's body before its handler runs: only once many handlers
  // already wait on bodies, so clients that announce bodies and trickle them cannot tie up a
  // thread each without end. Otherwise the handler sees the head first and may refuse the body
  // unread.
  bool readsBodyFirst() {
    if (srv_.loop->BodyWaiters() < kMaxBodyWaiters) return false;
    auto& h = parser_->get();
    if (h.version() >= 11 && beast::iequals(h[bhttp::field::expect], "100-continue")) {
      // Told here, so the handler never tells it again.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::send(conn_->PollFd(), kContinue.data(), kContinue.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      h.erase(bhttp::field::expect);
    }
    return true;
  }

  bool refuse(int status) {
    if (status != 0) AnswerAccess::Refuse(stream_, status);
    close();
    return false;
  }

  bool answer() {
    live_.deadline = 0;
    receiving_ = false;
    tell_(ConnState::Active);
    // What the handler still reads of the body keeps the body's deadline.
    conn_->SetReadDeadline(parser_->is_done() ? net::NoDeadline()
                                              : net::Deadline(std::chrono::steady_clock::duration(bodyDeadline_)));
    Exchange ex{.conn = conn_, .stream = stream_, .buf = buf_, .parser = *parser_, .onState = &tell_,
                .opts = &srv_.opts, .ctx = Context::WithCancel(connCtx_), .watcher = srv_.watcher.get()};
    srv_.loop->EnterRequest();
    const bool keep = AnswerAccess::Answer(ex, srv_.handler);
    srv_.loop->ExitRequest();
    live_.waitingBody = false;
    if (!keep) {
      close();
      return false;
    }
    tell_(ConnState::Idle);
    AnswerAccess::ResetParser(parser_, srv_.opts);
    earlyBody_ = false;
    if (buf_.size() > 0) {
      beginRequest();
      return true;
    }
    live_.deadline = ticksIn(srv_.opts.idleTimeout);
    readMore();
    return false;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    // The descriptor stays the connection's, closed when its last owner lets it go.
    error_code ignored;
    (void)sock_.release(ignored);
    conn_->Close();
    connCtx_.Cancel();
    srv_.finished(id_);
  }

  ServerImpl& srv_;
  const uint64_t id_;
  Live& live_;  // erased only by finished(id_), the last thing close() does
  const std::shared_ptr<net::Conn> conn_;
  asio::ip::tcp::socket sock_;
  ConnStream stream_;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  const Context connCtx_;
  const ConnStateHook tell_;
  bool fromAccept_ = false;
  bool receiving_ = false;  // a request's first bytes have come, its handler has not run
  bool earlyBody_ = false;
  int64_t bodyDeadline_ = 0;
  bool closed_ = false;
};

Server::Server(Handler handler, Options opts) : impl_(std::make_unique<ServerImpl>(std::move(handler), std::move(opts))) {}

Server::~Server() { Stop(); }

void Server::Start(std::unique_ptr<Listener> listener) {
  ServerImpl& s = *impl_;
  addr_ = listener->Addr();
  s.onLoop = ServesPlainSockets(*listener);
  s.listener = std::move(listener);
  if (s.opts.watchPeerClose) s.watcher = std::make_unique<PeerWatcher>();
  if (s.onLoop) {
    const size_t cores = usableCores();
    const size_t ioThreads = s.opts.ioThreads > 0 ? s.opts.ioThreads : std::min<size_t>(cores, 4);
    const size_t handlerThreads = s.opts.handlerThreads > 0 ? s.opts.handlerThreads : std::max<size_t>(8, 2 * cores);
    s.work.emplace(s.io.get_executor());
    s.loop = std::make_unique<LoopThreads>(s.io, ioThreads, handlerThreads);
    s.loop->Start();
    s.watchThread = std::thread([&s] { s.watchLoop(); });
  }
  s.acceptThread = std::thread([&s] { s.acceptLoop(); });
}

void ServerImpl::acceptLoop() {
  for (;;) {
    {
      MutexLock lock(mu);
      // A full table still accepts while an idle connection (or a request that has been arriving
      // too long) can give up its place. The flag is up before the look at the table, so a
      // connection that turns idle after the look wakes the wait; a request turns stale with time
      // alone, so the wait also looks again now and then.
      acceptWaiting = true;
      while (!stopping && open >= opts.maxConns &&
             !(opts.reclaimIdleWhenFull && (longestIdle(nullptr) != nullptr || staleRequest() != nullptr)))
        lock.WaitFor(cv, kSweepEvery);
      acceptWaiting = false;
      if (stopping) return;
    }
    joinDone();
    auto c = listener->Accept();
    if (!c) {
      MutexLock lock(mu);
      if (stopping || c.error().Is(net::ErrClosed)) return;
      // A passing failure (out of descriptors): wait a little rather than spin.
      lock.WaitFor(cv, std::chrono::milliseconds(50));
      continue;
    }
    std::shared_ptr<net::Conn> conn(std::move(*c));
    std::string peerName = peerHost(conn->RemoteAddr());
    bool admitted = false;
    uint64_t id = 0;
    Live* l = nullptr;
    {
      MutexLock lock(mu);
      if (stopping) {
        conn->Close();
        return;
      }
      admitted = makeRoom(peerName);
      if (admitted) {
        id = nextId++;
        l = &live[id];
        l->conn = conn;
        l->peer = std::move(peerName);
        l->idleSince = nowTicks();
        ++open;
        ++perPeer[l->peer];
        if (!onLoop) {
          ready.push_back(id);
          if (parked >= ready.size()) {
            workCv.notify_one();
          } else {
            const uint64_t wid = nextWorker++;
            workers.emplace(wid, std::thread([this, wid] { workerLoop(wid); }));
          }
        }
      }
    }
    if (!admitted) {
      refuseBusy(*conn);
    } else if (onLoop) {
      startOnLoop(id, *l);
    }
  }
}

void ServerImpl::startOnLoop(uint64_t id, Live& l) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  const int fd = l.conn->PollFd();
  asio::ip::tcp::socket sock(io);
  error_code ec;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    sock.assign(local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  } else {
    ec = error_code(errno, boost::system::system_category());
  }
  if (ec) {
    l.conn->Close();
    finished(id);
    return;
  }
  auto c = std::make_shared<LoopConn>(*this, id, l, std::move(sock));
  asio::post(io, [c] { c->Start(); });
}

void ServerImpl::workerLoop(uint64_t wid) {
  for (;;) {
    uint64_t id = 0;
    Live* l = nullptr;
    {
      MutexLock lock(mu);
      ++parked;
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.threadLinger);
      while (!stopped && ready.empty() && std::chrono::steady_clock::now() < until) lock.WaitUntil(workCv, until);
      --parked;
      if (ready.empty()) {
        auto it = workers.find(wid);
        done.push_back(std::move(it->second));
        workers.erase(it);
        cv.notify_all();
        return;
      }
      id = ready.front();
      ready.pop_front();
      l = &live.at(id);  // erased only by finished(id) below
    }
    const std::shared_ptr<net::Conn> conn = l->conn;
    // A context per connection under the stop's, so each request's own context hangs off one no
    // other connection touches.
    const Context connCtx = Context::WithCancel(stopCtx);
    ServeConn(conn, handler, opts, [this, l](ConnState st) { stateChanged(*l, st); }, connCtx, watcher.get());
    connCtx.Cancel();
    conn->Close();
    finished(id);
  }
}

void ServerImpl::watchLoop() {
  auto nextSweep = std::chrono::steady_clock::now() + kSweepEvery;
  bool busy = false;
  for (;;) {
    {
      MutexLock lock(mu);
      if (!stopped) lock.WaitFor(watchCv, busy ? std::chrono::nanoseconds(kWatchBusy) : std::chrono::nanoseconds(kSweepEvery));
      if (stopped) return;
    }
    busy = loop->Watch();
    const auto now = std::chrono::steady_clock::now();
    if (now < nextSweep) continue;
    nextSweep = now + kSweepEvery;
    // Requests whose head or body outlived its deadline, and connections idle past theirs.
    const int64_t t = nowTicks();
    MutexLock lock(mu);
    for (auto& [id, l] : live) {
      const int64_t d = l.deadline.load();
      if (!l.closed && d != 0 && d < t) markClosed(l);
    }
  }
}

Server::ConnCounts Server::Counts() {
  ServerImpl& s = *impl_;
  MutexLock lock(s.mu);
  ConnCounts c;
  c.open = s.open;
  for (const auto& [id, l] : s.live)
    if (!l.closed && l.state == int(ConnState::Idle)) ++c.idle;
  return c;
}

ServerImpl::Live* ServerImpl::longestIdle(const std::string* peer) {
  Live* best = nullptr;
  int64_t bestSince = 0;
  for (auto& [id, l] : live) {
    if (l.closed || l.state != int(ConnState::Idle) || (peer != nullptr && l.peer != *peer)) continue;
    const int64_t since = l.idleSince;
    if (best == nullptr || since < bestSince) {
      best = &l;
      bestSince = since;
    }
  }
  return best;
}

ServerImpl::Live* ServerImpl::staleRequest() {
  const int64_t before =
      nowTicks() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.unfinishedRequestGrace).count();
  Live* best = nullptr;
  int64_t bestSince = 0;
  for (auto& [id, l] : live) {
    if (l.closed || (l.state != int(ConnState::Reading) && !l.waitingBody)) continue;
    const int64_t since = l.requestSince;
    if (since <= before && (best == nullptr || since < bestSince)) {
      best = &l;
      bestSince = since;
    }
  }
  return best;
}

bool ServerImpl::makeRoom(const std::string& peerName) {
  const auto now = std::chrono::steady_clock::now();
  const int64_t silentBefore =
      (now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.idleTimeoutNearCap))
          .time_since_epoch()
          .count();
  if (opts.maxConnsPerAddr > 0 && !(opts.peerCapExempt && opts.peerCapExempt(peerName))) {
    auto it = perPeer.find(peerName);
    if (it != perPeer.end() && it->second >= opts.maxConnsPerAddr) {
      // Only a place its own connection has left silent for the short limit: an address that
      // re-opens connections as fast as they are refused costs one accept and one refusal each,
      // never a thread, and cannot churn its own places.
      Live* idle = longestIdle(&peerName);
      if (idle == nullptr || idle->idleSince > silentBefore) return false;
      markClosed(*idle);
    }
  }
  // Near the cap, connections silent for the short limit give up their places first.
  if (open + opts.maxConns / 8 >= opts.maxConns) {
    for (auto& [id, l] : live)
      if (!l.closed && l.state == int(ConnState::Idle) && l.idleSince <= silentBefore) markClosed(l);
  }
  if (open >= opts.maxConns && opts.reclaimIdleWhenFull) {
    // Served anyway when the connection seen before the accept has become busy since: the loop
    // waits for room before the next one.
    if (Live* idle = longestIdle(nullptr)) {
      markClosed(*idle);
    } else if (Live* slow = staleRequest()) {
      markClosed(*slow);
    }
  }
  return true;
}

void ServerImpl::markClosed(Live& l) {
  if (l.closed) return;
  l.closed = true;
  l.conn->Close();
  --open;
  if (auto it = perPeer.find(l.peer); it != perPeer.end() && --it->second == 0) perPeer.erase(it);
}

void ServerImpl::stateChanged(Live& l, ConnState st) {
  if (st == ConnState::Idle) l.idleSince = nowTicks();
  if (st == ConnState::Reading) l.requestSince = nowTicks();
  l.state = int(st);
  // The lock only when someone waits on the change: the accept loop for a place, or a stop.
  if (!draining && !acceptWaiting) return;
  MutexLock lock(mu);
  // A connection answered during a graceful stop is not kept for another request.
  if (stopping && st == ConnState::Idle) markClosed(l);
  cv.notify_all();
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

void ServerImpl::finished(uint64_t id) {
  MutexLock lock(mu);
  auto it = live.find(id);
  if (it == live.end()) return;
  markClosed(it->second);
  live.erase(it);
  cv.notify_all();
}

void ServerImpl::joinDone() {
  std::vector<std::thread> ended;
  {
    MutexLock lock(mu);
    ended.swap(done);
  }
  for (auto& t : ended) t.join();
}

void Server::Stop() { impl_->stop(); }

void ServerImpl::stop() {
  {
    MutexLock lock(mu);
    if (stopped) return;
    stopped = true;
    stopping = true;
    draining = true;
    for (auto& [id, l] : live) l.conn->Close();
    cv.notify_all();
    workCv.notify_all();
    watchCv.notify_all();
  }
  stopCtx.Cancel();
  if (listener) listener->Close();
  if (acceptThread.joinable()) acceptThread.join();
  {
    MutexLock lock(mu);
    // Connections accepted while the loop was ending are closed too; handlers return once their
    // connection fails, and the loop finishes every connection it holds.
    for (auto& [id, l] : live) l.conn->Close();
    while (!live.empty()) lock.Wait(cv);
    // Every pooled thread sees the stop once the connections handed to it are done.
    workCv.notify_all();
    while (!workers.empty()) lock.Wait(cv);
  }
  joinDone();
  if (watchThread.joinable()) watchThread.join();
  if (loop) {
    work.reset();
    io.stop();
    loop->Stop();
  }
}

}  // namespace kwo::http
