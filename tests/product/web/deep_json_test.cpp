// Stored permission lists nested past the reading limit grant nothing, as any unreadable list.
#include <gtest/gtest.h>

#include <string>

#include "product/web/auth.h"

namespace kwo::product::web {
namespace {

TEST(DeepJSON, PermissionLists) {
  auto list = [](size_t depth) {
    return R"(["a",)" + std::string(depth, '[') + "\"b\"" + std::string(depth, ']') + "]";
  };
  // A nested entry is no permission: the whole list is refused either way, but only past the
  // limit without being read.
  EXPECT_TRUE(decodePermissions(list(126)).empty());
  EXPECT_TRUE(decodePermissions(list(10000)).empty());
  EXPECT_TRUE(decodePermissions(std::string(10000, '[')).empty());
  EXPECT_EQ(decodePermissions(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kwo::product::web
