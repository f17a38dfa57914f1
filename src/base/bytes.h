// Byte vocabulary shared by every package.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kwo {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;
using Hash32 = std::array<uint8_t, 32>;

// AsBytes and AsString borrow the caller's storage, so the view must not outlive it or a
// reallocation of it; ToBytes makes a copy.
inline ByteSpan AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view AsString(ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// b must not view out itself, since a vector cannot insert a range of its own elements.
inline void Append(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }

// Shifting makes the byte order independent of the host: 0x1234 is appended as 34 12.
inline void PutU16LE(Bytes& out, uint16_t v) { for (int i = 0; i < 2; ++i) out.push_back(uint8_t(v >> (8 * i))); }
inline void PutU32LE(Bytes& out, uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i))); }
inline void PutU64LE(Bytes& out, uint64_t v) { for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i))); }
// Counts down so that the high byte goes first: 0x01020304 is appended as 01 02 03 04.
inline void PutU32BE(Bytes& out, uint32_t v) { for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i))); }
inline void PutU64BE(Bytes& out, uint64_t v) { for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i))); }

// The readers take no length, so the caller must ensure that the full width is readable at p;
// alignment does not matter.
inline uint16_t GetU16LE(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetU32LE(const uint8_t* p) {
  // Each byte is widened before shifting, because a plain uint8_t promotes to signed int, too
  // narrow for a high byte shifted by 24.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t GetU64LE(const uint8_t* p) { return uint64_t(GetU32LE(p)) | uint64_t(GetU32LE(p + 4)) << 32; }
inline uint32_t GetU32BE(const uint8_t* p) {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
inline uint64_t GetU64BE(const uint8_t* p) { return uint64_t(GetU32BE(p)) << 32 | uint64_t(GetU32BE(p + 4)); }

// Constant-time comparison for secrets (MACs, tokens).
bool ConstantTimeEqual(ByteSpan a, ByteSpan b);

// Overwrites memory that held a secret so the compiler cannot drop the store.
void SecureWipe(void* p, size_t n);
// Overwrites the current elements but keeps the length; spare capacity is not touched.
inline void SecureWipe(Bytes& b) { SecureWipe(b.data(), b.size()); }

}  // namespace kwo
