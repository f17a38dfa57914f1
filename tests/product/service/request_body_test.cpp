#include "product/service/request_body.h"

#include <string>

#include <gtest/gtest.h>

namespace kwo::product::service {
namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RequestBody, DecodesFirstValueWithinTheWindow) {
  struct Case {
    std::string body;
    bool ok;
    std::string dump;  // compact form of the value read, when ok
  } cases[] = {
      {R"({"a":1,"b":"x"})", true, R"({"a":1,"b":"x"})"},
      {R"({"a":1} trailing garbage {)", true, R"({"a":1})"},
      {R"({"a":1}{"a":2})", true, R"({"a":1})"},
      {R"(  "text"  )", true, R"("text")"},
      {R"({"a":1,"a":2})", true, R"({"a":2})"},
      {"", false, ""},
      {"   ", false, ""},
      {R"({"a":)", false, ""},
      {R"({"a" 1})", false, ""},
      {"nul", false, ""},
      {nested(64), true, nested(64)},
      {nested(65), false, ""},
      {std::string(100000, '['), false, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeRequestBody(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body.substr(0, 80);
    if (r && c.ok) {
      EXPECT_EQ(r->dump(), c.dump);
    }
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrBadJSON));
    }
  }
}

TEST(RequestBody, ReadsOnlyTheFirstMebibyte) {
  // A value that closes inside the window decodes whatever follows; one that needs bytes past the
  // window is bad JSON even though the whole body would parse.
  std::string pad(kMaxRequestBodyBytes, ' ');
  std::string inside = R"({"k":"v"})" + pad;
  ASSERT_TRUE(DecodeRequestBody(inside).has_value());
  std::string past = pad.substr(0, kMaxRequestBodyBytes - 4) + R"({"k":"v"})";
  auto r = DecodeRequestBody(past);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrBadJSON));
}

TEST(RequestBody, MemberReadersAreLenientAboutAbsenceAndStrictAboutType) {
  auto doc = DecodeRequestBody(
      R"({"s":"x","n":-5,"u":18446744073709551615,"b":true,"z":null,"f":1.5,"big":9223372036854775808})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*StringMember(*doc, "s"), "x");
  EXPECT_EQ(*StringMember(*doc, "missing"), "");
  EXPECT_EQ(*StringMember(*doc, "z"), "");
  EXPECT_FALSE(StringMember(*doc, "n").has_value());
  EXPECT_EQ(*IntMember(*doc, "n"), -5);
  EXPECT_EQ(*IntMember(*doc, "missing"), 0);
  EXPECT_FALSE(IntMember(*doc, "f").has_value());
  EXPECT_FALSE(IntMember(*doc, "big").has_value());
  EXPECT_FALSE(IntMember(*doc, "s").has_value());
  EXPECT_EQ(*UintMember(*doc, "u"), 18446744073709551615ull);
  EXPECT_FALSE(UintMember(*doc, "n").has_value());
  EXPECT_EQ(*BoolMember(*doc, "b"), true);
  EXPECT_EQ(*BoolMember(*doc, "missing"), false);
  EXPECT_FALSE(BoolMember(*doc, "s").has_value());
  // A body that is not an object has no members: every reader gives the empty value.
  auto arr = DecodeRequestBody("[1]");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(*StringMember(*arr, "s"), "");
}

}  // namespace
}  // namespace kwo::product::service
