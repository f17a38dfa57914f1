// A layer a connection's bytes pass through on their way to and from its socket (TLS), driven from
// memory by whoever owns the socket. A connection that has one is also a MemoryLayer (found with
// dynamic_cast), and its own Read and Write go through the same state.
#pragma once

#include <cstddef>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::net {

// Works on memory only: whoever owns the socket under the link reads its bytes
// and hands them in, and takes the bytes the layer made for it, so an event loop drives the link
// one step at a time and nothing waits. The link's own Read and Write go through the same state:
// one user at a time, the loop or a thread that took the connection over.
class MemoryLayer {
 public:
  virtual ~MemoryLayer() = default;
  // Bytes read from the socket, in order.
  virtual void Feed(ByteSpan raw) = 0;
  // Advances the handshake over what was fed: true once it is done (and from then on).
  virtual Result<bool> StepHandshake() = 0;
  // Plain bytes the layer can give now without more from the socket (a whole record has come);
  // 0 when it needs more. ErrEOF at the peer's orderly end; another error for a broken stream.
  virtual Result<size_t> Ready() = 0;
  // Up to out.size() of those plain bytes; 0 when none are ready.
  virtual Result<size_t> Unseal(std::span<uint8_t> out) = 0;
  // Makes the socket's bytes for plain, to be taken through Outgoing.
  virtual Status Seal(ByteSpan plain) = 0;
  // The bytes made for the socket and not consumed yet, and their consumption once sent.
  virtual ByteSpan Outgoing() = 0;
  virtual void Consume(size_t n) = 0;
  // Bytes taken from the socket and held inside, not yet handed out as plain bytes: memory a
  // client's bytes cost, and bytes a wait on the socket alone would not see.
  virtual size_t Held() = 0;
};

}  // namespace kwo::net
