#include "relay/tls_listener.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <optional>

#include "http/run_loop.h"
#include "net/addr.h"
#include "relay/threads.h"

namespace kwo::relay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string HostOf(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  return hp ? hp->host : addr;
}

}  // namespace

// The event loop and every handshake in progress; all of its state but the counters is touched by
// the loop thread alone.
struct TLSListener::Loop {
  struct Shake {
    std::shared_ptr<net::Conn> conn;
    std::unique_ptr<TLSServerHandshake> tls;  // made when the first bytes come
    std::optional<asio::posix::stream_descriptor> sd;
    std::optional<asio::steady_timer> timer;
    std::string host;
    bool established = false;  // the handshake is done; the first request bytes are awaited
    bool done = false;

    ~Shake() {
      // Never closes the descriptor (a loop ending with handshakes under way included): the
      // connection does, once its last owner lets it go.
      if (sd && sd->is_open()) (void)sd->release();
    }
  };

  Loop(TLSListener& owner, std::shared_ptr<TLSServerContext> ctx, std::chrono::nanoseconds wait)
      : owner(owner), ctx(std::move(ctx)), wait(wait), work(io.get_executor()) {}

  // Runs the loop until its work is done. Every step catches its own failure and ends its
  // handshake alone; this is the last guard, and the loop goes on.
  void run() {
    http::RunLoopGuarded(io, [] { LogCaught("relay tls loop"); });
  }

  void Add(std::unique_ptr<net::Conn> c) {
    std::shared_ptr<net::Conn> conn(std::move(c));
    asio::post(io, [this, conn] {
      try {
        begin(conn);
      } catch (...) {
        // No memory to take the handshake on: this connection alone is closed. A handshake that
        // had begun ends by its own guard, and its timer holds it no longer.
        LogCaught("relay tls handshake");
        conn->Close();
      }
    });
  }

  void begin(const std::shared_ptr<net::Conn>& conn) {
    // Everything that may fail for want of memory comes before the counts.
    auto s = std::make_shared<Shake>();
    s->conn = conn;
    s->host = HostOf(conn->RemoteAddr());
    size_t& fromHost = perHost[s->host];
    if (count >= kMaxTLSHandshakes || fromHost >= kMaxTLSHandshakesPerAddress || conn->PollFd() < 0) {
      if (fromHost == 0) perHost.erase(s->host);
      conn->Close();
      return;
    }
    fromHost += 1;
    count += 1;
    handshaking.store(count);
    // Counted from here: a failure ends this handshake through end, which gives the counts back.
    guarded(s, [&] { arm(s); });
  }

  void arm(const std::shared_ptr<Shake>& s) {
    error_code ec;
    // The connection's own descriptor, waited on here and released (never closed) at the end, so
    // a handshake costs no descriptor of its own.
    s->sd.emplace(io);
    s->sd->assign(s->conn->PollFd(), ec);
    if (ec) s->sd.reset();
    s->timer.emplace(io);
    s->timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    s->timer->async_wait([this, s](const error_code& e) {
      if (!e) guarded(s, [&] { end(s, false); });
    });
    if (ec) {
      end(s, false);
      return;
    }
    waitFor(s);
  }

  void waitFor(const std::shared_ptr<Shake>& s) {
    const bool out = !s->established && s->tls && s->tls->WantsWrite();
    s->sd->async_wait(out ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read,
                      [this, s](const error_code& e) {
                        if (e || s->done) return;
                        guarded(s, [&] { step(s); });
                      });
  }

  void step(const std::shared_ptr<Shake>& s) {
    if (s->established) {
      end(s, true);
      return;
    }
    if (!s->tls) {
      auto t = ctx->Begin(s->conn);
      if (!t) {
        end(s, false);
        return;
      }
      s->tls = std::move(*t);
    }
    auto r = s->tls->Step();
    if (!r) {
      end(s, false);
      return;
    }
    if (*r) {
      // A connection goes to the HTTP server, which gives it a thread, only once its first request
      // bytes have come: one that finishes its handshake and says nothing waits here, under the
      // same deadline, costing no thread.
      s->established = true;
      if (s->tls->HasInput()) {
        end(s, true);
        return;
      }
    }
    waitFor(s);
  }

  // A step that throws (no memory) ends its own handshake, closing the connection, and nothing else.
  template <class F>
  void guarded(const std::shared_ptr<Shake>& s, F&& f) {
    try {
      f();
    } catch (...) {
      LogCaught("relay tls handshake");
      if (!s->done) {
        end(s, false);
      } else {
        s->conn->Close();  // it failed on its way to the server: it goes no further
      }
    }
  }

  void end(const std::shared_ptr<Shake>& s, bool ok) {
    if (s->done) return;
    s->done = true;
    if (s->timer) s->timer->cancel();
    if (s->sd && s->sd->is_open()) (void)s->sd->release();  // the connection keeps its descriptor
    auto it = perHost.find(s->host);
    if (it != perHost.end() && --it->second == 0) perHost.erase(it);
    count -= 1;
    handshaking.store(count);
    if (!ok) {
      s->conn->Close();
      return;
    }
    owner.finished(s->tls->Take());
  }

  TLSListener& owner;
  const std::shared_ptr<TLSServerContext> ctx;
  const std::chrono::nanoseconds wait;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::map<std::string, size_t> perHost;
  size_t count = 0;
  std::atomic<size_t> handshaking{0};
  std::thread thread;
};

TLSListener::TLSListener(std::unique_ptr<http::Listener> inner, std::shared_ptr<TLSServerContext> ctx,
                         std::chrono::nanoseconds wait)
    : inner_(std::move(inner)), loop_(std::make_unique<Loop>(*this, std::move(ctx), wait)) {}

Result<std::unique_ptr<TLSListener>> TLSListener::Start(std::unique_ptr<http::Listener> inner,
                                                        std::shared_ptr<TLSServerContext> ctx,
                                                        std::chrono::nanoseconds handshakeWait) {
  std::unique_ptr<TLSListener> l(new TLSListener(std::move(inner), std::move(ctx), handshakeWait));
  try {
    l->loop_->thread = std::thread([p = l->loop_.get()] { p->run(); });
    l->acceptThread_ = std::thread([p = l.get()] { p->acceptLoop(); });
  } catch (const std::system_error& e) {
    return Fail(Error(ErrTLS, std::string("tls: listener threads: ") + e.what()));
  }
  return l;
}

TLSListener::~TLSListener() {
  Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  loop_->io.stop();
  if (loop_->thread.joinable()) loop_->thread.join();
}

void TLSListener::acceptLoop() {
  for (;;) {
    bool failed = false;
    try {
      auto c = inner_->Accept();
      if (c) {
        loop_->Add(std::move(*c));
      } else {
        failed = true;
      }
    } catch (...) {
      // No memory to take the connection on: it alone is dropped (closed with its last owner).
      LogCaught("relay tls accept");
      failed = true;
    }
    if (!failed) continue;
    {
      MutexLock lock(mu_);
      if (closed_) return;
    }
    // A failed accept (no descriptors left, say) is retried after a breath.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void TLSListener::finished(std::unique_ptr<net::Conn> c) {
  {
    MutexLock lock(mu_);
    if (!closed_ && ready_.size() < kMaxTLSReady) {
      ready_.push_back(std::move(c));
      c = nullptr;
    }
  }
  if (c) {
    c->Close();
    return;
  }
  cv_.notify_one();
}

Result<std::unique_ptr<net::Conn>> TLSListener::Accept() {
  MutexLock lock(mu_);
  while (ready_.empty() && !closed_) lock.Wait(cv_);
  if (closed_) return Fail(Error(net::ErrClosed, "accept tls: use of closed network connection"));
  auto c = std::move(ready_.front());
  ready_.pop_front();
  return c;
}

void TLSListener::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& c : ready_) c->Close();
    ready_.clear();
  }
  cv_.notify_all();
  inner_->Close();
  // Handshakes in progress end with the loop.
  asio::post(loop_->io, [l = loop_.get()] { l->work.reset(); });
}

size_t TLSListener::Handshaking() const { return loop_->handshaking.load(); }

}  // namespace kwo::relay
