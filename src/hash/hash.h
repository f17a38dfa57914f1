// Digests the chain agrees on: double SHA-256, the 20-byte key hash, the prefixed single SHA-256
// domain hash, and conversions between 32-byte hashes, hex text and integers.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "hash/uint.h"

namespace kwo::hash {

using Hash20 = std::array<uint8_t, 20>;

// Single SHA-256.
Hash32 Sha256(ByteSpan data);
// SHA-256 of the SHA-256 of data.
Hash32 Hash256d(ByteSpan data);
// SHA-256 of the concatenation a || b, doubled (saves a copy for merkle pairs and labelled hashes).
Hash32 Hash256d(ByteSpan a, ByteSpan b);

// RIPEMD-160 of the SHA-256 of data. RIPEMD-160 comes from OpenSSL; when the default provider
// lacks it the legacy provider is loaded once. If neither has it the process cannot check any key
// hash, so Hash160 ends the process with a message; InitHash160 lets start-up report it first.
Hash20 Hash160(ByteSpan data);
Status InitHash160();

// Decodes 64 hex digits into 32 bytes in text order. Hex errors are returned unchanged; any other
// length gives "hash hex must be 32 bytes".
Result<Hash32> ParseHex32LE(std::string_view text);
// Lower-case hex of the bytes in their order (no reversal).
std::string Hex32LE(const Hash32& h);

// The hash read as a little-endian unsigned integer (byte 31 most significant).
U256 HashLEToBig(const Hash32& h);
// True when the hash, read little-endian, is at most the target.
template <size_t W>
bool CmpHashLEToTarget(const Hash32& h, const BigUint<W>& target) {
  return Compare(HashLEToBig(h), target) <= 0;
}

// Length of the fixed prefix of every Hash32Domain digest.
inline constexpr size_t kHash32DomainPrefixLen = 11;
// The prefix itself (a constant of the chain).
inline constexpr std::string_view kHash32DomainPrefix{"KWO/hash32/", kHash32DomainPrefixLen};
static_assert(kHash32DomainPrefix.size() == kHash32DomainPrefixLen);

// Single SHA-256 of prefix || label || 0x00 || chunk1 || 0x00 || chunk2 || 0x00 ...
// (with no chunks: prefix || label || 0x00).
Hash32 Hash32Domain(std::string_view label, std::initializer_list<ByteSpan> chunks);
Hash32 Hash32Domain(std::string_view label, std::span<const Bytes> chunks);

// Double SHA-256 of a message whose first bytes are fixed, for the proof-of-work loop: the fixed
// whole 64-byte blocks are compressed once, and each Finish hashes only the changing tail.
class Hash256dPrefix {
 public:
  // prefix.size() must be a multiple of 64.
  explicit Hash256dPrefix(ByteSpan prefix);
  // Hash256d(prefix || tail).
  Hash32 Finish(ByteSpan tail) const;

 private:
  // Opaque copy of OpenSSL's SHA-256 state (checked against its real size in hash.cpp).
  alignas(8) std::array<uint8_t, 112> state_{};
  uint64_t prefixLen_ = 0;
};

}  // namespace kwo::hash
