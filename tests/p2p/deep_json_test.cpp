// The node's own files that a damaged disk or another program can change, read with JSON nested
// 10,000 deep inside an otherwise good document: refused as undecodable, as any broken file is,
// and read as usual one level inside the limit.
#include <gtest/gtest.h>

#include <string>

#include "p2p/addrman.h"
#include "p2p/node.h"
#include "support/deep_json.h"

namespace kwo::p2p {
namespace {

TEST(DeepJSON, PeerRecordsAndGatewayCache) {
  PeerRecord rec;
  rec.Address = "198.18.0.1:9";
  const std::string peer = EncodePeerRecord(rec);
  const std::string gateways = R"({"gateways":[{"name":"n","host":"h"}]})";
  auto withExtra = [](const std::string& doc, size_t depth) { return "{\"extra\":" + kwo::testing::NestedArrays(depth) + "," + doc.substr(1); };
  for (const auto& c : kwo::testing::kMemberDepths) {
    PeerRecord got;
    EXPECT_EQ(DecodePeerRecord(withExtra(peer, c.depth), &got), c.read) << c.depth;
    if (c.read) {
      EXPECT_EQ(got.Address, rec.Address);
    }
    EXPECT_EQ(parseRelayGatewayCache(withExtra(gateways, c.depth)).size(), c.read ? 1u : 0u) << c.depth;
  }
  PeerRecord none;
  EXPECT_FALSE(DecodePeerRecord(kwo::testing::NestedArrays(10000), &none));
  EXPECT_TRUE(parseRelayGatewayCache(kwo::testing::NestedArrays(10000)).empty());
}

}  // namespace
}  // namespace kwo::p2p
