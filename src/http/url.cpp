/*
 * Turns the %XX escapes of a string back into bytes in one pass, so "%2541" gives "%41" and is not
 * decoded again.
 */
#include "http/url.h"

namespace kwo::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> PercentDecode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two more characters must follow: at i = 0, "%4" (size 2) fails, while "%41" (size 3) gives
      // 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return Fail(Error(ErrBadEscape, std::string(s.substr(i))));
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail(Error(ErrBadEscape, std::string(s.substr(i, 3))));
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kwo::http
