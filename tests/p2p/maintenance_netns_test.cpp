// Passes of the peer maintenance task with real dials between namespaces: the dialing node lives in
// one namespace, its candidates in the other, on two /16 groups (198.18 and 198.19). The dialing
// node is never started, so its own maintenance task never runs beside the test's pass.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "net/tcp.h"
#include "netns_rig.h"
#include "p2p/addrman.h"
#include "p2p/dial.h"
#include "rig.h"

using namespace kwo;
using namespace kwo::p2p;
using namespace kwo::p2p::testing;

namespace {

// Names the test hands out; counts every look-up.
class CountingResolver final : public NameResolver {
 public:
  std::vector<std::string> Resolve(std::string_view host) override {
    calls++;
    auto it = names.find(std::string(host));
    return it == names.end() ? std::vector<std::string>{} : it->second;
  }
  std::map<std::string, std::vector<std::string>> names;
  std::atomic<int> calls{0};
};

class MaintenanceNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    rig = std::make_unique<NetnsRig>(2);
    ASSERT_EQ(rig->Error(), "");
    // The link carries a second /16 group besides the rig's 198.18.0.0/24.
    ASSERT_EQ(NetnsRig::Run({"ip", "-n", rig->Name(0), "addr", "add", kOtherNear + "/24", "dev", "kwo0a"}), 0);
    ASSERT_EQ(NetnsRig::Run({"ip", "-n", rig->Name(1), "addr", "add", kOtherFar + "/24", "dev", "kwo0b"}), 0);
    dialer = std::make_unique<TestNode>();
    dialer->node->Resolver = resolver;
    dialer->node->MinPeers = 8;
  }
  void TearDown() override {
    // Listeners close first, so every connection still waiting for a handshake ends, then the
    // nodes stop, then the namespaces go.
    for (auto& ln : silent) ln->Close();
    silent.clear();
    dialer.reset();
    far.reset();
    rig.reset();
  }

  // A listener in the far namespace that never answers: a dial to it succeeds and its handshake
  // never completes, so the dialer's peer count does not move while the pass runs.
  std::string SilentListener(const std::string& host, int port) {
    std::string addr = host + ":" + std::to_string(port);
    EXPECT_TRUE(rig->RunIn(1, [&] {
      auto ln = net::Listen(addr);
      ASSERT_TRUE(ln) << addr;
      silent.push_back(std::move(*ln));
    }));
    return addr;
  }
  bool Pass() {
    bool ok = false;
    Context stop = Context::Background();
    EXPECT_TRUE(rig->RunIn(0, [&] { ok = dialer->node->peerMaintenancePass(stop); }));
    return ok;
  }
  inline static const std::string kNear = NetnsRig::Addr(0, 1);  // 198.18.0.1
  inline static const std::string kFar = NetnsRig::Addr(1, 0);   // 198.18.0.2
  inline static const std::string kOtherNear = "198.19.0.1";
  inline static const std::string kOtherFar = "198.19.0.2";

  BudgetScope budgets;
  std::unique_ptr<NetnsRig> rig;
  std::shared_ptr<CountingResolver> resolver = std::make_shared<CountingResolver>();
  std::unique_ptr<TestNode> dialer;
  std::unique_ptr<TestNode> far;
  std::vector<std::unique_ptr<net::Listener>> silent;
};

TEST_F(MaintenanceNetnsTest, ShuffledDialsCappedThenRelayAskedForTheMissing) {
  // Six candidates, three in each /16 group, nothing connected. The shuffled phase dials at most
  // min(missing, 3), and no two in one group: a dialled peer is registered as outbound at once, so
  // its group's other candidates are skipped. The relay phase is then asked for the peers still
  // missing; it goes through the candidates in order, and one already connected counts as reached.
  std::vector<std::string> cands;
  for (int i = 0; i < 6; i++) cands.push_back(SilentListener(i % 2 == 0 ? kFar : kOtherFar, 20000 + i));
  struct Case {
    int minPeers;
    size_t shuffled;  // dials of the shuffled phase
  } cases[] = {{1, 1}, {2, 2}, {8, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minPeers);
    dialer = std::make_unique<TestNode>();
    dialer->node->Resolver = resolver;
    dialer->node->MinPeers = c.minPeers;
    dialer->node->Seeds = cands;
    LineLog log;
    EXPECT_TRUE(Pass());
    std::vector<std::string> outcomes;  // "ok <addr>" or "connected <addr>", in order
    for (const auto& l : log.Lines()) {
      if (l.starts_with("dial tcp ok addr=")) outcomes.push_back("ok " + l.substr(17, l.find(' ', 17) - 17));
      if (l.starts_with("dial skipped already-connected addr=")) outcomes.push_back("connected " + l.substr(36, l.size() - 37));
      EXPECT_FALSE(l.starts_with("dial tcp failed ")) << l;
    }
    // Shuffled phase plus the relay phase's share: MinPeers in all.
    ASSERT_EQ(outcomes.size(), size_t(c.minPeers));
    std::set<std::string> groups;
    for (size_t i = 0; i < c.shuffled; i++) {
      ASSERT_TRUE(outcomes[i].starts_with("ok ")) << outcomes[i];
      groups.insert(netGroupKey(outcomes[i].substr(3)));
    }
    EXPECT_EQ(groups.size(), c.shuffled);
    // The relay phase starts with the peers connected before it: nothing new was dialled between.
    if (size_t(c.minPeers) > c.shuffled) {
      EXPECT_TRUE(outcomes[c.shuffled].starts_with("connected ")) << outcomes[c.shuffled];
    }
    EXPECT_GE(dialer->node->PeerCount(), int(c.shuffled));
  }
}

// Candidates in back-off listed ahead of a dialable one (seeds judged for serving nothing, say)
// are passed over by the relay phase without using up its dials: the dialable one is dialled.
// Before, each skip counted as a dial and the round ended on the first of them.
TEST_F(MaintenanceNetnsTest, RelayPhaseDialsPastCandidatesInBackoff) {
  const std::string dialable = SilentListener(kFar, 20100);
  std::vector<std::string> seeds;
  for (int i = 0; i < 3; i++) {
    seeds.push_back(kFar + ":" + std::to_string(20110 + i));  // never dialled: each waits
    dialer->node->recordDialFailure(seeds.back());
  }
  seeds.push_back(dialable);
  dialer->node->Seeds = seeds;
  LineLog log;
  ASSERT_TRUE(rig->RunIn(0, [&] { EXPECT_TRUE(dialer->node->dialRelayPeers(1)); }));
  EXPECT_EQ(log.Count({"dial skipped backoff "}), 3u);
  EXPECT_EQ(log.Count({"dial tcp ok addr=" + dialable + " "}), 1u);
}

TEST_F(MaintenanceNetnsTest, CandidateInTheGroupOfAnOutboundPeerIsSkipped) {
  for (bool inbound : {false, true}) {
    SCOPED_TRACE(inbound ? "inbound peer" : "outbound peer");
    far = std::make_unique<TestNode>();
    const std::string farListen = kFar + ":18444";
    ASSERT_TRUE(rig->RunIn(1, [&] { far->Start(farListen); }));
    dialer = std::make_unique<TestNode>();
    dialer->node->Resolver = resolver;
    dialer->node->MinPeers = 2;
    std::unique_ptr<net::Listener> own;
    if (inbound) {  // the far node dials the dialer, which takes the connection in as inbound.
      const std::string ownAddr = kNear + ":18446";
      ASSERT_TRUE(rig->RunIn(0, [&] {
        auto ln = net::Listen(ownAddr);
        ASSERT_TRUE(ln);
        own = std::move(*ln);
        // The test accepts at ownAddr for the dialer, so the dialer knows that address as its own,
        // as a started node knows its listener: the far node passes it on, and a pass that took it
        // for a candidate would dial the test's listener instead of a peer.
        dialer->node->ListenAddr = ownAddr;
        dialer->node->rebuildSelfHosts();
      }));
      ASSERT_TRUE(rig->RunIn(1, [&] { EXPECT_TRUE(far->node->dialAndHandle(ownAddr)); }));
      ASSERT_TRUE(rig->RunIn(0, [&] {
        auto c = own->Accept();
        ASSERT_TRUE(c);
        EXPECT_TRUE(dialer->node->adoptConnection(std::move(*c), true));
      }));
    } else {
      ASSERT_TRUE(rig->RunIn(0, [&] { EXPECT_TRUE(dialer->node->dialAndHandle(farListen)); }));
    }
    ASSERT_TRUE(WaitUntil([&] { return dialer->node->PeerCount() == 1; }));
    // A candidate in the peer's /16.
    const std::string cand = SilentListener(kFar, inbound ? 18448 : 18445);
    dialer->node->Seeds = inbound ? std::vector<std::string>{cand} : std::vector<std::string>{farListen, cand};
    LineLog log;
    EXPECT_TRUE(Pass());
    if (inbound) {
      // Dialled in the shuffled phase; that makes the second peer, so the relay phase is not asked.
      // The far node's version message may already have put its own listening address (same
      // group) into the address book, and the shuffle may reach it first: either dial shows that
      // an inbound peer's group blocks nothing.
      EXPECT_EQ(log.Count({"dial tcp ok addr=" + cand + " "}) + log.Count({"dial tcp ok addr=" + farListen + " "}),
                1u)
          << "pass lines:\n" << [&] {
               std::string all;
               for (const auto& l : log.Lines()) all += l + "\n";
               return all;
             }();
    } else {
      // Skipped in the shuffled phase (its group is the outbound peer's). The relay phase, which
      // has no group test, passes over the connected peer, no new peer, and dials the candidate
      // for the one peer missing.
      EXPECT_EQ(log.Count({"dial tcp start addr=" + cand}), 1u);
      EXPECT_EQ(log.Count({"dial skipped already-connected addr=" + farListen}), 1u);
    }
    if (own) own->Close();
    for (auto& ln : silent) ln->Close();
    silent.clear();
    dialer.reset();
    far.reset();
  }
}

TEST_F(MaintenanceNetnsTest, ConnectOnlyModeRedialsOnlyWithoutPeers) {
  far = std::make_unique<TestNode>();
  const std::string farListen = kOtherFar + ":18444";
  ASSERT_TRUE(rig->RunIn(1, [&] { far->Start(farListen); }));
  dialer->node->ConnectAddr = " " + farListen + " ";
  dialer->node->Seeds = {"seed.test"};
  dialer->node->DNSSeeds = {"dns.test"};
  resolver->names["seed.test"] = {kFar};
  resolver->names["dns.test"] = {kFar};
  {
    LineLog log;
    EXPECT_TRUE(Pass());
    EXPECT_EQ(log.Count({"dial tcp ok addr=" + farListen + " local=" + kOtherNear + ":"}), 1u);
    EXPECT_EQ(log.Count({"dial tcp start "}), 1u);
  }
  ASSERT_TRUE(WaitUntil([&] { return dialer->node->PeerCount() == 1; }));
  LineLog log;
  EXPECT_TRUE(Pass());
  EXPECT_EQ(log.Count({"dial "}), 0u) << "no redial while a peer is connected";
  EXPECT_EQ(resolver->calls.load(), 0);
}

}  // namespace

namespace {

// Eight peers of one host that dialled in and then keep quiet fill no outbound place: the pass
// still dials the candidate.
TEST_F(MaintenanceNetnsTest, InboundPeersLeaveTheOutboundPlacesOpen) {
  far = std::make_unique<TestNode>();
  const std::string farListen = kFar + ":18444";
  ASSERT_TRUE(rig->RunIn(1, [&] { far->Start(farListen); }));
  dialer->node->Seeds = {farListen};
  std::vector<std::unique_ptr<ScriptedPeer>> idle;
  for (int i = 0; i < int(kMaxPeersPerHost); i++) {
    auto pipe = net::Pipe(kNear + ":18444", "198.19.7.7:" + std::to_string(40000 + i));
    ASSERT_TRUE(pipe);
    auto p = ScriptedPeer::Adopt(std::move(pipe->second), dialer->Magic());
    ASSERT_TRUE(dialer->node->adoptConnection(std::move(pipe->first), true));
    p->Handshake(dialer->Version());
    idle.push_back(std::move(p));
  }
  ASSERT_EQ(dialer->node->PeerCount(), dialer->node->MinPeers);
  LineLog log;
  EXPECT_TRUE(Pass());
  EXPECT_EQ(log.Count({"dial tcp ok addr=" + farListen + " "}), 1u);
  EXPECT_TRUE(WaitUntil([&] { return dialer->node->outboundPeerCount() == 1; }));
}

}  // namespace
