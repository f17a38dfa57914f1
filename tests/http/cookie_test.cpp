/*
 * Checks how a Set-Cookie value is written out and how percent escapes are decoded. Both tests are
 * tables of inputs with exact expected results, so the order, spelling and quoting of the cookie
 * attributes are fixed here too.
 */
#include "http/cookie.h"

#include <gtest/gtest.h>

#include "http/url.h"

namespace kwo::http {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(SetCookie, Attributes) {
  struct Case {
    SetCookie c;
    std::string want;
  };
  const system_clock::time_point t(seconds(1767323045));  // Fri, 02 Jan 2026 03:04:05 GMT
  // An unset maxAge writes no attribute, while 0 and -5 both come out as Max-Age=0. A space in the
  // value forces quotes; semicolons, line breaks, quotes and backslashes are dropped from it.
  const std::vector<Case> cases = {
      {{.name = "kwo_dashboard_session", .value = "abc", .path = "/", .expires = t, .maxAge = {}, .httpOnly = true,
        .sameSiteStrict = true, .secure = false},
       "kwo_dashboard_session=abc; Path=/; Expires=Fri, 02 Jan 2026 03:04:05 GMT; HttpOnly; SameSite=Strict"},
      {{.name = "kwo_dashboard_session", .value = "", .path = "/", .expires = {}, .maxAge = 0, .httpOnly = true,
        .sameSiteStrict = true, .secure = true},
       "kwo_dashboard_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"},
      {{.name = "n", .value = "a b", .path = "", .expires = {}, .maxAge = -5, .httpOnly = false,
        .sameSiteStrict = false, .secure = false},
       "n=\"a b\"; Max-Age=0"},
      // A value can never close itself and add attributes.
      {{.name = "n", .value = "x; Domain=evil\r\n\"\\", .path = "/", .expires = {}, .maxAge = {}, .httpOnly = false,
        .sameSiteStrict = false, .secure = false},
       "n=\"x Domain=evil\"; Path=/"},
  };
  for (const Case& c : cases) EXPECT_EQ(SetCookieValue(c.c), c.want);
}

TEST(PercentDecode, EscapesAndPlus) {
  EXPECT_EQ(PercentDecode("a%2Fb+c", false).value_or("?"), "a/b+c");
  // Only the flag turns a plus into a space; hex digits are accepted in either case.
  EXPECT_EQ(PercentDecode("a%2fb+c", true).value_or("?"), "a/b c");
  // No digits, one digit, wrong digits, and a wrong digit after good text.
  for (std::string bad : {"%", "%4", "%zz", "ab%g1"}) EXPECT_FALSE(PercentDecode(bad, false)) << bad;
}

}  // namespace
}  // namespace kwo::http
