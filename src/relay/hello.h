// The gateway's reading of a node's hello: one pure check from bytes to a parsed hello or the
// reason it is refused. Everything that needs the gateway's state (replays, proof of work, access
// lists, admission counts) is checked by the gateway after this.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::relay {

inline const ErrorId ErrHelloShort{"relay: short hello"};
inline const ErrorId ErrHelloMagic{"relay: hello magic mismatch"};
inline const ErrorId ErrHelloScheme{"relay: unsupported hello scheme"};
inline const ErrorId ErrHelloLengths{"relay: bad hello lengths"};
inline const ErrorId ErrHelloNodeID{"relay: hello nodeid mismatch"};
inline const ErrorId ErrHelloSig{"relay: bad hello signature"};
inline const ErrorId ErrHelloSkew{"relay: hello time skew"};
inline const ErrorId ErrHelloCaps{"relay: truncated hello caps"};
inline const ErrorId ErrHelloAddr{"relay: truncated hello addr"};

// The fixed part: NodeID, magic, time, nonce, scheme, key length, signature length.
inline constexpr size_t kHelloFixed = 58;
inline constexpr std::chrono::seconds kDefaultHelloSkew{600};

struct Hello {
  Hash32 NodeID{};
  uint64_t UnixSec = 0;
  uint64_t Nonce = 0;
  Bytes PubKey;
  Bytes Caps;
  std::string Addr;
};

// Checks, in this order: length, magic, scheme, non-zero key and signature lengths, room for both,
// NodeID of the key, signature over the first 52 bytes, time within skew of now (both ends
// included; 600 s when skew is not positive), caps and address fields. Bytes after the address,
// or a single byte after the signature, are ignored.
Result<Hello> ParseHello(ByteSpan b, uint32_t magic, int64_t nowUnix, std::chrono::nanoseconds skew);

}  // namespace kwo::relay
