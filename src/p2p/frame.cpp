#include "p2p/frame.h"

#include <algorithm>
#include <cstring>

#include "hash/hash.h"

namespace kwo::p2p {

namespace {
// Without any maximum, payload bytes are read into storage that grows with what has arrived, so a
// header claiming 4 GB costs memory only as the peer really sends the bytes.
constexpr size_t kFirstChunk = 1 << 16;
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

Result<Frame> ReadFrameCapped(net::Conn& c, uint32_t maxPayload, const CapFunc& capFor) {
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

  // Under a limit the length is already bounded by it, so the payload is read into its full size at
  // once. Without one, storage grows with what has arrived.
  size_t got = 0;
  while (got < length) {
    size_t want = limit != 0 ? length : std::min<size_t>(length, std::max(kFirstChunk, 2 * got));
    f.Payload.resize(want);
    auto st = net::ReadFull(c, std::span<uint8_t>(f.Payload).subspan(got, want - got));
    if (!st) {
      // The whole payload is one read to the caller: an end after some of it is an unexpected one.
      if (got > 0 && st.error().id() == &net::ErrEOF) return Fail(net::ErrUnexpectedEOF);
      return Fail(st.error());
    }
    got = want;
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
