// A pool file nested past the reading limit is refused as a file that is not JSON; one level
// inside the limit is read.
#include <gtest/gtest.h>

#include <string>

#include "kwopool/pool.h"

namespace kwo::kwopool {
namespace {

TEST(PoolDeepJSON, NestingPastTheLimitIsInvalid) {
  const struct {
    size_t depth;
    bool read;
  } cases[] = {{127, true}, {128, false}, {10000, false}};
  for (const auto& c : cases) {
    auto got = DecodeConfig(R"({"version":"v","x":)" + std::string(c.depth, '[') + std::string(c.depth, ']') + "}");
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
