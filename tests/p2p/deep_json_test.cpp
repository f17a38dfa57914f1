// The node's own files that a damaged disk or another program can change, read with JSON nested
// 10,000 deep inside an otherwise good document: refused as undecodable, as any broken file is,
// and read as usual one level inside the limit.
#include <gtest/gtest.h>

#include <string>

#include "p2p/addrman.h"
#include "p2p/node.h"

namespace kwo::p2p {
namespace {

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DeepJSON, PeerRecordsAndGatewayCache) {
  PeerRecord rec;
  rec.Address = "198.18.0.1:9";
  const std::string peer = EncodePeerRecord(rec);
  const std::string gateways = R"({"gateways":[{"name":"n","host":"h"}]})";
  auto withExtra = [](const std::string& doc, size_t depth) { return "{\"extra\":" + Nested(depth) + "," + doc.substr(1); };
  const struct {
    size_t depth;
    bool read;
  } cases[] = {{127, true}, {128, false}, {10000, false}};
  for (const auto& c : cases) {
    PeerRecord got;
    EXPECT_EQ(DecodePeerRecord(withExtra(peer, c.depth), &got), c.read) << c.depth;
    if (c.read) {
      EXPECT_EQ(got.Address, rec.Address);
    }
    EXPECT_EQ(parseRelayGatewayCache(withExtra(gateways, c.depth)).size(), c.read ? 1u : 0u) << c.depth;
  }
  PeerRecord none;
  EXPECT_FALSE(DecodePeerRecord(Nested(10000), &none));
  EXPECT_TRUE(parseRelayGatewayCache(Nested(10000)).empty());
}

}  // namespace
}  // namespace kwo::p2p
