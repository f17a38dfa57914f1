// A real `kwo client-scannerd` on loopback whose connection table one local client fills with
// kept-alive connections: a new client must still be answered.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "companion/server.h"
#include "companion/support/companion_process.h"
#include "http/raw_client.h"
#include "product/support/kwo_process.h"

namespace kwo::companion {
namespace {

using http::testing::RawClient;
using product::testing::FreeLoopbackPort;
using product::testing::KwoProcess;

using testing::kCompanionReady;

TEST(CompanionSlots, HeldKeptAliveConnectionsLeaveRoomForANewClient) {
  const std::string addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  KwoProcess c("client-scannerd", kCompanionReady);
  c.Start({"-listen", addr});
  ASSERT_TRUE(c.WaitReady());
  const std::string get = "GET /health HTTP/1.1\r\nHost: " + addr + "\r\n\r\n";

  // More kept-alive connections than the companion's table holds, each with one request sent; those
  // that were answered stay open and silent.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_unique<RawClient>(addr));
    ASSERT_TRUE(held.back()->ok());
    ASSERT_TRUE(held.back()->Send(get));
  }

  RawClient fresh(addr);
  ASSERT_TRUE(fresh.Send(get));
  fresh.conn().SetReadDeadline(net::DeadlineIn(std::chrono::seconds(5)));
  const auto start = std::chrono::steady_clock::now();
  auto r = fresh.Read();
  ASSERT_TRUE(r) << "no answer while another client holds the connections";
  EXPECT_EQ(r->status, 200);
  RecordProperty("answer_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start).count()));
}

// A body announced at 2e18 bytes is refused on its head on every path, and the companion stays up.
TEST(CompanionSlots, HugeAnnouncedBodiesAre413OnEveryRoute) {
  const std::string addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  KwoProcess c("client-scannerd", kCompanionReady);
  c.Start({"-listen", addr});
  ASSERT_TRUE(c.WaitReady());
  for (const Route& route : routeTable()) {
    auto r = http::testing::AnnounceHugeBody(addr, "POST", route.path);
    ASSERT_TRUE(r) << route.path << ": no answer";
    EXPECT_EQ(r->status, 413) << route.path;
  }
  RawClient fresh(addr);
  ASSERT_TRUE(fresh.Send("GET /health HTTP/1.1\r\nHost: " + addr + "\r\n\r\n"));
  fresh.conn().SetReadDeadline(net::DeadlineIn(std::chrono::seconds(10)));
  auto r = fresh.Read();
  ASSERT_TRUE(r) << "the companion stopped answering";
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace kwo::companion
