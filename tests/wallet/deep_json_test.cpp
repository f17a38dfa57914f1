// A wallet file nested past the reading limit is refused as unreadable JSON; one level inside the
// limit is read.
#include <gtest/gtest.h>

#include <string>

#include "wallet/ringwallet.h"
#include "support/deep_json.h"

namespace kwo::wallet {
namespace {

TEST(WalletFileDeepJSON, NestingPastTheLimitIsInvalid) {
  for (const auto& c : kwo::testing::kMemberDepths) {
    const std::string text = R"({"address":"kwo1x","x":)" + kwo::testing::NestedArrays(c.depth) + "}";
    auto got = DecodeRingWalletJSON(text);
    ASSERT_EQ(bool(got), c.read) << c.depth;
    if (got) {
      EXPECT_EQ(got->Address, "kwo1x");
    } else {
      EXPECT_EQ(got.error().message(), "invalid ringwallet json");
    }
  }
}

}  // namespace
}  // namespace kwo::wallet
