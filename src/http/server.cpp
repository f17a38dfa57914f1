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
#include <optional>
#include <vector>

#include "base/strings.h"
#include "http/peer_watch.h"
#include "http/url.h"
#include "net/addr.h"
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
  void Close() override { l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  std::unique_ptr<net::Listener> l_;
};

// Beast's synchronous stream concept over a net::Conn. The first bytes of a request move the read
// deadline from the idle wait to the header time-out.
class ConnStream {
 public:
  ConnStream(net::Conn& c, const Options& o) : c_(c), o_(o) {}

  template <class Buffers>
  size_t read_some(const Buffers& bufs, error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (idleArmed_) awaitInput();
      auto n = c_.Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        ec = n.error().Is(net::ErrEOF) ? error_code(boost::asio::error::eof)
             : n.error().Is(net::ErrTimeout) ? error_code(boost::asio::error::timed_out)
                                              : error_code(boost::asio::error::connection_aborted);
        return 0;
      }
      if (idleArmed_ && *n > 0) {
        idleArmed_ = false;
        c_.SetReadDeadline(net::DeadlineIn(o_.readHeaderTimeout));
      }
      return *n;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // The whole sequence leaves as one gathered write: the status line, headers and body of an
  // answer are one send, not one per piece.
  template <class Buffers>
  size_t write_some(const Buffers& bufs, error_code& ec) {
    ec = {};
    pieces_.clear();
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      pieces_.emplace_back(static_cast<const uint8_t*>(b.data()), b.size());
      total += b.size();
    }
    if (pieces_.empty()) return 0;
    if (!c_.WriteGather(pieces_)) {
      ec = boost::asio::error::connection_aborted;
      return 0;
    }
    return total;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Waits up to the idle time-out for the next request, then the header time-out from its first byte.
  void ArmIdle() {
    idleArmed_ = true;
    idleUntil_ = net::DeadlineIn(o_.idleTimeout);
    c_.SetReadDeadline(idleUntil_);
  }
  void ArmHeader() {
    idleArmed_ = false;
    c_.SetReadDeadline(net::DeadlineIn(o_.readHeaderTimeout));
  }

 private:
  // Between requests the next one is usually not there yet: waiting for it first spares the
  // read that would only find the socket empty. The read after it still keeps the deadline (and
  // sees a close), so this wait only has to end no later than the idle time-out.
  void awaitInput() {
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

  net::Conn& c_;
  const Options& o_;
  bool idleArmed_ = false;
  net::Deadline idleUntil_;
  std::vector<ByteSpan> pieces_;
};

using Parser = bhttp::request_parser<bhttp::string_body>;

Response Empty(int status) { return Response{.status = status, .headers = {}, .body = {}}; }

}  // namespace

struct Exchange {
  std::shared_ptr<net::Conn> conn;
  ConnStream& stream;
  beast::flat_buffer& buf;
  Parser& parser;
  bool bodyRead = false;
  bool bodyTooLarge = false;
  bool bodyFailed = false;
  bool tookOver = false;
  const ConnStateHook* onState = nullptr;
  const Options* opts = nullptr;
  Context ctx = Context::Background();
  PeerWatcher* watcher = nullptr;
  uint64_t watchID = 0;
  // A streamed answer, once the handler began one.
  std::unique_ptr<Stream> out = nullptr;
  bool outHeadSent = false;
  bool outChunked = false;
  bool outKeep = false;
  bool outFailed = false;
  bool head = false;
};

namespace {

// Watching starts once the whole request has been read: from then on anything the peer sends is
// a pipelined request, and its end of stream means it no longer waits for this answer.
void watchPeer(Exchange& ex) {
  if (ex.watcher == nullptr || ex.watchID != 0 || ex.opts == nullptr || !ex.opts->watchPeerClose) return;
  const int fd = ex.conn->PollFd();
  if (fd < 0) return;
  ex.watchID = ex.watcher->Watch(fd, ex.ctx);
}

void unwatchPeer(Exchange& ex) {
  if (ex.watchID == 0) return;
  ex.watcher->Unwatch(ex.watchID);
  ex.watchID = 0;
}

}  // namespace

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr) {
  auto l = net::Listen(addr);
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

Result<std::string> Request::ReadBody() {
  if (ex_.bodyTooLarge) return Fail(ErrBodyTooLarge);
  if (ex_.bodyFailed) return Fail(ErrBodyRead);
  if (!ex_.bodyRead) {
    ex_.bodyRead = true;
    if (!ex_.parser.is_done()) {
      error_code ec;
      // A client that asked to go ahead only once the head is accepted (curl does for larger
      // bodies) is told so now that the handler wants the body.
      const auto& h = ex_.parser.get();
      if (h.version() >= 11 && beast::iequals(h[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!ex_.conn->Write(ByteSpan(reinterpret_cast<const uint8_t*>(kContinue.data()), kContinue.size()))) {
          ex_.bodyFailed = true;
          return Fail(ErrBodyRead);
        }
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
  if (ex_.bodyFailed) return Fail(ErrBodyRead);
  if (!ex_.bodyRead) {
    ex_.bodyRead = true;
    const auto& h = ex_.parser.get();
    if (!ex_.parser.is_done() && h.version() >= 11 && beast::iequals(h[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!ex_.conn->Write(ByteSpan(reinterpret_cast<const uint8_t*>(kContinue.data()), kContinue.size()))) {
        ex_.bodyFailed = true;
        return Fail(ErrBodyRead);
      }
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
  // The handler reads the connection itself from here on; its end is the handler's to notice.
  unwatchPeer(ex_);
  ex_.tookOver = true;
  if (ex_.onState != nullptr && *ex_.onState) (*ex_.onState)(ConnState::TakenOver);
  auto data = ex_.buf.data();
  const auto* p = static_cast<const uint8_t*>(data.data());
  TakenOver t{ex_.conn, Bytes(p, p + data.size())};
  ex_.buf.consume(ex_.buf.size());
  return t;
}

const Context& Request::Ctx() const { return ex_.ctx; }

Stream& Request::StartStream(int status, Headers headers) {
  if (ex_.out) return *ex_.out;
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
void WriteHeadResponse(ConnStream& stream, Response r, unsigned version, bool keepAlive, error_code& ec) {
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

void ServeConn(const std::shared_ptr<net::Conn>& conn, const Handler& handler, const Options& opts,
               const ConnStateHook& onState, const Context& base, PeerWatcher* watcher) {
  auto tell = [&](ConnState st) {
    if (onState) onState(st);
  };
  ConnStream stream(*conn, opts);
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    if (first || buf.size() > 0) {
      stream.ArmHeader();
    } else {
      stream.ArmIdle();
    }
    first = false;
    std::optional<Parser> parser;
    parser.emplace();
    // A per-target limit is known only once the head is read; the announced length is then
    // tested against it here instead of inside the parser.
    parser->body_limit(opts.maxBodyFor ? std::numeric_limits<uint64_t>::max() : opts.maxBody);
    parser->header_limit(opts.maxHeaderBytes);
    error_code ec;
    bhttp::read_header(stream, buf, *parser, ec);
    if (!ec && opts.maxBodyFor) {
      const auto target = parser->get().target();
      const uint64_t limit = opts.maxBodyFor(std::string_view(target.data(), target.size()));
      const auto announced = parser->content_length();
      if (announced && *announced > limit) {
        ec = bhttp::error::body_limit;
      } else {
        parser->body_limit(limit);
      }
    }
    if (ec) {
      int status = 0;
      if (ec == bhttp::error::body_limit) {
        status = 413;
      } else if (ec == bhttp::error::header_limit) {
        status = 431;
      } else if (ec.category() == error_code(bhttp::error::end_of_stream).category() && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        status = 400;
      }
      if (status != 0) {
        error_code wec;
        WriteResponse(stream, Empty(status), 11, false, wec);
      }
      return;
    }
    // No whole-request read time-out: the body may take as long as the client needs.
    conn->SetReadDeadline(net::NoDeadline());
    tell(ConnState::Active);

    Exchange ex{.conn = conn, .stream = stream, .buf = buf, .parser = *parser, .onState = &onState};
    ex.opts = &opts;
    ex.ctx = Context::WithCancel(base);
    ex.watcher = watcher;
    ex.head = parser->get().method() == bhttp::verb::head;
    // The request's context ends with its answer, whichever way the loop leaves.
    struct EndContext {
      const Context& c;
      ~EndContext() { c.Cancel(); }
    } endContext{ex.ctx};
    if (parser->is_done()) watchPeer(ex);
    Request req(ex);
    Response resp = handler(req);
    unwatchPeer(ex);
    if (ex.tookOver) return;
    if (ex.out && ex.outHeadSent) {
      if (!finishStream(ex)) return;
      tell(ConnState::Idle);
      continue;
    }
    if (ex.bodyTooLarge) resp = Empty(413);
    bool keep = parser->is_done() && !ex.bodyTooLarge && !ex.bodyFailed && parser->get().keep_alive();
    const bool head = ex.head;
    if (resp.source) {
      // Without a length or chunks, only the close ends the body.
      if (resp.sourceUntilEnd && parser->get().version() < 11) keep = false;
      WriteSourceResponse(stream, resp, parser->get().version(), keep, head, ec);
    } else if (head) {
      WriteHeadResponse(stream, std::move(resp), parser->get().version(), keep, ec);
    } else {
      WriteResponse(stream, std::move(resp), parser->get().version(), keep, ec);
    }
    if (ec || !keep) return;
    tell(ConnState::Idle);
  }
}

Server::Server(Handler handler, Options opts)
    : handler_(std::move(handler)), opts_(opts), stopCtx_(Context::WithCancel(Context::Background())) {}

Server::~Server() { Stop(); }

void Server::Start(std::unique_ptr<Listener> listener) {
  addr_ = listener->Addr();
  listener_ = std::move(listener);
  if (opts_.watchPeerClose) watcher_ = std::make_unique<PeerWatcher>();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

namespace {

// The host part of a peer address ("127.0.0.1:5000", "[::1]:5000"); the whole text when it has no port.
std::string peerHost(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  return hp ? hp->host : addr;
}

// A refusal sent on a connection that is never served: a fresh socket's send buffer takes it at once.
void refuseBusy(net::Conn& c) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain\r\n"
      "Content-Length: 25\r\n\r\ntoo many connections open";
  c.SetWriteDeadline(net::DeadlineIn(std::chrono::milliseconds(200)));
  (void)c.Write(ByteSpan(reinterpret_cast<const uint8_t*>(kBusy.data()), kBusy.size()));
  c.Close();
}

}  // namespace

namespace {

int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

void Server::acceptLoop() {
  for (;;) {
    {
      MutexLock lock(mu_);
      // A full table still accepts while an idle connection can give up its place. The flag is up
      // before the look at the table, so a connection that turns idle after the look wakes the wait.
      acceptWaiting_ = true;
      while (!stopping_ && open_ >= opts_.maxConns &&
             !(opts_.reclaimIdleWhenFull && longestIdle(nullptr) != nullptr))
        lock.Wait(cv_);
      acceptWaiting_ = false;
      if (stopping_) return;
    }
    joinDone();
    auto c = listener_->Accept();
    if (!c) {
      MutexLock lock(mu_);
      if (stopping_ || c.error().Is(net::ErrClosed)) return;
      // A passing failure (out of descriptors): wait a little rather than spin.
      lock.WaitFor(cv_, std::chrono::milliseconds(50));
      continue;
    }
    std::shared_ptr<net::Conn> conn(std::move(*c));
    std::string peer = peerHost(conn->RemoteAddr());
    bool admitted = false;
    {
      MutexLock lock(mu_);
      if (stopping_) {
        conn->Close();
        return;
      }
      admitted = makeRoom(peer);
      if (admitted) {
        const uint64_t id = nextId_++;
        Live& l = live_[id];
        l.conn = conn;
        l.peer = std::move(peer);
        l.idleSince = nowTicks();
        ++open_;
        ++perPeer_[l.peer];
        ready_.push_back(id);
        if (parked_ >= ready_.size()) {
          workCv_.notify_one();
        } else {
          const uint64_t wid = nextWorker_++;
          workers_.emplace(wid, std::thread([this, wid] { workerLoop(wid); }));
        }
      }
    }
    if (!admitted) refuseBusy(*conn);
  }
}

void Server::workerLoop(uint64_t wid) {
  for (;;) {
    uint64_t id = 0;
    Live* l = nullptr;
    {
      MutexLock lock(mu_);
      ++parked_;
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.threadLinger);
      while (!stopped_ && ready_.empty() && std::chrono::steady_clock::now() < until) lock.WaitUntil(workCv_, until);
      --parked_;
      if (ready_.empty()) {
        auto it = workers_.find(wid);
        done_.push_back(std::move(it->second));
        workers_.erase(it);
        cv_.notify_all();
        return;
      }
      id = ready_.front();
      ready_.pop_front();
      l = &live_.at(id);  // erased only by finished(id) below
    }
    const std::shared_ptr<net::Conn> conn = l->conn;
    // A context per connection under the stop's, so each request's own context hangs off one no
    // other connection touches.
    const Context connCtx = Context::WithCancel(stopCtx_);
    ServeConn(conn, handler_, opts_, [this, l](ConnState st) { stateChanged(*l, st); }, connCtx, watcher_.get());
    connCtx.Cancel();
    conn->Close();
    finished(id);
  }
}

Server::ConnCounts Server::Counts() {
  MutexLock lock(mu_);
  ConnCounts c;
  c.open = open_;
  for (const auto& [id, l] : live_)
    if (!l.closed && l.state == int(ConnState::Idle)) ++c.idle;
  return c;
}

Server::Live* Server::longestIdle(const std::string* peer) {
  Live* best = nullptr;
  int64_t bestSince = 0;
  for (auto& [id, l] : live_) {
    if (l.closed || l.state != int(ConnState::Idle) || (peer != nullptr && l.peer != *peer)) continue;
    const int64_t since = l.idleSince;
    if (best == nullptr || since < bestSince) {
      best = &l;
      bestSince = since;
    }
  }
  return best;
}

bool Server::makeRoom(const std::string& peer) {
  const auto now = std::chrono::steady_clock::now();
  const int64_t silentBefore =
      (now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.idleTimeoutNearCap))
          .time_since_epoch()
          .count();
  if (opts_.maxConnsPerAddr > 0 && !(opts_.peerCapExempt && opts_.peerCapExempt(peer))) {
    auto it = perPeer_.find(peer);
    if (it != perPeer_.end() && it->second >= opts_.maxConnsPerAddr) {
      // Only a place its own connection has left silent for the short limit: an address that
      // re-opens connections as fast as they are refused costs one accept and one refusal each,
      // never a thread, and cannot churn its own places.
      Live* idle = longestIdle(&peer);
      if (idle == nullptr || idle->idleSince > silentBefore) return false;
      markClosed(*idle);
    }
  }
  // Near the cap, connections silent for the short limit give up their places first.
  if (open_ + opts_.maxConns / 8 >= opts_.maxConns) {
    for (auto& [id, l] : live_)
      if (!l.closed && l.state == int(ConnState::Idle) && l.idleSince <= silentBefore) markClosed(l);
  }
  if (open_ >= opts_.maxConns && opts_.reclaimIdleWhenFull) {
    // Served anyway when the idle connection seen before the accept has become busy since: the
    // loop waits for room before the next one.
    if (Live* idle = longestIdle(nullptr)) markClosed(*idle);
  }
  return true;
}

void Server::markClosed(Live& l) {
  if (l.closed) return;
  l.closed = true;
  l.conn->Close();
  --open_;
  if (auto it = perPeer_.find(l.peer); it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
}

void Server::stateChanged(Live& l, ConnState st) {
  if (st == ConnState::Idle) l.idleSince = nowTicks();
  l.state = int(st);
  // The lock only when someone waits on the change: the accept loop for a place, or a stop.
  if (!draining_ && !acceptWaiting_) return;
  MutexLock lock(mu_);
  // A connection answered during a graceful stop is not kept for another request.
  if (stopping_ && st == ConnState::Idle) markClosed(l);
  cv_.notify_all();
}

bool Server::closeIdle() {
  bool busy = false;
  for (auto& [id, l] : live_) {
    if (l.state == int(ConnState::Active)) {
      busy = true;
    } else if (l.state == int(ConnState::Idle)) {
      markClosed(l);
    }
  }
  return busy;
}

void Server::Shutdown(std::chrono::nanoseconds grace) {
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopping_ = true;
    draining_ = true;
    cv_.notify_all();
  }
  if (listener_) listener_->Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    MutexLock lock(mu_);
    while (closeIdle()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      lock.WaitFor(cv_, deadline - now);
    }
  }
  Stop();
}

void Server::finished(uint64_t id) {
  MutexLock lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  markClosed(it->second);
  live_.erase(it);
  cv_.notify_all();
}

void Server::joinDone() {
  std::vector<std::thread> done;
  {
    MutexLock lock(mu_);
    done.swap(done_);
  }
  for (auto& t : done) t.join();
}

void Server::Stop() {
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    draining_ = true;
    for (auto& [id, l] : live_) l.conn->Close();
    cv_.notify_all();
    workCv_.notify_all();
  }
  stopCtx_.Cancel();
  if (listener_) listener_->Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    MutexLock lock(mu_);
    // Connections accepted while the loop was ending are closed too; handlers return once their
    // connection fails.
    for (auto& [id, l] : live_) l.conn->Close();
    while (!live_.empty()) lock.Wait(cv_);
    // Every pooled thread sees the stop once the connections handed to it are done.
    workCv_.notify_all();
    while (!workers_.empty()) lock.Wait(cv_);
  }
  joinDone();
}

}  // namespace kwo::http
