// A vault file nested past the reading limit is refused with the reading limit's text; one level
// inside the limit is read.
#include <gtest/gtest.h>

#include <string>

#include "companion/vault_store.h"
#include "support/deep_json.h"

namespace kwo::companion {
namespace {

TEST(VaultFileDeepJSON, NestingPastTheLimitIsRefused) {
  for (const auto& c : kwo::testing::kMemberDepths) {
    auto got = parseVaultFile(R"({"email":"a@b.c","x":)" + kwo::testing::NestedArrays(c.depth) + "}");
    ASSERT_EQ(bool(got), c.read) << c.depth;
    if (got) {
      EXPECT_EQ(got->email, "a@b.c");
    } else {
      EXPECT_EQ(got.error().message(), "nesting deeper than 128 levels");
    }
  }
}

}  // namespace
}  // namespace kwo::companion
