// The per-connection send queue and its writer (see sendq.h).
#include "p2p/sendq.h"

#include <algorithm>
#include <utility>

#include "p2p/frame.h"

namespace kwo::p2p {
namespace {

thread_local const net::Conn* tlsHandlerConn = nullptr;

// How often a waiting handler looks at the clock for the full-queue deadline.
constexpr auto kSendWaitSlice = std::chrono::milliseconds(250);

}  // namespace

void setHandlerThreadConn(const net::Conn* conn) { tlsHandlerConn = conn; }
bool isHandlerThreadOf(const net::Conn* conn) { return conn != nullptr && tlsHandlerConn == conn; }

peerSendQueue::peerSendQueue(std::shared_ptr<net::Conn> conn, uint32_t magic, std::chrono::nanoseconds writeTimeout,
                             size_t bound)
    : conn_(std::move(conn)), magic_(magic), writeTimeout_(writeTimeout), bound_(bound) {}

Status peerSendQueue::Push(std::string_view cmd, ByteSpan payload, bool mayWait) {
  const size_t n = 24 + payload.size();
  MutexLock lock(mu_);
  const size_t limit = mayWait ? bound_ / 2 : bound_;
  while (!failed_ && !closed_ && !roomFor(n, limit)) {
    const auto now = std::chrono::steady_clock::now();
    if (fullSince_ == std::chrono::steady_clock::time_point{}) fullSince_ = now;
    if (now - fullSince_ >= writeTimeout_) {
      failLocked(Error(ErrSendQueueFull, "send queue full past the write deadline", Error(net::ErrTimeout)));
      break;
    }
    if (!mayWait) return Fail(ErrSendQueueFull);
    lock.WaitFor(cv_, std::min<std::chrono::nanoseconds>(kSendWaitSlice, writeTimeout_ - (now - fullSince_)));
  }
  if (failed_) return Fail(*failed_);
  if (closed_) return Fail(ErrSendQueueClosed);
  frames_.push_back(frame{std::string(cmd), Bytes(payload.begin(), payload.end())});
  queued_ += n;
  cv_.notify_all();
  return Ok();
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
    }
    // The frame counts against the bound until it has left.
    conn_->SetWriteDeadline(net::DeadlineIn(writeTimeout_));
    Status st = WriteFrame(*conn_, magic_, f.cmd, f.payload);
    MutexLock lock(mu_);
    queued_ -= f.size();
    writing_ = false;
    if (queued_ <= bound_ / 2) fullSince_ = {};
    // A frame cut part way leaves the stream unreadable, and one past its deadline a peer that
    // does not read: either way the link is shut down and its handler ends.
    if (!st && !failed_) failLocked(st.error());
    cv_.notify_all();
  }
}

void peerSendQueue::failLocked(Error err) {
  failed_ = std::move(err);
  for (const frame& f : frames_) queued_ -= f.size();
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
