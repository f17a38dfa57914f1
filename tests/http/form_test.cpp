/*
 * Checks that ParseForm reads URL-encoded and multipart bodies into the same map of names to value
 * lists, and refuses other content types, malformed bodies and bodies over the size limit. One
 * table covers the parsing; a second test covers lookups by name and the exact edge of the limit.
 */
#include "http/form.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kwo::http {
namespace {

using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

TEST(FormTest, DecodesEitherKindOrRefuses) {
  const std::string mp = "multipart/form-data; boundary=XyZ";
  struct Case {
    std::string name, type, body;
    bool ok;
    Values want;
  };
  // Empty pairs between ampersands are skipped, a name without an equals sign gets an empty value,
  // and repeated names keep their values in order. A multipart part with a filename is accepted
  // but left out of the values, and line breaks inside a part survive. A multipart body must reach
  // its closing boundary, or the whole form is refused.
  const Case cases[] = {
      {"login form", "application/x-www-form-urlencoded", "email=a%40b.test&password=p+w%21&otp=", true,
       {{"email", {"a@b.test"}}, {"password", {"p w!"}}, {"otp", {""}}}},
      {"type in capitals with charset", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "a=1&&a=2&b", true,
       {{"a", {"1", "2"}}, {"b", {""}}}},
      {"bad escape", "application/x-www-form-urlencoded", "a=%zz", false, {}},
      {"json is not a form", "application/json", "{\"a\":1}", false, {}},
      {"multipart with a file part", mp,
       "--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\nme@x.test\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
       "file bytes\r\n"
       "--XyZ\r\ncontent-disposition: form-data; name=\"note\"\r\n\r\nline one\r\nline two\r\n--XyZ--\r\n",
       true, {{"email", {"me@x.test"}}, {"note", {"line one\r\nline two"}}}},
      {"quoted boundary and preamble", "multipart/form-data; boundary=\"a b\"",
       "preamble\r\n--a b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n\r\n--a b--", true, {{"x", {""}}}},
      {"truncated before the closing boundary", mp,
       "--XyZ\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\nme@x.test", false, {}},
      {"boundary cut short", mp, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--Xy", false, {}},
      {"part without its head", mp, "--XyZ\r\nno head here\r\n--XyZ--", false, {}},
      {"no boundary parameter", "multipart/form-data", "--XyZ--", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ParseForm(c.type, c.body);
    // Stops the test on a mismatch, printing the parser's own error when it refused a form that
    // should have passed.
    ASSERT_EQ(f.has_value(), c.ok) << (f ? "" : f.error().message());
    if (f) {
      EXPECT_EQ(f->Values(), c.want);
    }
  }
}

TEST(FormTest, FirstValueAndCeiling) {
  auto f = ParseForm("application/x-www-form-urlencoded", "otp=1&otp=2");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Value("otp"), "1");
  EXPECT_EQ(f->Value("none"), "");
  // Value gives an empty string for a missing name as well as an empty field; Has reports that the
  // name is absent.
  EXPECT_FALSE(f->Has("none"));
  // One byte over the default limit. This body has no multipart boundary in it either, yet the
  // size error is the one that must come back.
  const std::string big(kMaxFormBytes + 1, 'a');
  for (const char* type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=b"}) {
    auto over = ParseForm(type, big);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().Is(ErrFormTooLarge));
  }
  // The body is 7 bytes long: a limit of 7 admits it and 6 does not, so the limit itself is
  // allowed.
  EXPECT_TRUE(ParseForm("application/x-www-form-urlencoded", "a=1&b=2", 7));
  EXPECT_FALSE(ParseForm("application/x-www-form-urlencoded", "a=1&b=2", 6));
}

}  // namespace
}  // namespace kwo::http
