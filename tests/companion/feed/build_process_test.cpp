// "/build-transfer" through a real `kwo client-scannerd` process: the companion starts itself as the
// one-shot child, which starts itself as a candidate child; wallet A pays wallet B over the shared
// chain's records. The companion's PATH holds a planted "kwo" that must never run, and neither the
// answers nor the crash log may hold the mnemonic.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "companion/support/companion_process.h"
#include "product/support/chain_capture.h"
#include "product/support/http_call.h"
#include "support/tempdir.h"

namespace kwo::companion {
namespace {

using Json = nlohmann::json;
using product::testing::CaptureSharedChain;
using product::testing::HttpCall;
using product::testing::HttpReply;
using product::testing::SharedChain;
using testing::CompanionProcess;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(BuildTransferProcess, RealChildrenBuildAndAPlantedKwoNeverRuns) {
  const SharedChain& c = CaptureSharedChain();
  ASSERT_EQ(c.records.size(), 64u);

  kwo::testing::TempDir planted;
  const std::string marker = planted / "planted-ran";
  const std::string fake = planted / "kwo";
  std::ofstream(fake) << "#!/bin/sh\ntouch " << marker << "\nexit 0\n";
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  CompanionProcess companion({}, {{"PATH", planted.path() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(companion.WaitReady());

  Json body{{"network", "mainnet"},        {"from_address", c.walletA.Address},
            {"address", ""},               {"mnemonic", c.walletA.Mnemonic},
            {"to_address", c.walletB.Address}, {"amount", 1000},
            {"outputs", c.records},        {"total_outs", c.records.size()},
            {"tip_height", c.tipHeight()}};
  const HttpReply ok = HttpCall("POST", companion.URL("/build-transfer"), {{"Content-Type", "application/json"}},
                                body.dump());
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 2000);
  const Json a = ok.JSON();
  const std::string hex = a["raw_tx_hex"];
  EXPECT_FALSE(hex.empty());
  EXPECT_EQ(a["raw_tx_bytes"], hex.size() / 2);
  EXPECT_EQ(a["txid"].get<std::string>().size(), 64u);
  EXPECT_EQ(a["wtxid"].get<std::string>().size(), 64u);
  EXPECT_GT(a["fee"].get<uint64_t>(), 0u);
  EXPECT_TRUE(a["selected_gidx"].is_number());
  EXPECT_EQ(a["build_transfer_subprocess"], true);
  EXPECT_EQ(a["client_signed"], true);
  EXPECT_FALSE(a.contains("tx_version"));
  EXPECT_FALSE(a.contains("raw_tx_hex_parent_ipc_only"));

  // More than any single output holds: refused by the one-shot child before any candidate runs.
  body["amount"] = uint64_t(1) << 62;
  const HttpReply bad = HttpCall("POST", companion.URL("/build-transfer"), {{"Content-Type", "application/json"}},
                                 body.dump());
  ASSERT_EQ(bad.status, 502) << bad.body;
  const Json b = bad.JSON();
  EXPECT_NE(b["error"].get<std::string>().find(" Last error: insufficient local balance: need="), std::string::npos)
      << b["error"];
  EXPECT_EQ(b["no_broadcast"], true);
  ASSERT_TRUE(b.contains("crash_log"));
  const std::string logPath = b["crash_log"];
  EXPECT_TRUE(logPath.starts_with(companion.cacheDir() + "/KWO/Companion/logs/build-transfer-")) << logPath;

  EXPECT_FALSE(std::filesystem::exists(marker)) << "a kwo found through PATH ran";
  const std::string someWords = c.walletA.Mnemonic.substr(0, c.walletA.Mnemonic.find(' ', 20));
  for (const std::string& text : {ok.body, bad.body, slurp(logPath), companion.Output()})
    EXPECT_EQ(text.find(someWords), std::string::npos);
}

}  // namespace
}  // namespace kwo::companion
