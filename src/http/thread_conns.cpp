#include "http/thread_conns.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <optional>
#include <system_error>

#include "http/exchange.h"
#include "http/run_loop.h"

namespace kwo::http {

namespace asio = boost::asio;
using boost::system::error_code;
using Steady = std::chrono::steady_clock;

namespace {

constexpr auto kExpireEvery = std::chrono::milliseconds(100);

std::atomic<int> gFailStarts{0};

// The server and address the calling thread serves, so a take-over can stop its counting.
struct Current {
  ThreadConns* owner = nullptr;
  const std::string* key = nullptr;  // the address of the connection being served
  bool counted = false;
};
thread_local Current tCurrent;

Steady::duration ticks(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Steady::duration>(d); }

}  // namespace

void FailThreadStartsForTest(int n) { gFailStarts = n; }

// The loop connections wait on between requests, and the look at the queue's deadlines. Everything
// in it but io is touched by its own thread alone.
struct ThreadConns::Loop {
  struct Wait {
    Wait(asio::io_context& io, Entry e) : entry(std::move(e)), sd(io), timer(io) {}
    ~Wait() {
      // The descriptor is the connection's: never closed here.
      if (sd.is_open()) (void)sd.release();
    }
    Entry entry;
    asio::posix::stream_descriptor sd;
    asio::steady_timer timer;
    bool done = false;
  };

  explicit Loop(ThreadConns& owner) : owner(owner), work(io.get_executor()), sweep(io) {}

  void run() { RunLoopGuarded(io); }

  void expireSoon() {
    sweep.expires_after(kExpireEvery);
    sweep.async_wait([this](const error_code& ec) {
      if (ec || closing) return;
      try {
        owner.expire();
      } catch (...) {
        // Only allocation throws there; the next round tries again.
      }
      expireSoon();
    });
  }

  void wait(Entry e) {
    if (closing || e.shut->load()) return owner.end(e);
    // Bytes already decrypted (or read with the last record) never show on the descriptor; a link
    // without one is waited on by its thread.
    const int fd = e.conn->PollFd();
    if (fd < 0 || e.conn->HasBufferedInput()) return owner.ready(std::move(e));
    const uint64_t id = e.id;
    auto w = std::make_shared<Wait>(io, std::move(e));
    error_code ec;
    w->sd.assign(fd, ec);
    if (ec) return owner.end(w->entry);
    waits[id] = w;
    w->timer.expires_after(ticks(w->entry.resumed ? owner.limits_.idleTimeout : owner.limits_.firstTimeout));
    w->timer.async_wait([this, w](const error_code& e) {
      if (!e) finish(w, false);
    });
    w->sd.async_wait(asio::posix::stream_descriptor::wait_read, [this, w](const error_code& e) { finish(w, !e); });
  }

  // The wait has ended: input came (or the connection was closed), or its time ran out.
  void finish(const std::shared_ptr<Wait>& w, bool input) {
    if (w->done) return;
    w->done = true;
    w->timer.cancel();
    if (w->sd.is_open()) (void)w->sd.release();
    waits.erase(w->entry.id);
    if (!input || closing || w->entry.shut->load()) return owner.end(w->entry);
    owner.ready(std::move(w->entry));
  }

  void close() {
    closing = true;
    sweep.cancel();
    auto all = waits;
    for (auto& [id, w] : all) finish(w, false);
  }

  ThreadConns& owner;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::steady_timer sweep;
  std::map<uint64_t, std::shared_ptr<Wait>> waits;
  bool closing = false;
  std::thread thread;
};

ThreadConns::ThreadConns(Owner owner, Limits limits)
    : owner_(std::move(owner)), limits_(limits), loop_(std::make_unique<Loop>(*this)) {}

ThreadConns::~ThreadConns() { Stop(); }

void ThreadConns::Start() {
  loop_->thread = std::thread([l = loop_.get()] { l->run(); });
  asio::post(loop_->io, [l = loop_.get()] { l->expireSoon(); });
}

void ThreadConns::Add(uint64_t id, std::shared_ptr<net::Conn> conn, std::string key, const std::atomic<bool>* shut) {
  joinEnded();
  park(Entry{.id = id, .conn = std::move(conn), .key = std::move(key), .shut = shut, .resumed = false, .since = {}});
}

void ThreadConns::park(Entry e) {
  try {
    asio::post(loop_->io, [l = loop_.get(), e = std::move(e)]() mutable {
      try {
        l->wait(std::move(e));
      } catch (...) {
        // No memory for the wait: the connection ends.
        l->owner.end(e);
      }
    });
  } catch (...) {
    end(e);
  }
}

void ThreadConns::ready(Entry e) {
  enum class Then { Queued, Refused, Ended } then = Then::Queued;
  {
    MutexLock lock(mu_);
    const auto per = queuedPer_.find(e.key);
    const size_t fromKey = per == queuedPer_.end() ? 0 : per->second;
    const auto busy = busyPer_.find(e.key);
    const bool room = busy == busyPer_.end() || busy->second < limits_.threadsPerAddr;
    if (closing_) {
      then = Then::Ended;
    } else if (queue_.size() >= limits_.queued || fromKey >= limits_.queuedPerAddr) {
      then = Then::Refused;
    } else if (room && queue_.size() >= idle_ && counted_ < limits_.threads && !spawn()) {
      // No thread to be had: this connection is refused; those queued wait for the threads there are.
      then = Then::Refused;
    } else {
      e.since = Steady::now();
      ++queuedPer_[e.key];
      queue_.push_back(std::move(e));
      if (room) workCv_.notify_one();
    }
  }
  if (then == Then::Ended) return end(e);
  if (then == Then::Refused) refuse(e);
}

bool ThreadConns::spawn() {
  try {
    if (gFailStarts > 0 && gFailStarts.fetch_sub(1) > 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    const uint64_t wid = nextWorker_++;
    workers_.emplace(wid, std::thread([this, wid] { workerLoop(wid); }));
    ++counted_;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ThreadConns::pick(Entry& out) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    auto busy = busyPer_.find(it->key);
    if (busy != busyPer_.end() && busy->second >= limits_.threadsPerAddr) continue;
    out = std::move(*it);
    queue_.erase(it);
    if (auto q = queuedPer_.find(out.key); q != queuedPer_.end() && --q->second == 0) queuedPer_.erase(q);
    ++busyPer_[out.key];
    return true;
  }
  return false;
}

void ThreadConns::done(const std::string& key, bool counted) {
  if (!counted) return;
  if (auto it = busyPer_.find(key); it != busyPer_.end() && --it->second == 0) busyPer_.erase(it);
}

void ThreadConns::workerLoop(uint64_t wid) {
  tCurrent = Current{this, nullptr, true};
  for (;;) {
    Entry e;
    {
      MutexLock lock(mu_);
      ++idle_;
      const auto until = Steady::now() + ticks(limits_.linger);
      bool got = false;
      while (!(got = pick(e)) && !closing_ && Steady::now() < until) lock.WaitUntil(workCv_, until);
      --idle_;
      if (!got) {
        --counted_;
        auto it = workers_.find(wid);
        ended_.push_back(std::move(it->second));
        workers_.erase(it);
        endedCv_.notify_all();
        return;
      }
    }
    tCurrent.key = &e.key;
    bool quiet = false;
    try {
      quiet = owner_.serve(e.id, e.resumed);
    } catch (...) {
      // The connection ends; the thread serves the next one.
    }
    const bool counted = tCurrent.counted;
    tCurrent.key = nullptr;
    {
      MutexLock lock(mu_);
      done(e.key, counted);
      // A thread whose connection was taken over counts again only when there is room for it.
      if (!counted && counted_ < limits_.threads && !closing_) {
        ++counted_;
        tCurrent.counted = true;
      }
    }
    if (quiet) {
      e.resumed = true;
      park(std::move(e));
    } else {
      end(e);
    }
    if (!tCurrent.counted) {
      MutexLock lock(mu_);
      auto it = workers_.find(wid);
      ended_.push_back(std::move(it->second));
      workers_.erase(it);
      endedCv_.notify_all();
      return;
    }
  }
}

void ThreadConns::LeaveTakenOver() {
  Current& c = tCurrent;
  if (c.owner == nullptr || !c.counted || c.key == nullptr) return;
  ThreadConns& t = *c.owner;
  c.counted = false;
  MutexLock lock(t.mu_);
  --t.counted_;
  // The address's place goes with it: the connection is its new owner's to bound.
  if (auto it = t.busyPer_.find(*c.key); it != t.busyPer_.end() && --it->second == 0) t.busyPer_.erase(it);
  if (t.closing_ || t.queue_.empty()) return;
  if (t.queue_.size() > t.idle_ && t.counted_ < t.limits_.threads) (void)t.spawn();
  t.workCv_.notify_one();
}

void ThreadConns::expire() {
  std::vector<Entry> stale;
  {
    MutexLock lock(mu_);
    const auto before = Steady::now() - ticks(limits_.queueTimeout);
    while (!queue_.empty() && queue_.front().since <= before) {
      Entry& e = queue_.front();
      if (auto q = queuedPer_.find(e.key); q != queuedPer_.end() && --q->second == 0) queuedPer_.erase(q);
      stale.push_back(std::move(e));
      queue_.pop_front();
    }
  }
  for (auto& e : stale) refuse(e);
}

void ThreadConns::refuse(Entry& e) {
  static const std::string kBusy = AnswerAccess::RefusalBytes(503);
  // A deadline already passed: the answer goes only if the socket takes it at once.
  e.conn->SetWriteDeadline(net::DeadlineIn(std::chrono::nanoseconds(0)));
  (void)e.conn->Write(ByteSpan(reinterpret_cast<const uint8_t*>(kBusy.data()), kBusy.size()));
  end(e);
}

void ThreadConns::end(Entry& e) {
  owner_.end(e.id);
  e.conn.reset();
}

void ThreadConns::Close() {
  std::deque<Entry> queued;
  {
    MutexLock lock(mu_);
    if (closing_) return;
    closing_ = true;
    queued.swap(queue_);
    queuedPer_.clear();
    workCv_.notify_all();
  }
  for (auto& e : queued) end(e);
  asio::post(loop_->io, [l = loop_.get()] { l->close(); });
}

void ThreadConns::Stop() {
  Close();
  {
    MutexLock lock(mu_);
    while (!workers_.empty()) lock.Wait(endedCv_);
  }
  joinEnded();
  if (loop_->thread.joinable()) {
    asio::post(loop_->io, [l = loop_.get()] { l->work.reset(); });
    loop_->thread.join();
  }
}

void ThreadConns::joinEnded() {
  std::vector<std::thread> ended;
  {
    MutexLock lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

}  // namespace kwo::http
