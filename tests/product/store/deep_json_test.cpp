// Uploaded workspace exports and stored records nested past their reading limits are refused as
// any unreadable document is; one level inside the limit is read.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "product/store/stored_json.h"
#include "product/store/workspace_export.h"
#include "support/deep_json.h"

namespace kwo::product::store {
namespace {

TEST(DeepJSON, ExportFilesAndStoredRecords) {
  const std::string file = R"({"version":"1","type":"t","label":"Daily")";
  for (const auto& c : kwo::testing::kMemberDepths) {
    auto f = ParseWorkspaceExportFile(file + ",\"x\":" + kwo::testing::NestedArrays(c.depth) + "}");
    ASSERT_EQ(bool(f), c.read) << c.depth;
    if (f) {
      EXPECT_EQ(f->Label, "Daily");
    } else {
      EXPECT_EQ(f.error().message(), "invalid workspace export document");
    }
  }
  // Stored records keep their own, lower limit.
  EXPECT_TRUE(DecodeJSONBounded(R"({"a":)" + kwo::testing::NestedArrays(kMaxJSONDepth - 1) + "}"));
  EXPECT_FALSE(DecodeJSONBounded(R"({"a":)" + kwo::testing::NestedArrays(kMaxJSONDepth) + "}"));
  EXPECT_FALSE(DecodeJSONBounded(kwo::testing::NestedArrays(10000)));
  EXPECT_FALSE(DecodeJSONBounded("[1"));
  EXPECT_EQ(json::Marshal(*DecodeJSONBounded(R"({"b":1,"a":[2]})")), R"({"b":1,"a":[2]})");
}

}  // namespace
}  // namespace kwo::product::store
