/*
 * Carries many byte streams and a control channel over one WebSocket connection. One thread, the
 * session's own or the one that calls Serve, reads each message and either hands it to the control
 * side (id 0) or puts it in a stream's buffer, from which Read takes it; writes go out on the
 * caller's thread. A stream first seen from the other side goes to the open handler or, without
 * one, to the accept queue. Close marks the session done and wakes stream readers, accepters and
 * control waiters. The session's mu_, acceptMu_ and ctrlMu_ are taken one after another, never
 * nested.
 */
#include "relay/mux.h"

#include <algorithm>
#include <cstring>

#include "relay/threads.h"

namespace kwo::relay {
namespace {

uint32_t GetU32LE(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

// The op is at byte 0, the id at 1 to 4 and the payload length at 5 to 8, both little-endian. For
// id 7 and three payload bytes, the op is followed by 07 00 00 00 03 00 00 00 and then the
// payload.
Bytes EncodeMuxFrame(uint8_t op, uint32_t id, ByteSpan payload) {
  Bytes f;
  f.reserve(kMuxHeader + payload.size());
  f.push_back(op);
  PutU32(f, id);
  PutU32(f, uint32_t(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// ---- Stream ----

bool Stream::push(ByteSpan data) {
  {
    MutexLock lock(rmu_);
    if (closed_ && remoteClosed_) return true;
    if (!remoteClosed_) {
      if (buffered() + data.size() > limit()) return false;
      rbuf_.insert(rbuf_.end(), data.begin(), data.end());
    }
  }
  rcv_.notify_all();
  return true;
}

// Puts op and length into the same buffer as the data, so the reader meets them in arrival order.
// The 5 is one op byte and four length bytes: content of 2 bytes takes 7. The record goes in whole
// or not at all.
bool Stream::pushPrefixed(uint8_t op, ByteSpan content) {
  {
    MutexLock lock(rmu_);
    if (!remoteClosed_) {
      if (buffered() + 5 + content.size() > limit()) return false;
      rbuf_.push_back(op);
      uint32_t n = uint32_t(content.size());
      for (int i = 0; i < 4; ++i) rbuf_.push_back(uint8_t(n >> (8 * i)));
      rbuf_.insert(rbuf_.end(), content.begin(), content.end());
    }
  }
  rcv_.notify_all();
  return true;
}

// Leaves the buffer alone: Read hands out what is left before it reports the end.
void Stream::remoteClose() {
  {
    MutexLock lock(rmu_);
    remoteClosed_ = true;
  }
  rcv_.notify_all();
}

void Stream::abort() {
  {
    MutexLock lock(rmu_);
    closed_ = true;
    remoteClosed_ = true;
    // The swap gives the memory back at once, which clear would not do; rpos_ indexes this buffer
    // and must be reset with it.
    Bytes().swap(rbuf_);
    rpos_ = 0;
  }
  rcv_.notify_all();
}

void Stream::wake() {
  {
    MutexLock lock(rmu_);
    sessionDone_ = true;
  }
  rcv_.notify_all();
}

size_t Stream::Peek(std::span<uint8_t> out) {
  MutexLock lock(rmu_);
  const size_t n = std::min(out.size(), buffered());
  std::memcpy(out.data(), rbuf_.data() + rpos_, n);
  return n;
}

bool Stream::RemoteClosed() {
  MutexLock lock(rmu_);
  return remoteClosed_;
}

bool Stream::isClosed() {
  MutexLock lock(rmu_);
  return closed_;
}

void Stream::SetReadDeadline(net::Deadline d) {
  {
    MutexLock lock(rmu_);
    readDeadline_ = d;
  }
  // A reader already waiting must wake to count its wait from the new deadline.
  rcv_.notify_all();
}

// Buffered bytes come before any other outcome, so data that arrived is still delivered after a
// close or a passed deadline. With none left, the end of the stream comes before the timeout. A
// default Deadline waits without limit.
Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  MutexLock lock(rmu_);
  for (;;) {
    if (buffered() > 0) {
      size_t n = std::min(buf.size(), buffered());
      std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
      rpos_ += n;
      if (rpos_ == rbuf_.size()) {
        rbuf_.clear();
        // With 1 MiB read of 2 MiB, the other 1 MiB moves down; with 1 MiB read of 3 MiB, nothing
        // moves yet.
        rpos_ = 0;
      } else if (rpos_ >= (1u << 20) && rpos_ * 2 >= rbuf_.size()) {
        // Drop what was read once it is most of the buffer, so the copy stays cheap.
        rbuf_.erase(rbuf_.begin(), rbuf_.begin() + std::ptrdiff_t(rpos_));
        rpos_ = 0;
      }
      return n;
    }
    if (remoteClosed_ || closed_ || sessionDone_) return Fail(net::ErrEOF);
    if (readDeadline_ != net::Deadline{}) {
      auto now = std::chrono::steady_clock::now();
      if (now >= readDeadline_) return Fail(Error(net::ErrTimeout, "read relay: i/o timeout"));
      lock.WaitFor(rcv_, readDeadline_ - now);
    } else {
      lock.Wait(rcv_);
    }
  }
}

Status Stream::Write(ByteSpan b) {
  // Held for the whole call, so the chunks of two writers never mix.
  MutexLock w(wmu_);
  lastWritten_ = 0;
  if (isClosed()) return Fail(ErrClosedPipe);
  auto s = s_.lock();
  if (!s) return Fail(ErrClosedPipe);
  size_t sent = 0;
  while (sent < b.size()) {
    size_t n = std::min(kMaxChunk, b.size() - sent);
    KWO_TRY(s->send(kOpData, id_, b.subspan(sent, n)));
    sent += n;
    // After an error partway, lastWritten_ tells how many bytes were sent before the failing
    // chunk.
    lastWritten_ = sent;
  }
  return Ok();
}

void Stream::Close() {
  {
    MutexLock lock(rmu_);
    // Only the first call sends the close frame. rmu_ is let go before the session is called.
    if (closed_) return;
    closed_ = true;
  }
  rcv_.notify_all();
  auto s = s_.lock();
  if (!s) return;
  // The other side learns of the close when it can; a failed send means the session is ending.
  (void)s->send(kOpStreamClose, id_, {});
  s->forget(id_);
}

// ---- Session ----

Session::Session(std::unique_ptr<WSConn> ws, bool isClient, DataHook hook, OpenHandler onOpen,
                 ControlHandler onControl)
    : ws_(std::move(ws)),
      isClient_(isClient),
      hook_(std::move(hook)),
      onOpen_(std::move(onOpen)),
      onControl_(std::move(onControl)),
      nextID_(isClient ? 1 : 2) {}

// Starts no thread: the caller runs Serve, which returns once the session has ended.
std::shared_ptr<Session> Session::NewServedSession(std::unique_ptr<WSConn> ws, bool isClient, DataHook hook,
                                                   OpenHandler onOpen, ControlHandler onControl) {
  return std::shared_ptr<Session>(
      new Session(std::move(ws), isClient, std::move(hook), std::move(onOpen), std::move(onControl)));
}

void Session::Serve() { readLoop(); }

void Session::Adopt(const std::shared_ptr<Stream>& st) {
  // Keeps handleMessage from offering the stream to the open handler again.
  st->accepted_ = true;
  MutexLock lock(mu_);
  waiting_.erase(st->ID());
}

std::shared_ptr<Session> Session::NewSession(std::unique_ptr<WSConn> ws, bool isClient, DataHook hook) {
  std::shared_ptr<Session> s(new Session(std::move(ws), isClient, std::move(hook)));
  // The thread gets a plain pointer, since a shared one would keep the session alive for as long
  // as its reader runs.
  s->reader_ = std::thread([p = s.get()] { p->readLoop(); });
  return s;
}

Session::~Session() {
  (void)Close();  // an error of the final close has nobody left to report to
  if (reader_.joinable()) {
    // A thread cannot join itself, and destroying a joinable std::thread ends the process.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
}

std::shared_ptr<Stream> Session::Open() {
  std::shared_ptr<Stream> st;
  {
    MutexLock lock(mu_);
    st = std::make_shared<Stream>(weak_from_this(), nextID_, true);
    streams_[nextID_] = st;
    // One side uses 1, 3, 5 and the other 2, 4, 6, so both can open streams without agreeing on
    // ids. Nothing is sent here; the other side learns of the stream from its first frame.
    nextID_ += 2;
  }
  // Close marks the session done before it wakes the streams it finds in the table: a stream
  // opened after that ends its reads by itself.
  if (done_.load()) st->wake();
  return st;
}

size_t Session::StreamCount() {
  MutexLock lock(mu_);
  return streams_.size();
}

Status Session::send(uint8_t op, uint32_t id, ByteSpan payload) {
  return ws_->WriteBinary(EncodeMuxFrame(op, id, payload));
}

Status Session::Close() {
  // One caller does the work; another returns at once, perhaps before the first has finished.
  if (done_.exchange(true)) return Ok();
  // The streams are copied out so that they are woken without mu_ held.
  std::vector<std::shared_ptr<Stream>> all;
  {
    MutexLock lock(mu_);
    for (auto& [id, st] : streams_) all.push_back(st);
  }
  for (auto& st : all) st->wake();
  {
    MutexLock lock(acceptMu_);
    acceptDone_ = true;
  }
  acceptCv_.notify_all();
  {
    MutexLock lock(ctrlMu_);
    ctrlDone_ = true;
  }
  ctrlCv_.notify_all();
  ws_->Close();
  return Ok();
}

void Session::WaitDone() {
  MutexLock lock(acceptMu_);
  while (!acceptDone_) lock.Wait(acceptCv_);
}

Result<std::shared_ptr<Stream>> Session::Accept() {
  std::shared_ptr<Stream> st;
  {
    MutexLock lock(acceptMu_);
    while (acceptQ_.empty() && !acceptDone_) lock.Wait(acceptCv_);
    // Streams queued before the close are still handed out; the end comes only once the queue is
    // empty.
    if (acceptQ_.empty()) return Fail(net::ErrEOF);
    st = std::move(acceptQ_.front());
    acceptQ_.pop_front();
  }
  st->accepted_ = true;
  MutexLock lock(mu_);
  waiting_.erase(st->ID());
  return st;
}

void Session::readLoop() {
  try {
    for (;;) {
      auto msg = ws_->ReadBinary(kMaxWSPayload);
      if (!msg) break;
      handleMessage(*msg);
    }
  } catch (...) {
    // No memory for a frame: this session ends, whatever thread it was read on.
    LogCaught("relay session reader");
  }
  (void)Close();  // ending the session has no error to report
}

// Entries are in order of closing, so dropping old ones stops at the first that is young enough.
// Called with mu_ held.
bool Session::recentlyClosed(uint32_t id) {
  auto now = std::chrono::steady_clock::now();
  while (!recentOrder_.empty() && now - recentOrder_.front().second > kRecentClosedFor) {
    recent_.erase(recentOrder_.front().first);
    recentOrder_.pop_front();
  }
  return recent_.contains(id);
}

void Session::forget(uint32_t id) {
  bool wasWaiting = false;
  {
    MutexLock lock(mu_);
    streams_.erase(id);
    wasWaiting = waiting_.erase(id) > 0;
    // A second forget of the same id adds nothing, so recent_ and recentOrder_ hold the same ids.
    // Past kRecentClosedMax the oldest goes, even before its time is up.
    if (recent_.insert(id).second) {
      recentOrder_.emplace_back(id, std::chrono::steady_clock::now());
      if (recentOrder_.size() > kRecentClosedMax) {
        recent_.erase(recentOrder_.front().first);
        recentOrder_.pop_front();
      }
    }
  }
  if (!wasWaiting) return;
  // A stream closed before anyone accepted it leaves the queue with its waiting count, so the
  // queue never holds more than the streams counted as waiting.
  MutexLock lock(acceptMu_);
  std::erase_if(acceptQ_, [id](const std::shared_ptr<Stream>& st) { return st->ID() == id; });
}

// The buffer is freed and the reader ended first; forget then makes later frames for this id count
// as late ones and be dropped.
void Session::closeOverflowing(const std::shared_ptr<Stream>& st) {
  st->abort();
  (void)send(kOpStreamClose, st->ID(), {});  // a failed send means the session is ending anyway
  forget(st->ID());
}

void Session::handleMessage(ByteSpan msg) {
  if (msg.size() < kMuxHeader) return;
  uint8_t op = msg[0];
  uint32_t id = GetU32LE(msg.data() + 1);
  uint32_t n = GetU32LE(msg.data() + 5);
  // The size check above keeps this subtraction from wrapping. A message shorter than its stated
  // length is dropped whole; bytes past that length are ignored.
  if (msg.size() - kMuxHeader < n) return;
  ByteSpan payload = msg.subspan(kMuxHeader, n);
  // Open hands out ids from 1 or 2 upward, so 0 is free for control.
  if (id == 0) {
    dispatchControl(op, payload);
    return;
  }
  std::shared_ptr<Stream> st;
  // These carry the decision out of the block, so that sending and taking acceptMu_ happen after
  // mu_ is let go.
  bool offer = false, refuse = false;
  {
    MutexLock lock(mu_);
    auto it = streams_.find(id);
    if (it != streams_.end()) {
      st = it->second;
    } else if (recentlyClosed(id) || op == kOpStreamClose) {
      // A late frame for a stream closed here, or a close for one never seen: nothing to do.
      return;
    } else if (!onOpen_ && waiting_.size() >= kMaxWaitingStreams) {
      // A served session's open handler counts and refuses streams itself.
      refuse = true;
    } else {
      st = std::make_shared<Stream>(weak_from_this(), id, false);
      streams_[id] = st;
      waiting_.insert(id);
      offer = true;
    }
  }
  if (refuse) {
    (void)send(kOpStreamClose, id, {});  // a failed send means the session is ending anyway
    return;
  }
  if (offer && !onOpen_) {
    {
      MutexLock lock(acceptMu_);
      // The waiting count was checked under mu_, so the queue stays within kMaxWaitingStreams:
      // every stream counted as waiting is also offered, none is left where Accept cannot see it.
      if (!acceptDone_) acceptQ_.push_back(st);
    }
    acceptCv_.notify_one();
  }
  switch (op) {
    case kOpOpenStatus:
    case kOpSource:
      if (!st->pushPrefixed(op, payload)) closeOverflowing(st);
      break;
    case kOpData:
      // The hook sees the size before the data is buffered, and its refusal ends the stream just
      // as an overflow does.
      if (hook_ && !hook_(id, payload.size())) {
        closeOverflowing(st);
        break;
      }
      if (!st->push(payload)) closeOverflowing(st);
      break;
    case kOpStreamClose:
      st->remoteClose();
      break;
    default:
      break;
  }
  // Called after the frame is in the buffer, so the handler can already Peek at it, and again
  // after each later frame until the stream is marked accepted.
  if (onOpen_ && !st->accepted_.load()) onOpen_(st);
}

void Session::dispatchControl(uint8_t op, ByteSpan payload) {
  // A message the handler takes never reaches a waiter; one that neither wants is dropped.
  if (onControl_ && onControl_(op, payload)) return;
  {
    MutexLock lock(ctrlMu_);
    auto it = ctrlWait_.find(op);
    if (it == ctrlWait_.end()) return;
    it->second->reply = Bytes(payload.begin(), payload.end());
    // The entry goes with its reply, so one reply serves one waiter and the op is free for the
    // next request.
    ctrlWait_.erase(it);
  }
  ctrlCv_.notify_all();
}

Result<Bytes> Session::waitFor(uint8_t op, const std::shared_ptr<Waiter>& w, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultControlTimeout;
  // Fixed once, so wakes meant for other waiters do not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(ctrlMu_);
  for (;;) {
    // Checked first, so a reply that has arrived wins over a closed session or a passed deadline.
    if (w->reply) return std::move(*w->reply);
    auto withdraw = [&]() REQUIRES(ctrlMu_) {
      auto it = ctrlWait_.find(op);
      if (it != ctrlWait_.end() && it->second == w) ctrlWait_.erase(it);
    };
    if (ctrlDone_) {
      withdraw();
      return Fail(net::ErrEOF);
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      withdraw();
      return Fail(ErrControlTimeout);
    }
    lock.WaitFor(ctrlCv_, deadline - now);
  }
}

Result<Bytes> Session::request(uint8_t op, uint8_t replyOp, ByteSpan payload, std::chrono::nanoseconds timeout) {
  auto w = std::make_shared<Waiter>();
  {
    MutexLock lock(ctrlMu_);
    if (ctrlWait_.contains(replyOp)) return Fail(ErrConcurrentRequest);
    // Registered before the send, or a quick reply would find no waiter and be dropped. Each reply
    // op has one waiter at a time.
    ctrlWait_[replyOp] = w;
  }
  if (auto st = send(op, 0, payload); !st) {
    MutexLock lock(ctrlMu_);
    auto it = ctrlWait_.find(replyOp);
    // Only this call's own entry is removed: a reply may have cleared it and another caller taken
    // its place.
    if (it != ctrlWait_.end() && it->second == w) ctrlWait_.erase(it);
    return Fail(st.error());
  }
  return waitFor(replyOp, w, timeout);
}

// Sends nothing and sees only messages that arrive after it has registered.
Result<Bytes> Session::WaitControl(uint8_t op, std::chrono::nanoseconds timeout) {
  auto w = std::make_shared<Waiter>();
  {
    MutexLock lock(ctrlMu_);
    if (ctrlWait_.contains(op)) return Fail(ErrConcurrentWait);
    ctrlWait_[op] = w;
  }
  return waitFor(op, w, timeout);
}

}  // namespace kwo::relay
