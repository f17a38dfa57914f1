#include "p2p/dial.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "base/timefmt.h"
#include "net/addr.h"
#include "net/tcp.h"
#include "p2p/addrman.h"
#include "p2p/node.h"
#include "p2p/node_support.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace kwo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::BareNode;
using testing::BudgetScope;
using testing::ConsoleCapture;
using testing::T0;

// Names the test hands out; counts every look-up.
class FakeResolver final : public NameResolver {
 public:
  std::vector<std::string> Resolve(std::string_view host) override {
    calls++;
    auto it = names.find(std::string(host));
    return it == names.end() ? std::vector<std::string>{} : it->second;
  }
  std::map<std::string, std::vector<std::string>> names;
  int calls = 0;
};

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    params.DefaultPort = 33444;
    node = BareNode(&params, clock);
    node->Resolver = resolver;
  }
  BudgetScope budgets;
  ManualClock clock{T0()};
  params::ChainParams params;
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::unique_ptr<Node> node;
};

TEST(DialBackoff, DoublesToFiveMinutes) {
  const int want[] = {15, 30, 60, 120, 240, 300, 300};
  for (int i = 0; i < 7; i++) EXPECT_EQ(nextDialBackoff(i + 1), std::chrono::seconds(want[i])) << i + 1;
  EXPECT_EQ(nextDialBackoff(100), 300s);
  EXPECT_EQ(nextDialBackoff(1000000), 300s);
}

TEST_F(DialTest, BackoffStateAndSkippedDial) {
  const std::string a = "198.18.7.7:9333";
  for (int i = 0; i < 100; i++) node->recordDialFailure(a);
  auto [ok, until] = node->canDialNow(a);
  EXPECT_FALSE(ok);
  EXPECT_EQ(until, T0() + 300s);
  node->recordDialSuccess(a);
  EXPECT_TRUE(node->canDialNow(a).first);
  node->recordDialFailure(a);
  EXPECT_EQ(node->canDialNow(a).second, T0() + 15s);

  ConsoleCapture console;
  EXPECT_TRUE(node->dialAndHandle(" " + a + " "));
  ASSERT_EQ(console.lines.size(), 1u);
  const int64_t untilUnix = std::chrono::duration_cast<std::chrono::seconds>((T0() + 15s).time_since_epoch()).count();
  EXPECT_EQ(console.lines[0], "dial skipped backoff addr=" + a + " until=" + FormatRFC3339(untilUnix) + "\n");
  clock.Advance(15s);
  EXPECT_TRUE(node->canDialNow(a).first);
}

// Seeds and the connect-only peer are trusted by address however they are written: an IPv4-mapped
// IPv6 address as its IPv4 address, a host name by the addresses it resolves to. Names are looked
// up by the refresh, never by a check, and an address stays the name's an hour past the last
// look-up that gave it.
TEST_F(DialTest, TrustedPeersByAddressWhateverTheWriting) {
  resolver->names = {{"localhost", {"127.0.0.1", "::1"}},
                     {"seed.test", {"198.51.100.9"}},
                     {"mapped.test", {"::ffff:198.51.100.10"}}};
  node->Seeds = {"[::ffff:203.0.113.5]:9000", "localhost:9000", "nowhere.test:9000", "mapped.test"};
  node->ConnectAddr = "seed.test:9100";
  node->refreshTrustedNames();
  EXPECT_EQ(resolver->calls, 4);
  struct Case {
    const char* peer;
    bool trusted;
  } cases[] = {{"203.0.113.5:1", true},       {"[::ffff:203.0.113.5]:1", true}, {"203.0.113.6:1", false},
               {"127.0.0.1:5", true},         {"[::1]:5", true},                {"[::ffff:127.0.0.1]:5", true},
               {"127.0.0.2:5", false},        {"198.51.100.9:40000", true},     {"198.51.100.10:1", true},
               {"[::ffff:198.51.100.9]:1", true}, {"relay:0123456789ab", false}};
  for (const auto& c : cases) EXPECT_EQ(node->isTrustedSeedPeer(c.peer), c.trusted) << c.peer;
  EXPECT_EQ(resolver->calls, 4) << "a check looked a name up";
  node->refreshTrustedNames();
  EXPECT_EQ(resolver->calls, 4) << "looked up again within ten minutes";
  // The name moves: its old address is trusted until an hour has passed without a look-up giving it.
  resolver->names["seed.test"] = {"198.51.100.11"};
  for (int i = 0; i < 6; ++i) {
    clock.Advance(10min);
    node->refreshTrustedNames();
  }
  EXPECT_TRUE(node->isTrustedSeedPeer("198.51.100.11:1"));
  EXPECT_TRUE(node->isTrustedSeedPeer("198.51.100.9:1"));
  clock.Advance(10min);
  node->refreshTrustedNames();
  EXPECT_FALSE(node->isTrustedSeedPeer("198.51.100.9:1"));
  EXPECT_TRUE(node->isTrustedSeedPeer("127.0.0.1:1"));
}

// The dial states stay within kMaxDialStates however many addresses are dialled: room is made from
// the addresses whose backoff has ended, least recently tried first, and an address still in
// backoff or connected keeps its state.
TEST_F(DialTest, DialStatesAreBounded) {
  auto addr = [](size_t i) { return "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":9"; };
  const std::string backingOff = "203.0.113.1:9", connected = "203.0.113.2:9";
  auto pipe = net::Pipe("local", connected);
  ASSERT_TRUE(pipe);
  std::shared_ptr<net::Conn> ours = std::move(pipe->first);
  ASSERT_TRUE(node->registerPeer(connected, ours, false, "", nullptr));
  node->recordDialConnected(connected);
  for (int i = 0; i < 5; ++i) node->recordDialFailure(backingOff);  // 240 s
  clock.Advance(1s);
  const size_t total = 3 * kMaxDialStates;
  for (size_t i = 0; i < total; ++i) {
    node->recordDialFailure(addr(i));
    clock.Advance(10ms);  // the oldest ones' 15 s end while the newest still wait
    NodeLock lock(node->peersMu);
    ASSERT_LE(node->dialStates.size(), kMaxDialStates) << i;
  }
  {
    NodeLock lock(node->peersMu);
    struct Case {
      std::string addr;
      bool kept;
    } cases[] = {{backingOff, true}, {connected, true}, {addr(total - 1), true}, {addr(0), false},
                 {addr(total - kMaxDialStates / 2), true}};
    for (const auto& c : cases) EXPECT_EQ(node->dialStates.contains(c.addr), c.kept) << c.addr;
  }
  // A peer dropped for serving nothing is written through the same bound.
  for (size_t i = 0; i < kMaxDialStates / 8; ++i) {
    node->dropUnservingPeer("198.19.0." + std::to_string(i % 250 + 1) + ":" + std::to_string(i / 250 + 1));
    NodeLock check(node->peersMu);
    ASSERT_LE(node->dialStates.size(), kMaxDialStates) << i;
  }
}

TEST_F(DialTest, SpacesAndOwnAddressesAreNotDialled) {
  ConsoleCapture console;
  EXPECT_TRUE(node->dialAndHandle("   "));
  EXPECT_TRUE(console.lines.empty());
  // This machine's hosts are this node only at its listening port; at another port they are a
  // second node on the same machine.
  node->ListenAddr = "0.0.0.0:9333";
  node->DialSkipLogEvery = 0ns;  // the interface list holds the loopback address again
  std::vector<std::string> own = {"127.0.0.1:9333", "::1", "[::1]:9333", "0.0.0.0:9333", "127.5.5.5:9333"};
  std::vector<std::string> peers = {"127.0.0.1:9334", "[::1]:1", "0.0.0.0:1", "127.5.5.5:33444"};
  if (auto ifs = net::InterfaceAddrs()) {
    for (const auto& ia : *ifs) {
      own.push_back(net::JoinHostPort(ia.ip.String(), "9333"));
      peers.push_back(net::JoinHostPort(ia.ip.String(), "9334"));
    }
  }
  for (const auto& a : own) {
    console.lines.clear();
    EXPECT_TRUE(node->dialAndHandle(a)) << a;
    ASSERT_EQ(console.lines.size(), 1u) << a;
    EXPECT_EQ(console.lines[0], "dial skipped self addr=" + a + "\n");
  }
  for (const auto& a : peers) EXPECT_FALSE(node->isSelfAddr(a)) << a;
  // Without a listener no address of this machine is this node.
  node->ListenAddr = "";
  EXPECT_FALSE(node->isSelfAddr("127.0.0.1:9333"));
}

TEST_F(DialTest, OwnAddressHelpers) {
  EXPECT_FALSE(node->isSelfAddr("203.0.113.9:4000"));
  node->rememberSelfAddr("[::ffff:203.0.113.9]:4000");
  EXPECT_TRUE(node->isSelfAddr("203.0.113.9:4000"));
  EXPECT_FALSE(node->isSelfAddr("203.0.113.9:1")) << "another port of that host is another node";
  node->rememberSelfAddr("[2001:DB8:0::5]:1");
  EXPECT_TRUE(node->isSelfAddr("[2001:db8::5]:1"));
  node->rememberSelfAddr("My.Host:1");
  EXPECT_TRUE(node->isSelfAddr("My.Host:1"));
  EXPECT_FALSE(node->isSelfAddr("My.Host:2"));
  EXPECT_FALSE(node->isSelfAddr("my.host:1")) << "names are compared as written";
  // A host without a port is this node at its listening port.
  node->rememberSelfAddr("198.51.100.3");
  EXPECT_FALSE(node->isSelfAddr("198.51.100.3:9333"));
  node->ListenAddr = ":9333";
  EXPECT_TRUE(node->isSelfAddr("198.51.100.3:9333"));
  EXPECT_TRUE(node->isSelfAddr("198.51.100.3"));
  EXPECT_FALSE(node->isSelfAddr("  "));
  EXPECT_EQ(normalizeHostOnly(" [fe80::1%eth0] "), "fe80::1");
  EXPECT_EQ(hostOfAddr("[::1]:80"), "::1");
  EXPECT_EQ(hostOfAddr("::1"), "::1");
  EXPECT_EQ(hostOfAddr("1.2.3.4:80"), "1.2.3.4");
  auto hosts = collectSelfHosts("198.18.0.4:9333");
  for (const char* h : {"127.0.0.1", "::1", "0.0.0.0", "::", "198.18.0.4"}) EXPECT_TRUE(hosts.contains(h)) << h;
}

TEST_F(DialTest, StaticSeedsThroughTheResolver) {
  resolver->names["seed.test"] = {"198.18.1.1", "198.18.1.2"};
  resolver->names["v6.test"] = {"2001:db8::7"};
  node->Seeds = {" seed.test ", "seed.test:1234", "v6.test", "gone.test:5", "", "2001:db8::9"};
  EXPECT_EQ(node->expandSeeds(), (std::vector<std::string>{"198.18.1.1:33444", "198.18.1.2:33444", "198.18.1.1:1234",
                                                           "198.18.1.2:1234", "[2001:db8::7]:33444", "gone.test:5",
                                                           "[2001:db8::9]:33444"}));
  // A name that does not resolve never becomes a candidate.
  auto cands = node->bootstrapCandidates(50);
  EXPECT_EQ(std::count(cands.begin(), cands.end(), "gone.test:5"), 0);
  EXPECT_EQ(cands.size(), 6u);
}

TEST_F(DialTest, DNSSeedsCappedAndCached) {
  std::vector<std::string> many;
  for (int i = 0; i < 100; i++) many.push_back("198.18.2." + std::to_string(i + 1));
  resolver->names["dns.test"] = many;
  node->DNSSeeds = {"dns.test"};
  EXPECT_EQ(node->expandDNSSeeds().size(), 64u);
  EXPECT_EQ(node->expandDNSSeeds().size(), 64u);
  EXPECT_EQ(resolver->calls, 1) << "two calls within 600 s resolve once";
  clock.Advance(601s);
  node->expandDNSSeeds();
  EXPECT_EQ(resolver->calls, 2);

  node->DNSSeeds = {"nothing.test"};
  clock.Advance(601s);
  EXPECT_EQ(node->expandDNSSeeds(), std::vector<std::string>{"nothing.test:33444"});
  {
    // An empty first result is not kept: the next call expands again within the 600 s.
    auto other = BareNode(&params, clock);
    other->Resolver = resolver;
    other->DNSSeeds = {"  "};
    EXPECT_TRUE(other->expandDNSSeeds().empty());
    other->DNSSeeds = {"dns.test"};
    const int before = resolver->calls;
    EXPECT_EQ(other->expandDNSSeeds().size(), 64u);
    EXPECT_EQ(resolver->calls, before + 1);
  }
}

TEST_F(DialTest, GoodBookEntryAloneAnswersLimitOne) {
  kwo::testing::TempDir dir;
  auto db = store::OpenWithBackend(dir.path(), store::OpenOptions{.Backend = "rocksdb", .SyncMode = "fast"});
  ASSERT_TRUE(db);
  auto n = NewNode(&params, &*db, nullptr, "", "", {}, 0);
  n->clock = &clock;
  n->Resolver = resolver;
  ASSERT_TRUE(n->addrMan);
  n->addrMan->MarkSuccess("198.18.3.3:9333");
  n->Seeds = {"seed.test"};
  n->DNSSeeds = {"dns.test"};
  EXPECT_EQ(n->bootstrapCandidates(1), std::vector<std::string>{"198.18.3.3:9333"});
  EXPECT_EQ(resolver->calls, 0);
  EXPECT_TRUE(n->bootstrapCandidates(0).empty());
}

// Announced addresses that never completed a handshake leave the book for good: when their hour is
// up (with nothing announced since, and also when they were announced before a restart), and when
// a dial of theirs fails, also one that was still in flight when they expired. An address that
// once completed a handshake stays, and counts its failed dials.
TEST_F(DialTest, UnprovenAddressesAreGoneAnHourAfterTheFlood) {
  kwo::testing::TempDir dir;
  auto db = store::OpenWithBackend(dir.path(), store::OpenOptions{.Backend = "rocksdb", .SyncMode = "fast"});
  ASSERT_TRUE(db);
  auto open = [&] {
    auto n = NewNode(&params, &*db, nullptr, "", "", {}, 0);
    n->clock = &clock;
    n->addrMan->SetClock(&clock);
    return n;
  };
  auto n = open();
  ASSERT_TRUE(n->addrMan);
  // What the addr handler does with each announced address.
  auto flood = [&](Node& node, int batch) {
    std::vector<std::string> out;
    for (int g = 0; g < 64; g++) {
      for (int i = 0; i < 8; i++) {
        out.push_back(Sprintf("100.%d.%d.%d:9", 64 + batch, g, i + 1));
        if (!node.addrMan->GetPeer(out.back()).second) node.noteLearntAddr(out.back(), Sprintf("v4:10.%d.0.0/16", g));
        node.addrMan->AddAddress(out.back());
      }
    }
    return out;
  };
  auto dialFailed = [](Node& node, const std::string& a) {  // what a failed dial records
    node.recordDialFailure(a);
    node.dropLearntAddr(a);
  };
  auto held = [](Node& node) {
    std::vector<std::string> all = node.addrMan->GetRandomPeers(1000);
    std::sort(all.begin(), all.end());
    return all;
  };
  const std::string good = "198.51.100.7:9";
  n->addrMan->MarkAttempt(good);
  n->addrMan->MarkSuccess(good);
  Context stop = Context::Background();

  const auto first = flood(*n, 0);
  clock.Advance(kLearntAddrLife);
  flood(*n, 1);  // its arrival lets the first flood go
  dialFailed(*n, first[0]);
  EXPECT_FALSE(n->addrMan->GetPeer(first[0]).second) << "a failed dial brought an expired address back";
  dialFailed(*n, good);
  EXPECT_EQ(n->addrMan->GetPeer(good).first.FailCount, 1);

  // An hour after the second flood, with nothing announced since: no answer to getaddr holds it.
  clock.Advance(kLearntAddrLife);
  (void)n->peerMaintenancePass(stop);
  EXPECT_EQ(held(*n), std::vector<std::string>{good});

  // A flood from before a restart goes by its records' age.
  flood(*n, 2);
  n.reset();
  n = open();
  EXPECT_EQ(n->addrMan->Size(), 64u * 8 + 1);
  clock.Advance(kLearntAddrLife - 1min);
  (void)n->peerMaintenancePass(stop);
  EXPECT_EQ(n->addrMan->Size(), 64u * 8 + 1) << "not yet an hour old";
  clock.Advance(1min);
  (void)n->peerMaintenancePass(stop);
  EXPECT_EQ(held(*n), std::vector<std::string>{good});
}

// Ten outbound peers (one inbound besides) over in-process links; two pairs share a /16.
TEST_F(DialTest, SelfHealDropsGroupDuplicates) {
  struct Case {
    int outbound;
    int minPeers;
    size_t wantDrops;
  } cases[] = {{10, 8, 2}, {8, 8, 0}, {10, 12, 0}};
  for (const auto& c : cases) {
    auto n = BareNode(&params, clock);
    n->MinPeers = c.minPeers;
    std::vector<std::shared_ptr<net::Conn>> keep;
    auto add = [&](const std::string& addr, bool inbound) {
      auto pipe = net::Pipe("local", addr);
      ASSERT_TRUE(pipe);
      std::shared_ptr<net::Conn> ours = std::move(pipe->first);
      keep.push_back(ours);
      keep.push_back(std::move(pipe->second));
      ASSERT_TRUE(n->registerPeer(addr, ours, inbound, "", nullptr));
    };
    add("198.18.0.1:1", false);
    add("198.18.0.2:1", false);  // same /16 as the first
    add("198.19.0.1:1", false);
    add("198.19.0.2:1", false);  // same /16 as the third
    for (int i = 4; i < c.outbound; i++) add("10." + std::to_string(i) + ".0.1:1", false);
    add("10.4.9.9:1", true);  // inbound: never counted as a group duplicate
    ConsoleCapture console;
    // PeerCount stays at every registered peer: a closed peer leaves when its handler unregisters it.
    n->rebalanceOutboundPeers();
    EXPECT_EQ(console.lines.size(), c.wantDrops) << c.outbound << "/" << c.minPeers;
    for (const auto& l : console.lines) {
      EXPECT_TRUE(l.starts_with("peer self-heal drop remote=198.1")) << l;
      EXPECT_TRUE(l.ends_with(":1 reason=group-dup\n")) << l;
    }
  }
}

}  // namespace
}  // namespace kwo::p2p

namespace kwo::p2p {
namespace {

// Passes of the maintenance task over candidates held in backoff (a skipped dial never touches the
// network) and peers registered over in-process links.
class MaintenanceTest : public DialTest {
 protected:
  void registerPeers(Node& n, const std::vector<std::pair<std::string, bool>>& peers) {
    for (const auto& [addr, inbound] : peers) {
      auto pipe = net::Pipe("local", addr);
      ASSERT_TRUE(pipe);
      std::shared_ptr<net::Conn> ours = std::move(pipe->first);
      links.push_back(ours);
      links.push_back(std::move(pipe->second));
      ASSERT_TRUE(n.registerPeer(addr, ours, inbound, "", nullptr));
    }
  }
  static size_t count(const std::vector<std::string>& lines, std::string_view prefix) {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  std::vector<std::shared_ptr<net::Conn>> links;
  Context stop = Context::Background();
};

// A candidate skipped for its back-off is no dial: each phase of the pass goes on past it, the
// shuffled phase through all its candidates, the relay phase through its four per missing peer.
// Before, each skip used up a dial, and candidates listed first that all waited (judged seeds)
// ended both phases with no peer dialled.
TEST_F(MaintenanceTest, CandidatesInBackoffUseUpNoDial) {
  struct Case {
    int connected;
    size_t wantSkips;  // all 12 in the shuffled phase, then min(12, 4 x missing) in the relay phase
  } cases[] = {{2, 12 + 12}, {7, 12 + 4}, {0, 12 + 12}};
  for (const auto& c : cases) {
    auto n = BareNode(&params, clock);
    n->Resolver = resolver;
    n->MinPeers = 8;
    n->DialSkipLogEvery = 0ns;  // every skipped dial shows
    for (int i = 0; i < 12; i++) {
      const std::string a = "198.19." + std::to_string(i) + ".1:9";
      n->Seeds.push_back(a);
      n->recordDialFailure(a);
    }
    std::vector<std::pair<std::string, bool>> peers;
    for (int i = 0; i < c.connected; i++) peers.emplace_back("10." + std::to_string(i) + ".0.1:1", false);
    registerPeers(*n, peers);
    ConsoleCapture console;
    EXPECT_TRUE(n->peerMaintenancePass(stop));
    EXPECT_EQ(count(console.lines, "dial skipped backoff "), c.wantSkips) << c.connected;
    EXPECT_EQ(count(console.lines, "dial tcp start "), 0u);
  }
}

// The relay phase's limit counts new peers: candidates that are connected already (the book's good
// peers come first) are passed over without using it up, so the candidate after them is reached.
TEST_F(MaintenanceTest, RelayPhaseDoesNotCountConnectedPeersAsDials) {
  auto n = BareNode(&params, clock);
  n->Resolver = resolver;
  n->MinPeers = 3;
  n->Seeds = {"198.18.1.1:9", "198.19.2.1:9", "198.20.3.3:9"};
  n->recordDialFailure("198.20.3.3:9");
  registerPeers(*n, {{"198.18.1.1:9", false}, {"198.19.2.1:9", false}});
  ConsoleCapture console;
  EXPECT_TRUE(n->dialRelayPeers(1));
  EXPECT_EQ(count(console.lines, "dial skipped already-connected "), 2u);
  EXPECT_EQ(count(console.lines, "dial skipped backoff addr=198.20.3.3:9 "), 1u);
  EXPECT_EQ(count(console.lines, "dial tcp start "), 0u);
}

// A peer dropped for holding back the block the download waited on is asked for nothing while it
// is distrusted, so it is not dialled again in that time, whatever cleared its back-off meanwhile
// (a handshake of another connection, a block it served): it would only hold an outbound place.
// Before, it was redialled 15 s after its drop.
TEST_F(MaintenanceTest, AJudgedPeerIsNotRedialledWithinItsDistrust) {
  auto n = BareNode(&params, clock);
  n->Resolver = resolver;
  n->DialSkipLogEvery = 0ns;
  const std::string judged = "198.18.8.8:9";
  const auto untilLine = "dial skipped backoff addr=" + judged + " until=" +
                         FormatRFC3339(std::chrono::duration_cast<std::chrono::seconds>(
                                           (T0() + kJudgedDistrust).time_since_epoch()).count()) + "\n";
  ConsoleCapture console;
  n->dropUnservingPeer(judged);
  EXPECT_EQ(console.lines.back(), "peer sync drop remote=" + judged + " reason=served_no_block redial_after=10m0s\n");
  for (std::chrono::seconds at : std::array<std::chrono::seconds, 3>{16s, 5min, 9min}) {
    clock.Set(T0() + at);
    if (at == 5min) n->clearDialBackoff(judged);  // as a handshake does
    if (at == 9min) n->noteServedBlock(judged);
    EXPECT_FALSE(n->canDialNow(judged).first) << FormatDuration(at);
    EXPECT_TRUE(n->dialAndHandle(judged));
    EXPECT_EQ(console.lines.back(), untilLine) << FormatDuration(at);
  }
  clock.Set(T0() + kJudgedDistrust);
  EXPECT_TRUE(n->canDialNow(judged).first);
}

TEST_F(MaintenanceTest, CandidateInTheGroupOfAnOutboundPeerWaitsForTheRelayPhase) {
  for (bool inbound : {false, true}) {
    auto n = BareNode(&params, clock);
    n->Resolver = resolver;
    n->MinPeers = 8;
    n->DialSkipLogEvery = 0ns;
    n->Seeds = {"198.18.5.5:9"};
    n->recordDialFailure("198.18.5.5:9");
    registerPeers(*n, {{"198.18.0.1:1", inbound}});
    ConsoleCapture console;
    EXPECT_TRUE(n->peerMaintenancePass(stop));
    // Skipped by the group test when the peer is outbound: only the relay phase (no group test)
    // reaches it. Dialled in the shuffled phase too when the peer is inbound.
    EXPECT_EQ(count(console.lines, "dial skipped backoff addr=198.18.5.5:9 "), inbound ? 2u : 1u) << inbound;
  }
}

TEST_F(MaintenanceTest, ConnectOnlyModeConsultsNoSource) {
  auto n = BareNode(&params, clock);
  n->Resolver = resolver;
  n->MinPeers = 8;
  n->ConnectAddr = " 198.18.9.9:9 ";
  n->DialSkipLogEvery = 0ns;
  n->Seeds = {"seed.test"};
  n->DNSSeeds = {"dns.test"};
  n->recordDialFailure("198.18.9.9:9");
  EXPECT_TRUE(n->manualConnectMode());
  const std::vector<std::string> redial{"dial skipped backoff addr=198.18.9.9:9 until=" +
                                        FormatRFC3339(1'800'000'015) + "\n"};
  {
    ConsoleCapture console;
    EXPECT_TRUE(n->peerMaintenancePass(stop));
    EXPECT_EQ(console.lines, redial);
  }
  // A peer that dialled in is no stand-in for the configured one: after the configured peer
  // restarts, the node dials it again though a node downstream is still connected.
  registerPeers(*n, {{"198.18.7.7:1", true}});
  {
    ConsoleCapture console;
    EXPECT_TRUE(n->peerMaintenancePass(stop));
    EXPECT_EQ(console.lines, redial) << "an inbound peer only";
  }
  registerPeers(*n, {{"198.18.9.9:9", false}});
  ConsoleCapture console;
  EXPECT_TRUE(n->peerMaintenancePass(stop));
  EXPECT_TRUE(console.lines.empty()) << "no redial while a peer is connected";
  EXPECT_EQ(resolver->calls, 0);
}

// A dial skipped again and again (a connected peer the maintenance pass finds among its
// candidates every 2 s) prints once per address and reason per 10 minutes.
TEST_F(MaintenanceTest, RepeatedSkipLinesPrintOncePerAddressPerTenMinutes) {
  auto n = BareNode(&params, clock, "127.0.0.1:9333");
  n->Resolver = resolver;
  registerPeers(*n, {{"198.18.4.4:9", false}});
  struct Case {
    std::string addr, line;
    bool failing;  // the address fails before each dial, so it is always in backoff
  } cases[] = {
      {"198.18.4.4:9", "dial skipped already-connected addr=198.18.4.4:9\n", false},
      {"198.18.6.6:9", "dial skipped backoff addr=198.18.6.6:9 until=" + FormatRFC3339(1'800'000'015) + "\n", true},
      {"127.0.0.1:9333", "dial skipped self addr=127.0.0.1:9333\n", false},
  };
  for (const auto& c : cases) {
    ConsoleCapture console;
    auto dial = [&] {
      if (c.failing) n->recordDialFailure(c.addr);
      EXPECT_TRUE(n->dialAndHandle(c.addr));
    };
    for (int i = 0; i < 5; i++) dial();
    clock.Advance(9min);
    dial();
    EXPECT_EQ(console.lines, std::vector<std::string>{c.line}) << c.addr;
    clock.Advance(1min);
    dial();
    EXPECT_EQ(console.lines.size(), 2u) << c.addr << ": again after 10 minutes";
    clock.Advance(-10min);
  }
}

TEST_F(MaintenanceTest, StopEndsTheTaskAtOnce) {
  params.Seeds = {};
  auto n = BareNode(&params, clock);
  n->Resolver = resolver;
  ASSERT_TRUE(n->Start());
  // Stop ends the maintenance and self-heal tasks in their waits and joins them.
  n->Stop();
  EXPECT_EQ(n->TasksRunning(), 0u);
}

}  // namespace
}  // namespace kwo::p2p
