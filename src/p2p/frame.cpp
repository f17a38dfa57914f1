#include "p2p/frame.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "hash/hash.h"

namespace kwo::p2p {

namespace {

// Room for the next n payload bytes past the free share: taken from the budget, waiting up to wait
// for other frames to give theirs back.
bool takeFrameRoom(ByteHold& hold, uint64_t n, std::chrono::milliseconds wait) {
  if (hold.Grow(n)) return true;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (hold.Grow(n)) return true;
  }
  return false;
}

}  // namespace

std::array<uint8_t, 4> checksum4(ByteSpan payload) {
  Hash32 h = hash::Hash256d(payload);
  return {h[0], h[1], h[2], h[3]};
}

Status WriteFrame(net::Conn& c, uint32_t magic, std::string_view command, ByteSpan payload) {
  Bytes hdr;
  hdr.reserve(kFrameHeaderLen);
  PutU32LE(hdr, magic);
  Command cmd{};
  std::memcpy(cmd.data(), command.data(), std::min(command.size(), kCommandLen));
  hdr.insert(hdr.end(), cmd.begin(), cmd.end());
  PutU32LE(hdr, uint32_t(payload.size()));
  auto sum = checksum4(payload);
  hdr.insert(hdr.end(), sum.begin(), sum.end());
  KWO_TRY(c.Write(hdr));
  if (payload.empty()) return Ok();
  return c.Write(payload);
}

std::string_view CommandName(const Command& cmd) {
  size_t n = kCommandLen;
  while (n > 0 && cmd[n - 1] == 0) --n;
  return std::string_view(reinterpret_cast<const char*>(cmd.data()), n);
}

Result<Frame> ReadFrameCapped(net::Conn& c, uint32_t maxPayload, const CapFunc& capFor,
                              const std::shared_ptr<ByteBudget>& budget, std::chrono::milliseconds budgetWait,
                              const AwaitedFunc& awaited) {
  std::array<uint8_t, kFrameHeaderLen> hdr;
  KWO_TRY(net::ReadFull(c, hdr));
  Frame f;
  f.Magic = GetU32LE(hdr.data());
  std::memcpy(f.Cmd.data(), hdr.data() + 4, kCommandLen);
  uint32_t length = GetU32LE(hdr.data() + 16);
  uint32_t limit = maxPayload;
  if (capFor) {
    if (uint32_t cap = capFor(CommandName(f.Cmd)); cap != 0) limit = cap;
  }
  if (limit != 0 && length > limit) return Fail(ErrPayloadTooLarge);

  // Storage grows piece by piece as bytes arrive: a header that declares 16 MB and is followed by
  // nothing costs nothing, and a slow sender holds only what it sent.
  const bool answer = awaited && awaited(CommandName(f.Cmd));
  f.Hold = ByteHold(answer ? nullptr : budget);
  while (f.Payload.size() < length) {
    const size_t got = f.Payload.size();
    const size_t piece = std::min<size_t>(length - got, kFramePiece);
    // Bytes taken for a piece that came short stay taken: the next piece needs them anyway.
    const uint64_t charged = f.Hold.Bytes();
    const uint64_t after = got + piece > kFrameFreeBytes ? got + piece - kFrameFreeBytes : 0;
    if (after > charged && !takeFrameRoom(f.Hold, after - charged, budgetWait)) return Fail(ErrFrameBudget);
    if (f.Payload.capacity() < got + piece) {
      // Geometric growth keeps the copying linear; the reserved pages past what arrived are never
      // touched, so they cost address space only.
      f.Payload.reserve(std::min<size_t>(length, std::max(got + piece, 2 * got)));
    }
    f.Payload.resize(got + piece);
    auto n = c.Read(std::span<uint8_t>(f.Payload).subspan(got, piece));
    if (!n) {
      // The whole payload is one read to the caller: an end after some of it is an unexpected one.
      if (got > 0 && n.error().id() == &net::ErrEOF) return Fail(net::ErrUnexpectedEOF);
      return Fail(n.error());
    }
    f.Payload.resize(got + *n);
  }
  auto sum = checksum4(f.Payload);
  if (std::memcmp(sum.data(), hdr.data() + 20, 4) != 0) return Fail(ErrChecksumMismatch);
  return f;
}

uint32_t maxPayloadForCmd(const params::ChainParams* params, std::string_view command) {
  struct Cap {
    std::string_view cmd;
    uint32_t cap;
  };
  static constexpr Cap kCaps[] = {
      {"version", 64},          {"addr", 64'000},          {"inv", 2'000'000},        {"getdata", 2'000'000},
      {"tx", 1'000'000},        {"headers", 160'500},      {"getheaders", 4'096},     {"getblocks", 4'096},
      {"cmpctblock", 3'000'000}, {"getblocktxn", 2'000'000}, {"blocktxn", 5'000'000}, {"gettxproof", 32},
      {"txproof", 2'085},       {"txxolunnativ", 4'000'000}, {"blockxolunna", 16'000'000},
  };
  if (command == "verack" || command == "getaddr") return 0;
  if (command == "block") {
    if (params == nullptr || params->MaxBlockWeight == 0) return 5'000'000;
    return params->MaxBlockWeight / 2;
  }
  for (const auto& c : kCaps)
    if (c.cmd == command) return c.cap;
  return 64'000;
}

CapFunc CapsFor(const params::ChainParams* params) {
  return [params](std::string_view command) { return maxPayloadForCmd(params, command); };
}

}  // namespace kwo::p2p
