// The peer wire frame: a 24-byte header (magic, 12-byte command, payload length, checksum) and the
// payload. Every message between two nodes travels as one frame over a net::Conn. The reader checks
// the length against the command's cap before it reads a single payload byte.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "net/conn.h"
#include "p2p/budget.h"
#include "params/params.h"

namespace kwo::p2p {

inline const ErrorId ErrPayloadTooLarge{"payload too large"};
inline const ErrorId ErrChecksumMismatch{"checksum mismatch"};
inline const ErrorId ErrFrameBudget{"frame memory budget exhausted"};

// The first bytes of every frame's payload are read without the node-wide budget, so small messages
// (handshake, inventory, headers) always pass while large frames wait for room.
inline constexpr size_t kFrameFreeBytes = size_t{64} << 10;
// Payload storage grows in pieces of at most this many bytes, each read only as its bytes arrive.
inline constexpr size_t kFramePiece = size_t{64} << 10;
// How long a frame that found the budget full waits for room before the read fails.
inline constexpr auto kFrameBudgetWait = std::chrono::seconds(10);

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
  // The payload's share of the reader's budget, given back when the frame goes.
  ByteHold Hold;
};

// Maps a command name (the field without its trailing zero bytes) to its cap; 0 means no cap of its own.
using CapFunc = std::function<uint32_t(std::string_view command)>;

// Reads one frame. The effective maximum is the cap function's non-zero answer for the command, else
// maxPayload; 0 means unlimited. A longer length fails with ErrPayloadTooLarge before any payload byte
// is read (the connection is then mid-frame and must be dropped). The magic is returned, not checked.
// Read errors are returned unchanged.
// The payload's storage grows with the bytes that arrive, never with the declared length. With a
// budget, payload bytes past kFrameFreeBytes are taken from it as they arrive and held by the frame
// (Frame::Hold) until the caller lets it go; a frame that finds no room waits up to budgetWait for
// other frames to give theirs back, then fails with ErrFrameBudget.
// A command the awaited function says yes to is the answer to one of the reader's own requests: it is
// read without the budget, so peers that fill the budget with frames they never finish cannot stall
// what the node asked for (the node bounds those by what it asks).
using AwaitedFunc = std::function<bool(std::string_view command)>;
Result<Frame> ReadFrameCapped(net::Conn& c, uint32_t maxPayload, const CapFunc& capFor,
                              const std::shared_ptr<ByteBudget>& budget = nullptr,
                              std::chrono::milliseconds budgetWait = kFrameBudgetWait,
                              const AwaitedFunc& awaited = nullptr);

// The command field with trailing zero bytes cut (inner zero bytes stay).
std::string_view CommandName(const Command& cmd);

// The payload cap of a command; params may be null. 0 for commands with no cap of their own
// ("verack", "getaddr").
uint32_t maxPayloadForCmd(const params::ChainParams* params, std::string_view command);

// The cap function the connection handler passes: maxPayloadForCmd bound to params (which must outlive it).
CapFunc CapsFor(const params::ChainParams* params);

}  // namespace kwo::p2p
