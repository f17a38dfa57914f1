// The self-report routes of a running `kwo merchantd` against the scriptable node: the health
// document as a client sees it, and the runtime loop's passes reaching the metrics page.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "product/support/fake_node.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"

namespace kwo::product::testing {
namespace {

TEST(MerchantdHealth, HealthAndThePassOnTheMetricsPage) {
  FakeNode node;
  node.Script("getblockcount", {FakeNodeReply::Result(777)});
  MerchantdProcess p(Launch({"-rpc", node.URL(), "-background-sync-interval", "100ms"}));
  ASSERT_TRUE(p.WaitListening());

  auto health = HttpCall("GET", p.URL("/healthz"));
  ASSERT_EQ(health.status, 200) << health.body;
  const auto j = health.JSON();
  EXPECT_EQ(j.size(), 46u);
  EXPECT_EQ(j["block_count"], 777);
  EXPECT_EQ(j["raw_tx_submit_path"], "current_release_raw_tx_b64_only");
  EXPECT_EQ(j["background_sync_interval_seconds"], 0);

  // The runtime loop runs its first pass one interval after the start; wait until one shows.
  HttpReply metrics;
  for (int i = 0; i < 600; ++i) {
    metrics = HttpCall("GET", p.URL("/metrics"));
    if (metrics.body.find("kwo_runtime_last_pass_age_seconds ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("kwo_runtime_last_pass_age_seconds "), std::string::npos) << metrics.body;
  EXPECT_EQ(metrics.body.find("kwo_runtime_last_pass_timestamp -62135596800"), std::string::npos);
  EXPECT_NE(metrics.body.find("kwo_block_height 777\n"), std::string::npos);
  EXPECT_EQ(p.Terminate(), 0);
}

}  // namespace
}  // namespace kwo::product::testing
