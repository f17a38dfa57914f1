// The per-connection send queue and its writer (see sendq.h).
#include "p2p/sendq.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/console.h"
#include "p2p/frame.h"

namespace kwo::p2p {
namespace {

thread_local const net::Conn* tlsHandlerConn = nullptr;

// How often a waiting handler looks at the clock for the full-queue deadline.
constexpr auto kSendWaitSlice = std::chrono::milliseconds(250);

}  // namespace

void setHandlerThreadConn(const net::Conn* conn) { tlsHandlerConn = conn; }
bool isHandlerThreadOf(const net::Conn* conn) { return conn != nullptr && tlsHandlerConn == conn; }

// --- queued payloads -----------------------------------------------------------------------------

size_t queuedPayload::HeldFor(size_t len) {
  if (len < kQueuedPagesFrom) return len;
  const size_t page = size_t(::getpagesize());
  return (len + page - 1) / page * page;
}

queuedPayload::queuedPayload(ByteSpan b) : n_(b.size()) {
  if (b.empty()) return;
  if (b.size() >= kQueuedPagesFrom) {
    void* m = ::mmap(nullptr, HeldFor(b.size()), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      p_ = static_cast<uint8_t*>(m);
      mapped_ = HeldFor(b.size());
    }
  }
  if (p_ == nullptr) p_ = new uint8_t[b.size()];  // small, or no mapping to be had
  std::memcpy(p_, b.data(), b.size());
}

queuedPayload& queuedPayload::operator=(queuedPayload&& o) noexcept {
  if (this != &o) {
    release();
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
  }
  return *this;
}

void queuedPayload::release() {
  if (p_ == nullptr) return;
  if (mapped_ != 0) {
    (void)::munmap(p_, mapped_);
  } else {
    delete[] p_;
  }
  p_ = nullptr;
  n_ = mapped_ = 0;
}

// --- the node-wide budget ------------------------------------------------------------------------

uint64_t SendBudget::Used() const {
  MutexLock lock(mu_);
  return used_;
}

uint64_t SendBudget::Peak() const {
  MutexLock lock(mu_);
  return peak_;
}

bool SendBudget::take(const peerSendQueue* q, const std::weak_ptr<peerSendQueue>& self, uint64_t n, time_point now,
                      std::weak_ptr<peerSendQueue>* victim) {
  MutexLock lock(mu_);
  // What failed queues still hold (a frame their writer was sending) is as good as given back:
  // their links are shut down, so their writers end at once.
  const uint64_t live = used_ - failedBytes_;
  if (live == 0 || live + n <= limit_) {
    holder& h = holders_[q];
    if (h.bytes == 0) {
      h.queue = self;
      h.progressAt = now;  // a queue that was empty has not stalled
    }
    h.bytes += n;
    used_ += n;
    peak_ = std::max(peak_, live + n);
    return true;
  }
  // Bytes held times the time without a frame sent: the peer that stopped reading first, and holds
  // most, goes first. A queue that sends frames is never chosen, however much it holds. (Only weak
  // references are handled here: a queue must never go, and give its bytes back, under this lock.)
  double best = 0;
  holder* chosen = nullptr;
  for (auto& [key, h] : holders_) {
    const auto stalled = now - h.progressAt;
    if (h.dropping || stalled < kSendStallGrace || h.queue.expired()) continue;
    const double score = double(h.bytes) * std::chrono::duration<double>(stalled).count();
    if (score <= best) continue;
    best = score;
    chosen = &h;
  }
  if (chosen != nullptr) {
    chosen->dropping = true;
    *victim = chosen->queue;
  }
  return false;
}

void SendBudget::failed(const peerSendQueue* q) {
  MutexLock lock(mu_);
  auto it = holders_.find(q);
  if (it == holders_.end() || it->second.failed) return;
  it->second.failed = true;
  failedBytes_ += it->second.bytes;
}

void SendBudget::release(const peerSendQueue* q, uint64_t n, bool progress, time_point now) {
  MutexLock lock(mu_);
  auto it = holders_.find(q);
  if (it == holders_.end()) return;
  n = std::min(n, it->second.bytes);
  it->second.bytes -= n;
  used_ -= n;
  if (it->second.failed) failedBytes_ -= n;
  if (it->second.bytes == 0) {
    holders_.erase(it);
  } else if (progress) {
    it->second.progressAt = now;
  }
}

// --- one peer's queue ----------------------------------------------------------------------------

peerSendQueue::peerSendQueue(std::shared_ptr<net::Conn> conn, uint32_t magic, std::chrono::nanoseconds writeTimeout,
                             size_t bound, std::shared_ptr<SendBudget> budget)
    : conn_(std::move(conn)), magic_(magic), writeTimeout_(writeTimeout), bound_(bound), budget_(std::move(budget)) {}

peerSendQueue::~peerSendQueue() {
  MutexLock lock(mu_);
  if (budget_ && queued_ > 0) budget_->release(this, queued_, false, std::chrono::steady_clock::now());
}

Status peerSendQueue::Push(std::string_view cmd, ByteSpan payload, bool mayWait) {
  const size_t n = 24 + queuedPayload::HeldFor(payload.size());
  std::chrono::steady_clock::time_point budgetWaitSince{};
  while (true) {
    std::shared_ptr<peerSendQueue> victim;  // goes outside every lock: it may be the queue's last owner
    {
      MutexLock lock(mu_);
      const size_t limit = mayWait ? bound_ / 2 : bound_;
      while (!failed_ && !closed_ && !roomFor(n, limit)) {
        const auto now = std::chrono::steady_clock::now();
        if (fullSince_ == std::chrono::steady_clock::time_point{}) fullSince_ = now;
        const auto since = std::max(fullSince_, lastProgress_);  // a link that carries bytes is read
        if (now - since >= writeTimeout_) {
          notReading_ = true;
          failLocked(Error(ErrSendQueueFull, "send queue full past the write deadline", Error(net::ErrTimeout)));
          break;
        }
        if (!mayWait) return Fail(ErrSendQueueFull);
        lock.WaitFor(cv_, std::min<std::chrono::nanoseconds>(kSendWaitSlice, writeTimeout_ - (now - since)));
      }
      if (failed_) return Fail(*failed_);
      if (closed_) return Fail(ErrSendQueueClosed);
      const auto now = std::chrono::steady_clock::now();
      std::weak_ptr<peerSendQueue> chosen;
      if (!budget_ || budget_->take(this, weak_from_this(), n, now, &chosen)) {
        frames_.push_back(frame{std::string(cmd), queuedPayload(payload), now});
        queued_ += n;
        cv_.notify_all();
        return Ok();
      }
      victim = chosen.lock();
      if (victim.get() == this) {
        dropForBudgetLocked();
        return Fail(*failed_);
      }
      if (!victim) {
        // Every peer holding bytes reads: room comes back as their writers send.
        if (!mayWait) return Fail(ErrSendQueueFull);
        if (budgetWaitSince == std::chrono::steady_clock::time_point{}) budgetWaitSince = now;
        if (now - budgetWaitSince >= writeTimeout_) {
          failLocked(Error(ErrSendQueueFull, "send budget full past the write deadline", Error(net::ErrTimeout)));
          return Fail(*failed_);
        }
        lock.WaitFor(cv_, kSendWaitSlice);
        continue;
      }
    }
    victim->DropStalled();  // outside this queue's lock: never two queues' locks at once
  }
}

bool peerSendQueue::Holds(std::string_view cmd, std::chrono::nanoseconds age) const {
  const auto before = std::chrono::steady_clock::now() - age;
  MutexLock lock(mu_);
  if (writing_ && writingCmd_ == cmd && writingPlaced_ <= before) return true;
  return std::any_of(frames_.begin(), frames_.end(), [&](const frame& f) { return f.cmd == cmd && f.placed <= before; });
}

void peerSendQueue::LimitWindow(size_t bytes) {
  MutexLock lock(mu_);
  window_ = bytes;
}

Status peerSendQueue::WaitBelow(size_t below) {
  MutexLock lock(mu_);
  below = std::min(below, window_);
  // The deadline runs from the last bytes written: a peer that reads slowly but steadily waits.
  auto since = std::chrono::steady_clock::now();
  while (!failed_ && !closed_ && queued_ >= below) {
    const auto now = std::chrono::steady_clock::now();
    since = std::max(since, lastProgress_);
    if (now - since >= writeTimeout_) {
      notReading_ = true;
      failLocked(Error(ErrSendQueueFull, "send queue full past the write deadline", Error(net::ErrTimeout)));
      break;
    }
    lock.WaitFor(cv_, std::min<std::chrono::nanoseconds>(kSendWaitSlice, writeTimeout_ - (now - since)));
  }
  if (failed_) return Fail(*failed_);
  if (closed_) return Fail(ErrSendQueueClosed);
  return Ok();
}

bool peerSendQueue::DroppedForNotReading() const {
  MutexLock lock(mu_);
  return notReading_;
}

void peerSendQueue::DropStalled() {
  MutexLock lock(mu_);
  if (!failed_) dropForBudgetLocked();
}

void peerSendQueue::dropForBudgetLocked() {
  console::Linef("peer send budget drop remote=%s queued=%d node_queued=%d", conn_->RemoteAddr(), queued_,
                 budget_ ? budget_->Used() : 0);
  notReading_ = true;
  failLocked(Error(ErrSendBudgetDrop));
}

void peerSendQueue::giveBackLocked(size_t n, bool progress) {
  queued_ -= n;
  if (budget_) budget_->release(this, n, progress, std::chrono::steady_clock::now());
}

void peerSendQueue::RunWriter() {
  while (true) {
    frame f;
    {
      MutexLock lock(mu_);
      while (frames_.empty() && !closed_ && !failed_) lock.Wait(cv_);
      if (failed_ || frames_.empty()) {
        writerEnded_ = true;
        cv_.notify_all();
        return;
      }
      f = std::move(frames_.front());
      frames_.pop_front();
      writing_ = true;
      writingCmd_ = f.cmd;
      writingPlaced_ = f.placed;
    }
    // The frame counts against the bound until it has left; each piece that leaves is progress.
    const auto stall = std::chrono::duration_cast<std::chrono::milliseconds>(writeTimeout_);
    Status st = WriteFrameWithin(*conn_, magic_, f.cmd, f.payload.span(), NodeFrameDeadlines(stall), [this] {
      MutexLock lock(mu_);
      lastProgress_ = std::chrono::steady_clock::now();
      if (budget_) budget_->release(this, 0, true, lastProgress_);
      cv_.notify_all();
    });
    MutexLock lock(mu_);
    giveBackLocked(f.size(), bool(st));
    writing_ = false;
    writingCmd_.clear();
    if (queued_ <= bound_ / 2) fullSince_ = {};
    // A frame cut part way leaves the stream unreadable, and one past its deadline a peer that
    // does not read: either way the link is shut down and its handler ends. Only the deadline
    // shows a peer that read nothing: a write that waits a while before the peer hangs up is as
    // likely this node's own slow link, under a peer that left it for a faster one.
    if (!st && !failed_) {
      notReading_ = st.error().Is(net::ErrTimeout);
      failLocked(st.error());
    }
    cv_.notify_all();
  }
}

void peerSendQueue::failLocked(Error err) {
  failed_ = std::move(err);
  size_t dropped = 0;
  for (const frame& f : frames_) dropped += f.size();
  giveBackLocked(dropped, false);
  if (budget_) budget_->failed(this);
  frames_.clear();
  conn_->Close();
  cv_.notify_all();
}

void peerSendQueue::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void peerSendQueue::Abort() {
  MutexLock lock(mu_);
  closed_ = true;
  if (!failed_) failLocked(Error(ErrSendQueueClosed));
}

bool peerSendQueue::WaitWriterEnded(std::chrono::nanoseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  MutexLock lock(mu_);
  while (!writerEnded_) {
    if (std::chrono::steady_clock::now() >= end) return false;
    lock.WaitUntil(cv_, end);
  }
  return true;
}

bool peerSendQueue::WaitSent(std::chrono::nanoseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  MutexLock lock(mu_);
  while (!failed_ && !writerEnded_ && (writing_ || !frames_.empty())) {
    if (std::chrono::steady_clock::now() >= end) return false;
    lock.WaitUntil(cv_, end);
  }
  return true;
}

size_t peerSendQueue::QueuedBytes() const {
  MutexLock lock(mu_);
  return queued_;
}

}  // namespace kwo::p2p
