// Gateway discovery: host expansion, the cache file, probe ranking against real loopback gateways
// and learning from signed gateway maps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/json.h"
#include "net/tcp.h"
#include "node_support.h"
#include "relay_rig.h"
#include "support/node_fixture.h"
#include "support/tempdir.h"

namespace kwo::p2p::testing {
namespace {

using namespace std::chrono_literals;

// With seeds, DNS seeds and gateways emptied, a node built on these parameters takes no hosts or
// URLs from them; each test supplies its own.
params::ChainParams Quiet() {
  params::ChainParams p = chain::testing::EasyParams();
  p.Seeds.clear();
  p.DNSSeeds.clear();
  p.RelayGateways.clear();
  return p;
}

// Member order matters: n is built from params and clock, so both must come before it, and n is
// destroyed first.
struct DiscoveryTest : ::testing::Test {
  params::ChainParams params = Quiet();
  ManualClock clock{std::chrono::system_clock::now()};
  std::unique_ptr<Node> n = BareNode(&params, clock);
  void SetUp() override {
    n->RelayURLs.clear();
    n->RelayBootstrapHosts.clear();
  }
};

// A file that cannot be opened gives an empty string, because the iterator is at its end at once.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A loopback port with nothing listening on it.
std::string ClosedPort() {
  // Port 0 lets the system pick a free port. The address has to be read while the listener is
  // open; after Close a connect to it is refused.
  auto ln = net::Listen("127.0.0.1:0");
  EXPECT_TRUE(ln);
  std::string a = (*ln)->Addr();
  (*ln)->Close();
  return a;
}

TEST_F(DiscoveryTest, ExpansionAndUniqueURLs) {
  struct Case {
    std::string name;
    std::vector<std::string> hosts;
    int lo, hi;
    bool prefer443;
    std::vector<std::string> want;  // empty with count set: only the count is checked
    size_t count;
  };
  // With 443 preferred, each scheme gives one URL without a port and then the 11 ports 8440 to
  // 8450, so 2 x 12 = 24, all wss before all ws.
  std::vector<std::string> full;
  for (const char* s : {"wss", "ws"}) {
    full.push_back(std::string(s) + "://gw.example/ws");
    for (int p = 8440; p <= 8450; ++p) full.push_back(Sprintf("%s://gw.example:%d/ws", s, p));
  }
  // An inverted range shrinks to its lower port, which leaves one URL per scheme. A host with a
  // colon gets no portless URL even with 443 preferred, and no brackets are added. A range of 0 to
  // 0 falls back to the 11 default ports, 2 x 11 = 22 without the portless pair.
  std::vector<Case> cases = {
      {"defaults with 443", {"gw.example"}, 8440, 8450, true, full, 24},
      {"range upside down", {"h"}, 8445, 8440, false, {"wss://h:8445/ws", "ws://h:8445/ws"}, 2},
      {"repeated and padded", {" h ", "h", "", "  "}, 8441, 8441, false, {"wss://h:8441/ws", "ws://h:8441/ws"}, 2},
      {"host with colon", {"::1"}, 8441, 8441, true, {"wss://::1:8441/ws", "ws://::1:8441/ws"}, 2},
      {"zero means defaults", {"h"}, 0, 0, false, {}, 22},
      {"empty list", {}, 8440, 8450, true, {}, 0},
  };
  for (const auto& c : cases) {
    // All three settings are written for each case, so nothing carries over on the shared node.
    n->RelayPortMin = c.lo;
    n->RelayPortMax = c.hi;
    n->RelayPrefer443 = c.prefer443;
    auto got = n->expandRelayHostsToURLs(c.hosts);
    EXPECT_EQ(got.size(), c.count) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // Trimming comes before comparing, so " b " and "b" are one URL. The first occurrence fixes the
  // position and blanks disappear.
  EXPECT_EQ(uniqueURLs({" b ", "a", "", "b", "a ", "c"}), (std::vector<std::string>{"b", "a", "c"}));

  // Nothing to rank: nothing printed.
  ConsoleCapture cap;
  EXPECT_TRUE(n->rankRelayURLsByWSProbe({}, 0ns).empty());
  EXPECT_TRUE(cap.lines.empty());
}

// Parsing is all or nothing: one member or entry of the wrong type empties the result, even when
// good gateways stood before it.
TEST_F(DiscoveryTest, CacheReadTable) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<relayGatewayCacheEntry> want;
  };
  std::vector<Case> cases = {
      {"gateways then urls",
       R"({"net":"x","gateways":[{"name":" A ","host":" a.example "},{"name":"B","host":"  "},{"host":"c"}],)"
       R"("urls":["wss://h.example:8441/ws","ws://[::1]:9/ws","nonsense",""]})",
       {{"A", "a.example"}, {"", "c"}, {"", "h.example"}, {"", "::1"}}},
      {"net not compared", R"({"net":"othernet","gateways":[{"name":"n","host":"h"}]})", {{"n", "h"}}},
      {"malformed", R"({"gateways":[{"name":"n","host":"h"})", {}},
      {"not an object", R"(["h"])", {}},
      {"wrong member type", R"({"gateways":{"host":"h"}})", {}},
      {"wrong entry type", R"({"gateways":[{"name":"n","host":"h"}],"urls":[5]})", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRelayGatewayCache(c.text), c.want) << c.name;

  // A blank path or a missing file gives nothing.
  EXPECT_TRUE(n->loadRelayGatewayCacheEntries().empty());
  kwo::testing::TempDir dir;
  n->relayCachePath = dir / "none.json";
  EXPECT_TRUE(n->loadRelayGatewayCacheEntries().empty());
}

TEST_F(DiscoveryTest, CacheWriteFormat) {
  kwo::testing::TempDir dir;
  // The folder does not exist yet, so saving has to create it as well as the file.
  const std::string folder = dir / "net";
  n->relayCachePath = folder + "/gateway_cache.json";
  ::umask(022);
  // The umask just set holds for the whole process. Fixing it makes the modes checked below, 0755
  // and 0644, independent of the shell that runs the test.
  n->saveRelayGatewayCacheEntries({{"G1", "g1.example"}, {"", "g2.example"}});
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(n->relayCachePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string text = ReadAll(n->relayCachePath);
  // The whole text can be compared because updated_at comes from the fake clock. An entry with an
  // empty name is written without a "name" member, as the second one shows.
  const std::string want = Sprintf(
      "{\n  \"net\": \"%s\",\n  \"updated_at\": %d,\n  \"gateways\": [\n    {\n      \"name\": \"G1\",\n"
      "      \"host\": \"g1.example\"\n    },\n    {\n      \"host\": \"g2.example\"\n    }\n  ]\n}\n",
      params.Net, clock.UnixSeconds());
  EXPECT_EQ(text, want);
  EXPECT_EQ(text.find("urls"), std::string::npos);
  EXPECT_EQ(n->loadRelayGatewayCacheEntries(),
            (std::vector<relayGatewayCacheEntry>{{"G1", "g1.example"}, {"", "g2.example"}}));

  // The file is replaced whole: no temporary file is left beside it, and a rewrite with nothing
  // leaves out "gateways".
  n->saveRelayGatewayCacheEntries({});
  size_t files = 0;
  // Each regular file adds 1, so a temporary file left in the folder would make the count 2.
  for (const auto& e : std::filesystem::directory_iterator(folder)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(ReadAll(n->relayCachePath).find("gateways"), std::string::npos);
}

TEST_F(DiscoveryTest, RankingByProbes) {
  GatewayRig g1(params.Magic), g2(params.Magic), g3(params.Magic);
  const std::string c1 = "ws://" + ClosedPort() + "/ws", c2 = "ws://" + ClosedPort() + "/ws";
  std::vector<std::string> in = {c2, g1.url, c1, g2.url, g3.url};

  // Without an identity: TCP connects; a URL without a port fails.
  {
    ConsoleCapture cap;
    const std::string noPort = "ws://127.0.0.1/ws";
    auto got = n->rankRelayURLsByWSProbe({noPort, c1, g1.url, g2.url}, 0ns);
    ASSERT_EQ(got.size(), 4u);
    // Sets are compared because the order among answering gateways depends on measured times. Only
    // the split is fixed: those that answer come before those that fail.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.begin() + 2), (std::set<std::string>{g1.url, g2.url}));
    EXPECT_EQ(std::set<std::string>(got.begin() + 2, got.end()), (std::set<std::string>{noPort, c1}));
    EXPECT_TRUE(cap.lines.empty());
  }

  // From here on the node has an identity, and ranking reports each probe and the chosen URL on
  // the console, which it did not do above.
  n->SetRelayIdentity(RelayID(3));
  ConsoleCapture cap;
  auto got = n->rankRelayURLsByWSProbe(in, 0ns);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.begin() + 3), (std::set<std::string>{g1.url, g2.url, g3.url}));
  // Failures in URL text order.
  EXPECT_EQ((std::vector<std::string>(got.begin() + 3, got.end())), (std::vector<std::string>{std::min(c1, c2), std::max(c1, c2)}));
  std::vector<std::string> okOrder, failed;
  std::string best;
  for (const auto& l : cap.lines) {
    // The offsets are the lengths of the prefixes, 19, 23 and 24 characters; the URL runs from
    // there to the next space. A changed log text needs its offset changed too.
    if (l.starts_with("relay probe ok url=")) {
      okOrder.push_back(l.substr(19, l.find(' ', 19) - 19));
      EXPECT_TRUE(l.ends_with("s\n")) << l;
    } else if (l.starts_with("relay probe failed url=")) {
      failed.push_back(l.substr(23, l.find(' ', 23) - 23));
      EXPECT_NE(l.find(" err="), std::string::npos) << l;
    } else if (l.starts_with("relay selected best url=")) {
      best = l.substr(24, l.find(' ', 24) - 24);
    }
  }
  // The success lines come out in ranking order, not in the order in which probes finish, so they
  // must match the head of the result exactly.
  EXPECT_EQ(okOrder, (std::vector<std::string>(got.begin(), got.begin() + 3)));
  EXPECT_EQ(std::set<std::string>(failed.begin(), failed.end()), (std::set<std::string>{c1, c2}));
  EXPECT_EQ(best, got[0]);
}

TEST_F(DiscoveryTest, StartupFromBootstrapAndCache) {
  GatewayRig g(params.Magic);
  kwo::testing::TempDir dir;
  const std::string folder = dir / params.Net;
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/gateway_cache.json") << R"({"gateways":[{"name":"Cached","host":"cached.invalid"}]})";
  const std::string port = g.addr.substr(g.addr.rfind(':') + 1);
  // A range of one port gives two URLs per host, wss and ws. The bootstrap host and the cached
  // host therefore make the 4 URLs expected below.
  n->SetRelayPortRange(std::stoi(port), std::stoi(port));
  n->SetRelayIdentity(RelayID(4));
  n->SetRelayBootstrapHosts({" 127.0.0.1 "});
  ConsoleCapture cap;
  // This one call reads the cache, names the hosts, ranks the URLs and installs them, so the port
  // range, identity, bootstrap hosts and cache file must be in place before it.
  n->SetDataDirForRelayCache(dir.path());
  EXPECT_EQ(n->relayCachePath, folder + "/gateway_cache.json");
  EXPECT_EQ(n->relayNameByHost["cached.invalid"], "Cached");
  // Bootstrap hosts are given without names, so the node supplies one; the padding around the
  // address is gone from the key.
  EXPECT_EQ(n->relayNameByHost["127.0.0.1"], "KWO-Gateway1");
  ASSERT_EQ(n->RelayURLs.size(), 4u);
  EXPECT_EQ(n->RelayURLs[0], g.url);  // the only one that answers
  ASSERT_FALSE(cap.lines.empty());
  std::vector<std::string> top(n->RelayURLs.begin(), n->RelayURLs.end());
  std::string joined = top[0] + ", " + top[1] + ", " + top[2] + ", " + top[3];
  EXPECT_EQ(cap.lines.back(), "relay candidates (top): " + joined + "\n");

  // Configured URLs are kept; a blank data directory does nothing.
  auto m = BareNode(&params, clock);
  m->RelayURLs = {"ws://configured.invalid:1/ws"};
  m->SetDataDirForRelayCache("  ");
  EXPECT_TRUE(m->relayCachePath.empty());
  m->SetDataDirForRelayCache(dir.path());
  // A list that is already set is not replaced by cached hosts, but their names are still taken
  // over.
  EXPECT_EQ(m->RelayURLs, (std::vector<std::string>{"ws://configured.invalid:1/ws"}));
  EXPECT_EQ(m->relayNameByHost["cached.invalid"], "Cached");
}

// Learning from a gateway that hands out a signed map.
struct LearnTest : DiscoveryTest {
  kwo::testing::TempDir dir;
  std::unique_ptr<GatewayRig> g;
  std::shared_ptr<RelayIdentity> id = RelayID(5);

  // Starts a gateway that signs its map with the key of keySeed, and points the node's identity,
  // clock and cache path at this test. The callback refers to this call's arguments, so it has to
  // run before Serve returns.
  void Serve(std::vector<relay::GatewayMapEntry> entries, uint8_t keySeed = 50) {
    g = std::make_unique<GatewayRig>(params.Magic, [&](relay::Gateway& gw) {
      gw.GatewayIdent = GatewayKey(keySeed);
      gw.BroadcastMap = std::move(entries);
    });
    // Both clocks start level, so the age of the map, as the node sees it, is just what a test
    // adds with Advance.
    clock.Set(g->clock.Now());
    n->SetRelayIdentity(id);
    n->relayCachePath = dir / "net/gateway_cache.json";
  }
  // Dials the gateway under the node's identity and runs the learning step on that session in the
  // calling thread, so its effects can be checked on return. A failed ASSERT leaves only this
  // function, not the test that called it.
  void Learn() {
    relay::DialOptions o;
    o.Timeout = 5s;
    auto c = relay::DialWithOptions(g->url, id.get(), params.Magic, o);
    ASSERT_TRUE(c) << c.error().message();
    auto rc = std::make_shared<RelayClient>(std::move(*c));
    n->learnGatewaysFromRelay(g->url, rc);
    rc->c->Close();
  }
  // Reads the hosts back from the file rather than from the node's memory; without a file the set
  // is empty.
  std::set<std::string> CachedHosts() {
    std::set<std::string> out;
    for (const auto& e : n->loadRelayGatewayCacheEntries()) out.insert(e.Host);
    return out;
  }
};

TEST_F(LearnTest, SignedMapsTeachHosts) {
  Serve({{"Alpha", "alpha.invalid", 0}, {"Beta", "beta.invalid", 0}});
  // With a URL list configured, learning fills only names and cache, and the list must come out
  // unchanged.
  n->RelayURLs = {"ws://configured.invalid:1/ws"};
  n->SetRelayBootstrapHosts({"boot.invalid"});
  Learn();
  EXPECT_EQ(n->relayNameByHost["alpha.invalid"], "Alpha");
  EXPECT_EQ(n->relayNameByHost["beta.invalid"], "Beta");
  // The bootstrap host is saved together with the learned ones, but the host of the configured URL
  // is not.
  EXPECT_EQ(CachedHosts(), (std::set<std::string>{"alpha.invalid", "beta.invalid", "boot.invalid"}));
  EXPECT_EQ(n->RelayURLs, (std::vector<std::string>{"ws://configured.invalid:1/ws"}));
}

TEST_F(LearnTest, StaleOrUntrustedMapsTeachNothing) {
  struct Case {
    std::string name;
    std::chrono::seconds clockAhead;
    uint8_t trustedSeed;  // 0: no trusted keys
    bool learns;
  };
  // The age limit is inclusive: a map 600 s old still teaches, one of 601 s does not. Without
  // trusted keys any signer is accepted; once a key is set, the map must be signed by it.
  std::vector<Case> cases = {
      {"601 s old", 601s, 0, false},
      {"600 s old", 600s, 0, true},
      {"signed by another key", 0s, 51, false},
      {"signed by the trusted key", 0s, 50, true},
  };
  for (const auto& c : cases) {
    // A fresh node drops the names and trusted keys of the previous case. It must exist before
    // Serve, which configures it.
    n = BareNode(&params, clock);
    n->RelayURLs = {"ws://configured.invalid:1/ws"};
    Serve({{"Alpha", "alpha.invalid", 0}});
    // The two undecodable keys beside the real one must neither match nor spoil the list.
    if (c.trustedSeed) n->SetTrustedGatewayKeys({HexEncode(GatewayKey(c.trustedSeed).Pub), "abcd", "zz"});
    // This has to follow Serve, which sets the clock back to the gateway's time.
    clock.Advance(c.clockAhead);
    // Without this, the file of an earlier case that learned would make the exists check below
    // pass or fail wrongly.
    std::filesystem::remove_all(dir / "net");
    Learn();
    EXPECT_EQ(n->relayNameByHost.count("alpha.invalid") == 1, c.learns) << c.name;
    EXPECT_EQ(std::filesystem::exists(n->relayCachePath), c.learns) << c.name;
    g.reset();
  }
  // Keys that do not decode to 1,312 bytes are dropped.
  n->SetTrustedGatewayKeys({"abcd", "zz", HexEncode(GatewayKey(50).Pub)});
  EXPECT_EQ(n->relayTrustedGatewayKeys.size(), 1u);
}

TEST_F(LearnTest, KnownHostOnlyRenamed) {
  Serve({{"NewName", "alpha.invalid", 0}});
  n->RelayURLs = {"ws://configured.invalid:1/ws"};
  // The host is already known, so the map brings only a new name. That changes memory but adds no
  // host, and hence no cache file is written.
  n->relayNameByHost["alpha.invalid"] = "OldName";
  Learn();
  EXPECT_EQ(n->relayNameByHost["alpha.invalid"], "NewName");
  EXPECT_FALSE(std::filesystem::exists(n->relayCachePath));
}

TEST_F(LearnTest, LearnedHostsAreBounded) {
  std::vector<relay::GatewayMapEntry> entries;
  for (int i = 0; i < 70; ++i) entries.push_back({Sprintf("N%d", i), Sprintf("h%02d.invalid", i), 0});
  Serve(entries);
  n->RelayURLs = {"ws://configured.invalid:1/ws"};
  n->SetRelayBootstrapHosts({"boot.invalid"});
  Learn();
  auto cached = CachedHosts();
  // Of the 70 hosts the last 64 stay, h06 to h69, and h00 to h05 give way. The bootstrap host is
  // outside that limit, which makes 65.
  EXPECT_EQ(cached.size(), 65u);  // 64 learned and the bootstrap host
  EXPECT_TRUE(cached.count("boot.invalid"));
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(cached.count(Sprintf("h%02d.invalid", i))) << i;  // the oldest go
  EXPECT_TRUE(cached.count("h69.invalid"));
  // An evicted host loses its name entry too, so the name table stays bounded with the cache.
  EXPECT_EQ(n->relayNameByHost.count("h00.invalid"), 0u);
  EXPECT_EQ(n->relayNameByHost["boot.invalid"], "KWO-Gateway1");
}

// A URL list built by learning is ranked with relayMu released and installed only when no list
// appeared meanwhile.
TEST_F(LearnTest, RankingRunsWithoutTheLock) {
  // A port that takes connections and never answers: the probe waits its whole 1.5 s there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel choose one, which is read back after listen.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  Serve({{"Stall", "127.0.0.1", 0}});
  n->SetRelayPortRange(port, port);
  // Learning blocks for as long as its probes wait, so it runs on a second thread.
  auto learning = std::async(std::launch::async, [&] { Learn(); });
  // Returning from accept proves that ranking has begun; before that, taking the lock would show
  // nothing.
  int probe = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(probe, 0);
  {
    NodeLock lock(n->relayMu);
    n->RelayURLs = {"ws://set.meanwhile.invalid:1/ws"};
    // The probe is still waiting for its answer while the lock is free.
    char b[4096];
    ssize_t r;
    // Reads off whatever the probe has already sent, without blocking. After that, -1 means there
    // is no data on an open connection, whereas 0 would mean the probe had hung up.
    while ((r = ::recv(probe, b, sizeof b, MSG_DONTWAIT)) > 0) {
    }
    EXPECT_EQ(r, -1);  // nothing more to read, and not closed
  }
  // The other thread must be done before the list is read here without the lock.
  learning.get();
  EXPECT_EQ(n->RelayURLs, (std::vector<std::string>{"ws://set.meanwhile.invalid:1/ws"}));
  // The host is learned and cached even though the URLs built from it were not installed.
  EXPECT_EQ(CachedHosts(), (std::set<std::string>{"127.0.0.1"}));
  ::close(probe);
  ::close(fd);
}

}  // namespace
}  // namespace kwo::p2p::testing
