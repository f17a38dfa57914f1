// What one peer's word cannot do to a node: hold its miner back with headers it has not proven,
// make it refuse another peer or skip a dial by repeating that peer's version nonce, or take the
// address budget for good.
#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/kwo/mine.h"
#include "p2p/addrman.h"
#include "pow/pow.h"
#include "rig.h"

namespace kwo::p2p::testing {
namespace {

using namespace std::chrono_literals;

class PeerClaimsTest : public ::testing::Test {
 protected:
  BudgetScope budgets;
  LineLog log;
};

Bytes VersionWithNonce(const TestNode& t, uint64_t nonce) {
  return EncodeVersionV3(kProtoVersion, t.chain.params.DefaultPort, ChainIDTag(t.chain.params.ChainID),
                         *hash::ParseHex32LE(t.chain.params.GenesisHashHex), nonce);
}

TEST_F(PeerClaimsTest, HeadersWithoutProofOfWorkNeverHoldTheMinerBack) {
  ManualClock clock(SystemClock::Instance().Now());
  TestNode t(clock);
  t.Extend(5);
  t.Start();
  auto x = ScriptedPeer::Dial(t.node->BoundAddr(), 7, t.Magic());
  ASSERT_TRUE(x);
  x->Handshake(t.Version());
  chain::BlockIndex tip;
  {
    chain::ReaderLock lock(t.chain->engineMu);
    tip = t.chain.TipBI();
  }
  auto gate = [&] { return cmd::mineHotplugSyncSafe(t.node.get(), true, true, 0, 0ns); };
  ASSERT_TRUE(gate().Allowed) << gate().Reason;
  // 2,000 headers on the tip from a peer that dialled in: only what carries proof of work counts,
  // and a proven tip that is never delivered stops counting after a while.
  struct Case {
    const char* name;
    int proven;
    std::string reason;  // of the gate right after the headers; empty: allowed
  } cases[] = {
      {"none proven", 0, ""},
      {"the first proven", 1, "sync-safe gate lag=1 max_lag=0 local=5 remote=6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(x->Send("headers", EncodeHeaders(HeaderChain(t.chain.params, tip, 2'000, 90, c.proven))));
    x->Sync(t.Version());
    const auto d = gate();
    EXPECT_EQ(d.Allowed, c.reason.empty()) << d.Reason;
    EXPECT_TRUE(d.Reason.starts_with(c.reason)) << d.Reason;
    // The same headers again renew nothing.
    clock.Advance(kTipClaimLife - 1s);
    ASSERT_TRUE(x->Send("headers", EncodeHeaders(HeaderChain(t.chain.params, tip, 2'000, 90, c.proven))));
    x->Sync(t.Version());
    clock.Advance(1s);
    EXPECT_TRUE(gate().Allowed) << gate().Reason;
  }
}

TEST_F(PeerClaimsTest, ARepeatedNonceNeitherRefusesAPeerNorStopsADial) {
  TestNode a, b;
  a.Start();
  b.Start();
  const std::string addrA = a.node->BoundAddr(), addrB = b.node->BoundAddr();
  // Another host says it is A at B before A connects: B still takes A in.
  auto x = ScriptedPeer::Dial(addrB, 7, b.Magic());
  ASSERT_TRUE(x);
  x->Handshake(VersionWithNonce(b, a.node->VersionNonce));
  ASSERT_TRUE(a.node->dialAndHandle(addrB));
  EXPECT_FALSE(log.WaitFor("peer handshake ok remote=" + addrB + " inbound=false").empty());
  EXPECT_TRUE(WaitUntil([&] { return b.node->PeerCount() == 2 && a.node->PeerCount() == 1; }));
  // Another host holding a connection at A says it is B: A still dials B once its link to B ends.
  auto y = ScriptedPeer::Dial(addrA, 8, a.Magic());
  ASSERT_TRUE(y);
  y->Handshake(VersionWithNonce(a, b.node->VersionNonce));
  auto link = a.ConnOf(addrB);
  ASSERT_TRUE(link);
  link->Close();
  ASSERT_TRUE(WaitUntil([&] { return a.ConnOf(addrB) == nullptr; }));
  ASSERT_TRUE(a.node->dialAndHandle(addrB));
  EXPECT_TRUE(WaitUntil([&] { return log.Count({"peer handshake ok remote=" + addrB + " inbound=false"}) == 2; }));
  EXPECT_EQ(log.Count({"dial skipped"}), 0u);
  EXPECT_EQ(log.Count({"duplicate_peer"}), 0u);
  EXPECT_TRUE(WaitUntil([&] { return a.node->PeerCount() == 2; }));
}

// 64 sender groups fill the budget of announced addresses; a 65th group's address is still taken,
// drawn among the first dial candidates, and the budget empties once its entries are old.
TEST_F(PeerClaimsTest, TheAddressBudgetMakesRoomAndEveryGroupIsDrawn) {
  ManualClock clock(T0());
  TestNode t(clock);  // never started: no maintenance task dials (and so drops) what the test counts
  std::vector<std::unique_ptr<ScriptedPeer>> senders;
  auto announce = [&](int group, const std::vector<NetAddr>& addrs) {
    auto pipe = net::Pipe("198.18.1.1:18444", "10." + std::to_string(group) + ".0.1:5000");
    ASSERT_TRUE(pipe);
    auto p = ScriptedPeer::Adopt(std::move(pipe->second), t.Magic());
    t.node->adoptConnection(std::move(pipe->first), true);
    p->Handshake(t.Version());
    ASSERT_TRUE(p->Send("addr", EncodeAddr(addrs)));
    p->Sync(t.Version());
    senders.push_back(std::move(p));
  };
  const int groups = int(kMaxLearntAddrs / kMaxLearntPerSourceGroup);
  for (int g = 0; g < groups; g++) {
    std::vector<NetAddr> many;
    for (size_t i = 0; i < kMaxLearntPerSourceGroup; i++) {
      many.push_back({Bytes{100, uint8_t(g), uint8_t(i), 1}, 9});
    }
    announce(g, many);
  }
  EXPECT_EQ(t.node->addrMan->Size(), kMaxLearntAddrs);
  const std::string z = "200.1.1.1:9";
  announce(200, {{Bytes{200, 1, 1, 1}, 9}});
  EXPECT_EQ(t.node->addrAddrDropped.load(), 0u);
  EXPECT_EQ(t.node->addrMan->Size(), kMaxLearntAddrs) << "the largest group gave up its oldest";
  // One candidate per sender's group comes before any second one of a group.
  const auto cands = t.node->bootstrapCandidates(groups + 1);
  EXPECT_NE(std::find(cands.begin(), cands.end(), z), cands.end());
  clock.Advance(kLearntAddrLife);
  announce(201, {{Bytes{201, 1, 1, 1}, 9}});
  EXPECT_EQ(t.node->addrMan->Size(), 1u) << "every older announcement expired";
}

}  // namespace
}  // namespace kwo::p2p::testing
