#include "product/web/client_scan.h"

#include <zlib.h>

#include <array>
#include <charconv>
#include <cstring>

#include "base/strings.h"
#include "product/store/public_value.h"
#include "product/web/answer.h"
#include "product/web/front.h"
#include "product/web/public_values.h"
#include "rpcclient/client.h"

namespace kwo::product::web {
namespace {

using store::PublicValue;

constexpr std::string_view kRequestedStartMember = "\n  \"requested_start\": ";


// One record with its members in the node client's order, texts as the node sent them.
json::Value outputRecordJSON(const rpcclient::OutputRecord& rec) {
  json::Value o = json::Value::object();
  o["gidx"] = rec.GIDX;
  o["height"] = rec.Height;
  o["txid"] = rec.TxID;
  o["vout"] = rec.Vout;
  o["one_time_pub"] = rec.OneTimePub;
  o["commitment"] = rec.Commitment;
  o["ecdh_info"] = rec.ECDHInfo;
  return o;
}

// Asks the node for the window and encodes the whole answer once; the requested start is the one
// member left out, to be filled per request.
Result<std::shared_ptr<const OutputFeedWindow>> buildWindow(Front& f, const http::Request& r, uint64_t aligned) {
  // The feed is public: its node calls never outlast the public limit, and end with the client.
  const Context ctx = f.publicNodeCallContext(r);
  std::string bestHash;
  if (auto hint = f.svc().rpc().GetWalletSyncHint(ctx)) bestHash = hint->BestBlockHash;  // a failed hint only blanks the hash
  auto range = KWO_TRY(f.svc().rpc().GetOutputsRange(ctx, aligned, kOutputFeedWindow));

  json::Value outputs = json::Value::array();
  outputs.get_ref<json::Value::array_t&>().reserve(range.Outputs.size());
  for (const rpcclient::OutputRecord& rec : range.Outputs) outputs.push_back(outputRecordJSON(rec));

  PublicValue::Map m;
  m["mode"] = scalar("public_fixed_window_encrypted_output_feed");
  m["server_secret_storage"] = scalar("none");
  m["wallet_bound"] = scalar(false);
  m["address_bound"] = scalar(false);
  m["fixed_window_size"] = scalar(kOutputFeedWindow);
  m["requested_start"] = scalar(0);
  m["aligned_start"] = scalar(aligned);
  m["start"] = scalar(range.Start);
  m["limit"] = scalar(range.Limit);
  m["total_outs"] = scalar(range.TotalOuts);
  m["tip_height"] = scalar(range.TipHeight);
  m["best_blockhash"] = scalar(bestHash);
  m["authorization_scope"] = scalar("public encrypted notes only; client decrypts locally");
  m["wallet_scanning_privacy_model"] = scalar("fixed-window feed; no wallet_id, no address, no wallet_auth_token");
  m["scan_public_window_marker"] = scalar("KWO_SCAN_PUBLIC_WINDOW_FEED_R1F=1");
  // A declared list of records: the sanitiser passes it on untouched.
  m["outputs"] = PublicValue::Record(std::move(outputs));

  http::Response w;
  writeJSON(w, 200, PublicValue::Of(std::move(m)));
  // The requested start follows the records in the sorted answer, so the last occurrence at the
  // top level's indentation is the member.
  const size_t at = w.body.rfind(kRequestedStartMember);
  if (at == std::string::npos) return Fail(Error("output feed answer lost its requested_start member"));
  const size_t value = at + kRequestedStartMember.size();
  auto win = std::make_shared<OutputFeedWindow>();
  win->beforeRequestedStart = w.body.substr(0, value);
  win->afterRequestedStart = w.body.substr(value + 1);  // past the "0"
  KWO_TRY(win->Compress());
  return std::shared_ptr<const OutputFeedWindow>(std::move(win));
}

// Raw DEFLATE of text from a fresh stream, ended by flush (Z_FULL_FLUSH: byte-aligned, not final;
// Z_FINISH: final). The fastest level: hex notes shrink by half at it, and a window is compressed
// once per sharing interval.
Result<std::string> deflateRaw(std::string_view text, int flush) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail(Error("output feed: deflate set-up failed"));
  std::string out(deflateBound(&z, uLong(text.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, flush);
  const bool ok = flush == Z_FINISH ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0;
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (!ok) return Fail(Error("output feed: deflate failed"));
  return out;
}

uint32_t crcOf(std::string_view text) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size())));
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

// The kept answer's parts read in place: no per-request copy of the window, plain or compressed.
class FeedBodySource final : public http::BodySource {
 public:
  FeedBodySource(std::shared_ptr<const OutputFeedWindow> win, uint64_t requestedStart, bool gzip)
      : win_(std::move(win)), gzip_(gzip), number_(std::to_string(requestedStart)) {
    if (gzip_) {
      stored_ = gzipStoredNumber(number_);
      trailer_ = win_->GzipTrailer(number_);
    }
    for (std::string_view part : parts()) size_ += part.size();
  }
  uint64_t Size() const override { return size_; }
  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) const override {
    size_t done = 0;
    for (std::string_view part : parts()) {
      if (done == out.size()) break;
      if (offset >= part.size()) {
        offset -= part.size();
        continue;
      }
      const size_t n = std::min(out.size() - done, size_t(part.size() - offset));
      std::memcpy(out.data() + done, part.data() + offset, n);
      done += n;
      offset = 0;
    }
    return done;
  }

 private:
  std::array<std::string_view, 5> parts() const {
    if (!gzip_) return {win_->beforeRequestedStart, number_, win_->afterRequestedStart, {}, {}};
    return {kGzipHeader, win_->deflatedBefore, stored_, win_->deflatedAfter, trailer_};
  }
  std::shared_ptr<const OutputFeedWindow> win_;
  bool gzip_;
  std::string number_, stored_, trailer_;
  uint64_t size_ = 0;
};

}  // namespace

Status OutputFeedWindow::Compress() {
  deflatedBefore = KWO_TRY(deflateRaw(beforeRequestedStart, Z_FULL_FLUSH));
  deflatedAfter = KWO_TRY(deflateRaw(afterRequestedStart, Z_FINISH));
  crcBefore = crcOf(beforeRequestedStart);
  crcAfter = crcOf(afterRequestedStart);
  return Ok();
}

std::string OutputFeedWindow::GzipTrailer(std::string_view number) const {
  uLong crc = crc32_combine(crcBefore, crcOf(number), z_off_t(number.size()));
  crc = crc32_combine(crc, crcAfter, z_off_t(afterRequestedStart.size()));
  const uint64_t size = beforeRequestedStart.size() + number.size() + afterRequestedStart.size();
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(char((crc >> (8 * i)) & 0xff));
  for (int i = 0; i < 4; ++i) out.push_back(char((size >> (8 * i)) & 0xff));
  return out;
}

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

std::string OutputFeedWindow::Body(uint64_t requestedStart) const {
  std::string out;
  const std::string n = std::to_string(requestedStart);
  out.reserve(beforeRequestedStart.size() + n.size() + afterRequestedStart.size());
  out.append(beforeRequestedStart).append(n).append(afterRequestedStart);
  return out;
}

void OutputFeedCache::touch(uint64_t aligned, Slot& s) {
  recent_.erase(s.lru);
  recent_.push_front(aligned);
  s.lru = recent_.begin();
}

void OutputFeedCache::evict() {
  auto it = recent_.end();
  while (slots_.size() > kOutputFeedCachedWindows && it != recent_.begin()) {
    --it;
    auto slot = slots_.find(*it);
    if (slot->second->building) continue;  // its waiters hold it
    slots_.erase(slot);
    it = recent_.erase(it);
  }
}

Result<std::shared_ptr<const OutputFeedWindow>> OutputFeedCache::Get(uint64_t aligned,
                                                                     std::chrono::system_clock::time_point now,
                                                                     const Builder& build,
                                                                     const std::function<bool()>& builderGone) {
  std::shared_ptr<Slot> s;
  {
    MutexLock lock(mu_);
    auto found = slots_.find(aligned);
    if (found == slots_.end()) {
      recent_.push_front(aligned);
      s = std::make_shared<Slot>();
      s->lru = recent_.begin();
      slots_.emplace(aligned, s);
      evict();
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
      if (s->last && *s->last && now >= s->builtAt && now - s->builtAt < kOutputFeedReuse) return *s->last;
      break;
    }
    s->building = true;
  }
  Result<std::shared_ptr<const OutputFeedWindow>> built = build();
  const bool retryable = !built && builderGone();
  MutexLock lock(mu_);
  s->building = false;
  ++s->generation;
  s->last = built;
  s->lastRetryable = retryable;
  if (built) s->builtAt = now;
  cv_.notify_all();
  evict();
  return built;
}

http::Response handleClientScanOutputs(Front& f, http::Request& r) {
  http::Response w;
  if (r.Method() != "GET") {
    writeErr(w, 405, "method not allowed");
    return w;
  }
  const uint64_t start = parseOutputFeedStart(r.QueryValue("start"));
  const uint64_t aligned = alignOutputFeedStart(start);
  auto win = f.outputFeed().Get(
      aligned, f.svc().clock().Now(), [&] { return buildWindow(f, r, aligned); }, [&] { return r.Ctx().Done(); });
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
  w.sourceLength = source->Size();
  w.source = std::move(source);
  return w;
}

}  // namespace kwo::product::web
