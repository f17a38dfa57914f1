/*
 * Feeds a table of raw "params" values to Params and compares its string, signed and unsigned
 * readings. Elements that don't fit the asked type become an empty string or zero instead of an
 * error, so the lists stay aligned by index; anything but an array reads as empty.
 */
#include "rpc/params.h"

#include <gtest/gtest.h>

namespace kwo::rpc {
namespace {

TEST(RpcParams, LenientDecoding) {
  const struct {
    const char* raw;  // nullptr: params absent
    std::vector<std::string> strings;
    std::vector<int64_t> ints;
    std::vector<uint64_t> uints;
  } cases[] = {
      {nullptr, {}, {}, {}},
      {"null", {}, {}, {}},
      {R"("abc")", {}, {}, {}},
      {R"({"a":1})", {}, {}, {}},
      {"[]", {}, {}, {}},
      {R"(["a", 5, null, "b"])", {"a", "", "", "b"}, {0, 5, 0, 0}, {0, 5, 0, 0}},
      {"[-3, 2.5, 1e2, 1.0, 7]", {"", "", "", "", ""}, {-3, 0, 0, 0, 7}, {0, 0, 0, 0, 7}},
      {"[9223372036854775807, 9223372036854775808, 18446744073709551615, 18446744073709551616]",
       {"", "", "", ""},
       {9223372036854775807, 0, 0, 0},
       {9223372036854775807u, 9223372036854775808u, 18446744073709551615u, 0}},
      {"[true, [1], {}]", {"", "", ""}, {0, 0, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    // A default-constructed json is null, so the absent row and the "null" row give Params the
    // same value.
    const nlohmann::json raw = c.raw ? nlohmann::json::parse(c.raw) : nlohmann::json();
    const Params p(raw);
    EXPECT_EQ(p.Strings(), c.strings) << (c.raw ? c.raw : "absent");
    EXPECT_EQ(p.Int64s(), c.ints) << (c.raw ? c.raw : "absent");
    EXPECT_EQ(p.Uint64s(), c.uints) << (c.raw ? c.raw : "absent");
    // One entry per element in each list, unfit ones included.
    EXPECT_EQ(p.Values().size(), c.strings.size());
  }
}

}  // namespace
}  // namespace kwo::rpc
