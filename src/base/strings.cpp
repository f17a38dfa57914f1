/*
 * Trims, splits and compares text without consulting the locale. LeadingSpace and TrailingSpace
 * measure one white-space character at an edge, and the trimming and splitting code builds on
 * them. TrimSpace and SplitFields return views into the caller's text, which must outlive them;
 * splitCSV copies its items.
 */
#include "base/strings.h"

#include "base/utf8.h"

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
  if (IsAsciiSpace(static_cast<unsigned char>(s[0]))) return 1;
  const auto [r, n] = DecodeRune(s, 0);
  return r >= 0 && IsUnicodeSpace(char32_t(r)) ? n : 0;
}

// Byte length of a white-space character that ends s, 0 if none.
size_t TrailingSpace(std::string_view s) {
  // These white-space characters take at most three bytes in UTF-8. The match must fill the whole
  // suffix: in "x a" the suffix " a" starts with a one-byte space, not a two-byte one, so nothing
  // is trimmed.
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

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  bool inField = false;
  while (i < s.size()) {
    const size_t n = LeadingSpace(s.substr(i));
    if (n > 0) {
      if (inField) out.push_back(s.substr(start, i - start));
      inField = false;
      i += n;
      continue;
    }
    if (!inField) start = i;
    inField = true;
    // Steps over the whole character, so the next test does not start inside it.
    i += DecodeRune(s, i).len;
  }
  // A field that reaches the end has no white space after it to close it.
  if (inField) out.push_back(s.substr(start));
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = s.find(',');
    // " a,,b " gives "a" and "b"; when no comma is left, npos makes substr take the rest.
    if (std::string_view item = TrimSpace(s.substr(0, comma)); !item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kwo
