#include <gtest/gtest.h>

#include "base/strings.h"

namespace kwo {
namespace {

TEST(Strings, TrimSpaceAsciiAndUnicode) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // U+00A0 ... U+3000
      {"\xE2\x80\xA8 y \xC2\x85", "y"},    // U+2028 ... U+0085
      {"\xC3\xA9", "\xC3\xA9"},            // a letter that is not space stays
      {"z\xE2\x80", "z\xE2\x80"},          // truncated sequence stays
      // An overlong form of U+0085 is not valid UTF-8, so it is not white space either.
      {"\xE0\x82\x85z\xE0\x82\x85", "\xE0\x82\x85z\xE0\x82\x85"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Strings, SplitFields) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"one", {"one"}},
      {"  one  two\tthree\n", {"one", "two", "three"}},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", {"a", "b", "c"}},        // no-break and ideographic spaces
      {"\xC3\xA9t\xC3\xA9 x", {"\xC3\xA9t\xC3\xA9", "x"}},  // letters beyond ASCII stay whole
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFields(c.in), c.want) << c.in;
}

TEST(Strings, ToLowerASCII) { EXPECT_EQ(ToLowerASCII(" MainNet\xC3\x89"), " mainnet\xC3\x89"); }

}  // namespace
}  // namespace kwo
