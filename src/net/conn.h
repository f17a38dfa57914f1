// Connections: the one interface every peer link is read and written through, whether a TCP socket,
// an in-memory pair in tests or (later) a relayed stream. The remote address text is the peer's name
// everywhere in the node.
//
// Closing: Close() may be called from any thread, also while another thread is blocked in Read or
// Write; it shuts the link down (both blocked calls return ErrClosed) but leaves the descriptor open.
// The descriptor is released by the owner when the object is destroyed, so no thread ever uses a
// number the kernel has already handed to someone else.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::net {

// End of stream before any byte of the read.
inline const ErrorId ErrEOF{"EOF"};
// End of stream in the middle of a ReadFull.
inline const ErrorId ErrUnexpectedEOF{"unexpected EOF"};
// A read or write deadline passed (wrapped with the operation and addresses).
inline const ErrorId ErrTimeout{"i/o timeout"};
// The connection or listener was closed (wrapped with the operation and addresses).
inline const ErrorId ErrClosed{"use of closed network connection"};

// Deadlines are points on the monotonic clock; the zero value means none.
using Deadline = std::chrono::steady_clock::time_point;
inline Deadline NoDeadline() { return Deadline{}; }
inline Deadline DeadlineIn(std::chrono::nanoseconds d) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one and at most buf.size() bytes (buf must not be empty). ErrEOF when the other
  // side has finished sending; a deadline or close gives ErrTimeout or ErrClosed.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of b, or fails; a failed write may have sent a prefix.
  virtual Status Write(ByteSpan b) = 0;
  // Writes the pieces in order as one write where the link allows (a socket sends them in one
  // call, so a small answer leaves as one segment); otherwise as Write would, small pieces joined
  // first. Same failure rule as Write.
  virtual Status WriteGather(std::span<const ByteSpan> pieces);
  // Shuts the link down; any thread, any number of times.
  virtual void Close() = 0;

  // Deadlines apply to the calls in progress and to later ones, until changed.
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }

  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  // Whether the bytes travel encrypted on this link (a TLS connection).
  virtual bool Encrypted() const { return false; }
  // The socket descriptor under the link, for watching it with poll() (never read or closed through
  // it); -1 when there is none. Valid while the connection object lives.
  virtual int PollFd() const { return -1; }
  // Whether bytes already taken from the socket wait inside the link (an encrypting link reads
  // whole records): a wait on PollFd alone would not see them.
  virtual bool HasBufferedInput() { return false; }
};

// Reads exactly buf.size() bytes: ErrEOF when the stream ends before the first, ErrUnexpectedEOF
// when it ends after some; other errors unchanged.
Status ReadFull(Conn& c, std::span<uint8_t> buf);

// A connection known to the node by another remote name (a relayed peer is "relay:<id>" whatever
// the transport below says). Everything else passes through.
class RenamedConn final : public Conn {
 public:
  RenamedConn(std::unique_ptr<Conn> inner, std::string remote)
      : inner_(std::move(inner)), remote_(std::move(remote)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  Status Write(ByteSpan b) override { return inner_->Write(b); }
  Status WriteGather(std::span<const ByteSpan> pieces) override { return inner_->WriteGather(pieces); }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  bool Encrypted() const override { return inner_->Encrypted(); }
  int PollFd() const override { return inner_->PollFd(); }
  bool HasBufferedInput() override { return inner_->HasBufferedInput(); }
  Conn& Inner() { return *inner_; }

 private:
  std::unique_ptr<Conn> inner_;
  std::string remote_;
};

// A connection over fixed bytes: reads return `input` and then ErrEOF, writes are collected. For
// decoders and benchmarks that need a Conn without a kernel in between. Single-threaded.
class BufferConn final : public Conn {
 public:
  explicit BufferConn(ByteSpan input, std::string remote = "buffer") : in_(input.begin(), input.end()), remote_(std::move(remote)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(ByteSpan b) override;
  void Close() override { closed_ = true; }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return "buffer"; }

  // Starts reading the input from the beginning again.
  void Rewind() { pos_ = 0; }
  size_t Unread() const { return in_.size() - pos_; }
  const Bytes& Written() const { return out_; }

 private:
  Bytes in_;
  size_t pos_ = 0;
  Bytes out_;
  bool closed_ = false;
  std::string remote_;
};

}  // namespace kwo::net
