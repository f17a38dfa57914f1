// The Set-Cookie header of a response.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kwo::http {

struct SetCookie {
  std::string name;
  std::string value;
  std::string path = "/";
  // Expires, written as an HTTP date in GMT; left out when unset.
  std::optional<std::chrono::system_clock::time_point> expires;
  // Max-Age in seconds; 0 and below are written "Max-Age=0" (remove at once).
  std::optional<int64_t> maxAge;
  bool httpOnly = true;
  bool sameSiteStrict = true;
  bool secure = false;
};

// The header value: "name=value; Path=/; Expires=Mon, 02 Jan 2006 15:04:05 GMT; HttpOnly;
// Secure; SameSite=Strict". A value holding a blank or a comma is put in double quotes; bytes a
// cookie may not carry (controls, '"', ';', '\') are dropped, so a value can never add attributes.
std::string SetCookieValue(const SetCookie& c);

}  // namespace kwo::http
