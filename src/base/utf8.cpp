/*
 * Converts single code points from and to UTF-8. The decoder takes the length from the lead byte,
 * gathers six bits from each continuation byte and range-checks the result last; the encoder picks
 * the length from the value.
 */
#include "base/utf8.h"

#include <string>

namespace kwo {

DecodedRune DecodeRune(std::string_view s, size_t i) {
  constexpr DecodedRune kInvalid{-1, 1};
  const auto b0 = uint8_t(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = 0;
  int32_t r = 0;
  int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // Compared by subtraction, so the check cannot overflow.
  if (n > s.size() - i) return kInvalid;
  for (size_t k = 1; k < n; ++k) {
    const auto b = uint8_t(s[i + k]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    // E2 82 AC takes r from 0x2 through 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // min catches overlong forms: C0 80 decodes to 0, below 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kInvalid;
  return {r, n};
}

void AppendRune(std::string& out, int32_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

}  // namespace kwo
