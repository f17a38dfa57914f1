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
// queue that has refused frames and has not come back down to half the bound, with no byte written
// for the write deadline, belongs to a peer that is not keeping up: its connection is shut down.
// A frame is written in pieces under the frame deadlines (frame.h): a peer reading at its link's
// rate, however slow, is never taken for one that does not read.
//
// Answers that the peer's own requests make the node read (blocks for a getdata) are read only as
// the queue drains: the handler waits (WaitBelow) until the answers before have mostly left, so a
// peer that asks for much and reads nothing costs the node a window of answers, not its requests.
//
// All queues of a node together hold at most the bytes of one SendBudget. A frame that would pass
// it drops the peer that has stopped reading: of the queues whose writer has not finished a frame
// for kSendStallGrace, the one holding the most bytes the longest (bytes times stalled time), which
// may be the caller's own. While no queue has stalled, the bound is reached only by peers that all
// read: a caller that may not wait is refused, the handler waits for room as for its own queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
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

// A queue dropped to make room in the node-wide send budget.
inline const ErrorId ErrSendBudgetDrop{"send budget exhausted: peer not reading"};

// Bytes of frames (headers included) one peer's queue holds at most.
inline constexpr size_t kPeerSendQueueBytes = 8u << 20;
// Bytes of frames all peers' queues of a node hold together at most (the default of the setting).
inline constexpr uint64_t kSendBudgetBytes = uint64_t{256} << 20;
// A queue whose writer has not finished a frame this long (while holding bytes) has a peer that
// stopped reading, and may be dropped for the node-wide budget.
inline constexpr auto kSendStallGrace = std::chrono::seconds(2);

class peerSendQueue;

// The payload of one queued frame. From kQueuedPagesFrom bytes on it has pages of its own, given
// back to the system the moment the frame has left or is dropped: a stalled peer's frames stay
// long beside the short-lived buffers of the threads that made them, and carved from the
// allocator's per-thread pools they would leave those pools holding their peak for good.
inline constexpr size_t kQueuedPagesFrom = size_t{4} << 10;
class queuedPayload {
 public:
  queuedPayload() = default;
  explicit queuedPayload(ByteSpan b);
  ~queuedPayload() { release(); }
  queuedPayload(queuedPayload&& o) noexcept { *this = std::move(o); }
  queuedPayload& operator=(queuedPayload&& o) noexcept;
  queuedPayload(const queuedPayload&) = delete;
  queuedPayload& operator=(const queuedPayload&) = delete;
  ByteSpan span() const { return {p_, n_}; }
  // The memory a payload of len bytes holds once queued (whole pages when it has its own).
  static size_t HeldFor(size_t len);

 private:
  void release();
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
  size_t mapped_ = 0;  // length of its own pages; 0: from the allocator
};

// The node-wide bound on queued bytes, and which queue holds how many since its last progress.
// Its lock is a leaf, taken under a queue's own lock.
class SendBudget {
 public:
  explicit SendBudget(uint64_t limit) : limit_(limit) {}
  SendBudget(const SendBudget&) = delete;
  SendBudget& operator=(const SendBudget&) = delete;
  uint64_t Limit() const { return limit_; }
  uint64_t Used() const EXCLUDES(mu_);
  // The most bytes the queues that still send held together at any one time, as this budget
  // counted them when it took each frame. Never above the limit but for a single frame larger
  // than the limit taken into an empty budget. (A dropped queue's last frame, cut off with its
  // link, counts as given back from the drop on; see take.)
  uint64_t Peak() const EXCLUDES(mu_);

 private:
  friend class peerSendQueue;
  using time_point = std::chrono::steady_clock::time_point;
  struct holder {
    std::weak_ptr<peerSendQueue> queue;
    uint64_t bytes = 0;
    time_point progressAt{};  // when it last finished a frame, or began to hold bytes
    bool dropping = false;    // chosen to be dropped already
    bool failed = false;      // its queue failed: the rest leaves as its writer ends
  };
  // Takes n bytes for q when they fit (or nothing is queued anywhere). Otherwise takes nothing and
  // sets *victim to the queue to drop for room, when one has stalled (left empty when none has).
  bool take(const peerSendQueue* q, const std::weak_ptr<peerSendQueue>& self, uint64_t n, time_point now,
            std::weak_ptr<peerSendQueue>* victim) EXCLUDES(mu_);
  // q has failed: nothing more is sent from it.
  void failed(const peerSendQueue* q) EXCLUDES(mu_);
  // Gives back n bytes of q; progress: a frame of it was sent whole.
  void release(const peerSendQueue* q, uint64_t n, bool progress, time_point now) EXCLUDES(mu_);

  const uint64_t limit_;
  mutable Mutex mu_;
  uint64_t used_ GUARDED_BY(mu_) = 0;
  uint64_t failedBytes_ GUARDED_BY(mu_) = 0;  // of used_, held by queues that failed
  uint64_t peak_ GUARDED_BY(mu_) = 0;         // see Peak
  std::map<const peerSendQueue*, holder> holders_ GUARDED_BY(mu_);
};

class peerSendQueue : public std::enable_shared_from_this<peerSendQueue> {
 public:
  // budget: the node-wide bound shared by all of a node's queues (null: none).
  peerSendQueue(std::shared_ptr<net::Conn> conn, uint32_t magic, std::chrono::nanoseconds writeTimeout,
                size_t bound = kPeerSendQueueBytes, std::shared_ptr<SendBudget> budget = nullptr);
  ~peerSendQueue();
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
  // Shuts the link down for the node-wide budget (the peer has stopped reading): nothing more is
  // sent or taken.
  void DropStalled() EXCLUDES(mu_);
  // The connection's own handler waits until the queue holds fewer than below bytes. A queue
  // that comes no lower within the write deadline (no frame of it leaves) belongs to a peer that
  // does not read: it fails as a full queue does. The error once the queue no longer sends.
  Status WaitBelow(size_t below) EXCLUDES(mu_);
  // WaitBelow waits for the queue to fall below bytes at most, whatever its caller asks (a peer
  // that is served sparingly).
  void LimitWindow(size_t bytes) EXCLUDES(mu_);
  // Whether the queue failed because its peer did not take what was sent: a write past its
  // deadline, a queue full (or not draining) past the deadline, or a drop for the node-wide
  // budget. A peer that hangs up before the deadline has not shown that, however long the write
  // had waited.
  bool DroppedForNotReading() const EXCLUDES(mu_);
  // Waits until the writer has ended or d has passed; whether it ended.
  bool WaitWriterEnded(std::chrono::nanoseconds d) EXCLUDES(mu_);
  // Waits until every frame placed so far has left (or the queue failed) or d has passed; whether
  // it has.
  bool WaitSent(std::chrono::nanoseconds d) EXCLUDES(mu_);
  size_t QueuedBytes() const EXCLUDES(mu_);
  // Whether a frame of cmd placed at least age ago still waits in the queue or is being written.
  bool Holds(std::string_view cmd, std::chrono::nanoseconds age) const EXCLUDES(mu_);
  const net::Conn* conn() const { return conn_.get(); }

 private:
  struct frame {
    std::string cmd;
    queuedPayload payload;
    std::chrono::steady_clock::time_point placed{};
    size_t size() const { return 24 + queuedPayload::HeldFor(payload.span().size()); }
  };
  bool roomFor(size_t n, size_t limit) const REQUIRES(mu_) { return queued_ == 0 || queued_ + n <= limit; }
  // Shuts the link down and ends sending with err.
  void failLocked(Error err) REQUIRES(mu_);
  // n queued bytes have left the queue; progress: as a frame sent whole.
  void giveBackLocked(size_t n, bool progress) REQUIRES(mu_);
  // Logs the drop and fails the queue (failLocked) for the node-wide budget.
  void dropForBudgetLocked() REQUIRES(mu_);

  const std::shared_ptr<net::Conn> conn_;
  const uint32_t magic_;
  const std::chrono::nanoseconds writeTimeout_;
  const size_t bound_;
  const std::shared_ptr<SendBudget> budget_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<frame> frames_ GUARDED_BY(mu_);
  size_t queued_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool writerEnded_ GUARDED_BY(mu_) = false;
  bool writing_ GUARDED_BY(mu_) = false;  // the writer holds a frame it has not finished
  std::string writingCmd_ GUARDED_BY(mu_);  // that frame's command, and when it was placed
  std::chrono::steady_clock::time_point writingPlaced_ GUARDED_BY(mu_){};
  // When the writer last put bytes on the link (a piece of a frame): a peer on a slow link reads
  // a large frame for longer than the write deadline, and is reading all the while.
  std::chrono::steady_clock::time_point lastProgress_ GUARDED_BY(mu_){};
  std::optional<Error> failed_ GUARDED_BY(mu_);
  bool notReading_ GUARDED_BY(mu_) = false;  // see DroppedForNotReading
  size_t window_ GUARDED_BY(mu_) = SIZE_MAX;  // see LimitWindow
  // When a send was first refused (or made to wait) since the queue was last at or below half the
  // bound; the zero value when it has been there since.
  std::chrono::steady_clock::time_point fullSince_ GUARDED_BY(mu_){};
};

// Marks the calling thread as the handler of conn (null: of none) for Push's mayWait.
void setHandlerThreadConn(const net::Conn* conn);
// Whether the calling thread is the handler of conn.
bool isHandlerThreadOf(const net::Conn* conn);

}  // namespace kwo::p2p
