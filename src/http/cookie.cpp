/*
 * Builds a Set-Cookie header value by appending to one string: the filtered value first, then each
 * attribute that is set, in a fixed order.
 */
#include "http/cookie.h"

#include <ctime>

namespace kwo::http {

namespace {

bool cookieByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

std::string httpDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Broken down in UTC, to match the literal GMT in the format.
  gmtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string SetCookieValue(const SetCookie& c) {
  std::string value;
  for (char ch : c.value)
    if (cookieByte(static_cast<unsigned char>(ch))) value.push_back(ch);
  // Quotes go on after the filter, which would drop them: a b becomes "a b", with no quote left
  // inside.
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  std::string out = c.name + "=" + value;
  if (!c.path.empty()) out += "; Path=" + c.path;
  if (c.expires) out += "; Expires=" + httpDate(*c.expires);
  if (c.maxAge) out += "; Max-Age=" + std::to_string(*c.maxAge > 0 ? *c.maxAge : 0);
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (c.sameSiteStrict) out += "; SameSite=Strict";
  return out;
}

}  // namespace kwo::http
