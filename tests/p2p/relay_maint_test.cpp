// The relay manager: scores, backoff, trimming and cutover with a clock the test moves, and
// relayed peers through real loopback gateways.
#include <algorithm>
#include <regex>

#include "node_support.h"
#include "p2p/frame.h"
#include "relay_rig.h"
#include "rig.h"
#include "support/child_process.h"

namespace kwo::p2p::testing {
namespace {

using namespace std::chrono_literals;

// Some line starts with text.
bool HasLine(LineLog& log, const std::string& text) {
  // Only the start is compared, so a text that ends in a newline pins the whole line, while one
  // ending in " err=" leaves the error open.
  auto lines = log.Lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(text); });
}

// The node is declared last and so destroyed first, before the gateways its sessions lead to and
// before the clock and parameters it was built on.
struct MaintTest : ::testing::Test {
  params::ChainParams params = QuietParams();
  ManualClock clock{std::chrono::system_clock::now()};
  std::vector<std::unique_ptr<GatewayRig>> gws;
  std::unique_ptr<Node> n = BareNode(&params, clock);

  void SetUp() override {
    n->RelayURLs.clear();
    n->RelayBootstrapHosts.clear();
    n->SetRelayIdentity(RelayID(21));
  }
  void TearDown() override { n->Stop(); }
  GatewayRig& Gateway() {
    // Each gateway sits behind a pointer, so a reference handed out earlier stays good when the
    // vector grows.
    gws.push_back(std::make_unique<GatewayRig>(params.Magic));
    return *gws.back();
  }
  // A session the test makes and hands to the node as connected, with its RTT.
  void Connect(const std::string& url, std::chrono::nanoseconds rtt) {
    relay::DialOptions o;
    o.Timeout = 5s;
    // Dialling takes place before relayMu is taken; the lock covers only the two map entries.
    auto c = relay::DialWithOptions(url, n->RelayIdent.get(), params.Magic, o);
    ASSERT_TRUE(c) << c.error().message();
    NodeLock lock(n->relayMu);
    n->RelayClients[url] = std::make_shared<RelayClient>(std::move(*c));
    n->RelayRTT[url] = rtt;
  }
  std::set<std::string> Connected() {
    NodeLock lock(n->relayMu);
    std::set<std::string> out;
    for (const auto& [u, c] : n->RelayClients) out.insert(u);
    return out;
  }
  // The score function works on the relay maps and expects its caller to hold relayMu, so tests go
  // through this wrapper when they do not hold it.
  std::chrono::nanoseconds Score(const std::string& u) {
    NodeLock lock(n->relayMu);
    return n->relayScoreLocked(u);
  }
  // Time left until the URL may be tried again, 0 if nothing is recorded. The clock moves only
  // when a test moves it, so exact comparison works.
  std::chrono::nanoseconds Wait(const std::string& u) {
    NodeLock lock(n->relayMu);
    auto it = n->relayNextTry.find(u);
    return it == n->relayNextTry.end() ? 0ns : std::chrono::nanoseconds(it->second - clock.Now());
  }
};

TEST_F(MaintTest, BackoffDoublesToAMinute) {
  const std::string u = "ws://a.invalid:1/ws";
  // The wait is 2 s doubled with each failure, and the sixth step would be 64 s, which the limit
  // lowers to 60.
  const std::vector<std::chrono::seconds> want = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (size_t i = 0; i < want.size(); ++i) {
    {
      // The block ends the lock before Wait takes the same mutex.
      NodeLock lock(n->relayMu);
      n->relayBackoffLocked(u);
      EXPECT_EQ(n->relayFail[u], int(i + 1));
    }
    // The clock stands still through the loop, so this also shows that each wait counts from now
    // and is not added to the one before.
    EXPECT_EQ(Wait(u), want[i]) << i;
  }
}

TEST_F(MaintTest, ScoreTable) {
  struct Case {
    std::string name;
    std::chrono::milliseconds rtt;
    int fails;
    std::chrono::seconds wait;
    bool connected;
    std::chrono::milliseconds want;
  };
  // A missing RTT counts as 1500 ms. Each failure adds 750 ms, so 40 + 2 x 750 = 1540, and no more
  // than 12 of them count. Remaining backoff is added in full, 100 + 5000 = 5100, and a connection
  // takes off 150 ms, 400 - 150 = 250, unless the RTT is as low as 150.
  std::vector<Case> cases = {
      {"no rtt", 0ms, 0, 0s, false, 1500ms},
      {"rtt", 40ms, 0, 0s, false, 40ms},
      {"failures", 40ms, 2, 0s, false, 1540ms},
      {"failures capped at 12", 0ms, 20, 0s, false, 1500ms + 12 * 750ms},
      {"waiting", 100ms, 0, 5s, false, 5100ms},
      {"connected bonus", 400ms, 0, 0s, true, 250ms},
      {"no bonus at 150 ms", 150ms, 0, 0s, true, 150ms},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A URL per case keeps the entries of one case out of the next one's score.
    const std::string u = Sprintf("ws://h%d.invalid:1/ws", int(i));
    {
      NodeLock lock(n->relayMu);
      if (c.rtt > 0ms) n->RelayRTT[u] = c.rtt;
      if (c.fails) n->relayFail[u] = c.fails;
      if (c.wait > 0s) n->relayNextTry[u] = clock.Now() + c.wait;
      if (c.connected) n->RelayClients[u] = std::make_shared<RelayClient>(nullptr);
    }
    EXPECT_EQ(Score(u), c.want) << c.name;
  }
  NodeLock lock(n->relayMu);
  // These clients were made without a session and served only to mark a URL as connected, so they
  // are removed before TearDown stops the node.
  n->RelayClients.clear();
  // Equal scores by URL text; better scores first.
  n->RelayRTT["ws://b:1/ws"] = 10ms;
  // The URL with 10 ms leads; the other two have no RTT and tie, so text order decides. The padded
  // repeat of z is trimmed and merged.
  EXPECT_EQ(n->rankedRelayURLsLocked({"ws://z:1/ws", "ws://b:1/ws", "ws://a:1/ws", " ws://z:1/ws "}),
            (std::vector<std::string>{"ws://b:1/ws", "ws://a:1/ws", "ws://z:1/ws"}));
}

TEST_F(MaintTest, TrimClosesWorseAndSurplusGateways) {
  struct Case {
    std::string name;
    std::vector<std::chrono::milliseconds> rtts;
    int maxActive;
    std::vector<size_t> closed;
  };
  // A large gap alone does not close a gateway: 1600 ms stays beside 50 ms, and 2000 ms goes. Over
  // the limit only the surplus is closed, starting from the worst, so of four one goes.
  std::vector<Case> cases = {
      {"2000 ms against 50 ms", {50ms, 2000ms}, 3, {1}},
      {"1600 ms stays", {50ms, 1600ms}, 3, {}},
      {"four with the limit 3", {100ms, 200ms, 300ms, 400ms}, 3, {3}},
      {"limit 0 means 3", {100ms, 200ms, 300ms, 400ms}, 0, {3}},
  };
  n->RelayCutoverMargin = 0ns;  // 250 ms
  for (const auto& c : cases) {
    gws.clear();
    std::vector<std::string> urls;
    for (auto rtt : c.rtts) {
      urls.push_back(Gateway().url);
      Connect(urls.back(), rtt);
    }
    n->RelayMaxActive = c.maxActive;
    LineLog log;
    n->trimRelayClients();
    std::set<std::string> want(urls.begin(), urls.end());
    for (size_t i : c.closed) {
      want.erase(urls[i]);
      // The text includes the newline, so the reason and cooldown are checked to the end of the
      // line; the next check ties the cooldown printed to the one in force.
      EXPECT_TRUE(HasLine(log, "relay cutover url=" + urls[i] + " reason=autotrim cooldown=15s\n")) << c.name;
      EXPECT_EQ(Wait(urls[i]), 15s) << c.name;
    }
    EXPECT_EQ(Connected(), want) << c.name;
    n->closeAllRelayClients();
    // The next case's gateways may be given a port of this case's again: none of its URLs keeps
    // a cooldown or failures that would rank it last.
    NodeLock lock(n->relayMu);
    n->RelayClients.clear();
    n->RelayRTT.clear();
    n->relayNextTry.clear();
    n->relayFail.clear();
  }
}

TEST_F(MaintTest, PassDialsOnePerPassAndBacksOff) {
  auto& g1 = Gateway();
  auto& g2 = Gateway();
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string closed = "ws://" + (*ln)->Addr() + "/ws";
  (*ln)->Close();
  n->SetRelayBootstrapHosts({"127.0.0.1"});
  n->RelayURLs = {closed, g1.url, g2.url};
  {
    NodeLock lock(n->relayMu);
    n->RelayRTT[closed] = 1ms;  // tried first
    // Backoff state for a URL that is no longer a candidate, which the next pass has to remove.
    n->relayFail["ws://gone.invalid:1/ws"] = 4;
    n->relayNextTry["ws://gone.invalid:1/ws"] = clock.Now() + 30s;
  }
  // With nothing connected the candidates are returned; later in this test, with sessions open,
  // the same call gives the connected URLs.
  EXPECT_EQ(n->RelayGatewayURLs(), n->RelayURLs);
  auto st = n->RelayStatus();
  EXPECT_EQ(std::tie(st.enabled, st.url, st.streams, st.ok), std::make_tuple(false, std::string(), 0, false));

  LineLog log;
  // The failed dial does not use up the pass: it goes on to the next candidate and stops after one
  // success, which leaves the second gateway unconnected.
  n->maintainRelay();
  EXPECT_TRUE(HasLine(log, "relay dial failed url=" + closed + " err="));
  EXPECT_EQ(Wait(closed), 2s);
  EXPECT_EQ(Connected().size(), 1u);
  {
    NodeLock lock(n->relayMu);
    EXPECT_EQ(n->relayFail.count("ws://gone.invalid:1/ws"), 0u);
    EXPECT_EQ(n->relayNextTry.count("ws://gone.invalid:1/ws"), 0u);
  }
  st = n->RelayStatus();
  // The status shows the gateway's name, taken from its bootstrap host, instead of its URL.
  EXPECT_EQ(std::tie(st.enabled, st.url, st.streams, st.ok),
            std::make_tuple(true, std::string("KWO-Gateway1"), 0, true));

  // Under its backoff the closed URL is skipped; the second gateway is the next dial.
  n->maintainRelay();
  EXPECT_EQ(Connected(), (std::set<std::string>{g1.url, g2.url}));
  // Still 2 s, since the clock has not moved. A dial in this pass would have failed again and
  // raised it to 4 s.
  EXPECT_EQ(Wait(closed), 2s);
  auto urls = n->RelayGatewayURLs();
  EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()), Connected());
  // Exactly the backoff: a URL is due at the moment its wait ends, not after it.
  clock.Advance(2s);
  n->maintainRelay();
  EXPECT_EQ(Wait(closed), 4s);
}

TEST_F(MaintTest, BetterCandidateReplacesTheWorstInOnePass) {
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) urls.push_back(Gateway().url);
  for (int i = 0; i < 3; ++i) Connect(urls[i], 100ms);
  n->RelayURLs = urls;
  {
    NodeLock lock(n->relayMu);
    // Two failures add 1500 ms to this URL's score, which puts it behind its two equals and far
    // behind the candidate at 1 ms.
    n->relayFail[urls[2]] = 2;    // the worst connected one
    n->RelayRTT[urls[3]] = 1ms;  // the free candidate
  }
  LineLog log;
  // Closing the worst session and dialling its replacement both happen in this single call, so the
  // number of sessions is 3 before and after.
  n->maintainRelay();
  EXPECT_TRUE(HasLine(log, "relay cutover url=" + urls[2] + " reason=better-candidate cooldown=10s\n"));
  EXPECT_TRUE(HasLine(log, "relay connected url=" + urls[3] + "\n"));
  EXPECT_EQ(Connected(), (std::set<std::string>{urls[0], urls[1], urls[3]}));
  EXPECT_EQ(Wait(urls[2]), 10s);
}

// A node that takes relayed peers through one gateway.
struct RelayedPeers : ::testing::Test {
  TestNode a;
  std::shared_ptr<RelayIdentity> idA = RelayID(31);
  // Built after a, because it takes its network magic from a's parameters.
  GatewayRig g{a.chain.params.Magic};

  void SetUp() override {
    a.node->SetRelayIdentity(idA);
    a.node->RelayURLs = {g.url};
    a.Start("");
    // The pass is run by hand so that the session exists before the checks.
    a.node->maintainRelay();
    ASSERT_EQ(a.node->RelayStatus().enabled, true);
    // The dial can return before the gateway has counted the session. Remote sides open streams to
    // this identity, so tests wait until it is known there.
    ASSERT_TRUE(Eventually([&] { return g.gw.AdmittedSessions() == 1; }));
  }
  void TearDown() override {
    // The node goes first, so its session ends by its own closing and not by the loss of the
    // gateway.
    a.node->Stop();
    g.Kill();
  }
  std::set<std::string> Peers() {
    std::set<std::string> out;
    for (const auto& p : a.node->PeersSnapshot()) out.insert(p.Addr);
    return out;
  }
  // The returned pointer is a shared copy, so it stays usable after the lock is released; it is
  // null without a session.
  std::shared_ptr<RelayClient> Client() {
    NodeLock lock(a.node->relayMu);
    auto it = a.node->RelayClients.find(g.url);
    return it == a.node->RelayClients.end() ? nullptr : it->second;
  }
};

TEST_F(RelayedPeers, SecondNodePeersThroughTheGateway) {
  LineLog log;
  TestNode b;
  auto idB = RelayID(32);
  auto sess = RemoteSession(g, *idB);
  ASSERT_TRUE(sess);
  // Streams that never speak do not hold up the next one (behind two of them in turn, its own
  // 5 s handshake limit would run out).
  auto silent = relay::testing::OpenThrough(*sess, idA->NodeID);
  // Both silent streams stay open until the end of the test, so a node that took handshakes one
  // after another would be late for the real peer.
  auto silent2 = relay::testing::OpenThrough(*sess, idA->NodeID);
  ASSERT_TRUE(silent && silent2);
  auto sec = OpenSecured(*sess, *idB, idA->NodeID, a.Magic());
  ASSERT_TRUE(sec) << sec.error().message();
  b.Start("");
  // Node b takes the dialling end under a's relay name. The false here and the inbound=true
  // expected in the log describe the two ends of one connection.
  b.node->adoptConnection(std::make_unique<relay::NamedConn>(std::shared_ptr<net::Conn>(std::move(*sec)),
                                                             RelayPeerName(idA->NodeID), "relay"),
                          false);
  const std::string name = RelayPeerName(idB->NodeID);
  EXPECT_TRUE(std::regex_match(name, std::regex("relay:[0-9a-f]{12}")));
  ASSERT_TRUE(Eventually([&] { return Peers().count(name) == 1; }));
  EXPECT_FALSE(log.WaitFor("peer handshake ok remote=" + name + " inbound=true").empty());
  silent->stream->Close();
  silent2->stream->Close();
}

TEST_F(RelayedPeers, ReconnectsKeepTheGatewaySession) {
  // Kept to compare by identity: a redialled session would be a different object even though the
  // URL is the same.
  auto before = Client();
  auto idB = RelayID(33);
  auto sess = RemoteSession(g, *idB);
  ASSERT_TRUE(sess);
  const std::string name = RelayPeerName(idB->NodeID);
  for (int i = 0; i < 3; ++i) {
    // Nothing speaks the peer protocol on this end; being listed as a peer needs only the secured
    // stream.
    auto sec = OpenSecured(*sess, *idB, idA->NodeID, a.Magic());
    ASSERT_TRUE(sec) << sec.error().message();
    ASSERT_TRUE(Eventually([&] { return Peers().count(name) == 1; })) << i;
    (*sec)->Close();
    // The old entry must be gone before the next round, or the wait above could be met by the
    // previous connection.
    ASSERT_TRUE(Eventually([&] { return Peers().count(name) == 0; })) << i;
  }
  EXPECT_EQ(Client(), before);
  NodeLock lock(a.node->relayMu);
  // A peer that leaves is no failure of the gateway, so no backoff may be recorded for its URL.
  EXPECT_EQ(a.node->relayNextTry.count(g.url), 0u);
}

TEST_F(RelayedPeers, NinePeersAdmittedAndABanBarsOnlyItsPeer) {
  auto banned = RelayID(60);
  // The ban is recorded under the relay name derived from the node ID. All ten peers share one
  // gateway, so a ban by gateway would shut out the other nine.
  a.node->recordHardBan(RelayPeerName(banned->NodeID), "", "test");
  std::vector<std::unique_ptr<relay::Client>> sessions;
  // The connections are held here so that the nine stay open until they are counted together.
  std::vector<std::unique_ptr<relay::SecureConn>> conns;
  std::set<std::string> want;
  for (uint8_t i = 0; i < 10; ++i) {
    auto id = i == 9 ? banned : RelayID(uint8_t(40 + i));
    sessions.push_back(RemoteSession(g, *id));
    ASSERT_TRUE(sessions.back());
    auto sec = OpenSecured(*sessions.back(), *id, idA->NodeID, a.Magic());
    // The secured handshake succeeds for the banned peer as well; it is turned away afterwards,
    // which the failed read at the end shows.
    ASSERT_TRUE(sec) << sec.error().message();
    conns.push_back(std::move(*sec));
    if (i < 9) want.insert(RelayPeerName(id->NodeID));
  }
  // Equality, not inclusion: all nine must be listed at the same time, and the banned one must not
  // be.
  ASSERT_TRUE(Eventually([&] { return Peers() == want; }));
  // The banned peer's connection is closed by the node.
  uint8_t b[1];
  EXPECT_FALSE(conns.back()->Read(b));
}

// Two real nodes peering through one gateway: the one without the blocks downloads all 50.
TEST_F(RelayedPeers, TwoNodesSyncFiftyBlocks) {
  // The downloader asks with getdata; until the node answers it there is nothing to fetch.
  if (!a.node->msgHandlers.contains("getdata")) GTEST_SKIP() << "the node does not answer getdata yet";
  a.Extend(50);
  TestNode b;
  auto idB = RelayID(36);
  auto sess = RemoteSession(g, *idB);
  ASSERT_TRUE(sess);
  auto sec = OpenSecured(*sess, *idB, idA->NodeID, a.Magic());
  ASSERT_TRUE(sec) << sec.error().message();
  b.Start("");
  b.node->adoptConnection(std::make_unique<relay::NamedConn>(std::shared_ptr<net::Conn>(std::move(*sec)),
                                                             RelayPeerName(idA->NodeID), "relay"),
                          false);
  // Other threads change the chain while this is polled, so the head is read under a reader lock;
  // a chain without a head gives a zero hash.
  auto head = [](TestNode& t) {
    chain::ReaderLock lock(t.chain->engineMu);
    return t.chain->Head().value_or(Hash32{});
  };
  // Taken once, as nothing extends a after this point.
  const Hash32 tipA = head(a);
  EXPECT_TRUE(Eventually([&] { return head(b) == tipA; }));
  // TearDown stops only a, so the second node is stopped here, while the gateway still runs.
  b.node->Stop();
}

// Handshakes in progress are bounded per gateway session: a stream beyond them is closed at once.
TEST_F(RelayedPeers, HandshakesInProgressAreBounded) {
  auto idB = RelayID(35);
  auto sess = RemoteSession(g, *idB);
  ASSERT_TRUE(sess);
  std::vector<std::shared_ptr<relay::Stream>> silent;
  for (int i = 0; i < kMaxRelayHandshakes; ++i) {
    auto op = relay::testing::OpenThrough(*sess, idA->NodeID);
    ASSERT_TRUE(op);
    // Holding the stream keeps its unfinished handshake, and with it one place, occupied.
    silent.push_back(op->stream);
  }
  // Opening a stream returns before the node has counted it. Without this wait the extra stream
  // could find a place still free.
  ASSERT_TRUE(Eventually([&] { return Client()->handshakes.load() == kMaxRelayHandshakes; }));
  auto extra = relay::testing::OpenThrough(*sess, idA->NodeID);
  ASSERT_TRUE(extra);
  uint8_t b[1];
  // The read ends with a failure because the node closed the stream; the next check shows that it
  // never took a place in the count.
  EXPECT_FALSE(extra->stream->Read(b));
  EXPECT_EQ(Client()->handshakes.load(), kMaxRelayHandshakes);
  for (auto& st : silent) st->Close();
}

// A gateway that dies (killed outright) costs the node its session and backs the URL off; once
// the gateway is back, the next pass after the backoff dials it again.
TEST(RelayGatewayLoss, BackedOffAndDialledAgain) {
  ManualClock clock{std::chrono::system_clock::now()};
  TestNode a(clock);
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // The address is chosen and released up front, because both gateway processes must listen on the
  // same one for the URL to stay valid.
  const std::string addr = (*ln)->Addr(), url = "ws://" + addr + "/ws";
  (*ln)->Close();
  auto gateway = [&] {
    // The helper reads the magic as a decimal number, and WaitReady holds the test until it
    // listens, so a following dial cannot come too early.
    auto p = std::make_unique<kwo::testing::ChildProcess>(
        "relay_gateway_helper", std::vector<std::string>{addr, std::to_string(a.Magic())});
    EXPECT_TRUE(p->started() && p->WaitReady());
    return p;
  };
  auto client = [&] {
    NodeLock lock(a.node->relayMu);
    auto it = a.node->RelayClients.find(url);
    return it == a.node->RelayClients.end() ? nullptr : it->second;
  };
  auto first = gateway();
  a.node->SetRelayIdentity(RelayID(34));
  a.node->RelayURLs = {url};
  a.Start("");
  a.node->maintainRelay();
  ASSERT_NE(client(), nullptr);

  first->Kill();
  // No maintenance pass runs here: the node has to notice the broken connection by itself and drop
  // the client.
  ASSERT_TRUE(Eventually([&] { return client() == nullptr; }));
  {
    NodeLock lock(a.node->relayMu);
    // Losing a session counts like one failed dial, which gives the first backoff step of 2 s.
    EXPECT_EQ(a.node->relayFail[url], 1);
    EXPECT_EQ(a.node->relayNextTry[url], clock.Now() + 2s);
  }
  // The gateway is reachable again before the wait is over, so the missing client below can only
  // be due to the backoff.
  auto second = gateway();
  a.node->maintainRelay();  // still backing off
  EXPECT_EQ(client(), nullptr);
  clock.Advance(2s);
  a.node->maintainRelay();
  EXPECT_NE(client(), nullptr);
  a.node->Stop();
}

}  // namespace
}  // namespace kwo::p2p::testing
