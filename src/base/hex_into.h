// Hex written into and read from buffers the caller owns: for readers and writers of large
// documents (the node's output records, ring payloads) that must not allocate per member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kwo {

// Appends the lower-case hex of b to out.
void HexAppend(std::string* out, ByteSpan b);

// Decodes s (even length, hex digits of either case) into out, which holds s.size() / 2 bytes;
// false at an odd length or any other byte, leaving out partly written.
bool HexDecodeInto(std::string_view s, uint8_t* out);

}  // namespace kwo
