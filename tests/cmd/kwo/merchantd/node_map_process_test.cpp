// The node map and the miner packages of a running `kwo merchantd`, over real HTTP: settings from
// the process environment, a heartbeat signed with a key OpenSSL makes here and listed by the map,
// and a package file written by the test.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "product/support/heartbeat_key.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "product/web/node_map.h"
#include "support/tempdir.h"

namespace kwo::product::testing {
namespace {

namespace fs = std::filesystem;

// Prepares a key file, a package directory and one registry entry, then starts a single service
// that gets all three through its environment. A signed heartbeat is posted, repeated unchanged,
// and then looked for in the node list next to the configured node. The accepted post has to come
// before the list is read, because the list is expected to hold both nodes. The package routes
// come last and depend only on the file written at the start.
TEST(MerchantdNodeMap, SignedHeartbeatListedAndPackageServed) {
  kwo::testing::TempDir files;
  const HeartbeatKey key;
  const std::string& xml = key.xml();
  const std::string keys = files / "trusted.xml";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the process is launched.
  std::ofstream(keys) << xml << "\n";
  const std::string miner = files / "miner";
  fs::create_directories(miner);
  std::ofstream(miner + "/kwo_obrin_node_miner_linux_amd64_r1c13_download_hub.tar.gz", std::ios::binary)
      << "linux package";

  MerchantdProcess p(Launch({}, {{"KWO_GYL_MINER_TRUSTED_KEYS_FILE", keys},
                                 {"KWO_OBRIN_MINER_DOWNLOAD_DIR", miner},
                                 {"KWO_GYL_NODE_REGISTRY", "eu-1|EU|Europa|Europe|Europe|Relay|50.1|8.7|relay|cyan"}}));
  ASSERT_TRUE(p.WaitListening()) << p.Output();

  web::GylMinerHeartbeatRequest hb;
  hb.id = "rig-1";
  hb.code = "RIG";
  hb.name = "Rig";
  hb.region = "Asia";
  hb.lat = 35.0;
  hb.lon = 139.0;
  hb.signedAtUnix = std::time(nullptr);
  hb.nonce = "first";
  const nlohmann::json body = key.SignedBody(hb);
  auto r = HttpCall("POST", p.URL("/api/v1/gyl-chain/miner-heartbeat"), {}, body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The same bytes, with the same nonce and time, are refused the second time, so a signed
  // heartbeat is good for one use.
  EXPECT_EQ(HttpCall("POST", p.URL("/api/v1/gyl-chain/miner-heartbeat"), {}, body.dump()).status, 401);

  auto list = HttpCall("GET", p.URL("/api/v1/gyl-chain/nodes"));
  ASSERT_EQ(list.status, 200) << list.body;
  const auto nodes = list.JSON()["nodes"];
  // A fatal check, because the lines below index the second row.
  ASSERT_EQ(nodes.size(), 2u) << list.body;
  EXPECT_EQ(nodes[0]["id"], "eu-1");
  EXPECT_EQ(nodes[1]["id"], "rig-1");
  EXPECT_EQ(nodes[1]["sort"], 90);
  // The heartbeat arrived over loopback, and the caller's address must not appear anywhere in the
  // list.
  EXPECT_EQ(list.body.find("127.0.0.1"), std::string::npos);

  // The URL ends in latest while the file on disk carries r1c13_download_hub, so getting the
  // written bytes back shows that the service mapped one name to the other.
  auto pkg = HttpCall("GET", p.URL("/downloads/kwo/obrin-node-miner/linux-amd64/kwo_obrin_node_miner_linux_amd64_latest.tar.gz"));
  ASSERT_EQ(pkg.status, 200) << pkg.body;
  EXPECT_EQ(pkg.body, "linux package");
  auto all = HttpCall("GET", p.URL("/api/v1/gyl-chain/miner-downloads"));
  EXPECT_EQ(all.JSON()["ok"], true);
  EXPECT_EQ(HttpCall("GET", p.URL("/api/v1/gyl-chain/miner-download")).JSON()["ok"], false);
}

}  // namespace
}  // namespace kwo::product::testing
