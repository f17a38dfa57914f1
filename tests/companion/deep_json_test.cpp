// A vault file nested past the reading limit is refused with the reading limit's text; one level
// inside the limit is read.
#include <gtest/gtest.h>

#include <string>

#include "companion/vault_store.h"

namespace kwo::companion {
namespace {

TEST(VaultFileDeepJSON, NestingPastTheLimitIsRefused) {
  const struct {
    size_t depth;
    bool read;
  } cases[] = {{127, true}, {128, false}, {10000, false}};
  for (const auto& c : cases) {
    auto got = parseVaultFile(R"({"email":"a@b.c","x":)" + std::string(c.depth, '[') + std::string(c.depth, ']') + "}");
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
