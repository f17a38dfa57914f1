#include "base/strings.h"

namespace kwo {
namespace {

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsUnicodeSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Byte length of a UTF-8 encoded white-space character at the start of s, 0 if none.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (IsAsciiSpace(c0)) return 1;
  if ((c0 & 0xE0) == 0xC0 && s.size() >= 2) {
    const char32_t r = char32_t(c0 & 0x1F) << 6 | char32_t(static_cast<unsigned char>(s[1]) & 0x3F);
    if ((static_cast<unsigned char>(s[1]) & 0xC0) == 0x80 && IsUnicodeSpace(r)) return 2;
  } else if ((c0 & 0xF0) == 0xE0 && s.size() >= 3) {
    const auto c1 = static_cast<unsigned char>(s[1]), c2 = static_cast<unsigned char>(s[2]);
    const char32_t r = char32_t(c0 & 0x0F) << 12 | char32_t(c1 & 0x3F) << 6 | char32_t(c2 & 0x3F);
    if ((c1 & 0xC0) == 0x80 && (c2 & 0xC0) == 0x80 && IsUnicodeSpace(r)) return 3;
  }
  return 0;
}

// Byte length of a white-space character that ends s, 0 if none.
size_t TrailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kwo
