// The node's relay identity and the gateway's signing identity: Dilithium2 key pairs kept in one
// key file per network. A relay identity never changes silently: only a missing file makes a new
// key; a file that exists but cannot be read is an error.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::relay {

inline const ErrorId ErrDatadirRequired{"relay: datadir required"};
inline const ErrorId ErrMissingDatadir{"relay: missing datadir"};
inline const ErrorId ErrBadPrivKeySize{"relay: bad dilithium2 private key size"};
inline const ErrorId ErrBadGatewayPrivKeySize{"relay: bad gateway dilithium2 private key size"};

inline constexpr const char* kNodeKeyFile = "relay_dilithium2.key";
inline constexpr const char* kGatewayKeyFile = "gateway_dilithium2.key";

struct Identity {
  Hash32 NodeID{};
  Bytes Pub;
  Bytes Priv;
};

struct GatewayIdentity {
  Bytes Pub;
  Bytes Priv;
};

// SHA-256 of the NodeID label, the Dilithium2 scheme id (u16 LE) and the key.
Hash32 nodeIDFromPub(ByteSpan pub);

// A node key that cannot be stored is still used for this start; the line
// "relay identity not saved path=... err=..." goes to standard output.
Result<Identity> LoadOrCreateIdentity(const std::string& dataDir, const std::string& network);
Result<GatewayIdentity> LoadOrCreateGatewayIdentity(const std::string& dataDir, const std::string& network);

// The gateway's proof-of-work ticket: the first `bits` bits of SHA-256(NodeID, time u64 LE,
// nonce u64 LE) are zero.
bool checkPoW(const Hash32& nodeID, uint64_t unixSec, uint64_t nonce, uint8_t bits);

}  // namespace kwo::relay
