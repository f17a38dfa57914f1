// The one UTF-8 decoder: quoting, JSON output and white-space trimming all read text through it,
// so they agree on what a valid sequence is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kwo {

struct DecodedRune {
  int32_t rune;  // the code point, or -1 when the bytes at the position are not valid UTF-8
  size_t len;    // bytes used; 1 for an invalid sequence, so a caller steps over one byte
};

// Decodes the sequence that starts at s[i] (i < s.size()). Invalid: a stray continuation byte,
// a sequence cut short, an overlong form, a surrogate or a code point above U+10FFFF.
DecodedRune DecodeRune(std::string_view s, size_t i);

// Appends r encoded as UTF-8; a surrogate or a value outside the code-point range becomes U+FFFD.
void AppendRune(std::string& out, int32_t r);

}  // namespace kwo
