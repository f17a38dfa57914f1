// The outgoing side of one peer connection: a queue of whole frames bounded in bytes and the one
// writer that drains it onto the socket. Every send to a peer only places a frame here, so no caller
// (the miner, a broadcast, another peer's handler, a periodic task) ever waits on that peer's
// socket; only the connection's own writer does, each frame within the write deadline.
//
// Room: a frame is taken while the queued bytes stay within the bound (a frame larger than the
// bound only into an empty queue). The connection's own handler, whose answers are what fills the
// queue, waits for the queue to fall to half the bound before it places more: reading the next
// request only once the last answer is on its way keeps a peer that does not read from making the
// node hold its answers, and leaves the upper half free for announcements from everyone else. Any
// other caller is refused at once when there is no room (the frame is dropped for that peer). A
// queue that has refused frames and has not come back down to half the bound within the write
// deadline belongs to a peer that is not keeping up: its connection is shut down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "net/conn.h"

namespace kwo::p2p {

// A send found the peer's queue full (the caller does not wait for room).
inline const ErrorId ErrSendQueueFull{"send queue full"};
// A send to a connection that is closing or closed.
inline const ErrorId ErrSendQueueClosed{"send queue closed"};

// Bytes of frames (headers included) one peer's queue holds at most.
inline constexpr size_t kPeerSendQueueBytes = 8u << 20;

class peerSendQueue {
 public:
  peerSendQueue(std::shared_ptr<net::Conn> conn, uint32_t magic, std::chrono::nanoseconds writeTimeout,
                size_t bound = kPeerSendQueueBytes);
  peerSendQueue(const peerSendQueue&) = delete;
  peerSendQueue& operator=(const peerSendQueue&) = delete;

  // Places one frame. mayWait: the caller is the connection's own handler (see the file comment).
  // ErrSendQueueFull when there is no room for a caller that may not wait; ErrSendQueueClosed, or
  // the writer's error, once the queue no longer sends.
  Status Push(std::string_view cmd, ByteSpan payload, bool mayWait) EXCLUDES(mu_);
  // The writer: sends frames in order until the queue is closed and empty, or a write fails (the
  // connection is then shut down and the frames left are dropped). Runs on a thread of its own.
  void RunWriter() EXCLUDES(mu_);
  // No more frames are taken; the writer sends those queued, then ends.
  void Close() EXCLUDES(mu_);
  // Drops every queued frame and ends the writer after its current write (the node is stopping).
  void Abort() EXCLUDES(mu_);
  // Waits until the writer has ended or d has passed; whether it ended.
  bool WaitWriterEnded(std::chrono::nanoseconds d) EXCLUDES(mu_);
  // Waits until every frame placed so far has left (or the queue failed) or d has passed; whether
  // it has.
  bool WaitSent(std::chrono::nanoseconds d) EXCLUDES(mu_);
  size_t QueuedBytes() const EXCLUDES(mu_);
  const net::Conn* conn() const { return conn_.get(); }

 private:
  struct frame {
    std::string cmd;
    Bytes payload;
    size_t size() const { return 24 + payload.size(); }
  };
  bool roomFor(size_t n, size_t limit) const REQUIRES(mu_) { return queued_ == 0 || queued_ + n <= limit; }
  // Shuts the link down and ends sending with err.
  void failLocked(Error err) REQUIRES(mu_);

  const std::shared_ptr<net::Conn> conn_;
  const uint32_t magic_;
  const std::chrono::nanoseconds writeTimeout_;
  const size_t bound_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<frame> frames_ GUARDED_BY(mu_);
  size_t queued_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool writerEnded_ GUARDED_BY(mu_) = false;
  bool writing_ GUARDED_BY(mu_) = false;  // the writer holds a frame it has not finished
  std::optional<Error> failed_ GUARDED_BY(mu_);
  // When a send was first refused (or made to wait) since the queue was last at or below half the
  // bound; the zero value when it has been there since.
  std::chrono::steady_clock::time_point fullSince_ GUARDED_BY(mu_){};
};

// Marks the calling thread as the handler of conn (null: of none) for Push's mayWait.
void setHandlerThreadConn(const net::Conn* conn);
// Whether the calling thread is the handler of conn.
bool isHandlerThreadOf(const net::Conn* conn);

}  // namespace kwo::p2p
