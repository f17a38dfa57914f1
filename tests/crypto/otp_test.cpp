// HOTP against RFC 4226 appendix D and base32 against RFC 4648's examples (unpadded), plus the
// decoder's refusals: lengths no whole number of bytes leaves, characters outside the alphabet and
// non-zero leftover bits.
#include <gtest/gtest.h>

#include <string>

#include "crypto/otp.h"

namespace kwo::crypto {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Otp, HotpPublishedVectors) {
  const std::string secret = base32Encode(bytesOf("12345678901234567890"));
  ASSERT_EQ(secret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(*hotp(secret, i), want[i]) << i;
  EXPECT_EQ(*hotp(" gezdgnbvgy3tqojqgezdgnbvgy3tqojq\t", 1), "287082");
  EXPECT_FALSE(hotp("not base32!", 1));
}

TEST(Otp, Base32) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"},
               {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base32Encode(bytesOf(c.plain)), c.encoded);
    EXPECT_EQ(*base32Decode(c.encoded), c.plain);
  }
  // "MZ" and "MZXR" carry a stray bit after "f" and "fo": each byte string has one spelling.
  for (const char* bad : {"M", "MZX", "MZXW6Y", "MZ1Q", "mzxq", "MZ", "MZXR"})
    EXPECT_TRUE(Is(base32Decode(bad).error(), ErrBadBase32)) << bad;
  EXPECT_TRUE(constantTimeEqual("123456", "123456"));
  EXPECT_FALSE(constantTimeEqual("123456", "123457"));
  EXPECT_FALSE(constantTimeEqual("", "123456"));
}

}  // namespace
}  // namespace kwo::crypto
