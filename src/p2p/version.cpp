/*
 * Writes and reads the little-endian version payload, and turns a remote's text into the key it is
 * counted by. Encoder and decoder share the byte helpers but no layout table, so field order and
 * offsets must change together.
 */
#include "p2p/version.h"

#include <algorithm>

#include "net/addr.h"

namespace kwo::p2p {
namespace {

void PutLE(Bytes& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Does no bounds check: the caller must ensure that at + n stays within b, as the decoder's length
// test does.
uint64_t GetLE(ByteSpan b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t(b[at + i]) << (8 * i);
  return v;
}

}  // namespace

Bytes EncodeVersionV3(uint32_t proto, uint16_t port, uint32_t chainIDTag, const Hash32& genesis, uint64_t nonce) {
  Bytes out;
  out.reserve(kVersionLen);
  PutLE(out, proto, 4);
  PutLE(out, nonce, 8);
  // Fills bytes 12 to 19, which puts the port at offset 20, where the decoder looks.
  PutLE(out, 0, 8);
  PutLE(out, port, 2);
  PutLE(out, chainIDTag, 4);
  out.insert(out.end(), genesis.begin(), genesis.end());
  return out;
}

Result<VersionMsg> DecodeVersionV3(ByteSpan b) {
  if (b.size() != 22 && b.size() != 26 && b.size() != kVersionLen) return Fail(ErrBadVersionLen);
  VersionMsg v;
  v.Proto = uint32_t(GetLE(b, 0, 4));
  v.Nonce = GetLE(b, 4, 8);
  v.Port = uint16_t(GetLE(b, 20, 2));
  if (b.size() >= 26) v.ChainIDTag = uint32_t(GetLE(b, 22, 4));
  if (b.size() == kVersionLen) std::copy(b.begin() + 26, b.end(), v.Genesis.begin());
  return v;
}

bool IsRelayName(std::string_view remote) {
  constexpr std::string_view kPrefix = "relay:";
  if (remote.size() != kPrefix.size() + 12 || !remote.starts_with(kPrefix)) return false;
  return std::all_of(remote.begin() + kPrefix.size(), remote.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string remoteIPOf(std::string_view remote) {
  // Tested before the split, since a relay name contains a colon too and could be cut down to
  // "relay".
  if (IsRelayName(remote)) return std::string(remote);
  if (auto hp = net::SplitHostPort(remote); hp && !hp->host.empty()) return hp->host;
  return std::string(remote);
}

std::string bytesTrim(const Command& field) { return std::string(CommandName(field)); }

}  // namespace kwo::p2p
