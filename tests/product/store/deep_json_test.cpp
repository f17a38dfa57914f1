// Uploaded workspace exports and stored records nested past their reading limits are refused as
// any unreadable document is; one level inside the limit is read.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "product/store/stored_json.h"
#include "product/store/workspace_export.h"

namespace kwo::product::store {
namespace {

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DeepJSON, ExportFilesAndStoredRecords) {
  const std::string file = R"({"version":"1","type":"t","label":"Daily")";
  const struct {
    size_t depth;
    bool read;
  } cases[] = {{127, true}, {128, false}, {10000, false}};
  for (const auto& c : cases) {
    auto f = ParseWorkspaceExportFile(file + ",\"x\":" + Nested(c.depth) + "}");
    ASSERT_EQ(bool(f), c.read) << c.depth;
    if (f) {
      EXPECT_EQ(f->Label, "Daily");
    } else {
      EXPECT_EQ(f.error().message(), "invalid workspace export document");
    }
  }
  // Stored records keep their own, lower limit.
  EXPECT_TRUE(DecodeJSONBounded(R"({"a":)" + Nested(kMaxJSONDepth - 1) + "}"));
  EXPECT_FALSE(DecodeJSONBounded(R"({"a":)" + Nested(kMaxJSONDepth) + "}"));
  EXPECT_FALSE(DecodeJSONBounded(Nested(10000)));
  EXPECT_FALSE(DecodeJSONBounded("[1"));
  EXPECT_EQ(json::Marshal(*DecodeJSONBounded(R"({"b":1,"a":[2]})")), R"({"b":1,"a":[2]})");
}

}  // namespace
}  // namespace kwo::product::store
