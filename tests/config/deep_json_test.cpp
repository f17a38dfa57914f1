// A settings file nested past the reading limit is reported as a file that is not JSON (the node
// then runs on its defaults, as for any unreadable file); one level inside the limit is read.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace kwo::config {
namespace {

TEST(ConfigDeepJSON, NestingPastTheLimitIsInvalidJSON) {
  const struct {
    size_t depth;
    std::optional<std::string> err;
  } cases[] = {
      {127, std::nullopt},
      {128, "nesting deeper than 128 levels"},
      {10000, "nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    Config cfg = Default();
    const std::string text = R"({"storage":{"cache_mb":9},"x":)" + std::string(c.depth, '[') + std::string(c.depth, ']') + "}";
    EXPECT_EQ(decodeFile(cfg, text), c.err) << c.depth;
    if (!c.err) {
      EXPECT_EQ(cfg.Storage.CacheMB, 9);
    }
  }
}

}  // namespace
}  // namespace kwo::config
