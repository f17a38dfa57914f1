/*
 * Carries WebSocket frames over a net::Conn for both ends of a link. A connection starts in
 * dialWebSocket or acceptWebSocket, which run the HTTP upgrade and then build or return a WSConn
 * that knows whether it must mask. Incoming bytes pass through one buffer shared by the upgrade
 * answer and the frames, so frame bytes that arrive together with the answer are kept. ReadBinary
 * decodes frames from that buffer and answers pings through writeFrame, whose lock keeps frames
 * from different threads apart. ParseWSFrame and EncodeWSFrame do the same framing on plain
 * memory, sharing the head code with the connection's own paths.
 */
#include "relay/ws.h"

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "base/gofmt.h"
#include "base/rand.h"
#include "base/strings.h"
#include "hash/sha1.h"
#include "http/server.h"
#include "net/layer.h"
#include "net/tcp.h"
#include "relay/tls.h"

namespace kwo::relay {
namespace {

// Serves both as the smallest read buffer and as the first growth step in readPayload.
constexpr size_t kReaderSize = 4096;
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// An upgrade answer line longer than this is not one we wait for.
constexpr size_t kMaxLine = 8192;

std::string_view TrimSpace(std::string_view s) {
  auto isSpace = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The size test comes first so the loop can index both views. The uint8_t casts matter because
// std::tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
  }
  return true;
}

// out[i] = in[i] ^ key[i % 4], eight bytes at a time (out may be in).
void MaskCopy(uint8_t* out, const uint8_t* in, size_t n, const uint8_t key[4]) {
  // The key is laid out twice in memory and loaded with memcpy, so the XOR gives the same bytes on
  // either byte order and neither buffer needs alignment.
  uint8_t k8[8];
  for (size_t i = 0; i < 8; ++i) k8[i] = key[i & 3];
  uint64_t k;
  std::memcpy(&k, k8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, in + i, 8);
    v ^= k;
    std::memcpy(out + i, &v, 8);
  }
  // i is a multiple of 8 here, so the key stays in phase: with n = 11, bytes 8, 9 and 10 use key
  // bytes 0, 1 and 2.
  for (; i < n; ++i) out[i] = in[i] ^ key[i & 3];
}

}  // namespace

WSConn::WSConn(std::shared_ptr<net::Conn> c, Bytes buffered, bool isClient)
    : c_(std::move(c)), rbuf_(std::move(buffered)), rend_(rbuf_.size()), isClient_(isClient) {
  // This grows storage, not content: rend_ already holds the count of buffered bytes. With 10
  // bytes handed in, the buffer becomes 4096 long and [0, 10) is unread. It also keeps refills
  // from reading into an empty span.
  if (rbuf_.size() < kReaderSize) rbuf_.resize(kReaderSize);
}

// Drains the buffer before touching the connection. Once this call has delivered a byte, an end of
// stream becomes ErrUnexpectedEOF, which lets ReadBinary tell a close between frames from a cut.
// An empty out succeeds without reading.
Status WSConn::readFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (rpos_ == rend_) {
      size_t want = out.size() - got;
      // A large remainder goes straight into the caller's buffer, skipping one copy.
      if (want >= rbuf_.size()) {
        auto st = net::ReadFull(*c_, out.subspan(got));
        if (!st) {
          if (got > 0 && Is(st.error(), net::ErrEOF)) return Fail(net::ErrUnexpectedEOF);
          return st;
        }
        return Ok();
      }
      // A refill overwrites the buffer from its start, which loses nothing because it happens only
      // when rpos_ has reached rend_.
      auto n = c_->Read(std::span<uint8_t>(rbuf_.data(), rbuf_.size()));
      if (!n) {
        if (got > 0 && Is(n.error(), net::ErrEOF)) return Fail(net::ErrUnexpectedEOF);
        return Fail(n.error());
      }
      rpos_ = 0;
      rend_ = *n;
    }
    size_t take = std::min(out.size() - got, rend_ - rpos_);
    std::memcpy(out.data() + got, rbuf_.data() + rpos_, take);
    rpos_ += take;
    got += take;
  }
  return Ok();
}

// Takes bytes up to the LF and leaves what follows in rbuf_ for the next line or the first frame.
// The caller gets the line ending too and has to trim it.
Result<std::string> WSConn::readLine(size_t maxLen) {
  std::string line;
  for (;;) {
    if (rpos_ == rend_) {
      auto n = c_->Read(std::span<uint8_t>(rbuf_.data(), rbuf_.size()));
      if (!n) {
        if (!line.empty() && Is(n.error(), net::ErrEOF)) return Fail(net::ErrUnexpectedEOF);
        return Fail(n.error());
      }
      rpos_ = 0;
      rend_ = *n;
    }
    const uint8_t* start = rbuf_.data() + rpos_;
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(start, '\n', rend_ - rpos_));
    size_t take = nl ? size_t(nl - start) + 1 : rend_ - rpos_;
    // Tested before appending, so line cannot outgrow maxLen. The LF counts: with 8192, a line of
    // 8192 bytes including its LF passes and one of 8193 fails.
    if (line.size() + take > maxLen) return Fail(ErrHandshakeFailed);
    line.append(reinterpret_cast<const char*>(start), take);
    rpos_ += take;
    if (nl) return line;
  }
}

void WSConn::SetIdleReadDeadline(net::Deadline d) {
  // Kept as well as applied, because ReadBinary replaces the connection's deadline during a frame
  // and needs this value to put it back.
  idleReadDeadline_ = d;
  c_->SetReadDeadline(d);
}

// For n = 20000 with nothing buffered and reads that fill their room, the steps are 4096, 4096,
// 8192 and 3616.
Status WSConn::readPayload(Bytes& out, size_t n) {
  out.clear();
  while (out.size() < n) {
    const size_t got = out.size();
    if (rpos_ < rend_) {
      const size_t take = std::min(n - got, rend_ - rpos_);
      out.insert(out.end(), rbuf_.begin() + std::ptrdiff_t(rpos_), rbuf_.begin() + std::ptrdiff_t(rpos_ + take));
      rpos_ += take;
      continue;
    }
    // Room for at most as much again as has come (and one reader's worth to start), so what is
    // held stays within twice the bytes received whatever the frame announced.
    const size_t step = std::min(n - got, std::max(kReaderSize, got));
    out.resize(got + step);
    auto r = c_->Read(std::span<uint8_t>(out.data() + got, step));
    if (!r) {
      out.resize(got);
      // The head has already been read, so an end of stream here cuts a frame even when no payload
      // byte has come.
      if (Is(r.error(), net::ErrEOF)) return Fail(net::ErrUnexpectedEOF);
      return Fail(r.error());
    }
    // Trimmed to what really arrived, since out.size() is the loop's count of received bytes.
    out.resize(got + *r);
  }
  return Ok();
}

Result<Bytes> WSConn::ReadBinary(size_t max) {
  for (;;) {
    uint8_t h[2];
    // One byte is read alone so that waiting for a frame to begin stays under the idle deadline.
    KWO_TRY(readFull(std::span<uint8_t>(h, 1)));
    // From the first byte on the frame runs against its own limit; between frames the idle
    // deadline applies again.
    const bool limited = frameReadTimeout_ > std::chrono::nanoseconds::zero();
    if (limited) {
      auto d = net::DeadlineIn(frameReadTimeout_);
      // The earlier deadline wins, so a frame begun just before the idle deadline does not extend
      // it. A default-constructed Deadline stands for none set and must not be compared as a time.
      if (idleReadDeadline_ != net::Deadline{} && idleReadDeadline_ < d) d = idleReadDeadline_;
      c_->SetReadDeadline(d);
    }
    auto frame = readFrameRest(h[0], max);
    // Restored before the error check and before a pong is sent, so each way out of the frame
    // leaves the idle deadline in force.
    if (limited) c_->SetReadDeadline(idleReadDeadline_);
    if (!frame) return Fail(frame.error());
    auto& [op, payload] = *frame;
    switch (op) {
      case kWSBinary:
        // Counted before the payload is moved out. Only binary payloads add to this total, not
        // pings, pongs or frame heads.
        readBytes_ += payload.size();
        return std::move(payload);
      case kWSClose:
        return Fail(net::ErrEOF);
      case kWSPing:
        // A failed pong surfaces on the next write or read; reading goes on.
        (void)writeFrame(kWSPong, payload);
        continue;
      case kWSPong:
        continue;
      // Text frames end up here, and so do continuation frames that carry the final bit.
      default:
        return Fail(ErrUnsupportedOpcode);
    }
  }
}

// For a second byte of 0xFE, the mask bit is set and the length code is 126, giving 2 + 2 + 4 = 8.
// The largest result is 2 + 8 + 4 = 14, which readFrameRest's head buffer relies on.
size_t WSFrameHeadSize(uint8_t second) {
  const uint8_t len = second & 0x7f;
  return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((second & 0x80) ? 4 : 0);
}

// Indexes head without checking its size, so the caller must first have gathered
// WSFrameHeadSize(head[1]) bytes, as both callers here do.
Result<WSFrameHead> DecodeWSFrameHead(ByteSpan head, size_t max) {
  if (!(head[0] & 0x80)) return Fail(ErrFragmented);
  WSFrameHead h;
  h.opcode = head[0] & 0x0f;
  h.masked = head[1] & 0x80;
  h.len = head[1] & 0x7f;
  size_t at = 2;
  if (h.len == 126) {
    // Lengths are big-endian: bytes 0x01 0x2C give 300.
    h.len = uint64_t(head[2]) << 8 | head[3];
    at = 4;
  } else if (h.len == 127) {
    h.len = 0;
    for (size_t i = 2; i < 10; ++i) h.len = h.len << 8 | head[i];
    at = 10;
  }
  // Checked before any payload byte is read and before anything is reserved.
  if (h.len > max) return Fail(ErrFrameTooLarge);
  if (h.masked) std::memcpy(h.key, head.data() + at, 4);
  return h;
}

// Consumes nothing from buf: on success the caller has to drop wireSize bytes before parsing
// again. An empty optional asks for more bytes, while an error means the frame is refused.
Result<std::optional<WSFrame>> ParseWSFrame(ByteSpan buf, size_t max) {
  if (buf.empty()) return std::optional<WSFrame>();
  // Tested on the first byte alone, so a fragment is refused without waiting for the second.
  if (!(buf[0] & 0x80)) return Fail(ErrFragmented);
  if (buf.size() < 2) return std::optional<WSFrame>();
  const size_t headSize = WSFrameHeadSize(buf[1]);
  if (buf.size() < headSize) return std::optional<WSFrame>();
  const WSFrameHead h = KWO_TRY(DecodeWSFrameHead(buf.first(headSize), max));
  // Written as a subtraction because headSize + h.len could wrap for a huge announced length. The
  // check above ensures that buf.size() is at least headSize.
  if (buf.size() - headSize < h.len) return std::optional<WSFrame>();
  WSFrame f;
  f.opcode = h.opcode;
  f.payload.assign(buf.begin() + std::ptrdiff_t(headSize), buf.begin() + std::ptrdiff_t(headSize + h.len));
  if (h.masked) MaskCopy(f.payload.data(), f.payload.data(), f.payload.size(), h.key);
  // A masked frame with 5 payload bytes gives 6 + 5 = 11.
  f.wireSize = headSize + size_t(h.len);
  return std::optional<WSFrame>(std::move(f));
}

// Reads in stages because the second byte decides how long the head is. A short unmasked frame has
// a two-byte head, so the second readFull then asks for nothing.
Result<std::pair<uint8_t, Bytes>> WSConn::readFrameRest(uint8_t first, size_t max) {
  if (!(first & 0x80)) return Fail(ErrFragmented);
  uint8_t head[14] = {first, 0};
  KWO_TRY(readFull(std::span<uint8_t>(head + 1, 1)));
  const size_t headSize = WSFrameHeadSize(head[1]);
  KWO_TRY(readFull(std::span<uint8_t>(head + 2, headSize - 2)));
  const WSFrameHead h = KWO_TRY(DecodeWSFrameHead(ByteSpan(head, headSize), max));
  Bytes payload;
  // The cast cannot cut the length, since decoding has already refused anything above max, itself
  // a size_t.
  KWO_TRY(readPayload(payload, size_t(h.len)));
  if (h.masked) MaskCopy(payload.data(), payload.data(), payload.size(), h.key);
  return std::make_pair(h.opcode, std::move(payload));
}

Bytes WSConn::TakeBuffered() {
  Bytes out(rbuf_.begin() + std::ptrdiff_t(rpos_), rbuf_.begin() + std::ptrdiff_t(rend_));
  // Marks the reader empty, so the bytes handed out are not read again here. As it moves the read
  // positions, it must not run alongside the reading thread.
  rpos_ = rend_ = 0;
  return out;
}

namespace {

// The head of a whole frame of n payload bytes, without its mask key: its size (at most 10).
size_t PutFrameHead(uint8_t* hdr, uint8_t opcode, size_t n, bool masked) {
  // The shortest length form is chosen: 125 fits in the second byte, 300 becomes code 126 followed
  // by 0x01 0x2C, and 65536 needs code 127 with eight bytes, highest first.
  size_t hn = 0;
  hdr[hn++] = uint8_t(0x80 | (opcode & 0x0f));
  const uint8_t maskBit = masked ? 0x80 : 0;
  if (n <= 125) {
    hdr[hn++] = uint8_t(maskBit | n);
  } else if (n <= 65535) {
    hdr[hn++] = uint8_t(maskBit | 126);
    hdr[hn++] = uint8_t(n >> 8);
    hdr[hn++] = uint8_t(n);
  } else {
    hdr[hn++] = uint8_t(maskBit | 127);
    for (int i = 7; i >= 0; --i) hdr[hn++] = uint8_t(uint64_t(n) >> (8 * i));
  }
  return hn;
}

}  // namespace

Bytes EncodeWSFrame(uint8_t opcode, ByteSpan payload) {
  // Ten bytes are enough because no mask key follows the head.
  uint8_t hdr[10];
  const size_t hn = PutFrameHead(hdr, opcode, payload.size(), false);
  Bytes out(hdr, hdr + hn);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Status WSConn::writeFrame(uint8_t opcode, ByteSpan payload) {
  // Refused before anything is sent, so the connection stays usable after this error.
  if (payload.size() > kMaxWSPayload) return Fail(ErrPayloadTooLarge);
  uint8_t hdr[14];
  const size_t n = payload.size();
  size_t hn = PutFrameHead(hdr, opcode, n, isClient_);
  Bytes masked;
  // Masking runs before the lock is taken, so a large client frame does not hold up other writers
  // while it is copied.
  if (isClient_) {
    uint8_t key[4];
    RandomFill(key);
    std::memcpy(hdr + hn, key, 4);
    hn += 4;
    // Header and masked copy in one buffer: one write, and the caller's bytes stay as they are.
    masked.resize(hn + n);
    std::memcpy(masked.data(), hdr, hn);
    MaskCopy(masked.data() + hn, payload.data(), n, key);
  }
  // Held across the deadline and both server writes. Otherwise another thread's frame could land
  // between a head and its payload, or its deadline could replace this one.
  MutexLock lock(wmu_);
  c_->SetWriteDeadline(net::DeadlineIn(writeTimeout_.load()));
  Status st = Ok();
  if (isClient_) {
    st = c_->Write(masked);
  } else {
    st = c_->Write(ByteSpan(hdr, hn));
    if (st && n > 0) st = c_->Write(payload);
  }
  if (!st) {
    // A part-written frame leaves the stream unusable; failing the connection ends the reader too.
    c_->Close();
    return st;
  }
  // Counts payload bytes of any opcode, pongs included, so it is not an exact mirror of
  // readBytes_.
  writeBytes_ += n;
  return Ok();
}

// Used on both sides: the server sends the result and the client compares it with the answer. The
// key is hashed as its base64 text, not decoded first.
std::string computeAccept(std::string_view key) {
  std::string s(key);
  s += kGUID;
  auto d = hash::Sha1(AsBytes(s));
  return Base64Encode(d);
}

// Compares whole elements, not substrings: "keep-alive, Upgrade" holds "Upgrade", but "Upgrades"
// does not. For the last element comma is npos, so substr takes the rest and a mismatch ends the
// search.
bool headerContains(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    if (EqualFold(TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// The request goes straight to the connection, but the answer is read through ws, so frames sent
// right behind it stay buffered for ReadBinary.
Status clientHandshake(WSConn& ws, std::string_view host, std::string_view target) {
  uint8_t raw[16];
  RandomFill(raw);
  std::string key = Base64Encode(raw);
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: " + key + "\r\n\r\n";
  KWO_TRY(ws.UnderlyingConn().Write(AsBytes(req)));
  std::string status = KWO_TRY(ws.readLine(kMaxLine));
  if (status.find("101") == std::string::npos) {
    return Fail(Error(ErrHandshakeFailed, "relay: ws handshake failed: " + std::string(TrimSpace(status))));
  }
  std::string accept;
  for (;;) {
    std::string line = KWO_TRY(ws.readLine(kMaxLine));
    std::string_view t = TrimSpace(line);
    // The blank line ends the headers and leaves the reader exactly at the first frame byte.
    if (t.empty()) break;
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    if (EqualFold(TrimSpace(t.substr(0, colon)), "Sec-WebSocket-Accept")) {
      accept = std::string(TrimSpace(t.substr(colon + 1)));
    }
  }
  // A missing header leaves accept empty, which cannot match the computed hash.
  if (accept != computeAccept(key)) return Fail(ErrBadAccept);
  return Ok();
}

Result<std::unique_ptr<WSConn>> dialWebSocket(std::string_view rawURL, std::chrono::nanoseconds timeout,
                                              const TLSConfig* tls) {
  size_t sep = rawURL.find("://");
  std::string scheme(sep == std::string_view::npos ? std::string_view{} : rawURL.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char ch) { return char(std::tolower(uint8_t(ch))); });
  // A URL without "://" has an empty scheme and stops here, so the sep + 3 below is computed from
  // a real position.
  if (scheme != "ws" && scheme != "wss") {
    return Fail(Error(ErrUnsupportedScheme, "relay: unsupported ws scheme " + QuoteGo(scheme)));
  }
  std::string_view rest = rawURL.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  size_t hostEnd = rest.find_first_of("/?");
  std::string host(rest.substr(0, hostEnd));
  std::string_view pathQuery = hostEnd == std::string_view::npos ? std::string_view{} : rest.substr(hostEnd);
  size_t q = pathQuery.find('?');
  std::string target(pathQuery.substr(0, q));
  if (target.empty()) target = "/";
  if (q != std::string_view::npos && q + 1 < pathQuery.size()) target += "?" + std::string(pathQuery.substr(q + 1));
  // The default port goes on this copy, so the Host header carries the host as the URL wrote it.
  std::string addr = host;
  if (addr.find(':') == std::string::npos) addr += scheme == "wss" ? ":443" : ":80";
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultDialTimeout;
  // Fixed before dialling, so time spent connecting is taken from what the handshakes have left.
  auto deadline = net::DeadlineIn(timeout);
  auto conn = KWO_TRY(net::Dial(addr, timeout));
  std::shared_ptr<net::Conn> c(std::move(conn));
  // The TLS handshake and the upgrade exchange run under what is left of the dial time-out.
  c->SetDeadline(deadline);
  if (scheme == "wss") {
    std::string name = host;
    size_t colon = name.rfind(':');
    // A last colon with a "]" after it belongs to an IPv6 literal, not a port. "[::1]:8443" loses
    // its port and then its brackets, leaving "::1" for the certificate check.
    if (colon != std::string::npos && name.find(']', colon) == std::string::npos) name.resize(colon);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    auto t = TLSClient(c, name, tlsConfOrDefault(tls));
    if (!t) {
      c->Close();
      return Fail(t.error());
    }
    // From here c is the TLS connection, so the upgrade, the deadline reset and the closing on
    // failure all go through it.
    c = std::shared_ptr<net::Conn>(std::move(*t));
  }
  auto ws = std::make_unique<WSConn>(c, Bytes{}, true);
  if (auto st = clientHandshake(*ws, host, target); !st) {
    c->Close();
    return Fail(st.error());
  }
  // Without this the dial's deadline would still apply to an established connection and cut off a
  // later read.
  c->SetDeadline(net::NoDeadline());
  return ws;
}

// The headers are checked before the connection is taken, so a refused request still belongs to
// the HTTP server, which can answer it normally.
Result<std::unique_ptr<WSConn>> acceptWebSocket(http::Request& req, bool* handedOver, Bytes* unsent) {
  if (!headerContains(req.Header("Connection"), "Upgrade") || !headerContains(req.Header("Upgrade"), "websocket")) {
    return Fail(ErrNotUpgrade);
  }
  std::string key = req.Header("Sec-WebSocket-Key");
  if (key.empty()) return Fail(ErrMissingKey);
  std::string accept = computeAccept(key);
  std::optional<http::Request::TakenOver> handed;
  if (handedOver != nullptr) handed = req.HandOver();
  if (handedOver != nullptr) *handedOver = handed.has_value();
  // When the server cannot hand the connection over, it is taken with TakeOver instead, and
  // *handedOver is false so the caller knows.
  auto taken = handed ? std::move(*handed) : req.TakeOver();
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                     accept + "\r\n\r\n";
  // A connection handed over is answered on the handler pool's thread, which must not wait on a
  // client that leaves its window full: what the socket takes goes now, the rest to the caller.
  auto* sock = dynamic_cast<net::SocketConn*>(taken.conn.get());
  auto* layer = dynamic_cast<net::MemoryLayer*>(taken.conn.get());
  if (handed && unsent != nullptr && layer != nullptr) {
    // A layered link (TLS) keeps the sealed answer in its layer, for the caller to send first.
    if (auto st = layer->Seal(AsBytes(resp)); !st) {
      taken.conn->Close();
      return Fail(st.error());
    }
    unsent->clear();
    return std::make_unique<WSConn>(std::move(taken.conn), std::move(taken.buffered), false);
  }
  if (handed && unsent != nullptr && sock != nullptr) {
    const ByteSpan whole = AsBytes(resp);
    auto n = sock->TryWriteGather(std::span<const ByteSpan>(&whole, 1));
    if (!n) {
      taken.conn->Close();
      return Fail(n.error());
    }
    // Holds the tail the socket did not accept: if it took 50 bytes, this starts at byte 50, and
    // it is empty when all went. Sending a frame before this tail would corrupt the upgrade
    // answer.
    unsent->assign(whole.begin() + std::ptrdiff_t(*n), whole.end());
    return std::make_unique<WSConn>(std::move(taken.conn), std::move(taken.buffered), false);
  }
  // Reached when the connection was not handed over, when the caller gave no unsent, or when its
  // type offers neither non-blocking route. The write may wait here, so it gets a deadline, which
  // writeFrame later replaces with its own.
  taken.conn->SetWriteDeadline(net::DeadlineIn(kFrameWriteTimeout));
  if (auto st = taken.conn->Write(AsBytes(resp)); !st) {
    taken.conn->Close();
    return Fail(st.error());
  }
  return std::make_unique<WSConn>(std::move(taken.conn), std::move(taken.buffered), false);
}

}  // namespace kwo::relay
