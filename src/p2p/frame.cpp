#include "p2p/frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

#include "hash/hash.h"

namespace kwo::p2p {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long an answer waits for the room of the holders it had dropped before it takes its bytes
// past the cap.
constexpr auto kAnswerRoomWait = std::chrono::milliseconds(500);

// The read deadline of a started frame's next bytes: no gap longer than stall, and the whole frame
// of total bytes by its total time from start.
net::Deadline startedDeadline(const FrameDeadlines& o, SteadyTime start, uint64_t total) {
  net::Deadline d = std::chrono::steady_clock::now() + o.stall;
  if (auto whole = FrameTotalTime(o, total)) d = std::min(d, start + *whole);
  return d;
}

// A read error of a started frame as the caller sees it: a dropped connection's is the budget's,
// a missed deadline the frame's own slowness.
Error startedError(const Error& e, const FrameReadOptions& o) {
  if (o.holder != nullptr && o.holder->Dropped()) return Error(ErrFrameBudget);
  if (e.Is(net::ErrTimeout)) return Error(ErrFrameTooSlow);
  return e;
}

// Room for n more payload bytes past the free share. An answer is never refused: it takes the
// bytes past the cap and has the heaviest other holder dropped. Any other frame stays within its
// share, has a heavier holder dropped when the budget is full, and waits up to budgetWait.
bool takeFrameRoom(ByteHold& hold, uint64_t n, bool answer, const FrameReadOptions& o) {
  const bool tracked = o.holders != nullptr && o.holder != nullptr;
  if (answer) {
    if (hold.Grow(n)) return true;
    // The room of the heaviest other holder, once its reader has given it back; past the cap only
    // when no one holds any (the budget is with frames being handled) or that takes too long.
    if (auto dropped = tracked ? o.holders->DropHeaviest(*o.holder, n, true) : nullptr) {
      const auto end = std::chrono::steady_clock::now() + kAnswerRoomWait;
      while (std::chrono::steady_clock::now() < end) {
        if (hold.Grow(n)) return true;
        if (dropped->Held() == 0) dropped = o.holders->DropHeaviest(*o.holder, n, true);
        if (!dropped) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    hold.Force(n);
    return true;
  }
  if (hold.Grow(n)) return true;
  const auto end = std::chrono::steady_clock::now() + o.budgetWait;
  std::shared_ptr<FrameHolder> dropped;
  while (true) {
    if (tracked && o.holder->Dropped()) return false;
    // One drop at a time: the next only once the last one's reader has given its bytes back.
    if (tracked && (!dropped || dropped->Held() == 0)) dropped = o.holders->DropHeaviest(*o.holder, n, false);
    if (hold.Grow(n)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::array<uint8_t, 4> checksum4(ByteSpan payload) {
  Hash32 h = hash::Hash256d(payload);
  return {h[0], h[1], h[2], h[3]};
}

namespace {

Bytes frameHeader(uint32_t magic, std::string_view command, ByteSpan payload) {
  Bytes hdr;
  hdr.reserve(kFrameHeaderLen);
  PutU32LE(hdr, magic);
  Command cmd{};
  std::memcpy(cmd.data(), command.data(), std::min(command.size(), kCommandLen));
  hdr.insert(hdr.end(), cmd.begin(), cmd.end());
  PutU32LE(hdr, uint32_t(payload.size()));
  auto sum = checksum4(payload);
  hdr.insert(hdr.end(), sum.begin(), sum.end());
  return hdr;
}

}  // namespace

Status WriteFrame(net::Conn& c, uint32_t magic, std::string_view command, ByteSpan payload) {
  KWO_TRY(c.Write(frameHeader(magic, command, payload)));
  if (payload.empty()) return Ok();
  return c.Write(payload);
}

Status WriteFrameWithin(net::Conn& c, uint32_t magic, std::string_view command, ByteSpan payload,
                        const FrameDeadlines& d, const std::function<void()>& progressed) {
  const SteadyTime start = std::chrono::steady_clock::now();
  const uint64_t total = kFrameHeaderLen + payload.size();
  const auto write = [&](ByteSpan b) -> Status {
    if (d.stall.count() > 0) c.SetWriteDeadline(startedDeadline(d, start, total));
    KWO_TRY(c.Write(b));
    if (progressed) progressed();
    return Ok();
  };
  KWO_TRY(write(frameHeader(magic, command, payload)));
  for (size_t at = 0; at < payload.size(); at += kFrameWritePiece) {
    KWO_TRY(write(payload.subspan(at, std::min(kFrameWritePiece, payload.size() - at))));
  }
  return Ok();
}

FrameDeadlines NodeFrameDeadlines(std::chrono::milliseconds stall) {
  return FrameDeadlines{stall, kFrameGrace, kFrameFloorRate, kFrameLongest};
}

std::optional<std::chrono::milliseconds> FrameTotalTime(const FrameDeadlines& opt, uint64_t total) {
  if (opt.floorRate == 0) return std::nullopt;
  // In whole milliseconds, rounded up; a length of 2^32 at 1 byte a second fits in 64 bits.
  const auto atFloor = std::chrono::milliseconds((total * 1000 + opt.floorRate - 1) / opt.floorRate);
  auto whole = opt.grace + atFloor;
  if (opt.longest.count() > 0) whole = std::min(whole, opt.longest);
  return whole;
}

std::string_view CommandName(const Command& cmd) {
  size_t n = kCommandLen;
  while (n > 0 && cmd[n - 1] == 0) --n;
  return std::string_view(reinterpret_cast<const char*>(cmd.data()), n);
}

std::optional<size_t> AnswerPrefixLen(std::string_view command) {
  if (command == "block" || command == "cmpctblock") return 80;
  if (command == "blockxolunna" || command == "blocktxn") return 32;
  if (command == "headers") return 0;
  return std::nullopt;
}

Result<Frame> ReadFrameCapped(net::Conn& c, uint32_t maxPayload, const CapFunc& capFor,
                              const FrameReadOptions& opt) {
  // Deadlines are the reader's only when it is given them; a plain read leaves the caller's.
  const bool timed = opt.stall.count() > 0;
  std::array<uint8_t, kFrameHeaderLen> hdr;
  if (timed) c.SetReadDeadline(opt.idle);
  KWO_TRY(net::ReadFull(c, std::span<uint8_t>(hdr).first(1)));
  const SteadyTime start = std::chrono::steady_clock::now();
  if (opt.holder != nullptr) opt.holder->Begin();
  // Whatever way the read ends, the holder holds nothing any more (the frame's Hold goes with it).
  struct ended {
    FrameHolder* h;
    ~ended() {
      if (h != nullptr) h->End();
    }
  } endHold{opt.holder};
  if (timed) c.SetReadDeadline(startedDeadline(opt, start, kFrameHeaderLen));
  if (Status st = net::ReadFull(c, std::span<uint8_t>(hdr).subspan(1)); !st) {
    if (st.error().Is(net::ErrEOF)) return Fail(net::ErrUnexpectedEOF);
    return Fail(startedError(st.error(), opt));
  }
  Frame f;
  f.Magic = GetU32LE(hdr.data());
  std::memcpy(f.Cmd.data(), hdr.data() + 4, kCommandLen);
  uint32_t length = GetU32LE(hdr.data() + 16);
  uint32_t limit = maxPayload;
  const std::string_view cmd = CommandName(f.Cmd);
  if (capFor) {
    if (uint32_t cap = capFor(cmd); cap != 0) limit = cap;
  }
  if (limit != 0 && length > limit) return Fail(ErrPayloadTooLarge);
  if (opt.begun) opt.begun(cmd);
  if (opt.progressed) opt.progressed();

  // Storage grows piece by piece as bytes arrive: a header that declares 16 MB and is followed by
  // nothing costs nothing, and a slow sender holds only what it sent.
  f.Hold = ByteHold(opt.budget);
  // Whether the frame answers a request is asked once its prefix is in; pieces never straddle the
  // free share, so that is before the first byte counted against the budget.
  std::optional<bool> answer;
  // SIZE_MAX: the frame answers nothing (no prefix is ever that long).
  const size_t prefixLen = opt.awaited ? AnswerPrefixLen(cmd).value_or(SIZE_MAX) : SIZE_MAX;
  while (f.Payload.size() < length) {
    const size_t got = f.Payload.size();
    size_t piece = std::min<size_t>(length - got, kFramePiece);
    if (got < kFrameFreeBytes) piece = std::min(piece, kFrameFreeBytes - got);
    if (got >= kFrameFreeBytes && opt.budget) {
      if (!answer) answer = got >= prefixLen && opt.awaited(cmd, ByteSpan(f.Payload).first(prefixLen));
      // Any other frame must fit its connection's share of the budget: one that cannot is
      // dropped before it takes any.
      if (!*answer && length - kFrameFreeBytes > opt.budget->Cap() / kFrameShareDiv) return Fail(ErrFrameBudget);
    }
    // Bytes taken for a piece that came short stay taken: the next piece needs them anyway.
    const uint64_t charged = f.Hold.Bytes();
    const uint64_t after = got + piece > kFrameFreeBytes ? got + piece - kFrameFreeBytes : 0;
    if (after > charged) {
      if (!takeFrameRoom(f.Hold, after - charged, answer.value_or(false), opt)) return Fail(ErrFrameBudget);
      if (opt.holder != nullptr) opt.holder->SetHeld(f.Hold.Bytes());
    }
    if (f.Payload.capacity() < got + piece) {
      // Geometric growth keeps the copying linear; the reserved pages past what arrived are never
      // touched, so they cost address space only. Past the free share the frame has its room in the
      // budget piece by piece, and the rest of its length is reserved at once: a copy of a large
      // payload would hold twice its bytes for a moment, outside the budget.
      const size_t want = got >= kFrameFreeBytes ? length : std::max(got + piece, 2 * got);
      f.Payload.reserve(std::min<size_t>(length, want));
    }
    f.Payload.resize(got + piece);
    if (timed) c.SetReadDeadline(startedDeadline(opt, start, kFrameHeaderLen + uint64_t(length)));
    auto n = c.Read(std::span<uint8_t>(f.Payload).subspan(got, piece));
    if (!n) {
      // The whole payload is one read to the caller: an end after some of it is an unexpected one.
      if (got > 0 && n.error().id() == &net::ErrEOF && !(opt.holder != nullptr && opt.holder->Dropped())) {
        return Fail(net::ErrUnexpectedEOF);
      }
      return Fail(startedError(n.error(), opt));
    }
    f.Payload.resize(got + *n);
    if (*n > 0 && opt.progressed) opt.progressed();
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
