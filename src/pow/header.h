// The 80-byte block header and its hash.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "hash/hash.h"

namespace kwo::pow {

inline constexpr size_t kHeaderSize = 80;

// Block header; on the wire and in hashing: Version, PrevHash, MerkleRoot, Time, Bits, Nonce,
// integers little-endian, hashes in internal byte order.
struct HeaderV1 {
  int32_t Version = 0;
  Hash32 PrevHash{};
  Hash32 MerkleRoot{};
  uint32_t Time = 0;
  uint32_t Bits = 0;
  uint32_t Nonce = 0;

  std::array<uint8_t, kHeaderSize> Serialize() const;
  // Reads the 80 bytes back field by field.
  static HeaderV1 Deserialize(std::span<const uint8_t, kHeaderSize> b);
  // Hash256d of the 80 bytes, in internal order.
  Hash32 HashLE() const;

  friend bool operator==(const HeaderV1&, const HeaderV1&) = default;
};

// Hashes one header under many nonces: the first 64 bytes are compressed once, each call hashes
// the 16-byte tail (end of the merkle root, time, bits, nonce).
class HeaderNonceHasher {
 public:
  explicit HeaderNonceHasher(const HeaderV1& h);
  Hash32 HashLE(uint32_t nonce) const;

 private:
  hash::Hash256dPrefix prefix_;
  std::array<uint8_t, 16> tail_{};
};

}  // namespace kwo::pow
