// The stall watchdog of a real node in the namespace rig, thresholds shortened to seconds: the node
// in the middle (B) dials two serving peers (A and C, one fixture chain behind both), takes their
// chain, then sees its tip stand still while both stay connected.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "chain/engine_calls.h"
#include "netns_rig.h"
#include "net/tcp.h"
#include "rig.h"

using namespace kwo;
using namespace kwo::p2p;
using namespace kwo::p2p::testing;
using namespace std::chrono_literals;

namespace {

// A listener in one namespace whose every connection becomes a serving ScriptedPeer of fx after
// answering the dialler's handshake.
class ServingListener {
 public:
  ServingListener(NetnsRig& rig, int ns, const std::string& addr, chain::testing::Node& fx, Bytes version)
      : fx_(fx), version_(std::move(version)) {
    EXPECT_TRUE(rig.RunIn(ns, [&] {
      auto ln = net::Listen(addr);
      EXPECT_TRUE(ln) << addr;
      if (ln) ln_ = std::move(*ln);
    }));
    if (ln_) accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~ServingListener() {
    if (ln_) ln_->Close();
    if (accept_.joinable()) accept_.join();
    std::lock_guard<std::mutex> lock(mu_);
    peers_.clear();  // each closes its link and joins its serving thread
  }
  size_t Accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return peers_.size();
  }

 private:
  void AcceptLoop() {
    while (true) {
      auto c = ln_->Accept();
      if (!c) return;
      auto p = ScriptedPeer::Adopt(std::move(*c), fx_.params.Magic);
      // The dialler speaks first; its other frames (an inv of its tip) may come before or after
      // its verack, so nothing but the opening version is waited for.
      if (p->NextCmd() != "version" || !p->Send("version", version_) || !p->Send("verack")) continue;
      p->StartServing(fx_);
      std::lock_guard<std::mutex> lock(mu_);
      peers_.push_back(std::move(p));
    }
  }
  chain::testing::Node& fx_;
  Bytes version_;
  std::unique_ptr<net::Listener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
};

Hash32 TipHash(chain::Chain& c) {
  chain::ReaderLock lock(c.engineMu);
  auto t = c.Tip();
  return t && *t ? (*t)->Hash : Hash32{};
}

TEST(WatchdogRig, StalledNodeEscalatesAndCatchesUp) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  BudgetScope budgets;
  InfoLog info;
  NetnsRig rig(3);  // A - B - C
  ASSERT_EQ(rig.Error(), "");
  // C sits in a second network group, so the dialer keeps both places filled.
  ASSERT_EQ(NetnsRig::Run({"ip", "-n", rig.Name(1), "addr", "add", "198.19.1.1/24", "dev", "kwo1a"}), 0);
  ASSERT_EQ(NetnsRig::Run({"ip", "-n", rig.Name(2), "addr", "add", "198.19.1.2/24", "dev", "kwo1b"}), 0);
  const std::string listenA = rig.Addr(0, 1) + ":18444", listenC = "198.19.1.2:18444";

  chain::testing::Node fx(QuietParams());
  const auto served = ServingChain(fx, 8, 0);
  TestNode b;
  ServingListener a(rig, 0, listenA, fx, b.Version());
  ServingListener c(rig, 2, listenC, fx, b.Version());

  Node& n = *b.node;
  n.Seeds = {listenA, listenC};
  n.MinPeers = 2;
  n.SyncPruneDetached = true;
  n.WatchdogEnable = true;
  n.WatchdogCheckEvery = 1s;
  n.WatchdogLevel1After = 2s;
  n.WatchdogLevel2After = 3s;
  n.WatchdogLevel3After = 4s;
  n.WatchdogRollbackN = 2;
  ASSERT_TRUE(rig.RunIn(1, [&] {
    b.Start("");
    EXPECT_TRUE(n.dialAndHandle(listenA));
    EXPECT_TRUE(n.dialAndHandle(listenC));
  }));
  ASSERT_TRUE(WaitUntil([&] { return TipHash(*b.chain.chain) == served.back(); }));

  // Level 1 asks every peer for headers; nothing new arrives.
  ASSERT_TRUE(WaitUntil([&] { return info.Count("[Watchdog] level 1") > 0; }));
  // Level 2 drops one of the two outbound peers; the dialer brings it back.
  ASSERT_TRUE(WaitUntil([&] { return info.Count("[Watchdog] level 2") > 0; }));
  ASSERT_TRUE(WaitUntil([&] { return a.Accepted() + c.Accepted() >= 3 && n.PeerCount() == 2; }));
  // Level 3 rewinds two blocks and keeps them although pruning of detached blocks is on.
  ASSERT_TRUE(WaitUntil([&] { return info.Count("[Watchdog] level 3") > 0; }));
  EXPECT_EQ(chain::HeadHeightOr(*b.chain.chain, -1), 6);
  {
    chain::ReaderLock lock(b.chain->engineMu);
    for (size_t i : {size_t(6), size_t(7)}) {
      auto bi = b.chain->GetBI(served[i]);
      auto raw = b.chain->RawBlockBytes(served[i]);
      ASSERT_TRUE(bi && raw);
      EXPECT_TRUE(bi->has_value() && raw->has_value()) << i;
    }
  }
  // The network moves on: the next level-1 round fetches the new block and the kept two rejoin.
  const auto next = ServingChain(fx, 1, 0, 9);
  ASSERT_TRUE(WaitUntil([&] { return TipHash(*b.chain.chain) == next.back(); }));
  EXPECT_EQ(chain::HeadHeightOr(*b.chain.chain, -1), 9);
  EXPECT_EQ(info.Count("[Watchdog] level 3"), 1u);  // the next rewind waits WatchdogRollbackMin
  b.node->Stop();
}

}  // namespace
