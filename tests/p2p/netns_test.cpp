// Two nodes in namespaces of their own, joined by a veth pair: a real dial and the handshake both
// ways over addresses that are not loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include "netns_rig.h"
#include "rig.h"

using namespace kwo;
using namespace kwo::p2p;
using namespace kwo::p2p::testing;

namespace {

TEST(NetnsRigTest, TwoNodesOverAVethPair) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  BudgetScope budgets;
  LineLog log;
  std::vector<std::string> names;
  {
    NetnsRig rig(2);
    ASSERT_EQ(rig.Error(), "");
    names = {rig.Name(0), rig.Name(1)};
    for (const auto& n : names) EXPECT_NE(n.find("-" + std::to_string(::getpid()) + "-"), std::string::npos);
    {
      TestNode a, b;
      const std::string listen = rig.Addr(1, 0) + ":18444";
      ASSERT_TRUE(rig.RunIn(1, [&] { b.Start(listen); }));
      ASSERT_EQ(b.node->BoundAddr(), listen);
      ASSERT_TRUE(rig.RunIn(0, [&] {
        a.Start("");
        EXPECT_TRUE(a.node->dialAndHandle(listen));
      }));
      EXPECT_FALSE(log.WaitFor("peer handshake ok remote=" + listen + " inbound=false").empty());
      EXPECT_FALSE(log.WaitFor({"peer handshake ok remote=" + rig.Addr(0, 1) + ":", "inbound=true"}).empty());
      EXPECT_EQ(a.node->PeerAddrs(), std::vector<std::string>{listen});
      ASSERT_TRUE(WaitUntil([&] { return b.node->PeerCount() == 1; }));
      EXPECT_EQ(remoteIPOf(b.node->PeerAddrs()[0]), rig.Addr(0, 1));
    }
  }
  // Nothing of this run is left.
  for (const auto& n : NetnsRig::Listed()) EXPECT_TRUE(n != names[0] && n != names[1]) << n;
}

TEST(NetnsRigTest, RemovesNamespacesOfEndedRuns) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // A process id that is not running: a child that has been reaped.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string stale = std::string(NetnsRig::kPrefix) + std::to_string(gone) + "-0";
  const std::string mine = std::string(NetnsRig::kPrefix) + std::to_string(::getpid()) + "-7";
  // Removed on every way out of the test.
  struct Cleanup {
    std::vector<std::string> names;
    ~Cleanup() {
      for (auto& n : names) (void)NetnsRig::Run({"ip", "netns", "del", n});
    }
  } cleanup{{stale, mine}};
  ASSERT_EQ(NetnsRig::Run({"ip", "netns", "add", stale}), 0);
  ASSERT_EQ(NetnsRig::Run({"ip", "netns", "add", mine}), 0);
  {
    NetnsRig rig(1);
    ASSERT_EQ(rig.Error(), "");
    const auto listed = NetnsRig::Listed();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), stale), 0);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), mine), 1);  // its process still runs
  }
}

}  // namespace
