// A wallet file nested past the reading limit is refused as unreadable JSON; one level inside the
// limit is read.
#include <gtest/gtest.h>

#include <string>

#include "wallet/ringwallet.h"

namespace kwo::wallet {
namespace {

TEST(WalletFileDeepJSON, NestingPastTheLimitIsInvalid) {
  const struct {
    size_t depth;
    bool read;
  } cases[] = {{127, true}, {128, false}, {10000, false}};
  for (const auto& c : cases) {
    const std::string text = R"({"address":"kwo1x","x":)" + std::string(c.depth, '[') + std::string(c.depth, ']') + "}";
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
