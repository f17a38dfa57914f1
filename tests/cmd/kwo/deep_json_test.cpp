// The command's readers of outside JSON (genesis files and fetched genesis documents, seed-rollout
// documents, a node's RPC replies) given a document nested 10,000 deep: each refuses it with the
// text it gives any unreadable document; one level inside the limit reads as usual.
#include <gtest/gtest.h>

#include <string>

#include "cmd/kwo/genesis_flow.h"
#include "cmd/kwo/rpc_helpers.h"
#include "cmd/kwo/seed_json_read.h"
#include "support/deep_json.h"

namespace kwo::cmd {
namespace {

TEST(DeepJSON, CommandReaders) {
  for (const auto& c : kwo::testing::kMemberDepths) {
    SCOPED_TRACE(c.depth);
    const std::string x = kwo::testing::NestedArrays(c.depth);
    auto genesis = decodeGenesisJSON(R"({"net":"n","x":)" + x + "}");
    auto doc = parseJSONObject(R"({"a":1,"x":)" + x + "}", "inventory");
    auto reply = decodeRPCReply<statusResult>(R"({"result":{},"x":)" + x + "}");
    auto error = decodeRPCReply<statusResult>(R"({"error":{"code":1,"message":"m"},"x":)" + x + "}");
    if (c.read) {
      ASSERT_TRUE(genesis) << genesis.error().message();
      EXPECT_EQ(genesis->Net, "n");
      ASSERT_TRUE(doc) << doc.error().message();
      EXPECT_EQ((*doc)["a"], 1);
      EXPECT_TRUE(reply) << reply.error().message();
      ASSERT_FALSE(error);
      EXPECT_EQ(error.error().message(), "m");
      continue;
    }
    ASSERT_FALSE(genesis);
    EXPECT_EQ(genesis.error().message(), "genesis json: invalid JSON document");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), "decode inventory: invalid JSON");
    for (const auto* r : {&reply, &error}) {
      ASSERT_FALSE(*r);
      EXPECT_TRUE(Is(r->error(), ErrRPCReplyDecode));
      EXPECT_EQ(r->error().message(), "rpc reply decoding failed: nesting deeper than 128 levels");
    }
  }
}

}  // namespace
}  // namespace kwo::cmd
