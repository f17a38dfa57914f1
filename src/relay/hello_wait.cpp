#include "relay/hello_wait.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>

#include "http/run_loop.h"
#include "net/layer.h"
#include "net/tcp.h"
#include "relay/mux.h"
#include "relay/threads.h"
#include "relay/ws.h"

namespace kwo::relay {

namespace asio = boost::asio;
using boost::system::error_code;

Status EarlyControl::Count(size_t n) {
  total += n;
  if (total > kMaxBeforeHello) return Fail(ErrFrameTooLarge);
  return Ok();
}

Result<bool> EarlyControl::Take(ByteSpan msg) {
  KWO_TRY(Count(msg.size()));
  if (msg.size() < kMuxHeader) return false;
  const uint8_t op = msg[0];
  const uint32_t id = GetU32LE(msg.data() + 1), n = GetU32LE(msg.data() + 5);
  if (id != 0 || msg.size() - kMuxHeader < n) return false;
  Bytes payload(msg.begin() + kMuxHeader, msg.begin() + std::ptrdiff_t(kMuxHeader + n));
  if (op == kOpHello) {
    hello = std::move(payload);
    return true;
  }
  if (op == kOpDirRequest && !dir) dir = std::move(payload);
  if (op == kOpPing && !ping) ping = std::move(payload);
  return false;
}

namespace {

// One read of a waiting connection takes at most this; only what arrived is kept.
constexpr size_t kScratch = 64u << 10;
// A layered connection (TLS) is read a record's worth at a time, at most so many reads a step
// before the loop goes to the others; what the layer makes for the socket (pongs, its own
// messages) may pile up to a bound, past which a client that does not read is let go.
constexpr size_t kLayerRead = 16u << 10;
constexpr int kLayerReadsPerStep = 4;
constexpr size_t kLayerOutCap = 64u << 10;

}  // namespace

// The loop and every wait; all of it but the count is touched by the loop's thread alone.
struct HelloLoop::Impl {
  struct Wait {
    uint64_t seq = 0;
    std::shared_ptr<net::Conn> conn;
    // A plain socket is read and written through sock; a layered link (TLS) through its layer over
    // the descriptor, its state (and the bytes it holds either way) staying the connection's.
    net::SocketConn* sock = nullptr;
    net::MemoryLayer* layer = nullptr;
    // The socket's own descriptor, waited on here and released (never closed) at the end: the
    // connection owns it, and a wait costs no descriptor of its own.
    std::optional<asio::posix::stream_descriptor> sd;
    std::string ip;
    std::chrono::steady_clock::time_point deadline;
    Bytes in;   // bytes of a frame not yet whole
    Bytes out;  // a pong (or the upgrade's answer) the socket has not taken whole yet
    size_t outSent = 0;
    bool sending = false;  // waiting for the socket to take more of what is to be sent
    // A layered link's hello came and is whole before this many bytes of in: the session starts
    // once what the layer made has left, so the session's own writes never pass it.
    std::optional<size_t> helloEnd;
    uint64_t held = 0;  // as counted in the budget
    EarlyControl early;
    bool done = false;

    ~Wait() {
      // Never closes the descriptor: the connection does, once its last owner lets it go.
      if (sd && sd->is_open()) (void)sd->release();
    }
  };
  using WaitPtr = std::shared_ptr<Wait>;

  Impl(Limits l, OnHello h, OnEnd e)
      : limits(l), onHello(std::move(h)), onEnd(std::move(e)), work(io.get_executor()), sweepTimer(io) {}

  void run() {
    // Every step catches its own and ends its wait.
    http::RunLoopGuarded(io, [] { LogCaught("relay hello loop"); });
  }

  void begin(const std::shared_ptr<net::Conn>& conn, Bytes& buffered, Bytes& unsent, const std::string& ip) {
    auto w = std::make_shared<Wait>();
    w->conn = conn;
    w->ip = ip;
    guarded(w, [&] { start(w, buffered, unsent); });
  }

  void start(const WaitPtr& w, Bytes& buffered, Bytes& unsent) {
    w->sock = dynamic_cast<net::SocketConn*>(w->conn.get());
    if (w->sock == nullptr) w->layer = dynamic_cast<net::MemoryLayer*>(w->conn.get());
    if (closing || (w->sock == nullptr && w->layer == nullptr) || w->conn->PollFd() < 0) return end(w);
    // A full table gives way at its oldest: an honest client says its hello at once, so only
    // connections kept silent are ever this old.
    while (waits.size() >= std::max<size_t>(limits.maxWaits, 1)) end(waits.begin()->second);
    w->sd.emplace(io);
    error_code ec;
    w->sd->assign(w->conn->PollFd(), ec);
    if (ec) {
      w->sd.reset();
      return end(w);
    }
    w->seq = nextSeq++;
    w->deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.wait);
    waits.emplace(w->seq, w);
    count.store(waits.size());
    armSweep();
    w->in = std::move(buffered);
    // The upgrade's answer, where the socket did not take it whole at once, leaves first.
    w->out = std::move(unsent);
    w->outSent = 0;
    if (w->layer != nullptr) {
      // A layered link may hold the upgrade's answer and bytes the server took off the socket but
      // did not open: neither would ever show on the socket. They are sent and taken before the
      // budget is looked at, as readLayered does.
      write(w);
      if (!w->done) unseal(w);
    } else {
      account(*w);
      if (overBudget(w)) return;
      if (!w->out.empty()) write(w);
    }
    if (!w->done) process(w);
    if (!reading(*w)) return;
    account(*w);
    if (overBudget(w)) return;
    waitRead(w);
  }

  // Whether the wait goes on reading: not once it ended, nor once its hello came.
  static bool reading(const Wait& w) { return !w.done && !w.helloEnd; }

  void waitRead(const WaitPtr& w) {
    w->sd->async_wait(asio::posix::stream_descriptor::wait_read, [this, w](const error_code& ec) {
      if (ec || w->done) return;
      guarded(w, [&] { readSome(w); });
    });
  }

  void readSome(const WaitPtr& w) {
    if (w->layer != nullptr) return readLayered(w);
    auto n = w->sock->TryRead(scratch);
    if (!n) return end(w);
    if (*n > 0) {
      w->in.insert(w->in.end(), scratch.begin(), scratch.begin() + std::ptrdiff_t(*n));
      account(*w);
      if (overBudget(w)) return;
      process(w);
      if (w->done) return;
    }
    waitRead(w);
  }

  // A few records' worth from the socket into the layer, the plain bytes it opens taken as they
  // come; then the loop goes on to the others, and comes back at once when the socket had more.
  void readLayered(const WaitPtr& w) {
    const int fd = w->conn->PollFd();
    for (int i = 0; i < kLayerReadsPerStep; ++i) {
      const ssize_t got = ::recv(fd, scratch.data(), std::min(kLayerRead, scratch.size()), MSG_DONTWAIT);
      if (got == 0) return end(w);  // the client's end
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return waitRead(w);
        return end(w);
      }
      w->layer->Feed(ByteSpan(scratch.data(), size_t(got)));
      // Frames are taken before the budget is looked at: a hello that came goes on to its session
      // and is never the wait that gives way for the bytes it brought.
      unseal(w);
      if (!w->done) process(w);
      if (!reading(*w)) return;
      if (overBudget(w)) return;
    }
    asio::post(io, [this, w] {
      if (reading(*w)) guarded(w, [&] { readLayered(w); });
    });
  }

  // Takes the plain bytes the layer has opened into in; a broken stream or the client's end (its
  // close_notify) ends the wait. Whatever the layer made on the way (its answers to the client's
  // own messages) leaves as the socket takes it.
  void unseal(const WaitPtr& w) {
    for (;;) {
      auto ready = w->layer->Ready();
      if (!ready) return end(w);
      if (*ready == 0) break;
      const size_t at = w->in.size();
      w->in.resize(at + *ready);
      auto got = w->layer->Unseal(std::span<uint8_t>(w->in.data() + at, *ready));
      if (!got) return end(w);
      w->in.resize(at + *got);
      if (*got == 0) break;
    }
    write(w);
  }

  // Takes every whole frame from the front of what came.
  void process(const WaitPtr& w) {
    size_t used = 0;
    for (;;) {
      auto f = ParseWSFrame(ByteSpan(w->in).subspan(used), kMaxHelloMessage);
      if (!f) return end(w);
      if (!*f) break;
      used += (*f)->wireSize;
      Bytes& payload = (*f)->payload;
      switch ((*f)->opcode) {
        case kWSBinary: {
          auto hello = w->early.Take(payload);
          if (!hello) return end(w);
          if (*hello) return finish(w, used);
          continue;
        }
        case kWSPing:
        case kWSPong:
          // Control frames count toward what may come before the hello too.
          if (!w->early.Count(payload.size())) return end(w);
          // While a pong is still leaving, later pings go unanswered.
          if ((*f)->opcode == kWSPing && !pending(*w)) {
            if (!pong(*w, payload)) return end(w);
            account(*w);
            write(w);
            if (w->done) return;
          }
          continue;
        default:
          // A close ends the connection; text and other opcodes are refused as a session would.
          return end(w);
      }
    }
    w->in.erase(w->in.begin(), w->in.begin() + std::ptrdiff_t(used));
    if (w->in.empty()) Bytes().swap(w->in);
    account(*w);
  }

  // Whether bytes are still to leave: a pong, or what the layer made.
  static bool pending(Wait& w) {
    return w.sending || !w.out.empty() || (w.layer != nullptr && !w.layer->Outgoing().empty());
  }

  // A pong to a ping: on a layered link sealed into the layer's outgoing bytes.
  static Status pong(Wait& w, ByteSpan payload) {
    const Bytes frame = EncodeWSFrame(kWSPong, payload);
    if (w.layer != nullptr) return w.layer->Seal(frame);
    w.out = frame;
    w.outSent = 0;
    return Ok();
  }

  // The next bytes to leave, as the socket would send them.
  static ByteSpan nextOut(Wait& w) {
    if (!w.out.empty()) return ByteSpan(w.out).subspan(w.outSent);
    return w.layer != nullptr ? w.layer->Outgoing() : ByteSpan();
  }

  // One send that never waits: the bytes the socket took, 0 when it had no room.
  static Result<size_t> trySend(Wait& w, ByteSpan b) {
    if (w.sock != nullptr) return w.sock->TryWriteGather(std::span<const ByteSpan>(&b, 1));
    const ssize_t r = ::send(w.conn->PollFd(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return size_t(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
    return Fail(net::ErrClosed);
  }

  // Sends what is to leave as the socket takes it, waiting (on the loop) for room for the rest.
  void write(const WaitPtr& w) {
    if (w->sending) return;  // the wait for room sends it
    for (;;) {
      const ByteSpan rest = nextOut(*w);
      if (rest.empty()) break;
      if (w->layer != nullptr && rest.size() > kLayerOutCap) return end(w);  // a client that does not read
      auto n = trySend(*w, rest);
      if (!n) return end(w);
      if (*n == 0) {
        w->sending = true;
        w->sd->async_wait(asio::posix::stream_descriptor::wait_write, [this, w](const error_code& ec) {
          if (ec || w->done) return;
          w->sending = false;
          guarded(w, [&] { write(w); });
        });
        return;
      }
      if (!w->out.empty()) {
        w->outSent += *n;
        if (w->outSent == w->out.size()) {
          Bytes().swap(w->out);
          w->outSent = 0;
        }
      } else {
        w->layer->Consume(*n);
      }
      account(*w);
    }
    if (w->helloEnd) finish(w, *w->helloEnd);
  }

  // The hello is whole after the first used bytes: the connection goes on to its session. A
  // layered link first sends what its layer made (the session's writes would seal after it).
  void finish(const WaitPtr& w, size_t used) {
    if (w->layer != nullptr && pending(*w)) {
      w->helloEnd = used;
      return write(w);
    }
    Bytes rest(w->in.begin() + std::ptrdiff_t(used), w->in.end());
    Bytes unsent(w->out.begin() + std::ptrdiff_t(w->outSent), w->out.end());
    drop(w);
    onHello(std::move(w->conn), std::move(rest), std::move(unsent), std::move(w->early), w->ip);
  }

  // Takes its owner by value: callers pass the table's own entry (the oldest, the heaviest), which
  // drop erases, and the wait is used after that.
  void end(WaitPtr w) {
    if (w->done) return;
    drop(w);
    // A layered link ended here says so (close_notify), as far as the socket takes it now.
    if (w->layer != nullptr && w->out.empty()) {
      w->layer->EndOrderly();
      for (ByteSpan out = w->layer->Outgoing(); !out.empty(); out = w->layer->Outgoing()) {
        auto n = trySend(*w, out);
        if (!n || *n == 0) break;
        w->layer->Consume(*n);
      }
    }
    w->conn->Close();
    onEnd(w->conn, w->ip);
  }

  // Out of the table and the budget, no longer waited on. By value for the same reason as end.
  void drop(WaitPtr w) {
    w->done = true;
    // Cancels what was waited for; the descriptor stays the connection's.
    if (w->sd && w->sd->is_open()) (void)w->sd->release();
    auto it = waits.find(w->seq);
    if (it != waits.end() && it->second == w) {
      waits.erase(it);
      heavy.erase({w->held, ~w->seq});
      held -= w->held;
      w->held = 0;
    }
    count.store(waits.size());
  }

  void account(Wait& w) {
    if (w.done) return;
    // A layered link's own holding counts too: its state, input not opened yet, output not sent.
    const uint64_t now = w.in.capacity() + w.out.capacity() + (w.layer != nullptr ? w.layer->Held() : 0);
    if (now == w.held) return;
    heavy.erase({w.held, ~w.seq});
    held = held - w.held + now;
    w.held = now;
    if (now > 0) heavy.insert({now, ~w.seq});
  }

  // Past the budget the waits holding the most end first, the oldest of those holding alike (w
  // among them, perhaps): true when w did. Every TLS wait holds its state, so a newcomer holding
  // no more than that never gives way to those that were there first.
  bool overBudget(const WaitPtr& w) {
    while (held > limits.maxBytes && !heavy.empty()) end(waits.at(~std::prev(heavy.end())->second));
    return w->done;
  }

  template <class F>
  void guarded(const WaitPtr& w, F&& f) {
    try {
      f();
    } catch (...) {
      // No memory for one step: its wait alone ends.
      LogCaught("relay hello wait");
      end(w);
    }
  }

  void armSweep() {
    if (sweeping || closing) return;
    sweeping = true;
    // A tenth of the wait (at most a second) between looks: a wait ends at most that late.
    const auto step = std::clamp<std::chrono::nanoseconds>(limits.wait / 10, std::chrono::milliseconds(10),
                                                           std::chrono::seconds(1));
    sweepTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(step));
    sweepTimer.async_wait([this](const error_code& ec) {
      sweeping = false;
      if (ec || closing) return;
      const auto now = std::chrono::steady_clock::now();
      // Every wait has the same length, so the oldest is the first to be due.
      while (!waits.empty() && waits.begin()->second->deadline <= now) end(waits.begin()->second);
      if (!waits.empty()) armSweep();
    });
  }

  void closeAll() {
    closing = true;
    while (!waits.empty()) end(waits.begin()->second);
    sweepTimer.cancel();
    work.reset();
  }

  const Limits limits;
  const OnHello onHello;
  const OnEnd onEnd;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::steady_timer sweepTimer;
  bool sweeping = false;
  bool closing = false;
  std::map<uint64_t, WaitPtr> waits;             // by arrival: the oldest first
  std::set<std::pair<uint64_t, uint64_t>> heavy;  // (bytes held, ~seq) of waits holding any
  uint64_t held = 0;
  uint64_t nextSeq = 0;
  std::atomic<size_t> count{0};
  Bytes scratch = Bytes(kScratch);
  std::unique_ptr<SmallThread> thread;
};

HelloLoop::HelloLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HelloLoop>> HelloLoop::Start(Limits limits, OnHello onHello, OnEnd onEnd) {
  auto impl = std::make_unique<Impl>(limits, std::move(onHello), std::move(onEnd));
  Impl* p = impl.get();
  impl->thread = KWO_TRY(SmallThread::Start(kSmallStack, [p] { p->run(); }));
  return std::unique_ptr<HelloLoop>(new HelloLoop(std::move(impl)));
}

HelloLoop::~HelloLoop() {
  Close();
  impl_->thread->Join();
}

void HelloLoop::Add(std::shared_ptr<net::Conn> conn, Bytes buffered, std::string ip, Bytes unsent) {
  {
    MutexLock lock(mu_);
    if (!closed_) {
      // Posted under the lock, so it runs before the close Close posts.
      asio::post(impl_->io, [p = impl_.get(), conn, b = std::move(buffered), u = std::move(unsent), ip]() mutable {
        try {
          p->begin(conn, b, u, ip);
        } catch (...) {
          // No memory to begin the wait: it ends at once.
          LogCaught("relay hello wait");
          conn->Close();
          p->onEnd(conn, ip);
        }
      });
      return;
    }
  }
  conn->Close();
  impl_->onEnd(conn, ip);
}

void HelloLoop::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  asio::post(impl_->io, [p = impl_.get()] { p->closeAll(); });
}

size_t HelloLoop::Waits() const { return impl_->count.load(); }

}  // namespace kwo::relay
