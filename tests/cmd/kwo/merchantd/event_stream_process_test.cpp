// A running `kwo merchantd` stopped by SIGTERM while event streams are open: the streams end with
// the stop's grace and the process exits 0.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "product/support/stream_client.h"

namespace kwo::product::testing {
namespace {

TEST(EventStreamProcess, SigtermWithOpenStreamsExitsCleanly) {
  MerchantdProcess p(Launch({"-admin-token", "admin-token"}));
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  auto reg = HttpCall("POST", p.URL("/api/v1/admin/register"), {{"Authorization", "Bearer admin-token"}},
                      R"({"name":"Shop"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  const std::string key = reg.JSON()["api_key"]["plaintext"];
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (int i = 0; i < 5; ++i) {
    streams.push_back(std::make_unique<StreamClient>(p.addr(), "/api/v1/stream",
                                                     std::vector<std::pair<std::string, std::string>>{{"X-API-Key", key}}));
    ASSERT_TRUE(streams.back()->Head().starts_with("HTTP/1.1 200")) << streams.back()->Head() << p.Output();
  }
  EXPECT_EQ(p.Terminate(), 0) << p.Output();
  // Each stream was ended by the service: its last chunk came, or the connection closed.
  for (auto& s : streams) {
    int pings = 0;
    while (s->NextChunk()) ++pings;
    EXPECT_LT(pings, 100);
  }
}

}  // namespace
}  // namespace kwo::product::testing
