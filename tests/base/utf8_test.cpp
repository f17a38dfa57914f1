/*
 * Checks that DecodeRune reads one code point at a given position, for encodings of one to four
 * bytes, and that malformed input is reported without being skipped as a whole.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kwo {
namespace {

TEST(Utf8, DecodeRune) {
  struct Case {
    const char* name;
    std::string_view in;
    // -1 marks bytes that do not decode. The length is then 1, however much looked like a
    // sequence, so a caller that adds it still moves forward and tries the next byte.
    int32_t rune;
    size_t len;
  } cases[] = {
      {"ascii", "a", 'a', 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE2\x80\xA8", 0x2028, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"largest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"stray continuation", "\x80", -1, 1},
      {"cut short", "\xE2\x80", -1, 1},
      {"continuation missing", "\xC3(", -1, 1},
      {"overlong two", "\xC0\x80", -1, 1},
      {"overlong three", "\xE0\x82\x85", -1, 1},
      {"overlong four", "\xF0\x80\x80\x80", -1, 1},
      {"surrogate", "\xED\xA0\x80", -1, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", -1, 1},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedRune d = DecodeRune(c.in, 0);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.len, c.len);
  }
  // Decoding starts at the given position.
  EXPECT_EQ(DecodeRune("x\xC3\xA9", 1).rune, 0xE9);
}

}  // namespace
}  // namespace kwo
