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
//
// Every byte the layer keeps for the connection shows in Held(), so its owner can count it against
// the client's budget from the moment it is kept; the state, which the first step of the handshake
// makes, is announced by StateToMake() before that step, so the owner takes room for it first.
class MemoryLayer {
 public:
  virtual ~MemoryLayer() = default;
  // Bytes read from the socket, in order. Before the state exists they are only kept (a client that
  // has not yet sent a whole first record costs no state).
  virtual void Feed(ByteSpan raw) = 0;
  // Whether the bytes fed so far give the handshake a step to take: false while the state is still
  // to be made and the first record is not whole. A bad first record answers true, so the step
  // that follows fails.
  virtual bool CanStep() = 0;
  // Advances the handshake over what was fed (making the state first, where it is still to be
  // made): true once it is done (and from then on).
  virtual Result<bool> StepHandshake() = 0;
  // Plain bytes the layer can give now without more from the socket (a whole record has come);
  // 0 when it needs more. ErrEOF at the peer's orderly end; another error for a broken stream, or
  // for a peer that sent more messages carrying no data than any client needs.
  virtual Result<size_t> Ready() = 0;
  // Up to out.size() of those plain bytes; 0 when none are ready.
  virtual Result<size_t> Unseal(std::span<uint8_t> out) = 0;
  // Makes the socket's bytes for plain, to be taken through Outgoing.
  virtual Status Seal(ByteSpan plain) = 0;
  // The bytes made for the socket and not consumed yet, and their consumption once sent.
  virtual ByteSpan Outgoing() = 0;
  virtual void Consume(size_t n) = 0;
  // Every byte the layer holds for the connection: its state once made, bytes taken from the socket
  // and not yet handed out as plain bytes, and bytes made for the socket and not yet consumed.
  virtual size_t Held() = 0;
  // What the next handshake step adds to Held() by making the state; 0 once it is made.
  virtual size_t StateToMake() = 0;
  // Makes the orderly end (close_notify) for the socket, once, after a finished handshake; the
  // owner sends it through Outgoing before it closes.
  virtual void EndOrderly() = 0;
};

}  // namespace kwo::net
