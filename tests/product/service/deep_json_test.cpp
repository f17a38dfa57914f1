// Stored workflow documents and whole request bodies nested past their reading limits are refused
// with the texts any unreadable document gets; one level inside the limit is read.
#include <gtest/gtest.h>

#include <string>

#include "product/service/preparation.h"
#include "product/service/request_body.h"
#include "support/deep_json.h"

namespace kwo::product::service {
namespace {

TEST(DeepJSON, WorkflowDocuments) {
  for (const auto& c : kwo::testing::kMemberDepths) {
    auto wf = unmarshalPreparationWorkflow(R"({"stage":2,"extra":)" + kwo::testing::NestedArrays(c.depth) + "}");
    ASSERT_EQ(bool(wf), c.read) << c.depth;
    if (wf) {
      EXPECT_EQ(wf->Stage, 2);
    } else {
      EXPECT_TRUE(Is(wf.error(), ErrWorkflowNotObject));
      EXPECT_EQ(wf.error().message(), "nesting deeper than 128 levels");
    }
  }
}

TEST(DeepJSON, WholeRequestBodies) {
  const struct {
    size_t depth;
    bool read;
  } cases[] = {{63, true}, {64, false}, {10000, false}};
  for (const auto& c : cases) {
    auto v = DecodeWholeRequestBody(R"({"a":)" + kwo::testing::NestedArrays(c.depth) + "}");
    ASSERT_EQ(bool(v), c.read) << c.depth;
    if (!v) {
      EXPECT_TRUE(Is(v.error(), ErrBadJSON));
      EXPECT_EQ(v.error().message(), "bad json: nesting deeper than 64 levels");
    }
    EXPECT_EQ(bool(DecodeRequestBody(R"({"a":)" + kwo::testing::NestedArrays(c.depth) + "}")), c.read) << c.depth;
  }
  auto bad = DecodeWholeRequestBody(R"({"a":1} x)");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("bad json: [json.exception.parse_error.101]")) << bad.error().message();
}

}  // namespace
}  // namespace kwo::product::service
