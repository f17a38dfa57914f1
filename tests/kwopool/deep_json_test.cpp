// A pool file nested past the reading limit is refused as a file that is not JSON; one level
// inside the limit is read.
#include <gtest/gtest.h>

#include <string>

#include "kwopool/pool.h"
#include "support/deep_json.h"

namespace kwo::kwopool {
namespace {

TEST(PoolDeepJSON, NestingPastTheLimitIsInvalid) {
  for (const auto& c : kwo::testing::kMemberDepths) {
    auto got = DecodeConfig(R"({"version":"v","x":)" + kwo::testing::NestedArrays(c.depth) + "}");
    ASSERT_EQ(bool(got), c.read) << c.depth;
    if (got) {
      EXPECT_EQ(got->Version, "v");
    } else {
      EXPECT_EQ(got.error().message(), "pool config: invalid JSON");
    }
  }
}

}  // namespace
}  // namespace kwo::kwopool
