#include "product/web/client_scan.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/json_text.h"
#include "base/strings.h"
#include "product/store/public_value.h"
#include "product/web/answer.h"
#include "product/web/front.h"
#include "product/web/public_values.h"
#include "rpcclient/client.h"

namespace kwo::product::web {
namespace {

using store::PublicValue;

// The compressed first part is kept in pieces of this size: it grows with the compressor's output
// and is never copied to grow; pieces this large go back to the system when the window goes.
constexpr size_t kOutputFeedPiece = size_t{1} << 20;
// Plain text handed to the compressor at a time while a window is written.
constexpr size_t kOutputFeedSlice = size_t{64} << 10;
// A reader of a window still being written gives up when the writer shows no progress this long
// (it never waits on anything outside itself, so this only guards against a fault).
constexpr std::chrono::seconds kOutputFeedStall{60};
// How often a build waiting for a place looks at its requester.
constexpr std::chrono::milliseconds kOutputFeedPoll{50};

constexpr std::string_view kOutputsMember = "\n  \"outputs\": []";
constexpr std::string_view kRequestedStartMember = "\n  \"requested_start\": ";

// What a window's writing needs: the node's reply with its checked records (views into it, or into
// owned when the reply left the node's plain shape) and the answer's text around the records and
// around the requested start.
struct FeedDocument {
  std::string reply;
  rpcclient::OutputsRangeResult owned;
  rpcclient::OutputsRangeText range;
  std::string head;    // up to the records' list
  std::string middle;  // from after the list to the requested start's value
  std::string after;   // after the requested start's value
};

// The answer's members around an empty records list, encoded by the one answer writer (so the
// sanitiser's release members and the order of members are those of every answer), then split at
// the list and at the requested start, which follows the records in the sorted answer.
Status frameFeedDocument(FeedDocument& d, const std::string& bestHash, uint64_t aligned) {
  PublicValue::Map m;
  m["mode"] = scalar("public_fixed_window_encrypted_output_feed");
  m["server_secret_storage"] = scalar("none");
  m["wallet_bound"] = scalar(false);
  m["address_bound"] = scalar(false);
  m["fixed_window_size"] = scalar(kOutputFeedWindow);
  m["requested_start"] = scalar(0);
  m["aligned_start"] = scalar(aligned);
  m["start"] = scalar(d.range.Start);
  m["limit"] = scalar(d.range.Limit);
  m["total_outs"] = scalar(d.range.TotalOuts);
  m["tip_height"] = scalar(d.range.TipHeight);
  m["best_blockhash"] = scalar(bestHash);
  m["authorization_scope"] = scalar("public encrypted notes only; client decrypts locally");
  m["wallet_scanning_privacy_model"] = scalar("fixed-window feed; no wallet_id, no address, no wallet_auth_token");
  m["scan_public_window_marker"] = scalar("KWO_SCAN_PUBLIC_WINDOW_FEED_R1F=1");
  // A declared list of records: the sanitiser passes it on untouched.
  m["outputs"] = PublicValue::Record(json::Value::array());
  http::Response w;
  writeJSON(w, 200, PublicValue::Of(std::move(m)));
  const std::string& text = w.body;
  const size_t list = text.find(kOutputsMember);
  const size_t at = text.rfind(kRequestedStartMember);
  if (list == std::string::npos || at == std::string::npos || at < list)
    return Fail(Error("output feed answer lost its requested_start member"));
  const size_t listAt = list + kOutputsMember.size() - 2;  // at "[]"
  const size_t value = at + kRequestedStartMember.size();
  d.head = text.substr(0, listAt);
  d.middle = text.substr(listAt + 2, value - listAt - 2);
  d.after = text.substr(value + 1);  // past the "0"
  return Ok();
}

// One record with its members in the node client's order, texts as the node sent them, indented as
// the answer writer indents a record in the top level's list.
void appendFeedRecord(std::string& out, const rpcclient::OutputRecordText& r) {
  out += "\n    {\n      \"gidx\": ";
  out += std::to_string(r.GIDX);
  out += ",\n      \"height\": ";
  out += std::to_string(r.Height);
  out += ",\n      \"txid\": ";
  json::AppendText(out, r.TxID);
  out += ",\n      \"vout\": ";
  out += std::to_string(r.Vout);
  out += ",\n      \"one_time_pub\": ";
  json::AppendText(out, r.OneTimePub);
  out += ",\n      \"commitment\": ";
  json::AppendText(out, r.Commitment);
  out += ",\n      \"ecdh_info\": ";
  json::AppendText(out, r.ECDHInfo);
  out += "\n    }";
}

// The fastest level: hex notes shrink by almost half at it, and a window is compressed once per
// sharing interval, while its first readers wait for it.
bool feedDeflateInit(z_stream& z) {
  return deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

// Compresses all of text into sink, in slices of a fixed buffer.
template <class Sink>
bool feedDeflate(z_stream& z, std::string_view text, int flush, Sink&& sink) {
  std::array<uint8_t, size_t{64} << 10> out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  for (;;) {
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return false;
    sink(std::string_view(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out));
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0 && z.avail_in == 0) return true;
  }
}

uint32_t crcOf(std::string_view text, uint32_t crc = 0) {
  return uint32_t(crc32(crc, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size())));
}

// Writes a window's document straight into its compressed first part, slice by slice, then its tail.
void writeFeedWindow(OutputFeedWindow& win, const FeedDocument& d) {
  z_stream z{};
  if (!feedDeflateInit(z)) {
    win.Fail();
    return;
  }
  std::string slice;
  slice.reserve(kOutputFeedSlice + (size_t{32} << 10));
  uint64_t plain = 0;
  uint32_t crc = 0;
  bool ok = true;
  auto push = [&](int flush) {
    ok = ok && feedDeflate(z, slice, flush, [&](std::string_view c) { win.Append(c); });
    plain += slice.size();
    crc = crcOf(slice, crc);
    slice.clear();
  };
  slice += d.head;
  if (d.range.Outputs.empty()) {
    slice += "[]";
  } else {
    slice += '[';
    for (size_t i = 0; i < d.range.Outputs.size() && ok; ++i) {
      if (i != 0) slice += ',';
      appendFeedRecord(slice, d.range.Outputs[i]);
      if (slice.size() >= kOutputFeedSlice) push(Z_NO_FLUSH);
    }
    slice += "\n  ]";
  }
  slice += d.middle;
  push(Z_FULL_FLUSH);
  deflateEnd(&z);
  if (!ok) {
    win.Fail();
    return;
  }
  win.Finish(plain, crc, d.after);
}

// Asks the node for the window and checks its records; the writing is left to the cache.
Result<OutputFeedCache::Build> startFeedWindow(Front& f, const http::Request& r, uint64_t aligned) {
  // The feed is public: its node calls never outlast the public limit, and end with the client.
  const Context ctx = f.publicNodeCallContext(r);
  std::string bestHash;
  if (auto hint = f.svc().rpc().GetWalletSyncHint(ctx)) bestHash = hint->BestBlockHash;  // a failed hint only blanks the hash
  // Made in place: the records are views into its reply.
  auto doc = std::make_shared<FeedDocument>();
  doc->reply = KWO_TRY(f.svc().rpc().GetOutputsRangeReply(ctx, aligned, kOutputFeedWindow));
  doc->range = KWO_TRY(rpcclient::CheckOutputsRangeReply(doc->reply, &doc->owned));
  KWO_TRY(frameFeedDocument(*doc, bestHash, aligned));
  auto win = std::make_shared<OutputFeedWindow>();
  return OutputFeedCache::Build{win, [win, doc] { writeFeedWindow(*win, *doc); }};
}

// The gzip member's pieces around the kept compressed parts: the header (magic, DEFLATE, no
// flags, no time, no extra flags, unknown system), the request's number as a stored block, not
// final, at the byte boundary the full flush left (LEN and its complement first), and the trailer
// (CRC-32 and size of the whole answer).
constexpr std::string_view kGzipHeader{"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10};

std::string gzipStoredNumber(std::string_view n) {
  const uint16_t len = uint16_t(n.size());
  std::string out;
  out.push_back('\0');
  out.push_back(char(len & 0xff));
  out.push_back(char(len >> 8));
  out.push_back(char(~len & 0xff));
  out.push_back(char((~len >> 8) & 0xff));
  out.append(n);
  return out;
}

std::string gzipTrailer(const OutputFeedWindow::Tail& t, std::string_view number) {
  uLong crc = crc32_combine(t.crcBefore, crcOf(number), z_off_t(number.size()));
  crc = crc32_combine(crc, t.crcAfter, z_off_t(t.after.size()));
  const uint64_t size = t.plainBefore + number.size() + t.after.size();
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(char((crc >> (8 * i)) & 0xff));
  for (int i = 0; i < 4; ++i) out.push_back(char((size >> (8 * i)) & 0xff));
  return out;
}

// One request's answer read front to back from a window, plain (the first part inflated as it is
// read) or gzip (the kept parts as they are); while the window is still written, a read waits for
// its next bytes.
class FeedAnswerReader {
 public:
  FeedAnswerReader(std::shared_ptr<const OutputFeedWindow> win, std::string number, bool gzip)
      : win_(std::move(win)), number_(std::move(number)), gzip_(gzip) {
    if (gzip_) pending_ = kGzipHeader;
  }
  ~FeedAnswerReader() {
    if (inflating_) inflateEnd(&z_);
  }
  FeedAnswerReader(const FeedAnswerReader&) = delete;
  FeedAnswerReader& operator=(const FeedAnswerReader&) = delete;

  uint64_t Position() const { return pos_; }
  // At least one byte of the answer into out, 0 at its end.
  Result<size_t> Next(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
      if (pendingAt_ < pending_.size()) {
        const size_t n = std::min(out.size() - done, pending_.size() - pendingAt_);
        std::memcpy(out.data() + done, pending_.data() + pendingAt_, n);
        pendingAt_ += n;
        done += n;
        continue;
      }
      if (stage_ == Stage::End) break;
      if (stage_ == Stage::Tail) {
        stage_ = Stage::End;
        continue;
      }
      // The first part: what is there now, waiting only while nothing has been read yet.
      const size_t n = KWO_TRY(gzip_ ? readDeflated(out.subspan(done), done == 0) : readInflated(out.subspan(done), done == 0));
      done += n;
      if (n == 0 && stage_ == Stage::Before) break;  // nothing more yet
    }
    pos_ += done;
    return done;
  }

 private:
  enum class Stage { Before, Tail, End };

  // Progress of the window beyond have; with wait, blocks until there is some. Ends the first part
  // (queueing the tail) once the window is finished and everything kept was taken.
  Result<OutputFeedWindow::Progress> progress(uint64_t have, bool wait) {
    const auto until = std::chrono::steady_clock::now() + kOutputFeedStall;
    for (;;) {
      const OutputFeedWindow::Progress p = win_->WaitBeyond(have, wait ? std::chrono::milliseconds(500) : std::chrono::milliseconds(0));
      if (p.failed) return Fail(Error("output feed: the window could not be written"));
      if (p.deflated > have || p.finished || !wait) return p;
      if (std::chrono::steady_clock::now() >= until) return Fail(Error("output feed: the window's writing stalled"));
    }
  }

  void endFirstPart() {
    const OutputFeedWindow::Tail t = win_->FinishedTail();
    pending_ = gzip_ ? gzipStoredNumber(number_) + t.deflatedAfter + gzipTrailer(t, number_) : number_ + t.after;
    pendingAt_ = 0;
    stage_ = Stage::Tail;
  }

  Result<size_t> readDeflated(std::span<uint8_t> out, bool wait) {
    const OutputFeedWindow::Progress p = KWO_TRY(progress(deflatedAt_, wait));
    if (p.deflated > deflatedAt_) {
      const size_t n = win_->ReadDeflated(deflatedAt_, out);
      deflatedAt_ += n;
      return n;
    }
    if (p.finished) endFirstPart();
    return 0;
  }

  Result<size_t> readInflated(std::span<uint8_t> out, bool wait) {
    if (!inflating_) {
      if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return Fail(Error("output feed: inflate set-up failed"));
      inflating_ = true;
    }
    for (;;) {
      if (z_.avail_in == 0) {
        const OutputFeedWindow::Progress p = KWO_TRY(progress(deflatedAt_, wait));
        if (p.deflated > deflatedAt_) {
          const size_t n = win_->ReadDeflated(deflatedAt_, in_);
          deflatedAt_ += n;
          z_.next_in = in_.data();
          z_.avail_in = uInt(n);
        } else if (!p.finished) {
          return 0;  // nothing more yet (only without wait)
        }
      }
      z_.next_out = out.data();
      z_.avail_out = uInt(out.size());
      const int rc = inflate(&z_, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(Error("output feed: the kept window does not inflate"));
      const size_t n = out.size() - z_.avail_out;
      if (n > 0) return n;
      if (z_.avail_in == 0 && win_->Finished() && deflatedAt_ == win_->WaitBeyond(deflatedAt_, {}).deflated) {
        endFirstPart();
        return 0;
      }
    }
  }

  std::shared_ptr<const OutputFeedWindow> win_;
  std::string number_;
  bool gzip_;
  Stage stage_ = Stage::Before;
  std::string pending_;
  size_t pendingAt_ = 0;
  uint64_t pos_ = 0;
  uint64_t deflatedAt_ = 0;
  bool inflating_ = false;
  z_stream z_{};
  std::array<uint8_t, size_t{64} << 10> in_;
};

// The answer as the server reads it: in order, from the one reader (a read at another offset
// starts over and skips, which a server that reads front to back never asks for).
class FeedBodySource final : public http::BodySource {
 public:
  FeedBodySource(std::shared_ptr<const OutputFeedWindow> win, uint64_t requestedStart, bool gzip)
      : win_(std::move(win)), gzip_(gzip), number_(std::to_string(requestedStart)),
        reader_(std::make_unique<FeedAnswerReader>(win_, number_, gzip_)) {}
  // The whole answer's length, for a finished window.
  uint64_t Size() const override {
    const OutputFeedWindow::Tail t = win_->FinishedTail();
    if (!gzip_) return t.plainBefore + number_.size() + t.after.size();
    return kGzipHeader.size() + win_->WaitBeyond(0, {}).deflated + gzipStoredNumber(number_).size() +
           t.deflatedAfter.size() + 8;
  }
  // The window stays alive while the answer is sent, cache or not: the server counts it.
  uint64_t HeldBytes() const override { return win_->HeldBytes(); }
  const void* SharedKey() const override { return win_.get(); }
  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) const override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (offset < reader_->Position()) reader_ = std::make_unique<FeedAnswerReader>(win_, number_, gzip_);
    std::array<uint8_t, 4096> skip;
    while (reader_->Position() < offset) {
      const size_t want = size_t(std::min<uint64_t>(skip.size(), offset - reader_->Position()));
      if (KWO_TRY(reader_->Next(std::span<uint8_t>(skip.data(), want))) == 0) return size_t{0};
    }
    return reader_->Next(out);
  }

 private:
  std::shared_ptr<const OutputFeedWindow> win_;
  bool gzip_;
  std::string number_;
  mutable Mutex mu_;
  mutable std::unique_ptr<FeedAnswerReader> reader_ GUARDED_BY(mu_);
};

}  // namespace

// ---- OutputFeedWindow ----

void OutputFeedWindow::Append(std::string_view deflated) {
  if (deflated.empty()) return;
  {
    MutexLock lock(mu_);
    while (!deflated.empty()) {
      const size_t at = size_t(deflated_ % kOutputFeedPiece);
      if (at == 0 && deflated_ / kOutputFeedPiece == pieces_.size()) pieces_.emplace_back(new uint8_t[kOutputFeedPiece]);
      const size_t n = std::min(deflated.size(), kOutputFeedPiece - at);
      std::memcpy(pieces_.back().get() + at, deflated.data(), n);
      deflated_ += n;
      deflated.remove_prefix(n);
    }
  }
  grown_.notify_all();
}

void OutputFeedWindow::Finish(uint64_t plainBefore, uint32_t crcBefore, std::string after) {
  Tail t;
  t.plainBefore = plainBefore;
  t.crcBefore = crcBefore;
  t.crcAfter = crcOf(after);
  z_stream z{};
  bool ok = feedDeflateInit(z);
  ok = ok && feedDeflate(z, after, Z_FINISH, [&](std::string_view c) { t.deflatedAfter.append(c); });
  deflateEnd(&z);
  t.after = std::move(after);
  {
    MutexLock lock(mu_);
    if (ok) tail_ = std::move(t);
    finished_ = ok;
    failed_ = !ok;
  }
  grown_.notify_all();
}

void OutputFeedWindow::Fail() {
  {
    MutexLock lock(mu_);
    failed_ = true;
  }
  grown_.notify_all();
}

OutputFeedWindow::Progress OutputFeedWindow::WaitBeyond(uint64_t have, std::chrono::milliseconds wait) const {
  MutexLock lock(mu_);
  if (deflated_ <= have && !finished_ && !failed_ && wait.count() > 0) lock.WaitFor(grown_, wait);
  return {deflated_, finished_, failed_};
}

size_t OutputFeedWindow::ReadDeflated(uint64_t offset, std::span<uint8_t> out) const {
  MutexLock lock(mu_);
  size_t done = 0;
  while (done < out.size() && offset < deflated_) {
    const size_t at = size_t(offset % kOutputFeedPiece);
    const size_t n = size_t(std::min<uint64_t>({out.size() - done, kOutputFeedPiece - at, deflated_ - offset}));
    std::memcpy(out.data() + done, pieces_[size_t(offset / kOutputFeedPiece)].get() + at, n);
    done += n;
    offset += n;
  }
  return done;
}

bool OutputFeedWindow::Finished() const {
  MutexLock lock(mu_);
  return finished_;
}

bool OutputFeedWindow::Failed() const {
  MutexLock lock(mu_);
  return failed_;
}

OutputFeedWindow::Tail OutputFeedWindow::FinishedTail() const {
  MutexLock lock(mu_);
  return tail_;
}

size_t OutputFeedWindow::HeldBytes() const {
  MutexLock lock(mu_);
  return pieces_.size() * kOutputFeedPiece + tail_.after.capacity() + tail_.deflatedAfter.capacity();
}

// ---- helpers of the route ----

bool acceptsGzip(std::string_view acceptEncoding) {
  std::string_view rest = acceptEncoding;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view coding = TrimSpace(item.substr(0, semi));
    if (!EqualFoldASCII(coding, "gzip") && !EqualFoldASCII(coding, "x-gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = TrimSpace(item.substr(semi + 1));
    if (!param.starts_with("q=") && !param.starts_with("Q=")) return true;
    param.remove_prefix(2);
    // q=0, q=0.0, q=0.000 refuse; any other weight accepts.
    bool zero = !param.empty() && param.front() == '0';
    for (char c : param.substr(std::min<size_t>(1, param.size())))
      if (c != '0' && c != '.') zero = false;
    return !zero;
  }
  return false;
}

uint64_t parseOutputFeedStart(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

// ---- OutputFeedCache ----

OutputFeedCache::~OutputFeedCache() {
  std::map<uint64_t, std::thread> writers;
  {
    MutexLock lock(mu_);
    writers.swap(writers_);
  }
  for (auto& [id, t] : writers) t.join();
}

bool OutputFeedCache::fresh(const Slot& s, std::chrono::system_clock::time_point now) const {
  return s.last && *s.last && !(**s.last)->Failed() && now >= s.builtAt && now - s.builtAt < kOutputFeedReuse;
}

void OutputFeedCache::touch(uint64_t aligned, Slot& s) {
  recent_.erase(s.lru);
  recent_.push_front(aligned);
  s.lru = recent_.begin();
}

size_t OutputFeedCache::heldBytes() const {
  size_t n = 0;
  for (const auto& [aligned, s] : slots_)
    if (s->last && *s->last) n += (**s->last)->HeldBytes();
  return n;
}

void OutputFeedCache::evict(std::chrono::system_clock::time_point now) {
  // A slot whose first step is under way is held by its waiters and kept; any other slot that
  // holds no window it could still serve goes (its waiters, if any, hold it).
  for (auto it = recent_.begin(); it != recent_.end();) {
    auto slot = slots_.find(*it);
    if (!slot->second->building && !fresh(*slot->second, now)) {
      slots_.erase(slot);
      it = recent_.erase(it);
    } else {
      ++it;
    }
  }
  evictPastBounds();
}

void OutputFeedCache::evictPastBounds() {
  size_t bytes = heldBytes();
  auto it = recent_.end();
  while ((slots_.size() > limits_.windows || bytes > limits_.bytes) && it != recent_.begin()) {
    --it;
    auto slot = slots_.find(*it);
    if (slot->second->building) continue;
    if (slot->second->last && *slot->second->last) bytes -= (**slot->second->last)->HeldBytes();
    slots_.erase(slot);
    it = recent_.erase(it);
  }
}

std::vector<std::thread> OutputFeedCache::takeEnded() {
  std::vector<std::thread> out;
  for (auto id = ended_.begin(); id != ended_.end();) {
    auto t = writers_.find(*id);
    if (t == writers_.end()) {
      ++id;  // its thread is still being entered into the table
      continue;
    }
    out.push_back(std::move(t->second));
    writers_.erase(t);
    id = ended_.erase(id);
  }
  return out;
}

void OutputFeedCache::writeDone(uint64_t id) {
  MutexLock lock(mu_);
  --builds_;
  ended_.push_back(id);
  evictPastBounds();  // the window just written counts whole now
  cv_.notify_all();
}

void OutputFeedCache::startWrite(std::function<void()> write) {
  uint64_t id = 0;
  {
    MutexLock lock(mu_);
    id = nextWriter_++;
  }
  try {
    std::thread t([this, id, write] {
      write();
      writeDone(id);
    });
    MutexLock lock(mu_);
    writers_.emplace(id, std::move(t));
  } catch (const std::system_error&) {
    // No thread to be had: the requester writes the window itself before its answer starts.
    write();
    writeDone(id);
  }
}

size_t OutputFeedCache::HeldBytes() {
  MutexLock lock(mu_);
  return heldBytes();
}

size_t OutputFeedCache::KeptWindows() {
  MutexLock lock(mu_);
  return slots_.size();
}

Result<std::shared_ptr<const OutputFeedWindow>> OutputFeedCache::Get(uint64_t aligned,
                                                                     std::chrono::system_clock::time_point now,
                                                                     const Builder& build, const Context& requester,
                                                                     bool* started) {
  // Declared before the lock, so the ended writers are joined after it is released.
  struct Joiner {
    std::vector<std::thread> threads;
    ~Joiner() {
      for (std::thread& t : threads) t.join();
    }
  } ended;
  std::shared_ptr<Slot> s;
  {
    MutexLock lock(mu_);
    ended.threads = takeEnded();
    evict(now);
    auto found = slots_.find(aligned);
    if (found == slots_.end()) {
      recent_.push_front(aligned);
      s = std::make_shared<Slot>();
      s->lru = recent_.begin();
      slots_.emplace(aligned, s);
    } else {
      s = found->second;
      touch(aligned, *s);
    }
    for (;;) {
      if (s->building) {
        const uint64_t gen = s->generation;
        while (s->building && s->generation == gen) lock.Wait(cv_);
        // The outcome of the call waited for, unless its own client's departure ended it.
        if (s->last && (*s->last || !s->lastRetryable)) return *s->last;
        continue;
      }
      if (fresh(*s, now)) return *s->last;
      break;
    }
    s->building = true;
    // A place among the builds; a requester that leaves meanwhile gives the slot to its waiters.
    while (builds_ >= limits_.builds) {
      if (requester.Done()) {
        s->building = false;
        ++s->generation;
        s->last = Fail(requester.Err().error());
        s->lastRetryable = true;
        cv_.notify_all();
        return *s->last;
      }
      lock.WaitFor(cv_, kOutputFeedPoll);
    }
    ++builds_;
  }
  Result<Build> built = build();
  const bool retryable = !built && requester.Done();
  {
    MutexLock lock(mu_);
    s->building = false;
    ++s->generation;
    if (built) {
      s->last = std::shared_ptr<const OutputFeedWindow>(built->window);
      s->builtAt = now;
    } else {
      s->last = Fail(built.error());
      --builds_;  // its place goes now; a started build's goes when its writing ends
    }
    s->lastRetryable = retryable;
    cv_.notify_all();
    evict(now);
  }
  if (!built) return Fail(built.error());
  if (started != nullptr) *started = true;
  startWrite(std::move(built->write));
  return std::shared_ptr<const OutputFeedWindow>(built->window);
}

// ---- the route ----

http::Response handleClientScanOutputs(Front& f, http::Request& r) {
  http::Response w;
  if (r.Method() != "GET") {
    writeErr(w, 405, "method not allowed");
    return w;
  }
  const uint64_t start = parseOutputFeedStart(r.QueryValue("start"));
  const uint64_t aligned = alignOutputFeedStart(start);
  bool started = false;
  auto win = f.outputFeed().Get(
      aligned, f.svc().clock().Now(), [&] { return startFeedWindow(f, r, aligned); }, r.Ctx(), &started);
  if (!win) {
    writeErr(w, 502, win.error().message());
    return w;
  }
  w.status = 200;
  w.headers.emplace_back("Content-Type", "application/json");
  w.headers.emplace_back("Vary", "Accept-Encoding");
  const bool gzip = acceptsGzip(r.Header("Accept-Encoding"));
  if (gzip) w.headers.emplace_back("Content-Encoding", "gzip");
  auto source = std::make_shared<FeedBodySource>(*win, start, gzip);
  // A finished window's answer has its length; a new window, or one still being written, is sent
  // as it grows, starting as soon as its records have been checked.
  if (!started && (*win)->Finished()) {
    w.sourceLength = source->Size();
  } else {
    w.sourceUntilEnd = true;
  }
  w.source = std::move(source);
  return w;
}

}  // namespace kwo::product::web
