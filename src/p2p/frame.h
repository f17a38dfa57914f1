// The peer wire frame: a 24-byte header (magic, 12-byte command, payload length, checksum) and the
// payload. Every message between two nodes travels as one frame over a net::Conn. The reader checks
// the length against the command's cap before it reads a single payload byte.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "net/conn.h"
#include "p2p/budget.h"
#include "p2p/frame_budget.h"
#include "params/params.h"

namespace kwo::p2p {

inline const ErrorId ErrPayloadTooLarge{"payload too large"};
inline const ErrorId ErrChecksumMismatch{"checksum mismatch"};
inline const ErrorId ErrFrameBudget{"frame memory budget exhausted"};
inline const ErrorId ErrFrameTooSlow{"frame too slow"};

// The first bytes of every frame's payload are read without the node-wide budget, so small messages
// (handshake, inventory, headers) always pass while large frames wait for room.
inline constexpr size_t kFrameFreeBytes = size_t{64} << 10;
// Payload storage grows in pieces of at most this many bytes, each read only as its bytes arrive.
inline constexpr size_t kFramePiece = size_t{64} << 10;
// How long a frame that found the budget full waits for room before the read fails.
inline constexpr auto kFrameBudgetWait = std::chrono::seconds(10);
// The part of the budget one connection's unsolicited frame may hold (1 / kFrameShareDiv).
inline constexpr uint64_t kFrameShareDiv = 4;
// A started frame's deadlines. It may go no longer than kFrameStall without a byte, and must be whole
// within kFrameGrace plus its declared length at kFrameFloorRate, at most kFrameLongest. The floor is
// far below any honest link: a peer on a slow link sends a large answer at its link's rate and is
// never closed for it, while a frame trickled to hold a connection ends after a bounded time. A
// trickled frame costs only the bytes it sent (the budget above), so the deadline bounds time only.
inline constexpr auto kFrameStall = std::chrono::seconds(20);
inline constexpr auto kFrameGrace = std::chrono::seconds(30);
inline constexpr uint64_t kFrameFloorRate = 256;
inline constexpr auto kFrameLongest = std::chrono::minutes(150);
// The slowest link the deadlines are made for (16 kbit/s) carries the largest payload any command
// allows within kFrameLongest.
static_assert(16'000'000 / (16'000 / 8) < std::chrono::seconds(kFrameLongest).count());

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

// Bytes at the start of a payload that name what the frame answers: the 80-byte header of a
// "block" or "cmpctblock", the 32-byte block hash of a "blockxolunna" or "blocktxn", nothing for
// "headers". Other commands answer nothing (nullopt).
std::optional<size_t> AnswerPrefixLen(std::string_view command);

// Whether a frame of command cmd whose payload begins with prefix (AnswerPrefixLen bytes) answers
// one of the reader's own outstanding requests.
using AwaitedFunc = std::function<bool(std::string_view command, ByteSpan prefix)>;

// The deadlines of a started frame, read or written: it must go on without a gap of stall, and be
// whole within grace plus its length at floorRate bytes a second, at most longest (zero: no bound
// of its own). Zero stall: no deadline at all; zero floorRate: no total.
struct FrameDeadlines {
  std::chrono::milliseconds stall{0};
  std::chrono::milliseconds grace{0};
  uint64_t floorRate = 0;
  std::chrono::milliseconds longest{0};
};

// The node's own: kFrameStall (or stall), kFrameGrace, kFrameFloorRate, kFrameLongest.
FrameDeadlines NodeFrameDeadlines(std::chrono::milliseconds stall = kFrameStall);

// The time a started frame of total bytes (header included) may take under d, or nullopt when it
// has no total.
std::optional<std::chrono::milliseconds> FrameTotalTime(const FrameDeadlines& d, uint64_t total);

// Pieces of a payload written one at a time, each with its deadline: at 16 kbit/s one takes 8 s.
inline constexpr size_t kFrameWritePiece = size_t{16} << 10;

// WriteFrame under d, for a link of any honest rate: the payload goes in pieces of
// kFrameWritePiece, each write's deadline the sooner of stall from its start and the frame's total
// time from the frame's start; progressed is called after each write that went whole. A write
// past its deadline fails with net::ErrTimeout.
Status WriteFrameWithin(net::Conn& c, uint32_t magic, std::string_view command, ByteSpan payload,
                        const FrameDeadlines& d, const std::function<void()>& progressed);

// What the connection handler's reader adds to a plain read: the node-wide budget with its holder
// record, and the deadlines (FrameDeadlines: a started frame's; idle: its first byte's).
struct FrameReadOptions : FrameDeadlines {
  std::shared_ptr<ByteBudget> budget;
  FrameHolders* holders = nullptr;
  FrameHolder* holder = nullptr;  // this connection's record in holders
  std::chrono::milliseconds budgetWait = kFrameBudgetWait;
  AwaitedFunc awaited;
  // Told the command once a frame's header is in, before its payload (the reader's deadlines bound
  // how long the payload may take).
  std::function<void(std::string_view command)> begun;
  // Told after each read that brought bytes of a begun frame (its header's included): a slow link
  // that carries a large frame is heard all along, not only when the frame is whole.
  std::function<void()> progressed;
  // The deadline of the frame's first byte (none: an idle link may wait).
  net::Deadline idle{};
};

// Reads one frame. The effective maximum is the cap function's non-zero answer for the command, else
// maxPayload; 0 means unlimited. A longer length fails with ErrPayloadTooLarge before any payload byte
// is read (the connection is then mid-frame and must be dropped). The magic is returned, not checked.
// Read errors are returned unchanged; a frame past its deadlines (opt.stall, FrameTotalTime) fails
// with ErrFrameTooSlow.
// The payload's storage grows with the bytes that arrive, never with the declared length. With a
// budget, payload bytes past kFrameFreeBytes are taken from it as they arrive and held by the frame
// (Frame::Hold) until the caller lets it go. A frame that answers one of the reader's requests (the
// awaited function, asked once its prefix is in) is never refused: it takes its bytes past the cap
// and has the heaviest other holder dropped. Any other frame may hold at most kFrameShare of the
// cap; finding no room, it has a heavier holder dropped (FrameHolders) and waits up to budgetWait
// for the bytes to come back, then fails with ErrFrameBudget, as does a frame whose own connection
// was dropped that way.
Result<Frame> ReadFrameCapped(net::Conn& c, uint32_t maxPayload, const CapFunc& capFor,
                              const FrameReadOptions& opt = {});

// The command field with trailing zero bytes cut (inner zero bytes stay).
std::string_view CommandName(const Command& cmd);

// The payload cap of a command; params may be null. 0 for commands with no cap of their own
// ("verack", "getaddr").
uint32_t maxPayloadForCmd(const params::ChainParams* params, std::string_view command);

// The cap function the connection handler passes: maxPayloadForCmd bound to params (which must outlive it).
CapFunc CapsFor(const params::ChainParams* params);

}  // namespace kwo::p2p
