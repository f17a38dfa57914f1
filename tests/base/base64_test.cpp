/*
 * Checks encoding and three ways of decoding: strict padded text, the unpadded URL alphabet, and
 * padded text with line breaks skipped. The first two are run in both directions over the same
 * tables, and refused text must carry ErrBase64, with the byte offset in the message where a test
 * pins it.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>

namespace kwo {
namespace {

TEST(Base64, KnownAnswersRoundTrip) {
  // Lengths 0 to 6 reach each padding case. The bytes fb ff split into the six-bit values 62, 63
  // and 60, which gives '+', '/', '8' and one '='.
  struct Case {
    std::string plain, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(AsString(*back), c.plain);
  }
}

TEST(Base64, StrictDecoderRefusesNonCanonicalText) {
  // Zh== is refused because h is 33 (100001) and its low four bits belong to no byte; accepting it
  // would give 'f' a second spelling beside Zg==.
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Z===", "=Zm9", "Zg==Zg==", "Zm-v", "Zm_v"}) {
    auto r = Base64Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrBase64)) << bad;
  }
}

TEST(Base64, URLUnpaddedAlphabet) {
  struct Case {
    std::string plain, text;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.plain), Base64Alphabet::URLUnpadded), c.text);
    auto back = Base64Decode(c.text, Base64Alphabet::URLUnpadded);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(AsString(*back), c.plain);
  }
  // A lone final symbol, padding, the standard symbols and set unused bits are all refused.
  for (std::string_view bad : {"Zm9vY", "Zg==", "+/8", "Zh", "Zm9", "Zm 9"}) {
    auto r = Base64Decode(bad, Base64Alphabet::URLUnpadded);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrBase64)) << bad;
  }
  // Zm9v fills one group, leaving Y alone at offset 4 with six bits, too few for a byte.
  EXPECT_EQ(Base64Decode("Zm9vY", Base64Alphabet::URLUnpadded).error().message(),
            "illegal base64 data at input byte 4");
}

TEST(Base64, LineBreakSkippingDecoder) {
  struct Case {
    std::string_view text;
    std::optional<std::string> plain;  // none: refused
    // Counts skipped line breaks too: in "Zm9v\r\nY mF" the blank is at 4 + 2 + 1 = 7. A group cut
    // short is reported at its first symbol, so "Zm9v\nYm\nE" gives 5.
    size_t badAt = 0;
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},
      {"Zm9v\nYmE=\n", "fooba"},
      {"\r\nZg\r\n==", "f"},
      {"+/8=", "\xfb\xff"},
      {"", ""},
      {"\n\r\n", ""},
      {"Zm9v\nYm\nE", std::nullopt, 5},  // padding still required
      {"Zm9v\n-_8", std::nullopt, 5},      // the URL-safe alphabet is refused
      {"Zm9v\r\nY mF", std::nullopt, 7}, // other blanks are not skipped
      {"Zm9v\tYmF", std::nullopt, 4},
  };
  for (const auto& c : cases) {
    auto r = Base64DecodeSkippingLineBreaks(c.text);
    if (c.plain) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(AsString(*r), *c.plain);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(Is(r.error(), ErrBase64));
      EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.badAt)) << c.text;
    }
  }
}

}  // namespace
}  // namespace kwo
