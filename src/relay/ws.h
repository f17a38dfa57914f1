// The WebSocket layer under the relay transport: one HTTP/1.1 upgrade, then whole binary messages
// both ways. Written over net::Conn rather than taken from a library because the relay needs what
// general libraries refuse: masked frames accepted on both sides, control frames longer than 125
// bytes, no reply to a close, and "101" found anywhere in the status line.
//
// One thread reads (ReadBinary); any number write. Each frame is written whole under the write
// lock and under a write deadline, so a peer that stops reading fails the connection instead of
// blocking every writer. Close shuts the connection down from any thread; the descriptor is
// released when the WSConn is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/mutex.h"
#include "net/conn.h"

namespace kwo::http {
class Request;
}

namespace kwo::relay {

inline const ErrorId ErrUnsupportedScheme{"relay: unsupported ws scheme"};
inline const ErrorId ErrHandshakeFailed{"relay: ws handshake failed"};
inline const ErrorId ErrBadAccept{"relay: bad Sec-WebSocket-Accept"};
inline const ErrorId ErrNotUpgrade{"relay: not websocket upgrade"};
inline const ErrorId ErrMissingKey{"relay: missing Sec-WebSocket-Key"};
inline const ErrorId ErrHijackerUnsupported{"relay: hijacker unsupported"};
inline const ErrorId ErrFragmented{"relay: fragmented frames unsupported"};
inline const ErrorId ErrFrameTooLarge{"relay: frame too large"};
inline const ErrorId ErrUnsupportedOpcode{"relay: unsupported opcode"};
inline const ErrorId ErrPayloadTooLarge{"relay: payload too large"};

// The largest payload written; the multiplexer also reads with this maximum.
inline constexpr size_t kMaxWSPayload = 4'000'000;
// Every frame write must finish within this, or the connection is failed.
inline constexpr std::chrono::seconds kFrameWriteTimeout{30};
// Once a frame's first byte has come, the rest of it must come within this (a frame of the
// largest size then needs about 133 KB/s), so a peer cannot hold a read open by trickling.
inline constexpr std::chrono::seconds kFrameReadTimeout{30};
// Used when a dial is given no time-out.
inline constexpr std::chrono::seconds kDefaultDialTimeout{10};

enum WSOpcode : uint8_t { kWSText = 1, kWSBinary = 2, kWSClose = 8, kWSPing = 9, kWSPong = 10 };

// A frame's head: its opcode, payload length and mask key.
struct WSFrameHead {
  uint8_t opcode = 0;
  uint64_t len = 0;
  bool masked = false;
  uint8_t key[4] = {0, 0, 0, 0};
};
// The bytes of a frame's head, told by its second byte.
size_t WSFrameHeadSize(uint8_t second);
// Decodes a whole head (WSFrameHeadSize bytes): fragmented frames, and payloads over max before
// any of their bytes is read, fail here.
Result<WSFrameHead> DecodeWSFrameHead(ByteSpan head, size_t max);

// A frame taken whole from the front of bytes already received: its opcode, unmasked payload and
// its size on the wire.
struct WSFrame {
  uint8_t opcode = 0;
  Bytes payload;
  size_t wireSize = 0;
};
// The first frame of buf once it is whole, nullopt while more bytes must come; checked as
// ReadBinary checks a frame, so an announced length is refused before its bytes are waited for.
Result<std::optional<WSFrame>> ParseWSFrame(ByteSpan buf, size_t max);
// One whole unmasked frame (as the server side writes them), head and payload.
Bytes EncodeWSFrame(uint8_t opcode, ByteSpan payload);

class WSConn {
 public:
  // c is the upgraded connection; buffered holds bytes already received after the upgrade
  // exchange (the HTTP server's read-ahead), which are read before c.
  WSConn(std::shared_ptr<net::Conn> c, Bytes buffered, bool isClient);
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  // The payload of the next binary message of at most max bytes. Pings are answered and pongs
  // skipped on the way; a close frame gives net::ErrEOF. A longer frame fails before any of its
  // payload is read. The payload's buffer grows with the bytes that arrive, never with the length
  // the frame announces, and a frame begun must be whole within the frame read limit.
  Result<Bytes> ReadBinary(size_t max);
  Status WriteBinary(ByteSpan payload) { return writeFrame(kWSBinary, payload); }
  // One whole frame: the caller's buffer is never changed (client frames are masked on a copy).
  Status writeFrame(uint8_t opcode, ByteSpan payload) EXCLUDES(wmu_);
  void Close() { c_->Close(); }
  // The bytes received and not yet read, taken out of the connection's reader (for a reader that
  // goes on without it).
  Bytes TakeBuffered();
  std::shared_ptr<net::Conn> SharedConn() const { return c_; }

  uint64_t BytesRead() const { return readBytes_.load(); }
  uint64_t BytesWritten() const { return writeBytes_.load(); }
  net::Conn& UnderlyingConn() { return *c_; }
  bool IsClient() const { return isClient_; }
  // The limit of one frame write (kFrameWriteTimeout unless changed; the gateway sets its own).
  void SetWriteTimeout(std::chrono::nanoseconds d) { writeTimeout_.store(d); }
  // The limit of reading the rest of a frame once its first byte has come (kFrameReadTimeout
  // unless changed). Only the reader calls it.
  void SetFrameReadTimeout(std::chrono::nanoseconds d) { frameReadTimeout_ = d; }
  // The read deadline between frames (none unless set). Only the reader calls it.
  void SetIdleReadDeadline(net::Deadline d);

  // Buffered reads for the single reader (the upgrade answer, then frames).
  Status readFull(std::span<uint8_t> out);
  // The frame after its first byte: its opcode and unmasked payload.
  Result<std::pair<uint8_t, Bytes>> readFrameRest(uint8_t first, size_t max);
  // n payload bytes into out, out growing only as they arrive.
  Status readPayload(Bytes& out, size_t n);
  // One line up to and including LF; fails past maxLen bytes without LF.
  Result<std::string> readLine(size_t maxLen);

 private:
  std::shared_ptr<net::Conn> c_;
  Bytes rbuf_;  // the buffered reader: rbuf_[rpos_, rend_) is unread
  size_t rpos_ = 0, rend_ = 0;
  const bool isClient_;
  std::atomic<uint64_t> readBytes_{0}, writeBytes_{0};
  std::atomic<std::chrono::nanoseconds> writeTimeout_{kFrameWriteTimeout};
  std::chrono::nanoseconds frameReadTimeout_{kFrameReadTimeout};
  net::Deadline idleReadDeadline_{};
  Mutex wmu_;
};

struct TLSConfig;

// Dials a ws:// (or wss://) URL and runs the client upgrade, all within timeout (10 s when zero or
// negative); the deadline is cleared once the upgrade is done.
Result<std::unique_ptr<WSConn>> dialWebSocket(std::string_view rawURL, std::chrono::nanoseconds timeout,
                                              const TLSConfig* tls = nullptr);
// The client side of the upgrade over ws's connection (exposed for the fuzz target and tests).
Status clientHandshake(WSConn& ws, std::string_view host, std::string_view target);
// Takes the connection over from the HTTP server, keeping what it already buffered, and answers
// the upgrade. With handedOver given, the connection is handed over for good where the server
// can (*handedOver tells whether it was): the handler then returns without serving it. With unsent
// given too, a connection handed over is answered without waiting: what its socket does not take at
// once is left in *unsent, for the caller to send before anything else; a link with a layer driven
// from memory (TLS) holds its sealed answer in the layer's outgoing bytes instead, *unsent empty.
Result<std::unique_ptr<WSConn>> acceptWebSocket(http::Request& req, bool* handedOver = nullptr,
                                                Bytes* unsent = nullptr);

std::string computeAccept(std::string_view key);
// Whether a comma-separated header value holds token (white space trimmed, letter case ignored).
bool headerContains(std::string_view value, std::string_view token);

}  // namespace kwo::relay
