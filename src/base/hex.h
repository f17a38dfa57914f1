#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo {

std::string HexEncode(ByteSpan b);
template <size_t N>
std::string HexEncode(const std::array<uint8_t, N>& a) { return HexEncode(ByteSpan(a)); }
// Strict decoding: even length, hex digits of either case. Errors read
// "encoding/hex: odd length hex string" and "encoding/hex: invalid byte: U+0067 'g'".
Result<Bytes> HexDecode(std::string_view s);
// Decodes exactly 32 bytes (no "0x"); errors as HexDecode, or "hash hex must be 32 bytes".
Result<Hash32> HexDecode32(std::string_view s);

}  // namespace kwo
