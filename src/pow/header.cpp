/*
 * Lays a header out as its fixed 80 bytes, reads it back, and hashes it either whole or split
 * after byte 64, where the split form keeps the first part's state for reuse.
 */
#include "pow/header.h"

#include <cstring>

namespace kwo::pow {

std::array<uint8_t, kHeaderSize> HeaderV1::Serialize() const {
  std::array<uint8_t, kHeaderSize> out{};
  auto put32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[off + i] = uint8_t(v >> (8 * i));
  };
  put32(0, uint32_t(Version));
  std::memcpy(out.data() + 4, PrevHash.data(), 32);
  std::memcpy(out.data() + 36, MerkleRoot.data(), 32);
  put32(68, Time);
  put32(72, Bits);
  put32(76, Nonce);
  return out;
}

HeaderV1 HeaderV1::Deserialize(std::span<const uint8_t, kHeaderSize> b) {
  HeaderV1 h;
  h.Version = int32_t(GetU32LE(b.data()));
  std::memcpy(h.PrevHash.data(), b.data() + 4, 32);
  std::memcpy(h.MerkleRoot.data(), b.data() + 36, 32);
  h.Time = GetU32LE(b.data() + 68);
  h.Bits = GetU32LE(b.data() + 72);
  h.Nonce = GetU32LE(b.data() + 76);
  return h;
}

Hash32 HeaderV1::HashLE() const { return hash::Hash256d(Serialize()); }

HeaderNonceHasher::HeaderNonceHasher(const HeaderV1& h)
    : prefix_([&] {
        auto b = h.Serialize();
        // 64 bytes fill one SHA-256 block, and the nonce lies beyond them.
        return hash::Hash256dPrefix(ByteSpan(b.data(), 64));
      }()) {
  auto b = h.Serialize();
  std::memcpy(tail_.data(), b.data() + 64, 16);
}

Hash32 HeaderNonceHasher::HashLE(uint32_t nonce) const {
  std::array<uint8_t, 16> t = tail_;
  // The nonce starts at header byte 76, so at 76 - 64 = 12 in the tail; patching a copy leaves the
  // hasher unchanged between calls.
  for (int i = 0; i < 4; ++i) t[12 + i] = uint8_t(nonce >> (8 * i));
  return prefix_.Finish(t);
}

}  // namespace kwo::pow
