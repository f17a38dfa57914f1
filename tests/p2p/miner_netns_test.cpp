// The miner thread on a real node in the rig: A mines from genesis with jitters off and peers
// required, B (connected to A, also at genesis) follows A's chain.
#include <gtest/gtest.h>

#include <thread>

#include "addr/addr.h"
#include "cmd/kwo/mine.h"
#include "netns_rig.h"
#include "node_support.h"
#include "rig.h"
#include "stealth/stealth.h"

using namespace kwo;
using namespace kwo::p2p;
using namespace kwo::p2p::testing;

namespace {

int64_t TipHeight(chain::Chain& c) {
  chain::ReaderLock lock(c.engineMu);
  auto h = c.TipHeight();
  return h ? *h : -1;
}

Hash32 Head(chain::Chain& c) {
  chain::ReaderLock lock(c.engineMu);
  auto h = c.Head();
  return h ? *h : Hash32{};
}

TEST(MinerRig, NewNetworkStartsAndThePeerFollows) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  BudgetScope budgets;
  NetnsRig rig(2);  // A - B
  ASSERT_EQ(rig.Error(), "");
  TestNode a, b;
  // B fetches A's blocks with getdata; until the node answers it there is nothing to follow.
  if (!a.node->msgHandlers.contains("getdata")) GTEST_SKIP() << "the node does not answer getdata yet";
  const std::string listenA = rig.Addr(0, 1) + ":18444";
  ASSERT_TRUE(rig.RunIn(0, [&] { a.Start(listenA); }));
  ASSERT_TRUE(rig.RunIn(1, [&] {
    b.Start("");
    EXPECT_TRUE(b.node->dialAndHandle(listenA));
  }));
  ASSERT_TRUE(WaitUntil([&] { return a.node->PeerCount() == 1; }));

  const params::ChainParams mainnet = params::Active(std::string(params::Mainnet));
  const Bytes key = stealth::MLKEM768KeypairFromSeed(Bytes(64, 3)).value().public_key;
  cmd::MinerConfig cfg;
  cfg.StartupJitter = std::chrono::nanoseconds(0);
  cfg.TickJitter = std::chrono::nanoseconds(0);
  cfg.RequirePeers = true;
  cfg.SyncSafe = true;
  cfg.MinTipAge = std::chrono::nanoseconds(0);
  cfg.Chain = a.chain.chain.get();
  cfg.Params = &a.chain.params;
  cfg.Target = {Bytes{0x51}, addr::EncodeRingAddress(&mainnet, addr::RingAddress{key}).value()};
  cfg.Interval = std::chrono::milliseconds(50);
  cfg.Threads = 2;
  Context stop = Context::WithCancel(Context::Background());
  Node* published = a.node.get();
  std::thread miner([&] { cmd::runMiner(cfg, [&] { return published; }, stop); });
  struct Join {
    Context& stop;
    std::thread& t;
    ~Join() {
      stop.Cancel();
      if (t.joinable()) t.join();
    }
  } join{stop, miner};

  ASSERT_TRUE(WaitUntil([&] { return TipHeight(*a.chain.chain) >= 3; })) << "A mined nothing";
  stop.Cancel();
  miner.join();
  const Hash32 headA = Head(*a.chain.chain);
  EXPECT_TRUE(WaitUntil([&] { return Head(*b.chain.chain) == headA; }))
      << "B at height " << TipHeight(*b.chain.chain) << ", A at " << TipHeight(*a.chain.chain);
}

}  // namespace
