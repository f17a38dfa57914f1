// The connection handler over real sockets: admission, the version handshake in both orders, the
// version table, wrong magic and hard bans, message policy and penalties, and the close line.
#include <gtest/gtest.h>

#include <atomic>

#include "net/addr.h"
#include "p2p/dial.h"
#include "p2p/version.h"
#include "rig.h"

using namespace kwo;
using namespace kwo::p2p;
using namespace kwo::p2p::testing;

namespace {

TEST(VersionCodec, Lengths) {
  Hash32 g{};
  for (size_t i = 0; i < g.size(); ++i) g[i] = uint8_t(i + 1);
  const Bytes full = EncodeVersionV3(3, 18444, 0xa1b2c3d4, g);
  ASSERT_EQ(full.size(), 58u);
  struct Case {
    size_t len;
    bool ok;
    uint32_t tag;
    bool genesis;
  };
  for (const Case& c : {Case{22, true, 0, false}, Case{26, true, 0xa1b2c3d4, false}, Case{58, true, 0xa1b2c3d4, true},
                        Case{0, false, 0, false}, Case{21, false, 0, false}, Case{57, false, 0, false}, Case{59, false, 0, false}}) {
    Bytes in(full.begin(), full.begin() + std::min(c.len, full.size()));
    in.resize(c.len, 0);
    auto v = DecodeVersionV3(in);
    ASSERT_EQ(bool(v), c.ok) << c.len;
    if (!c.ok) {
      EXPECT_EQ(v.error().message(), "bad version len");
      continue;
    }
    EXPECT_EQ(v->Proto, 3u);
    EXPECT_EQ(v->Port, 18444);
    EXPECT_EQ(v->ChainIDTag, c.tag);
    EXPECT_EQ(v->Genesis, c.genesis ? g : Hash32{});
  }
}

TEST(VersionCodec, RemoteNames) {
  struct Case {
    const char* remote;
    const char* ip;
  };
  for (const Case& c : {Case{"10.1.2.3:8333", "10.1.2.3"}, Case{"[2001:db8::1]:8333", "2001:db8::1"},
                        Case{"nohost", "nohost"}, Case{":8333", ":8333"},
                        // a relayed peer is its whole name; a look-alike is split as any other
                        Case{"relay:0123456789ab", "relay:0123456789ab"}, Case{"relay:0123456789AB", "relay"},
                        Case{"relay:0123456789a", "relay"}}) {
    EXPECT_EQ(remoteIPOf(c.remote), c.ip) << c.remote;
  }
  Command f{};
  f[0] = 'i';
  f[1] = 0;
  f[2] = 'v';
  EXPECT_EQ(bytesTrim(f), std::string("i\0v", 3));
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { t.Start(); }
  std::unique_ptr<ScriptedPeer> Peer(int host) { return ScriptedPeer::Dial(t.node->BoundAddr(), host, t.Magic()); }
  std::string Closed(const std::string& name) { return log.WaitFor({"peer closed remote=" + name + " "}); }

  BudgetScope budgets;
  LineLog log;
  TestNode t;
};

TEST_F(HandlerTest, InboundHandshakeAnswersOnlyTheLaterPendingGetheaders) {
  const auto hashes = t.Extend(3);
  auto p = Peer(2);
  ASSERT_TRUE(p);
  // Before the handshake: an inv is dropped, two getheaders are remembered, the later one wins.
  ASSERT_TRUE(p->Send("inv", EncodeInv({{kInvBlock, hashes[0]}})));
  const Hash32 genesis = *hash::ParseHex32LE(t.chain.params.GenesisHashHex);
  ASSERT_TRUE(p->Send("getheaders", EncodeGetHeaders({genesis}, {})));
  ASSERT_TRUE(p->Send("getheaders", EncodeGetHeaders({hashes[1]}, {})));
  p->Handshake(t.Version());
  Bytes payload;
  ASSERT_EQ(p->NextCmd(&payload), "headers");
  auto hs = DecodeHeaders(payload);
  ASSERT_TRUE(hs);
  ASSERT_EQ(hs->size(), 1u);  // only the block after hashes[1]
  // A second verack runs the verack handling again, without a pending request: the next frame is
  // its getheaders, so nothing else was answered in between.
  ASSERT_TRUE(p->Send("verack"));
  EXPECT_EQ(p->NextCmd(), "getheaders");
  EXPECT_FALSE(log.WaitFor({"peer handshake ok remote=" + p->Name(), "inbound=true"}).empty());
  EXPECT_EQ(t.BanScore(p->Name()), 0);
}

TEST_F(HandlerTest, VerackFirstCompletesAtTheVersionWithoutGetheaders) {
  auto p = Peer(2);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Send("verack"));
  ASSERT_TRUE(p->Send("version", t.Version()));
  ASSERT_EQ(p->NextCmd(), "version");
  ASSERT_EQ(p->NextCmd(), "verack");
  // A repeated version is answered the same way; had the node sent getheaders at the first, it
  // would come now.
  ASSERT_TRUE(p->Send("version", t.Version()));
  EXPECT_EQ(p->NextCmd(), "version");
  EXPECT_EQ(p->NextCmd(), "verack");
  EXPECT_EQ(log.Count({"peer handshake ok remote=" + p->Name()}), 1u);
  // A further verack runs the verack handling.
  ASSERT_TRUE(p->Send("verack"));
  EXPECT_EQ(p->NextCmd(), "getheaders");
}

TEST_F(HandlerTest, VersionTable) {
  const Bytes good = t.Version();
  Bytes otherTag = good;
  otherTag[22] ^= 0xff;
  Bytes otherGenesis = good;
  otherGenesis[30] ^= 0x01;
  const std::string tagHex = Sprintf("%08x", ChainIDTag(t.chain.params.ChainID) ^ 0xffu);
  const std::string gen4 = t.chain.params.GenesisHashHex.substr(0, 8);
  struct Case {
    std::string name;
    Bytes payload;
    std::string reason;
    std::string line;
  } cases[] = {
      {"other tag", otherTag, "identity_mismatch tag=" + tagHex + " genesis=" + gen4,
       "expected_genesis=" + gen4 + " got_proto=3"},
      {"other genesis", otherGenesis, "identity_mismatch tag=", "peer handshake reject"},
      {"proto 2", t.Version(2), "version_too_old proto=2", "peer handshake reject"},
  };
  int host = 2;
  for (const Case& c : cases) {
    auto p = Peer(host++);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Send("version", c.payload));
    EXPECT_TRUE(p->WaitClosed()) << c.name;
    const std::string closed = Closed(p->Name());
    EXPECT_NE(closed.find("reason=" + c.reason), std::string::npos) << closed;
    EXPECT_NE(closed.find("banscore=0"), std::string::npos) << closed;
    EXPECT_FALSE(log.WaitFor({"remote=" + p->Name(), c.line}).empty()) << c.name;
  }
  // Proto 4 is accepted.
  auto newer = Peer(host++);
  ASSERT_TRUE(newer);
  newer->Handshake(t.Version(4));
}

TEST_F(HandlerTest, BadVersionLength) {
  t.node->Seeds = {"127.0.0.3:1"};
  // Untrusted: 50 points each, disconnected at the second, banned at exit.
  auto p = Peer(2);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Send("version", Bytes(57, 0)));
  p->Sync(t.Version());  // still open after the first
  EXPECT_EQ(t.BanScore(p->Name()), 50);
  ASSERT_TRUE(p->Send("version", Bytes(59, 0)));
  EXPECT_TRUE(p->WaitClosed());
  EXPECT_NE(Closed(p->Name()).find("reason=bad_version_payload banscore=100"), std::string::npos);
  EXPECT_EQ(log.Count({"peer bad version payload remote=" + p->Name(), "trusted=false err=bad version len"}), 2u);
  EXPECT_EQ(t.node->HardBanStats().activeIPs, 1u);
  // Trusted seed: no points, disconnected at the first, never banned.
  auto s = Peer(3);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Send("version", Bytes(57, 0)));
  EXPECT_TRUE(s->WaitClosed());
  EXPECT_NE(Closed(s->Name()).find("reason=bad_version_payload banscore=0"), std::string::npos);
  EXPECT_FALSE(log.WaitFor({"peer bad version payload remote=" + s->Name(), "trusted=true"}).empty());
  EXPECT_EQ(t.node->HardBanStats().activeIPs, 1u);
}

TEST_F(HandlerTest, WrongMagicBansTheHostAtExit) {
  t.node->Seeds = {"127.0.0.3:1"};
  auto p = Peer(2);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SendWithMagic(t.Magic() ^ 1, "version", t.Version()));
  EXPECT_TRUE(p->WaitClosed());
  EXPECT_NE(Closed(p->Name()).find("reason=magic_mismatch banscore=100"), std::string::npos);
  EXPECT_FALSE(log.WaitFor({"peer magic mismatch remote=" + p->Name(), "inbound=true trusted=false"}).empty());
  auto again = Peer(2);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->WaitClosed());
  EXPECT_FALSE(log.WaitFor("peer hard-ban reject remote=" + again->Name() +
                           " inbound=true ip=127.0.0.2 ip24=127.0.0")
                   .empty());
  EXPECT_EQ(t.node->HardBanStats().rejects, 1u);
  // A trusted seed: no points for the magic, and a ban on its address is bypassed.
  auto s = Peer(3);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SendWithMagic(t.Magic() ^ 1, "version", t.Version()));
  EXPECT_TRUE(s->WaitClosed());
  EXPECT_NE(Closed(s->Name()).find("reason=magic_mismatch banscore=0"), std::string::npos);
  t.node->recordHardBan("127.0.0.3", "", "test");
  auto s2 = Peer(3);
  ASSERT_TRUE(s2);
  s2->Handshake(t.Version());
  EXPECT_FALSE(log.WaitFor("peer hard-ban bypass remote=" + s2->Name() +
                           " inbound=true ip=127.0.0.3 ip24=127.0.0 reason=trusted-seed")
                   .empty());
  EXPECT_EQ(t.node->HardBanStats().rejects, 1u);
}

// A seed written as a host name or as an IPv4-mapped address is trusted at its address: a wrong
// magic from it costs no points and leaves no ban. ("localhost" is looked up by the system, which
// answers it from the machine itself.)
TEST(TrustedSeedWriting, NoBanForASeedWrittenAnotherWay) {
  struct Case {
    const char* seed;
    bool trusted;
  } cases[] = {{"localhost:1", true}, {"[::ffff:127.0.0.1]:1", true}, {"127.0.0.3:1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    BudgetScope budgets;
    LineLog log;
    TestNode t;
    t.node->Resolver = SystemResolver();
    t.TrustSeed(c.seed);
    t.Start();
    t.node->refreshTrustedNames(true);
    auto p = ScriptedPeer::Dial(t.node->BoundAddr(), 1, t.Magic());
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SendWithMagic(t.Magic() ^ 1, "version", t.Version()));
    EXPECT_TRUE(p->WaitClosed());
    EXPECT_FALSE(log.WaitFor({"peer closed remote=" + p->Name() + " ",
                              c.trusted ? "banscore=0" : "banscore=100"}).empty());
    EXPECT_EQ(t.node->HardBanStats().activeIPs, c.trusted ? 0u : 1u);
  }
}

// The connect-only peer written as a host name is trusted at the address its dial reached.
TEST(TrustedSeedWriting, ConnectOnlyPeerByHostName) {
  BudgetScope budgets;
  TestNode upstream, t;
  upstream.Start();
  t.node->ConnectAddr = "localhost:" + net::SplitHostPort(upstream.node->BoundAddr())->port;
  // A seed list of its own: Start fills an empty one only after its first dial of the connect-only
  // peer, whose handler reads it.
  t.TrustSeed("198.51.100.1:1");
  t.Start();
  ASSERT_TRUE(t.node->dialAndHandle(t.node->ConnectAddr));
  EXPECT_TRUE(t.node->isTrustedSeedPeer("127.0.0.1:1"));
}

TEST_F(HandlerTest, AdmissionCountsEveryPeer) {
  t.node->Seeds = {"127.0.0.3:1"};
  // 124 registered peers, all outbound: inbound is full with no inbound peer that could make room
  // (the one inbound peer below is alone in its network group, which protects it from eviction).
  std::vector<std::unique_ptr<net::Conn>> held;
  for (int i = 0; i < 124; ++i) {
    auto pp = net::Pipe("local", "10.9." + std::to_string(i / 200) + "." + std::to_string(i % 200) + ":9000");
    ASSERT_TRUE(pp);
    std::shared_ptr<net::Conn> c(std::move(pp->first));
    ASSERT_TRUE(t.node->registerPeer(c->RemoteAddr(), c, false, "", newPeerPolicy(&t.chain.params)));
    held.push_back(std::move(pp->second));
  }
  auto p125 = Peer(2);
  ASSERT_TRUE(p125);
  p125->Handshake(t.Version());
  EXPECT_EQ(t.node->PeerCount(), 125);
  auto refused = Peer(4);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->WaitClosed());
  EXPECT_FALSE(log.WaitFor("peer inbound reject remote=" + refused->Name() + " reason=max_peers current=125").empty());
  auto seed = Peer(3);
  ASSERT_TRUE(seed);
  seed->Handshake(t.Version());
  EXPECT_EQ(t.node->PeerCount(), 126);
  EXPECT_EQ(t.node->HardBanStats().rejects, 0u);
}

TEST_F(HandlerTest, AdmissionEightPerHost) {
  t.node->Seeds = {"127.0.0.3:1"};
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (int i = 0; i < 8; ++i) {
    peers.push_back(Peer(2));
    ASSERT_TRUE(peers.back());
    ASSERT_TRUE(WaitUntil([&] { return t.node->PeerCount() == i + 1; }));
  }
  auto ninth = Peer(2);
  ASSERT_TRUE(ninth);
  EXPECT_TRUE(ninth->WaitClosed());
  EXPECT_FALSE(log.WaitFor("peer inbound reject remote=" + ninth->Name() + " reason=max_inbound_per_ip count=8").empty());
  for (int i = 0; i < 9; ++i) {
    peers.push_back(Peer(3));
    ASSERT_TRUE(peers.back());
    ASSERT_TRUE(WaitUntil([&] { return t.node->PeerCount() == 9 + i; }));
  }
}

TEST_F(HandlerTest, PolicyPenaltiesAndCloseLine) {
  std::atomic<int> invs{0};
  t.node->msgHandlers["inv"] = [&](peerConn& pc, ByteSpan) {
    if (++invs < 2) return true;
    (void)pc.policy->addBan(100);  // ends the loop at the threshold without a reason of its own
    return false;
  };
  auto p = Peer(2);
  ASSERT_TRUE(p);
  p->Handshake(t.Version());
  ASSERT_TRUE(p->Send("nosuchcmd", Bytes{1, 2}));
  ASSERT_TRUE(p->Send("txproof"));
  p->Sync(t.Version());
  EXPECT_EQ(t.BanScore(p->Name()), 0);
  EXPECT_FALSE(log.WaitFor("peer " + p->Name() + " unknown cmd nosuchcmd").empty());
  EXPECT_FALSE(log.WaitFor("peer " + p->Name() + " unknown cmd txproof").empty());
  // The getheaders bucket holds 40: the 41st costs 25 points.
  const Bytes gh = EncodeGetHeaders({Hash32{}}, {});
  for (int i = 0; i < 41; ++i) ASSERT_TRUE(p->Send("getheaders", gh));
  p->Sync(t.Version());
  EXPECT_EQ(t.BanScore(p->Name()), 25);
  ASSERT_TRUE(p->Send("inv", EncodeInv({})));
  ASSERT_TRUE(p->Send("inv", EncodeInv({})));
  EXPECT_TRUE(p->WaitClosed());
  EXPECT_NE(Closed(p->Name()).find("reason=ban_threshold cmd=inv points=100 score=125 banscore=125"),
            std::string::npos);
  EXPECT_EQ(invs, 2);
}

TEST_F(HandlerTest, HandlersWaitForTheHandshake) {
  std::atomic<int> calls{0};
  t.node->msgHandlers["tx"] = [&](peerConn&, ByteSpan) { return ++calls, true; };
  auto p = Peer(2);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Send("tx", Bytes{1}));
  p->Handshake(t.Version());
  ASSERT_TRUE(p->Send("tx", Bytes{1}));
  p->Sync(t.Version());
  EXPECT_EQ(calls, 1);
}

TEST(NodePairTest, HandshakeBothWays) {
  BudgetScope budgets;
  LineLog log;
  NodePair pair;
  EXPECT_FALSE(log.WaitFor(std::string("peer handshake ok remote=") + NodePair::kNameB + " inbound=false").empty());
  EXPECT_FALSE(log.WaitFor(std::string("peer handshake ok remote=") + NodePair::kNameA + " inbound=true").empty());
  EXPECT_FALSE(log.WaitFor(std::string("peer outbound connected remote=") + NodePair::kNameB).empty());
  EXPECT_FALSE(log.WaitFor(std::string("peer accepted remote=") + NodePair::kNameA).empty());
  EXPECT_EQ(pair.a.node->PeerAddrs(), std::vector<std::string>{NodePair::kNameB});
  EXPECT_EQ(pair.b.node->PeerAddrs(), std::vector<std::string>{NodePair::kNameA});
}

}  // namespace
