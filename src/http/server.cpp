#include "http/server.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "http/exchange.h"
#include "http/peer_watch.h"
#include "http/url.h"
#include "net/addr.h"
#include "net/layer.h"
#include "net/tcp.h"

namespace kwo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

class TcpListener final : public Listener {
 public:
  explicit TcpListener(std::unique_ptr<net::Listener> l) : l_(std::move(l)) {}
  Result<std::unique_ptr<net::Conn>> Accept() override { return l_->Accept(); }
  int PollFd() const override { return l_->Fd(); }
  Result<std::unique_ptr<net::Conn>> TryAccept() override { return l_->TryAccept(); }
  void Close() override { l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  std::unique_ptr<net::Listener> l_;
};

Response Empty(int status) { return Response{.status = status, .headers = {}, .body = {}}; }

}  // namespace

namespace {

// Watching starts once the whole request has been read: from then on anything the peer sends is
// a pipelined request, and its end of stream means it no longer waits for this answer. A handler on
// the loop's thread is over before a watch could tell it anything.
void watchPeer(Exchange& ex) {
  if (ex.onLoopThread || ex.watcher == nullptr || ex.watchID != 0 || ex.opts == nullptr || !ex.opts->watchPeerClose)
    return;
  const int fd = ex.conn->PollFd();
  if (fd < 0) return;
  ex.watchID = ex.watcher->Watch(fd, ex.ctx.Get());
}

void unwatchPeer(Exchange& ex) {
  if (ex.watchID == 0) return;
  ex.watcher->Unwatch(ex.watchID);
  ex.watchID = 0;
}

}  // namespace

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr, int backlog) {
  auto l = net::Listen(addr, backlog);
  if (!l) return Fail(l.error());
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(std::move(*l)));
}

Request::Request(Exchange& ex) : ex_(ex) {
  method_ = std::string(ex.parser.get().method_string());
  target_ = std::string(ex.parser.get().target());
}

std::string Request::Header(std::string_view name) const {
  const auto& h = ex_.parser.get();
  auto it = h.find(beast::string_view(name.data(), name.size()));
  return it == h.end() ? std::string() : std::string(it->value());
}

bool Request::HasHeader(std::string_view name) const {
  const auto& h = ex_.parser.get();
  return h.find(beast::string_view(name.data(), name.size())) != h.end();
}

std::string Request::RemoteAddr() const { return ex_.conn->RemoteAddr(); }
std::string Request::LocalAddr() const { return ex_.conn->LocalAddr(); }
bool Request::IsTLS() const { return ex_.conn->Encrypted(); }

std::string Request::Path() const {
  std::string_view raw(target_);
  raw = raw.substr(0, raw.find('?'));
  auto decoded = PercentDecode(raw, false);
  return decoded ? *decoded : std::string(raw);
}

std::string Request::RawQuery() const {
  auto q = target_.find('?');
  return q == std::string::npos ? std::string() : target_.substr(q + 1);
}

std::string Request::QueryValue(std::string_view name) const {
  const std::string q = RawQuery();
  std::string_view rest(q);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = part.find('=');
    auto key = PercentDecode(part.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return {};
    auto value = PercentDecode(part.substr(eq + 1), true);
    return value ? *value : std::string();
  }
  return {};
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  const auto& h = ex_.parser.get();
  for (auto range = h.equal_range(bhttp::field::cookie); range.first != range.second; ++range.first) {
    const auto v = range.first->value();
    std::string_view rest(v.data(), v.size());
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

namespace {

// A client that asked to go ahead only once the head is accepted (curl does for larger bodies) is
// told so when the handler wants the body (a thread-per-connection link: the loop tells it itself).
bool tellContinue(Exchange& ex) {
  const auto& h = ex.parser.get();
  if (ex.parser.is_done() || h.version() < 11 || !beast::iequals(h[bhttp::field::expect], "100-continue")) return true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  return bool(ex.conn->Write(ByteSpan(reinterpret_cast<const uint8_t*>(kContinue.data()), kContinue.size())));
}

}  // namespace

Result<size_t> Request::ReadBodySome(std::span<uint8_t> out) {
  if (ex_.bodyTooLarge) return Fail(ErrBodyTooLarge);
  if (ex_.bodyFailed || (ex_.bodyRead && !ex_.bodyPieces)) return Fail(ErrBodyRead);
  if (!ex_.bodyRead) {
    ex_.bodyRead = true;
    ex_.bodyPieces = true;
    if (ex_.pump == nullptr && !tellContinue(ex_)) {
      ex_.bodyFailed = true;
      return Fail(ErrBodyRead);
    }
  }
  if (out.empty()) return size_t{0};
  std::string& body = ex_.parser.get().body();
  if (ex_.pieceOff >= body.size()) {
    // A piece handed out may be a secret (a mnemonic): it leaves no copy behind.
    SecureWipe(body.data(), body.size());
    body.clear();
    ex_.pieceOff = 0;
    while (body.empty() && !ex_.parser.is_done() && !ex_.bodyTooLarge && !ex_.bodyFailed) {
      if (ex_.pump != nullptr) {
        ex_.pump->AwaitBody(1);
        if (body.empty() && !ex_.parser.is_done()) ex_.bodyFailed = true;
        break;
      }
      error_code ec;
      bhttp::read_some(ex_.stream, ex_.buf, ex_.parser, ec);
      if (ec == bhttp::error::body_limit) {
        ex_.bodyTooLarge = true;
      } else if (ec && ec != bhttp::error::need_buffer) {
        ex_.bodyFailed = true;
      }
    }
    if (ex_.bodyTooLarge) return Fail(ErrBodyTooLarge);
    if (ex_.bodyFailed) return Fail(ErrBodyRead);
    if (body.empty()) {
      watchPeer(ex_);
      return size_t{0};
    }
  }
  const size_t n = std::min(out.size(), body.size() - ex_.pieceOff);
  std::memcpy(out.data(), body.data() + ex_.pieceOff, n);
  ex_.pieceOff += n;
  return n;
}

Result<std::string> Request::ReadBody() {
  if (ex_.bodyTooLarge) return Fail(ErrBodyTooLarge);
  if (ex_.bodyFailed || ex_.bodyPieces) return Fail(ErrBodyRead);
  if (!ex_.bodyRead) {
    ex_.bodyRead = true;
    if (!ex_.parser.is_done() && ex_.pump != nullptr) {
      ex_.pump->AwaitBody(std::numeric_limits<uint64_t>::max());
      if (ex_.bodyTooLarge) return Fail(ErrBodyTooLarge);
      if (ex_.bodyFailed || !ex_.parser.is_done()) {
        ex_.bodyFailed = true;
        return Fail(ErrBodyRead);
      }
    } else if (!ex_.parser.is_done()) {
      error_code ec;
      if (!tellContinue(ex_)) {
        ex_.bodyFailed = true;
        return Fail(ErrBodyRead);
      }
      bhttp::read(ex_.stream, ex_.buf, ex_.parser, ec);
      if (ec == bhttp::error::body_limit) {
        ex_.bodyTooLarge = true;
        return Fail(ErrBodyTooLarge);
      }
      if (ec) {
        ex_.bodyFailed = true;
        return Fail(ErrBodyRead);
      }
    }
    watchPeer(ex_);
  }
  return ex_.parser.get().body();
}

Result<std::string> Request::ReadBodyPrefix(uint64_t limit) {
  if (ex_.bodyTooLarge) return Fail(ErrBodyTooLarge);
  if (ex_.bodyFailed || ex_.bodyPieces) return Fail(ErrBodyRead);
  if (!ex_.bodyRead && ex_.pump != nullptr) {
    ex_.bodyRead = true;
    if (!ex_.parser.is_done()) ex_.pump->AwaitBody(limit);
    if (ex_.bodyTooLarge) return Fail(ErrBodyTooLarge);
    if (ex_.bodyFailed) return Fail(ErrBodyRead);
    if (ex_.parser.is_done()) watchPeer(ex_);
  } else if (!ex_.bodyRead) {
    ex_.bodyRead = true;
    if (!tellContinue(ex_)) {
      ex_.bodyFailed = true;
      return Fail(ErrBodyRead);
    }
    // Piece by piece, so a body past the limit costs at most one buffer beyond it.
    while (!ex_.parser.is_done() && ex_.parser.get().body().size() < limit) {
      error_code ec;
      bhttp::read_some(ex_.stream, ex_.buf, ex_.parser, ec);
      if (ec == bhttp::error::body_limit) {
        ex_.bodyTooLarge = true;
        return Fail(ErrBodyTooLarge);
      }
      if (ec && ec != bhttp::error::need_buffer) {
        ex_.bodyFailed = true;
        return Fail(ErrBodyRead);
      }
    }
    if (ex_.parser.is_done()) watchPeer(ex_);
  }
  const std::string& body = ex_.parser.get().body();
  return body.size() > limit ? body.substr(0, limit) : body;
}

Request::TakenOver Request::TakeOver() {
  // The handler serves the connection for as long as it lasts.
  detail::LeaveLoopTakenOver();
  return takeConnection(false);
}

std::optional<Request::TakenOver> Request::HandOver() {
  if (!ex_.onLoop || ex_.conn->PollFd() < 0) return std::nullopt;
  // An encrypting link goes with its state only when that state can be driven from memory (the
  // new owner feeds it the socket's bytes); any other one needs a thread that takes it over.
  if (ex_.conn->Encrypted() && dynamic_cast<net::MemoryLayer*>(ex_.conn.get()) == nullptr) return std::nullopt;
  return takeConnection(true);
}

Request::TakenOver Request::takeConnection(bool forGood) {
  // The new owner reads the connection itself from here on; its end is the owner's to notice.
  unwatchPeer(ex_);
  ex_.tookOver = true;
  ex_.handedOver = forGood;
  if (ex_.onState != nullptr && *ex_.onState) (*ex_.onState)(ConnState::TakenOver);
  auto data = ex_.buf.data();
  const auto* p = static_cast<const uint8_t*>(data.data());
  TakenOver t{ex_.conn, Bytes(p, p + data.size())};
  ex_.buf.consume(ex_.buf.size());
  return t;
}

const Context& Request::Ctx() const { return ex_.ctx.Get(); }

bool Request::OnLoop() const { return ex_.onLoopThread; }

Stream& Request::StartStream(int status, Headers headers) {
  if (ex_.out) return *ex_.out;
  // A stream lasts as long as its handler has things to say.
  detail::LeaveLoop(false);
  ex_.out.reset(new Stream(ex_));
  // A body past the ceiling is answered 413 by the server; the stream sends nothing.
  if (ex_.bodyTooLarge) {
    ex_.outFailed = true;
    ex_.ctx.Cancel();
    return *ex_.out;
  }
  const auto& h = ex_.parser.get();
  ex_.outChunked = h.version() >= 11;
  ex_.outKeep = ex_.outChunked && ex_.parser.is_done() && !ex_.bodyFailed && h.keep_alive();
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(status), h.version()};
  for (auto& [k, v] : headers) head.insert(beast::string_view(k.data(), k.size()), v);
  if (ex_.outChunked) head.chunked(true);
  head.keep_alive(ex_.outKeep);
  // Keep-alive is the default of HTTP/1.1, so the line above drops the token; a handler that names
  // it (proxies in front of a long stream look for it) gets it back while the connection stays.
  const bool askedKeep = std::any_of(headers.begin(), headers.end(), [](const auto& kv) {
    return EqualFoldASCII(kv.first, "Connection") && EqualFoldASCII(TrimSpace(kv.second), "keep-alive");
  });
  if (ex_.outKeep && askedKeep) head.set(bhttp::field::connection, "keep-alive");
  bhttp::serializer<false, bhttp::empty_body> sr{head};
  error_code ec;
  ex_.conn->SetWriteDeadline(net::DeadlineIn(ex_.opts->streamWriteTimeout));
  bhttp::write_header(ex_.stream, sr, ec);
  ex_.conn->SetWriteDeadline(net::NoDeadline());
  ex_.outHeadSent = true;
  if (ec) {
    ex_.outFailed = true;
    ex_.ctx.Cancel();
  }
  return *ex_.out;
}

Status Stream::Err() const {
  if (ex_.outFailed) return Fail(ErrStreamClosed);
  return Ok();
}

Status Stream::Flush() {
  KWO_TRY(Err());
  if (pending_.empty() || ex_.head) {
    pending_.clear();
    return Ok();
  }
  std::string frame;
  if (ex_.outChunked) {
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
    frame.reserve(size_t(n) + pending_.size() + 2);
    frame.append(size, size_t(n)).append(pending_).append("\r\n");
  } else {
    frame = std::move(pending_);
  }
  pending_.clear();
  ex_.conn->SetWriteDeadline(net::DeadlineIn(ex_.opts->streamWriteTimeout));
  auto st = ex_.conn->Write(ByteSpan(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
  ex_.conn->SetWriteDeadline(net::NoDeadline());
  if (!st) {
    ex_.outFailed = true;
    ex_.ctx.Cancel();
    return Fail(ErrStreamClosed);
  }
  return Ok();
}

namespace {

// Ends a streamed answer: the last chunk, unless the stream failed or the client asked for the
// head only. False when the connection must close.
bool finishStream(Exchange& ex) {
  if (ex.outFailed) return false;
  (void)ex.out->Flush();  // bytes written but not flushed still belong to the answer
  if (ex.outFailed) return false;
  if (ex.outChunked && !ex.head) {
    static constexpr std::string_view kLast = "0\r\n\r\n";
    ex.conn->SetWriteDeadline(net::DeadlineIn(ex.opts->streamWriteTimeout));
    auto st = ex.conn->Write(ByteSpan(reinterpret_cast<const uint8_t*>(kLast.data()), kLast.size()));
    ex.conn->SetWriteDeadline(net::NoDeadline());
    if (!st) return false;
  }
  return ex.outKeep;
}

// A reply to HEAD carries the head the same request with GET would get, length included, and no
// body: handlers answer HEAD as GET and never need to know the difference.
template <class WriteStream>
void WriteHeadResponse(WriteStream& stream, Response r, unsigned version, bool keepAlive, error_code& ec) {
  bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(r.status), version};
  for (auto& [k, v] : r.headers) out.insert(beast::string_view(k.data(), k.size()), v);
  out.keep_alive(keepAlive);
  if (out.find(bhttp::field::content_length) == out.end()) out.content_length(r.body.size());
  bhttp::serializer<false, bhttp::empty_body> sr{out};
  bhttp::write_header(stream, sr, ec);
}

// A streamed body: the head with the length of the piece served, then the piece in slices, so a
// large file never sits in memory. A failed read cuts the connection after a short body.
void WriteSourceResponse(ConnStream& stream, const Response& r, unsigned version, bool keepAlive, bool head,
                         error_code& ec) {
  bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(r.status), version};
  for (const auto& [k, v] : r.headers) out.insert(beast::string_view(k.data(), k.size()), v);
  out.keep_alive(keepAlive);
  const bool chunked = r.sourceUntilEnd && version >= 11;
  if (chunked) {
    out.chunked(true);
  } else if (!r.sourceUntilEnd) {
    out.content_length(r.sourceLength);
  }
  bhttp::serializer<false, bhttp::empty_body> sr{out};
  bhttp::write_header(stream, sr, ec);
  if (ec || head) return;
  std::vector<uint8_t> buf(size_t{256} << 10);
  uint64_t off = r.sourceOffset;
  if (r.sourceUntilEnd) {
    for (;;) {
      auto n = r.source->ReadAt(off, std::span<uint8_t>(buf.data(), buf.size()));
      if (!n) {
        ec = boost::asio::error::connection_aborted;
        return;
      }
      if (!chunked) {
        if (*n == 0) return;
        boost::asio::write(stream, boost::asio::const_buffer(buf.data(), *n), ec);
      } else {
        char size[24];
        const int len = std::snprintf(size, sizeof size, "%zx\r\n", *n);
        const std::array<boost::asio::const_buffer, 3> frame = {
            boost::asio::const_buffer(size, size_t(len)), boost::asio::const_buffer(buf.data(), *n),
            boost::asio::const_buffer("\r\n", 2)};
        boost::asio::write(stream, frame, ec);
        if (*n == 0) return;  // "0\r\n\r\n": the last chunk
      }
      if (ec) return;
      off += *n;
    }
  }
  uint64_t left = r.sourceLength;
  while (left > 0) {
    const size_t want = size_t(std::min<uint64_t>(left, buf.size()));
    auto n = r.source->ReadAt(off, std::span<uint8_t>(buf.data(), want));
    if (!n || *n == 0) {
      ec = boost::asio::error::connection_aborted;
      return;
    }
    boost::asio::write(stream, boost::asio::const_buffer(buf.data(), *n), ec);
    if (ec) return;
    off += *n;
    left -= *n;
  }
}

void WriteResponse(ConnStream& stream, Response r, unsigned version, bool keepAlive, error_code& ec) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(r.status), version};
  for (auto& [k, v] : r.headers) out.insert(beast::string_view(k.data(), k.size()), v);
  out.body() = std::move(r.body);
  out.keep_alive(keepAlive);
  out.prepare_payload();
  bhttp::write(stream, out, ec);
}

}  // namespace

void AnswerAccess::ResetParser(std::optional<Parser>& parser, const Options& opts) {
  parser.emplace();
  // A per-target limit is known only once the head is read; the announced length is then
  // tested against it in CheckHead instead of inside the parser.
  parser->body_limit(opts.maxBodyFor ? std::numeric_limits<uint64_t>::max() : opts.maxBody);
  parser->header_limit(opts.maxHeaderBytes);
}

int AnswerAccess::CheckHead(Parser& parser, const Options& opts) {
  if (!opts.maxBodyFor) return 0;
  const auto target = parser.get().target();
  const uint64_t limit = opts.maxBodyFor(std::string_view(target.data(), target.size()));
  const auto announced = parser.content_length();
  if (announced && *announced > limit) return 413;
  parser.body_limit(limit);
  return 0;
}

int AnswerAccess::HeadFailureStatus(const error_code& ec) {
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::header_limit) return 431;
  if (ec.category() == error_code(bhttp::error::end_of_stream).category() && ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message)
    return 400;
  return 0;
}

void AnswerAccess::Refuse(ConnStream& stream, int status) {
  error_code ec;
  try {
    WriteResponse(stream, Empty(status), 11, false, ec);
  } catch (...) {
    // The connection closes after a refusal either way.
  }
}

AnswerAccess::Outcome AnswerAccess::RunHandler(Exchange& ex, const Handler& handler) {
  Parser& parser = ex.parser;
  ex.head = parser.get().method() == bhttp::verb::head;
  // The request's context ends with its handler's work, whichever way this leaves, unless the
  // handler goes on on the pool.
  struct EndContext {
    const RequestContext& c;
    bool goesOn = false;
    ~EndContext() {
      if (!goesOn) c.Cancel();
    }
  } endContext{ex.ctx};
  if (parser.is_done()) watchPeer(ex);
  Outcome o;
  {
    Request req(ex);
    try {
      o.resp = handler(req);
    } catch (...) {
      // A failing handler costs its request, never the process: the client hears 500.
      o.resp = Empty(500);
    }
  }
  unwatchPeer(ex);
  if (o.resp.toPool && !ex.tookOver && !ex.out) {
    if (ex.onLoopThread && !ex.bodyPieces) {
      o.toPool = true;
      endContext.goesOn = true;
      return o;
    }
    // Only a handler on the loop's thread may ask for the pool, and only before reading pieces.
    o.resp = Empty(500);
  }
  if (ex.tookOver) {
    o.written = true;
    o.handedOver = ex.handedOver;
    return o;
  }
  if (ex.out && ex.outHeadSent) {
    o.written = true;
    try {
      o.keep = finishStream(ex);
    } catch (...) {
      o.keep = false;
    }
    return o;
  }
  if (ex.bodyTooLarge) {
    o.resp = Empty(413);
  } else if (ex.forceStatus != 0) {
    o.resp = Empty(ex.forceStatus);
  }
  o.keep = parser.is_done() && !ex.bodyTooLarge && !ex.bodyFailed && parser.get().keep_alive();
  // A handler may ask for the connection to end after its answer.
  for (const auto& [k, v] : o.resp.headers)
    if (EqualFoldASCII(k, "Connection") && EqualFoldASCII(TrimSpace(v), "close")) o.keep = false;
  const unsigned version = parser.get().version();
  // Without a length or chunks, only the close ends the body.
  if (o.resp.source && o.resp.sourceUntilEnd && version < 11) o.keep = false;
  if (o.resp.source && o.resp.sourceUntilEnd && ex.onLoop) {
    // Content still being made arrives at its own pace: written from this thread, which stops
    // counting against the bound of handler threads meanwhile.
    detail::LeaveLoop(false);
    error_code ec;
    try {
      WriteSourceResponse(ex.stream, o.resp, version, o.keep, ex.head, ec);
    } catch (...) {
      ec = boost::asio::error::connection_aborted;
    }
    o.written = true;
    o.keep = !ec && o.keep;
  }
  return o;
}

bool AnswerAccess::Answer(Exchange& ex, const Handler& handler) {
  Outcome o = RunHandler(ex, handler);
  if (o.written) return o.keep;
  const unsigned version = ex.parser.get().version();
  error_code ec;
  try {
    if (o.resp.source) {
      if (o.resp.sourceUntilEnd) detail::LeaveLoop(false);
      WriteSourceResponse(ex.stream, o.resp, version, o.keep, ex.head, ec);
    } else if (ex.head) {
      WriteHeadResponse(ex.stream, std::move(o.resp), version, o.keep, ec);
    } else {
      WriteResponse(ex.stream, std::move(o.resp), version, o.keep, ec);
    }
  } catch (...) {
    return false;
  }
  return !ec && o.keep;
}

namespace {

// Beast's write stream concept over a string: serializing an answer into bytes the loop sends.
struct StringSink {
  std::string& out;
  template <class Buffers>
  size_t write_some(const Buffers& bufs, error_code& ec) {
    ec = {};
    size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::const_buffer b = *it;
      out.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    error_code ec;
    return write_some(bufs, ec);
  }
};

}  // namespace

namespace {

// The head Beast's serializer writes for an answer whose body is held as text, written without it
// (building and walking Beast's message costs more than the rest of a small answer): only for
// HTTP/1.0 and 1.1, a status that carries a body, and headers that say nothing of the connection or
// the body's framing. Values are trimmed of blanks, "Connection" comes when keep-alive is not the
// version's default, "Content-Length" last, as Beast puts them. False (nothing written) otherwise.
bool plainHead(const Response& r, unsigned version, bool keep, std::string& out) {
  if ((version != 10 && version != 11) || r.status < 200 || r.status > 599 || r.status == 204 || r.status == 304)
    return false;
  size_t size = 64;
  for (const auto& [k, v] : r.headers) {
    if (EqualFoldASCII(k, "Connection") || EqualFoldASCII(k, "Content-Length") ||
        EqualFoldASCII(k, "Transfer-Encoding"))
      return false;
    size += k.size() + v.size() + 4;
  }
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
  out.reserve(size + reason.size());
  out += version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(r.status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : r.headers) {
    std::string_view value(v);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.append(k).append(": ").append(value).append("\r\n");
  }
  if (version == 11 && !keep) out += "Connection: close\r\n";
  if (version == 10 && keep) out += "Connection: keep-alive\r\n";
  out.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n\r\n");
  return true;
}

}  // namespace

AnswerAccess::Wire AnswerAccess::Serialize(Response& r, unsigned version, bool keep, bool headOnly) {
  Wire w;
  if (!r.source && !headOnly && plainHead(r, version, keep, w.head)) {
    w.body = std::move(r.body);
    return w;
  }
  StringSink sink{w.head};
  error_code ec;
  if (r.source) {
    bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(r.status), version};
    for (const auto& [k, v] : r.headers) out.insert(beast::string_view(k.data(), k.size()), v);
    out.keep_alive(keep);
    w.chunked = r.sourceUntilEnd && version >= 11;
    if (w.chunked) {
      out.chunked(true);
    } else if (!r.sourceUntilEnd) {
      out.content_length(r.sourceLength);
    }
    bhttp::serializer<false, bhttp::empty_body> sr{out};
    bhttp::write_header(sink, sr, ec);
    return w;
  }
  if (headOnly) {
    WriteHeadResponse(sink, std::move(r), version, keep, ec);
    return w;
  }
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(r.status), version};
  for (auto& [k, v] : r.headers) out.insert(beast::string_view(k.data(), k.size()), v);
  out.body() = std::move(r.body);
  out.keep_alive(keep);
  out.prepare_payload();
  bhttp::serializer<false, bhttp::string_body> sr{out};
  bhttp::write_header(sink, sr, ec);
  w.body = std::move(out.body());
  return w;
}

std::string AnswerAccess::RefusalBytes(int status) {
  Response r = Empty(status);
  Wire w = Serialize(r, 11, false, false);
  return w.head + w.body;
}

namespace {

// The requests of one connection, one after another, on the calling thread.
void serveRequests(const std::shared_ptr<net::Conn>& conn, const Handler& handler, const Options& opts,
                   const ConnStateHook& onState, const Context& base, PeerWatcher* watcher) {
  auto tell = [&](ConnState st) {
    if (onState) onState(st);
  };
  ConnStream stream(*conn, opts);
  stream.onFirstByte = [&] { tell(ConnState::Reading); };
  beast::flat_buffer buf;
  bool first = true;
  std::optional<Parser> parser;
  for (;;) {
    if (first || buf.size() > 0) {
      stream.ArmHeader();
      if (!first) tell(ConnState::Reading);
    } else {
      stream.ArmIdle();
    }
    first = false;
    AnswerAccess::ResetParser(parser, opts);
    error_code ec;
    bhttp::read_header(stream, buf, *parser, ec);
    int refuse = ec ? AnswerAccess::HeadFailureStatus(ec) : AnswerAccess::CheckHead(*parser, opts);
    if (ec || refuse != 0) {
      if (refuse != 0) AnswerAccess::Refuse(stream, refuse);
      return;
    }
    // The body has its own deadline from the end of the head.
    conn->SetReadDeadline(net::DeadlineIn(opts.readBodyTimeout));
    tell(ConnState::Active);

    Exchange ex{.conn = conn, .stream = stream, .buf = buf, .parser = *parser, .onState = &onState, .opts = &opts,
                .ctx = RequestContext(base), .watcher = watcher};
    if (!AnswerAccess::Answer(ex, handler)) return;
    tell(ConnState::Idle);
  }
}

}  // namespace

void ServeConn(const std::shared_ptr<net::Conn>& conn, const Handler& handler, const Options& opts,
               const ConnStateHook& onState, const Context& base, PeerWatcher* watcher) {
  serveRequests(conn, handler, opts, onState, base, watcher);
}

// ---- ConnStream ----

ConnStream::ConnStream(net::Conn& c, const Options& o) : c_(c), o_(o), sock_(dynamic_cast<net::SocketConn*>(&c)) {}

void ConnStream::ArmIdle() {
  idleArmed_ = true;
  idleUntil_ = net::DeadlineIn(o_.idleTimeout);
  c_.SetReadDeadline(idleUntil_);
}

void ConnStream::ArmHeader() {
  idleArmed_ = false;
  c_.SetReadDeadline(net::DeadlineIn(o_.readHeaderTimeout));
}

size_t ConnStream::ReadSome(uint8_t* p, size_t len, error_code& ec) {
  if (sock_ != nullptr && !idleArmed_) {
    auto n = sock_->TryRead(std::span<uint8_t>(p, len));
    if (n && *n > 0) return *n;
    if (n) {
      if (onBodyWait) onBodyWait();
      detail::LeaveLoop(true);
    }
    // An end or a failure is reported by the read below, as the link sees it.
  }
  if (idleArmed_) awaitInput();
  auto n = c_.Read(std::span<uint8_t>(p, len));
  if (!n) {
    ec = n.error().Is(net::ErrEOF)       ? error_code(boost::asio::error::eof)
         : n.error().Is(net::ErrTimeout) ? error_code(boost::asio::error::timed_out)
                                          : error_code(boost::asio::error::connection_aborted);
    return 0;
  }
  if (idleArmed_ && *n > 0) {
    idleArmed_ = false;
    c_.SetReadDeadline(net::DeadlineIn(o_.readHeaderTimeout));
    if (onFirstByte) onFirstByte();
  }
  return *n;
}

bool ConnStream::WriteAll() {
  if (sock_ == nullptr) return bool(c_.WriteGather(pieces_));
  // One gathered send without waiting; most answers fit the socket's buffer and leave at once.
  // Otherwise the rest goes out as the client reads, each piece within the stream deadline of the
  // last one's progress, so a slow reader of a large answer is never cut while it keeps reading.
  bool waited = false;
  for (;;) {
    auto sent = sock_->TryWriteGather(pieces_);
    if (!sent) return false;
    size_t left = *sent;
    size_t first = 0;
    while (first < pieces_.size() && left >= pieces_[first].size()) left -= pieces_[first++].size();
    if (first == pieces_.size()) return true;
    pieces_.erase(pieces_.begin(), pieces_.begin() + ptrdiff_t(first));
    pieces_[0] = pieces_[0].subspan(left);
    if (*sent > 0) continue;
    if (!waited) {
      waited = true;
      detail::LeaveLoop(false);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o_.streamWriteTimeout).count();
    pollfd p{sock_->PollFd(), POLLOUT, 0};
    const int r = ::poll(&p, 1, int(std::clamp<int64_t>(ms, 1, 1'000'000'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (p.revents & POLLOUT) == 0) return false;  // stalled past the deadline, or failed
  }
}

// Between requests the next one is usually not there yet: waiting for it first spares the
// read that would only find the socket empty. The read after it still keeps the deadline (and
// sees a close), so this wait only has to end no later than the idle time-out.
void ConnStream::awaitInput() {
  const int fd = c_.PollFd();
  if (fd < 0 || c_.Encrypted()) return;  // an encrypting link may hold bytes the socket no longer shows
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idleUntil_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, int(std::min<int64_t>(left.count() + 1, 1'000'000'000)));
    if (r >= 0 || errno != EINTR) return;
  }
}

}  // namespace kwo::http
