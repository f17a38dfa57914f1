// The version message that opens every peer connection, and the small text helpers the connection
// handler keys its peers by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "p2p/frame.h"

namespace kwo::p2p {

inline const ErrorId ErrBadVersionLen{"bad version len"};

// The protocol version this node speaks; a peer below it is refused.
inline constexpr uint32_t kProtoVersion = 3;
inline constexpr size_t kVersionLen = 58;

struct VersionMsg {
  uint32_t Proto = 0;
  uint16_t Port = 0;
  uint32_t ChainIDTag = 0;
  Hash32 Genesis{};
  // The sender's identity for this run (the first reserved field); 0 from a peer that sends none.
  uint64_t Nonce = 0;
};

// The 58-byte payload: proto, two reserved u64 (the first carries nonce, the second is zero),
// port, chain id tag, genesis hash. Peers that leave the reserved fields unread are unaffected.
Bytes EncodeVersionV3(uint32_t proto, uint16_t port, uint32_t chainIDTag, const Hash32& genesis, uint64_t nonce = 0);
// Accepts 22, 26 or 58 bytes (older peers send the shorter forms; the missing fields read as
// zero); any other length fails with ErrBadVersionLen. Of the reserved fields only the nonce (the
// first) is read.
Result<VersionMsg> DecodeVersionV3(ByteSpan payload);

// True for a relayed peer's name: "relay:" and 12 lower-case hex digits.
bool IsRelayName(std::string_view remote);
// The host a remote is counted and banned by: the host part of host:port, or the whole text when
// it has none. A relayed peer is its whole name, so relayed peers are counted and banned one by one.
std::string remoteIPOf(std::string_view remote);
// The command field without its trailing zero bytes (inner zero bytes stay).
std::string bytesTrim(const Command& field);

}  // namespace kwo::p2p
