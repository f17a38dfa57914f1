// `kwo node` as real processes: start-up lines, failures and their exit status, port moves, the
// data-directory lock, the orderly stop on signals, in-node mining and two nodes joined in the
// namespace rig. Each program runs under `unshare -n`, so 127.0.0.1 ports are the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "addr/addr.h"
#include "base/context.h"
#include "cmd/kwo/main_net_keys.h"
#include "cmd/kwo/run_kwo.h"
#include "httpclient/client.h"
#include "p2p/netns_rig.h"
#include "params/params.h"
#include "stealth/stealth.h"
#include "support/tempdir.h"

namespace kwo::cmd {
namespace {

using cmdtest::RingAddress;
using p2p::testing::NetnsRig;
using p2p::testing::RigProcess;
using namespace std::chrono_literals;

// A listening TCP socket on 127.0.0.1:port, held until destroyed (-1 when it cannot bind).
struct HeldPort {
  int fd = -1;
  explicit HeldPort(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
};

class NodeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without namespaces the default ports would be the host's; these tests need their own.
    if (const std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  kwo::testing::TempDir dir;
  std::string datadir = dir / "d";
  int logs = 0;

  // kwo node with the options that keep a node from reaching other machines, then extra.
  std::vector<std::string> NodeArgs(const std::string& dataDir, std::vector<std::string> extra) const {
    std::vector<std::string> a{cmdtest::KwoBinary(), "node",         "-datadir",  dataDir,
                               "-nat-map=false",     "-dnsseeds=,", "-seeds=127.0.0.1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::unique_ptr<RigProcess> Node(std::vector<std::string> extra, const std::vector<std::string>& env = {},
                                   const std::string& ns = "", const std::string& dataDir = "") {
    auto p = std::make_unique<RigProcess>(ns, NodeArgs(dataDir.empty() ? datadir : dataDir, std::move(extra)),
                                          dir / ("node" + std::to_string(logs++) + ".log"), env);
    EXPECT_TRUE(p->Started());
    return p;
  }
};

constexpr const char* kStartedDefault =
    "node started net=mainnet listen=127.0.0.1:33444 connect= minpeers=8 http= rpc=127.0.0.1:33555 db=";

TEST_F(NodeProcess, StartsAndStopsInOrderOnEachSignal) {
  struct Case {
    int sig;
    std::vector<std::string> extra;
    std::string rpcLine;  // empty: no rpc line at all
    std::string started;
  };
  const Case cases[] = {
      {SIGTERM, {}, "rpc started addr=127.0.0.1:33555 mode=read-only (set -rpc-token to enable auth)\n",
       kStartedDefault},
      {SIGINT, {"-rpc-token", "s3cret"}, "rpc started addr=127.0.0.1:33555 mode=auth-required\n", kStartedDefault},
      {SIGTERM, {"-rpc", ""}, "", "node started net=mainnet listen=127.0.0.1:33444 connect= minpeers=8 http= rpc= db="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig == SIGINT ? "SIGINT" : "SIGTERM");
    auto n = Node(c.extra);
    ASSERT_TRUE(n->WaitForLine(c.started));
    if (c.rpcLine.empty()) {
      EXPECT_EQ(n->Log().find("rpc started"), std::string::npos);
    } else {
      EXPECT_NE(n->Log().find(c.rpcLine), std::string::npos);
    }
    n->Signal(c.sig);
    EXPECT_EQ(n->Wait(10s), 0);
    // The stop is announced when it begins and when it is over.
    EXPECT_TRUE(n->Log().ends_with("node stopping (signal " + std::to_string(c.sig) + ")\nnode stopped\n")) << n->Log();
    // The store was closed and its lock released: another command opens it at once.
    auto init = cmdtest::RunKwo({"init", "-datadir", datadir});
    EXPECT_NE(init.out.find("db already initialized"), std::string::npos) << init.out << init.err;
  }
}

TEST_F(NodeProcess, StartFailuresExitOne) {
  const std::string blank = dir / "blank.token";
  std::ofstream(blank) << " \n\t\n";
  const std::string missing = dir / "missing.json";
  struct Case {
    std::vector<std::string> extra;
    std::string line;
  };
  const Case cases[] = {
      {{"-rpc", "0.0.0.0:33555"},
       "node start failed: refusing to start read-only RPC on non-loopback address (set --rpc-token or "
       "--rpc-public-readonly to enable)\n"},
      {{"-rpc-token-file", blank}, "rpc token error: secret file " + blank + " is empty\n"},
      {{"-ringquotapct", "101"}, "invalid -ringquotapct: 101 (must be 0..100)\n"},
      {{"-config", missing}, "config error: read config file: "},
      {{"-listen", "127.0.0.1:70000"}, "node start failed: invalid listen port\n"},
      // Moves past the last port are refused too, not wrapped into a low one.
      {{"-listen", "127.0.0.1:65535", "-port-offset", "1"}, "node start failed: invalid listen port\n"},
      {{"-rpc", "127.0.0.1:65535", "-auto-ports", "-port-offset", "1"}, "node start failed: invalid listen port\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.front() + " " + c.extra.at(1));
    auto n = Node(c.extra);
    EXPECT_EQ(n->Wait(30s), 1);
    EXPECT_NE(n->Log().find(c.line), std::string::npos) << n->Log();
    EXPECT_EQ(n->Log().find("node started"), std::string::npos);
  }
  // The refused RPC attempt left no peer listener behind.
  HeldPort p2pPort(33444);
  EXPECT_GE(p2pPort.fd, 0);
}

TEST_F(NodeProcess, IgnoresAConfigFileThatIsNotJSONAndForcesSafeSync) {
  const std::string cfg = dir / "node.json";
  std::ofstream(cfg) << "{ not json";
  auto n = Node({"-config", cfg}, {"KWO_STORAGE_SYNC=fast"});
  ASSERT_TRUE(n->WaitForLine(kStartedDefault));
  const std::string log = n->Log();
  EXPECT_NE(log.find("[WARN] config file " + cfg + " is not valid JSON and is ignored: "), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] Mainnet detected: forcing db-sync to normal (fast is forbidden on mainnet)"),
            std::string::npos)
      << log;
  n->Signal(SIGTERM);
  EXPECT_EQ(n->Wait(10s), 0);
}

TEST_F(NodeProcess, PortOffsetAndAutoPorts) {
  {
    auto n = Node({"-port-offset", "2"});
    ASSERT_TRUE(n->WaitForLine("listen=127.0.0.1:33446 connect= minpeers=8 http= rpc=127.0.0.1:33557 db="));
    n->Signal(SIGTERM);
    EXPECT_EQ(n->Wait(10s), 0);
  }
  {
    HeldPort held(33444);
    ASSERT_GE(held.fd, 0);
    auto n = Node({"-auto-ports"});
    ASSERT_TRUE(n->WaitForLine("listen=127.0.0.1:33445 connect= minpeers=8 http= rpc=127.0.0.1:33556 db="));
    n->Signal(SIGTERM);
    EXPECT_EQ(n->Wait(10s), 0);
  }
  {
    // A failure that is not a bind error ends the attempts at once.
    auto n = Node({"-auto-ports", "-rpc", "0.0.0.0:33555"});
    EXPECT_EQ(n->Wait(30s), 1);
    const std::string log = n->Log();
    EXPECT_EQ(log.find("node start failed"), log.rfind("node start failed")) << log;
  }
}

TEST_F(NodeProcess, SecondNodeOnALiveDataDirStopsAndARestartAfterKillSucceeds) {
  auto a = Node({"-mine", "-mine-address", RingAddress(), "-require-peers-for-mining=false", "-mine-every", "1s",
                 "-mine-startup-jitter", "0", "-mine-tick-jitter", "0"});
  ASSERT_TRUE(a->WaitForLine("[Mine] mined height=1 ", 120s));
  auto b = Node({"-port-offset", "10"});
  EXPECT_EQ(b->Wait(30s), 1);
  EXPECT_NE(b->Log().find("datadir is locked: " + datadir), std::string::npos) << b->Log();
  EXPECT_EQ(b->Log().find("node started"), std::string::npos);

  a->Signal(SIGKILL);
  ASSERT_EQ(a->Wait(10s), 128 + SIGKILL);
  auto c = Node({"-rpc", ""});
  ASSERT_TRUE(c->WaitForLine("node started"));
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(10s), 0);
  // The killed node's blocks survived: the restart stands on at least height 1.
  auto init = cmdtest::RunKwo({"init", "-datadir", datadir});
  EXPECT_EQ(init.out.find("height=0"), std::string::npos) << init.out;
}

TEST_F(NodeProcess, MiningNeedsAnAddress) {
  auto none = Node({"-mine"});
  ASSERT_TRUE(none->WaitForLine(kStartedDefault));
  EXPECT_NE(none->Log().find("[Mine] -mine requested but -mine-address is empty; disabling in-node mining\n"),
            std::string::npos);
  none->Signal(SIGTERM);
  EXPECT_EQ(none->Wait(10s), 0);

  // A lone node on a new network mines when told not to wait for peers; a stop in the middle of
  // a nonce search still ends in order.
  auto lone = Node({"-mine", "-mine-address", RingAddress(), "-require-peers-for-mining=false", "-mine-every", "2s",
                    "-mine-startup-jitter", "0", "-mine-tick-jitter", "0"});
  ASSERT_TRUE(lone->WaitForLine("[Mine] enabled address=" + RingAddress() +
                                " interval=2s requirePeers=false syncSafe=true maxLag=0 startupJitter=0s tickJitter=0s "
                                "marker=KWO_R1C17_MINER_HOTPLUG_FAILOVER=1 sync_marker=KWO_MINER_SYNC_SAFE_HOTPLUG_"
                                "R1C17=1 fallback_marker=KWO_MINER_REMOTE_TIP_FALLBACK_R1C17A=1"));
  ASSERT_TRUE(lone->WaitForLine("[Mine] mined height=1 ", 120s));
  lone->Signal(SIGTERM);
  EXPECT_EQ(lone->Wait(10s), 0);
}

// The README's first command in a scratch copy of the checkout (build step skipped): a new user
// sees a block mined within seconds, and SIGTERM ends it cleanly.
TEST_F(NodeProcess, MainJobScriptMinesAndStops) {
  const auto probe = cmdtest::RunKwo({"ringwallet-init", "-h"});
  if (probe.status != 0) GTEST_SKIP() << "this build has no ringwallet-init";
  namespace fs = std::filesystem;
  const fs::path root = dir / "checkout";
  fs::create_directories(root / "scripts");
  fs::create_directories(root / "build");
  fs::copy_file(fs::path(::kwo::testing::SourceDir()) / "scripts" / "run.sh", root / "scripts" / "run.sh");
  fs::create_directory_symlink(fs::path(cmdtest::KwoBinary()).parent_path(), root / "build" / "bin");
  RigProcess job("", {"bash", (root / "scripts" / "run.sh").string()}, dir / "run.log", {"KWO_SKIP_BUILD=1"});
  ASSERT_TRUE(job.WaitForLine("[Mine] mined height=1 ", 60s));
  const std::string log = job.Log();
  EXPECT_NE(log.find("wallet address: "), std::string::npos);
  EXPECT_EQ(log.find("mnemonic"), std::string::npos) << "the recovery phrase was shown";
  EXPECT_NE(log.find("rpc started addr=127.0.0.1:33555 mode=auth-required"), std::string::npos);
  EXPECT_EQ(fs::status(root / "data" / "rpc.token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  job.Signal(SIGTERM);
  EXPECT_EQ(job.Wait(10s), 0);
}

// The sampler publishes the height the RPC reports (it reads the node and the chain each second).
TEST_F(NodeProcess, MetricsFollowTheChainHeight) {
  auto n = Node({"-metrics", "-metrics-listen", "127.0.0.1:19090", "-mine", "-mine-address", RingAddress(),
                 "-require-peers-for-mining=false", "-mine-every", "1s", "-mine-startup-jitter", "0",
                 "-mine-tick-jitter", "0"});
  ASSERT_TRUE(n->WaitForLine("[Mine] mined height=1 ", 120s));
  httpclient::Client http;
  auto get = [&](const httpclient::Request& req) {
    auto r = http.Do(Context::Background(), req);
    return r ? r->body : std::string();
  };
  httpclient::Request rpc{"POST", "http://127.0.0.1:33555/", {{"Content-Type", "application/json"}},
                          R"({"jsonrpc":"2.0","id":1,"method":"getblockcount","params":[]})"};
  httpclient::Request metricsReq;
  metricsReq.url = "http://127.0.0.1:19090/metrics";
  // The two reads are not atomic together; a block mined in between only needs another round.
  bool matched = false;
  for (int i = 0; i < 100 && !matched; ++i) {
    const std::string count = get(rpc);
    const auto at = count.find("\"result\":");
    const std::string metrics = get(metricsReq);
    if (at != std::string::npos) {
      const std::string height = count.substr(at + 9, count.find_first_of(",}", at) - at - 9);
      matched = height != "0" && metrics.find("\nkwo_chain_height " + height + "\n") != std::string::npos;
    }
    if (!matched) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(matched);
  n->Signal(SIGTERM);
  EXPECT_EQ(n->Wait(10s), 0);
}

// Two nodes on the test's own loopback, the second moved by -port-offset: each is itself only at
// its own port, so the second dials the first and takes its blocks.
TEST_F(NodeProcess, TwoNodesOnOneLoopbackSync) {
  auto a = Node({"-rpc", "", "-mine", "-mine-address", RingAddress(), "-require-peers-for-mining=false", "-mine-every",
                 "1s", "-mine-startup-jitter", "0", "-mine-tick-jitter", "0"});
  ASSERT_TRUE(a->WaitForLine("[Mine] mined height=1 ", 120s));
  auto b = Node({"-rpc", "", "-port-offset", "1", "-connect", "127.0.0.1:33444"}, {}, "", dir / "b");
  ASSERT_TRUE(b->WaitForLine("listen=127.0.0.1:33445 connect=127.0.0.1:33444 minpeers=8"));
  EXPECT_TRUE(b->WaitForLine("peer handshake ok remote=127.0.0.1:33444 inbound=false"));
  EXPECT_TRUE(b->WaitForLine("Synced new block: height=1,", 60s));
  EXPECT_EQ(b->Log().find("dial skipped self"), std::string::npos);
  b->Signal(SIGTERM);
  a->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(10s), 0);
  EXPECT_EQ(a->Wait(10s), 0);
}

TEST(NodeRig, TwoNodesStartJoinedAndStop) {
  if (const std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  kwo::testing::TempDir dir;
  NetnsRig rig(2);
  ASSERT_EQ(rig.Error(), "");
  const std::string addrA = NetnsRig::Addr(0, 1) + ":33444";
  auto args = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> a{cmdtest::KwoBinary(), "node", "-datadir", dir / name, "-nat-map=false", "-dnsseeds=,",
                               "-seeds=127.0.0.1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  RigProcess a(rig.Name(0), args("a", {"-listen", addrA}), dir / "a.log");
  ASSERT_TRUE(a.WaitForLine("node started net=mainnet listen=" + addrA + " connect= minpeers=8 http= rpc="));
  RigProcess b(rig.Name(1), args("b", {"-listen", NetnsRig::Addr(1, 0) + ":33444", "-connect", addrA}), dir / "b.log");
  ASSERT_TRUE(b.WaitForLine("node started net=mainnet listen=" + NetnsRig::Addr(1, 0) + ":33444 connect=" + addrA +
                            " minpeers=8 http= rpc=127.0.0.1:33555 db="));
  b.Signal(SIGTERM);
  a.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(10s), 0);
  EXPECT_EQ(a.Wait(10s), 0);
}

}  // namespace
}  // namespace kwo::cmd
