// The peer wire frame: a 24-byte header (magic, 12-byte command, payload length, checksum) and the
// payload. Every message between two nodes travels as one frame over a net::Conn. The reader checks
// the length against the command's cap before it reads a single payload byte.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "net/conn.h"
#include "params/params.h"

namespace kwo::p2p {

inline const ErrorId ErrPayloadTooLarge{"payload too large"};
inline const ErrorId ErrChecksumMismatch{"checksum mismatch"};

inline constexpr size_t kFrameHeaderLen = 24;
inline constexpr size_t kCommandLen = 12;
using Command = std::array<uint8_t, kCommandLen>;

// The first 4 bytes of SHA-256(SHA-256(payload)).
std::array<uint8_t, 4> checksum4(ByteSpan payload);

// Writes one frame: the header in one write, then (when not empty) the payload in a second. A command
// longer than 12 bytes is cut to its first 12. Two writers on one connection must hold the peer's
// write lock for the whole call.
Status WriteFrame(net::Conn& c, uint32_t magic, std::string_view command, ByteSpan payload);

struct Frame {
  uint32_t Magic = 0;
  Command Cmd{};  // the raw field, zero padding included
  Bytes Payload;
};

// Maps a command name (the field without its trailing zero bytes) to its cap; 0 means no cap of its own.
using CapFunc = std::function<uint32_t(std::string_view command)>;

// Reads one frame. The effective maximum is the cap function's non-zero answer for the command, else
// maxPayload; 0 means unlimited. A longer length fails with ErrPayloadTooLarge before any payload byte
// is read (the connection is then mid-frame and must be dropped). The magic is returned, not checked.
// Read errors are returned unchanged.
Result<Frame> ReadFrameCapped(net::Conn& c, uint32_t maxPayload, const CapFunc& capFor);

// The command field with trailing zero bytes cut (inner zero bytes stay).
std::string_view CommandName(const Command& cmd);

// The payload cap of a command; params may be null. 0 for commands with no cap of their own
// ("verack", "getaddr").
uint32_t maxPayloadForCmd(const params::ChainParams* params, std::string_view command);

// The cap function the connection handler passes: maxPayloadForCmd bound to params (which must outlive it).
CapFunc CapsFor(const params::ChainParams* params);

}  // namespace kwo::p2p
