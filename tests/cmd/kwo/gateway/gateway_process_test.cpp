// `kwo gateway`, `kwo relay`, `kwo peers`, `kwo mempool` and `kwo shell` as real processes. Each
// program runs under `unshare -n`, so 127.0.0.1 ports, the default ones included, are its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/hex.h"
#include "cmd/kwo/run_kwo.h"
#include "hash/hash.h"
#include "httpclient/client.h"
#include "p2p/codec.h"
#include "p2p/frame.h"
#include "p2p/netns_rig.h"
#include "p2p/relay_rig.h"
#include "p2p/version.h"
#include "params/params.h"
#include "relay/identity.h"
#include "support/tempdir.h"

namespace kwo::cmd {
namespace {

using p2p::testing::NetnsRig;
using p2p::testing::RigProcess;
using namespace std::chrono_literals;

// A listening TCP socket on 127.0.0.1:port (0: any), held until destroyed.
struct HeldPort {
  // Stays -1 when the port could not be taken; tests that depend on the port being occupied check
  // this first.
  int fd = -1;
  uint16_t port = 0;
  // Binds and listens, then asks the kernel for the resulting address, which is how a request for
  // port 0 learns the port it was given. No address reuse option is set, and while the socket
  // listens another plain bind to the same address and port fails.
  explicit HeldPort(uint16_t want) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(want);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      // Marks the socket as gone, so the destructor does not close the same descriptor number a
      // second time.
      fd = -1;
      return;
    }
    // Converted back from network byte order; on failure the field keeps its 0.
    port = ntohs(a.sin_port);
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
};

// A loopback JSON-RPC stand-in: answers every request with one scripted body and keeps the last
// request it read.
class ScriptedRPC {
 public:
  // The thread starts in the constructor body, when every member already exists, because serve()
  // uses the socket, the body and the mutex at once. The socket is listening by then, so a client
  // may connect immediately and waits in the backlog until it is accepted.
  explicit ScriptedRPC(std::string body) : body_(std::move(body)), sock_(0) {
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set first, then the shutdown wakes a thread blocked in accept,
  // and only then is it joined. Without the shutdown the join could wait forever, and the thread
  // must be finished before the socket and the mutex are destroyed.
  ~ScriptedRPC() {
    stop_ = true;
    ::shutdown(sock_.fd, SHUT_RDWR);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(sock_.port) + "/"; }
  std::string LastRequest() const {
    std::lock_guard<std::mutex> l(mu_);
    return last_;
  }

 private:
  // Handles one connection at a time: reads one request, stores it, sends the scripted body and
  // closes. The loop ends when the flag is set or accept fails.
  void serve() {
    while (!stop_) {
      const int c = ::accept(sock_.fd, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The total number of bytes to read, unknown until the blank line after the headers has
      // arrived.
      size_t want = std::string::npos;
      while (want == std::string::npos || req.size() < want) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        // A closed or failed connection ends the reading; whatever came in so far is still stored
        // and answered.
        if (n <= 0) break;
        req.append(buf, size_t(n));
        const size_t end = req.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          std::smatch m;
          const std::string head = req.substr(0, end);
          // Header names are case-insensitive in HTTP, hence icase; a request without this header
          // is taken to have no body.
          const size_t len = std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase))
                                 ? std::stoul(m[1])
                                 : 0;
          // With headers ending at offset 120 and a length of 49, reading goes on to 120 + 4 + 49
          // = 173 bytes, where 4 is the blank line's "\r\n\r\n".
          want = end + 4 + len;
        }
      }
      {
        // Stored before the reply is written, so a client that has its answer can be sure
        // LastRequest() already returns that request.
        std::lock_guard<std::mutex> l(mu_);
        last_ = req;
      }
      const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                               "Content-Length: " +
                               std::to_string(body_.size()) + "\r\n\r\n" + body_;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  std::string body_;
  HeldPort sock_;
  // Atomic because the destructor writes it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  // Guards last_ between the serving thread and the test; mutable so that the const LastRequest()
  // can lock it.
  mutable std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

// Fixture for the process tests: it supplies a temporary directory, numbered log files and
// starters for a node and a gateway. Processes held in a test's local variables are destroyed
// before the fixture, and so before the directory their data and logs live in.
class CommandProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without usable network
    // namespaces reports a skip and not a failure.
    if (const std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  kwo::testing::TempDir dir;
  // Numbers the logs p0.log, p1.log and so on, so processes of one test do not share a file.
  int logs = 0;

  // The empty first argument stands where the tests with a NetnsRig pass a namespace name. The
  // caller owns the process and must keep the pointer for as long as it should run.
  std::unique_ptr<RigProcess> Spawn(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
    auto p = std::make_unique<RigProcess>("", std::move(argv), dir / ("p" + std::to_string(logs++) + ".log"), env);
    // An expectation because the ASSERT macros return void and cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(p->Started());
    return p;
  }
  // kwo gateway on loopback only (the defaults are every address), then extra.
  std::unique_ptr<RigProcess> Gateway(const std::string& datadir, std::vector<std::string> extra) {
    std::vector<std::string> a{cmdtest::KwoBinary(), "gateway", "-datadir", datadir, "-listen-host", "127.0.0.1",
                               "-seeds", "127.0.0.1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return Spawn(std::move(a));
  }
  // Starts a node with port mapping switched off and only loopback as seed; the caller's options
  // follow the fixed ones.
  std::unique_ptr<RigProcess> Node(const std::string& datadir, std::vector<std::string> extra) {
    std::vector<std::string> a{cmdtest::KwoBinary(), "node",        "-datadir",        datadir,
                               "-nat-map=false",     "-dnsseeds=,", "-seeds=127.0.0.1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return Spawn(std::move(a));
  }
  // The temporary stream is closed at the end of its statement, so the file is complete before its
  // path is returned. Binary mode keeps the bytes as given, and an existing file of that name is
  // replaced.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

std::string ReadFile(const std::string& path) { return cmdtest::ReadAll(path); }

// Returns an empty string when the request fails, so it can be polled before the server answers.
// The HTTP status is not looked at.
std::string Get(const std::string& url) {
  httpclient::Client c;
  httpclient::Request req;
  req.url = url;
  auto r = c.Do(Context::Background(), req);
  return r ? r->body : "";
}

TEST_F(CommandProcess, GatewayWithEmbeddedNodeServesAndRelaysToANode) {
  // Occupies the first port of the range 9100 to 9102, so the gateway has to move on to 9101, the
  // port that every later address in this test uses.
  HeldPort held(9100);
  ASSERT_GE(held.fd, 0);
  const std::string gd = dir / "gw";
  auto gw = Gateway(gd, {"-node-listen", "127.0.0.1:9200", "-listen-port-min", "9100", "-listen-port-max", "9102"});
  ASSERT_TRUE(gw->WaitForLine("embedded node started net=mainnet listen=127.0.0.1:9200 minpeers=32 db=" + gd +
                              "/mainnet/db\n"));
  ASSERT_TRUE(gw->WaitForLine(
      "gateway started net=mainnet listen=127.0.0.1:9101 path=/ws tls=false advertise=ws://127.0.0.1:9101/ws\n"));
  EXPECT_EQ(gw->Log().find("[WARN]"), std::string::npos);
  EXPECT_EQ(gw->Log().find("rpc started"), std::string::npos);  // no -rpc, no server

  const std::string state = ReadFile(gd + "/gateway_state.json");
  // Must hold before the next line, since back() on an empty string is undefined.
  ASSERT_FALSE(state.empty());
  EXPECT_NE(state.back(), '\n');
  const auto j = nlohmann::json::parse(state);
  EXPECT_EQ(j.at("listen_addr"), "127.0.0.1:9101");
  EXPECT_EQ(j.at("advertise_url"), "ws://127.0.0.1:9101/ws");
  EXPECT_EQ(j.at("ws_path"), "/ws");
  // A full match, so the time has whole seconds and ends in Z or a numeric offset, with nothing
  // after it.
  EXPECT_TRUE(std::regex_match(j.at("started_at").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));

  // Node C keeps a session at the gateway and shows in its mesh.
  const std::string cd = dir / "c";
  auto c = Node(cd, {"-listen", "127.0.0.1:9210", "-rpc", "", "-relay", "ws://127.0.0.1:9101/ws"});
  ASSERT_TRUE(c->WaitForLine("node started"));
  // Reads the identity from node C's own data directory, after C has started, so that the ID found
  // here is the one the gateway must list.
  auto cid = relay::LoadOrCreateIdentity(cd, "mainnet");
  ASSERT_TRUE(cid);
  const std::string cHex = HexEncode(cid->NodeID);
  // Polled, because "node started" does not say that the relay session is already up and listed.
  ASSERT_TRUE(p2p::testing::Eventually(
      [&] { return Get("http://127.0.0.1:9101/api/mesh").find(cHex) != std::string::npos; }));

  // A party of our own reaches C through the gateway and completes the version handshake.
  const params::ChainParams p = params::Active("mainnet");
  auto self = p2p::testing::RelayID(77);
  relay::DialOptions o;
  o.Timeout = 10s;
  o.PoWBits = 0;
  auto sess = relay::DialWithOptions("ws://127.0.0.1:9101/ws", self.get(), p.Magic, o);
  ASSERT_TRUE(sess) << sess.error().message();
  // Opens a channel addressed to C's node ID over the session with the gateway, so the frames
  // written from here on are for C and the gateway only carries them.
  auto sec = p2p::testing::OpenSecured(**sess, *self, cid->NodeID, p.Magic);
  ASSERT_TRUE(sec) << sec.error().message();
  const Hash32 genesis = *hash::ParseHex32LE(p.GenesisHashHex);
  // This side speaks first, with its protocol version, chain tag and genesis hash.
  ASSERT_TRUE(p2p::WriteFrame(**sec, p.Magic, "version",
                              p2p::EncodeVersionV3(p2p::kProtoVersion, 0, p2p::ChainIDTag(p.ChainID), genesis)));
  bool version = false, verack = false;
  // Accepts version and verack in either order and passes over other commands. A failed read ends
  // the test, so the loop cannot spin on a dead connection.
  while (!(version && verack)) {
    // Caps one frame at 1 << 20 = 1,048,576 bytes.
    auto f = p2p::ReadFrameCapped(**sec, 1 << 20, nullptr);
    ASSERT_TRUE(f) << f.error().message();
    const std::string cmd(p2p::CommandName(f->Cmd));
    if (cmd == "version") {
      auto v = p2p::DecodeVersionV3(f->Payload);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->Genesis, genesis);
      version = true;
      // Acknowledged only once C's version has been decoded.
      ASSERT_TRUE(p2p::WriteFrame(**sec, p.Magic, "verack", {}));
    }
    if (cmd == "verack") verack = true;
  }
  // C's own log must name this peer, which shows that the handshake completed on its side as well.
  EXPECT_TRUE(c->WaitForLine("peer handshake ok remote=" + p2p::testing::RelayPeerName(self->NodeID)));
  (*sec)->Close();
}

TEST_F(CommandProcess, GatewayTLSAndNonFatalAndFatalStarts) {
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  // Makes a self-signed certificate with an unencrypted key, using the openssl command line tool,
  // which must therefore be installed.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                         " -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  // The gateway key path is a directory: the key cannot be read, serving goes on without it.
  const std::string noKey = dir / "nokey";
  std::filesystem::create_directories(noKey + "/mainnet/gateway_dilithium2.key");
  struct Case {
    std::string name, datadir;
    std::vector<std::string> extra;
    std::string line;
    std::string warn;  // expected warning prefix, or empty
  };
  // A certificate without a key leaves TLS off, and the gateway then advertises ws, not wss. The
  // second row also pads its listen address with blanks, which must be gone from the logged
  // address. A range whose ends are equal allows exactly one port.
  const Case cases[] = {
      {"tls", dir / "t1", {"-tls-cert", cert, "-tls-key", key, "-listen", "127.0.0.1:9111"},
       "gateway started net=mainnet listen=127.0.0.1:9111 path=/ws tls=true advertise=wss://127.0.0.1:9111/ws\n", ""},
      {"cert only", dir / "t2", {"-tls-cert", cert, "-listen", " 127.0.0.1:9112 "},
       "gateway started net=mainnet listen=127.0.0.1:9112 path=/ws tls=false advertise=ws://127.0.0.1:9112/ws\n", ""},
      {"key unreadable", noKey, {"-listen-port-min", "9113", "-listen-port-max", "9113"},
       "gateway started net=mainnet listen=127.0.0.1:9113 path=/ws tls=false advertise=ws://127.0.0.1:9113/ws\n",
       "[WARN] gateway identity unavailable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra{"-node=false", "-rpc", "127.0.0.1:9199"};  // no node, so no RPC either
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    auto g = Gateway(c.datadir, extra);
    ASSERT_TRUE(g->WaitForLine(c.line));
    EXPECT_EQ(g->Log().find("started net=mainnet listen=127.0.0.1:920"), std::string::npos);
    EXPECT_EQ(g->Log().find("rpc started"), std::string::npos);
    if (c.warn.empty()) {
      EXPECT_EQ(g->Log().find("[WARN]"), std::string::npos);
    } else {
      EXPECT_NE(g->Log().find(c.warn), std::string::npos);
      EXPECT_NE(g->Log().find("(serving without announcements and map)\n"), std::string::npos);
    }
    const std::string url = c.line.substr(c.line.find("advertise=") + 10, c.line.size() - c.line.find("advertise=") - 11);
    EXPECT_NE(ReadFile(c.datadir + "/gateway_state.json").find("\"advertise_url\": \"" + url + "\""),
              std::string::npos);
    // The TLS gateway is left out because this request is plain http. Taking four characters after
    // the last colon relies on all these ports having four digits.
    if (c.name != "tls") {
      EXPECT_NE(Get("http://127.0.0.1:" + url.substr(url.rfind(':') + 1, 4) + "/api/mesh"), "");
    }
  }

  // With 9120 taken, the range 9120 to 9120 in the first case below has nothing left to offer.
  HeldPort held(9120);
  ASSERT_GE(held.fd, 0);
  struct Fatal {
    std::vector<std::string> extra;
    std::string line;
  };
  // Serves both as the option's value and as the expected text: the error must name the file that
  // could not be found.
  const std::string missing = dir / "missing-allow.txt";
  const Fatal fatals[] = {
      {{"-listen-port-min", "9120", "-listen-port-max", "9120"}, "no free gateway ports on 127.0.0.1 in range 9120-9120\n"},
      {{"-listen", "127.0.0.1:9121", "-allowlist", missing}, missing},
      {{"-ringquotapct", "101"}, "ringquotapct must be in 0..100\n"},
  };
  for (const Fatal& f : fatals) {
    std::vector<std::string> extra{"-node=false"};
    extra.insert(extra.end(), f.extra.begin(), f.extra.end());
    auto g = Gateway(dir / "f", extra);
    // Each of these must end by itself with status 1 within 30 seconds, and without ever
    // announcing a started gateway.
    EXPECT_EQ(g->Wait(30s), 1);
    EXPECT_NE(g->Log().find(f.line), std::string::npos) << g->Log();
    EXPECT_EQ(g->Log().find("gateway started"), std::string::npos);
  }
}

// No data directory is given, so the relative default "relaydata" is used. The shell's cd places
// it inside the scratch directory and not wherever the test was started.
TEST_F(CommandProcess, RelayWithDefaultsRunsFromItsScratchDirectory) {
  const std::string scratch = dir / "scratch";
  std::filesystem::create_directories(scratch);
  struct Case {
    std::vector<std::string> env;
    std::string rpcLine;
  };
  const Case cases[] = {
      {{}, "rpc started addr=127.0.0.1:33555 mode=read-only (set -rpc-token to enable auth)\n"},
      {{"KWO_RPC_TOKEN=s3cret"}, "rpc started addr=127.0.0.1:33555 mode=auth-required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rpcLine);
    // Without a token in the environment (whatever the test's own holds) the server is read-only.
    const std::string unset = c.env.empty() ? "unset KWO_RPC_TOKEN; " : "";
    // With exec the command takes the shell's place, so the signal sent below reaches kwo itself
    // and not a shell in front of it.
    auto r = Spawn({"sh", "-c",
                    unset + "cd '" + scratch + "' && exec '" + cmdtest::KwoBinary() +
                        "' relay -node-listen 127.0.0.1:9300 -listen-host 127.0.0.1 -seeds 127.0.0.1"},
                   c.env);
    ASSERT_TRUE(r->WaitForLine("gateway started net=mainnet listen=127.0.0.1:8440 path=/ws tls=false "
                               "advertise=ws://127.0.0.1:8440/ws\n"));
    // Taken once, after the gateway's line. The node and RPC lines are looked up without further
    // waiting, so they must have been logged before it.
    const std::string log = r->Log();
    EXPECT_NE(log.find("embedded node started net=mainnet listen=127.0.0.1:9300 minpeers=32 db=relaydata/mainnet/db\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.rpcLine), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(scratch + "/relaydata/gateway_state.json"));
    r->Signal(SIGKILL);
    // Both cases use the same ports and the same data directory, so the first process must be gone
    // before the second starts.
    r->Wait();
  }
}

// The first part gives no RPC address on either side, so it checks that the defaults of node,
// peers, mempool and shell agree. The second part joins two nodes in separate namespaces.
TEST_F(CommandProcess, PeersMempoolAndShellAgainstNodes) {
  auto a = Node(dir / "a", {});
  ASSERT_TRUE(a->WaitForLine("node started"));
  auto peers = cmdtest::RunKwo({"peers"});
  EXPECT_EQ(peers.status, 0);
  EXPECT_EQ(peers.out, "(no peers)\n");
  auto mp = cmdtest::RunKwo({"mempool", "-timeout", "0"});
  EXPECT_EQ(mp.status, 0);
  EXPECT_EQ(mp.out, "txs=0 bytes=0 evicted_total=0 rejected_lowfee_total=0\n");

  // status without use-rpc reaches the local node's default address.
  const std::string in = Write("status.in", "  status  \n");
  // The third argument is a file fed to the shell as standard input.
  auto sh = cmdtest::RunKwo({"shell"}, {}, in);
  EXPECT_EQ(sh.status, 0);
  // Input from a file is not echoed, so the view's leading line feed comes directly after the
  // prompt. The blanks around "status" must not matter.
  EXPECT_NE(sh.out.find("kwo:mainnet> \n[ 節點狀態 ]\n  狀態: "), std::string::npos) << sh.out;
  EXPECT_EQ(sh.out.find("ERR:"), std::string::npos) << sh.out;

  // Two nodes joined across namespaces: each one's peers command shows the other's direction.
  NetnsRig rig(2);
  ASSERT_EQ(rig.Error(), "");
  const std::string addrA = NetnsRig::Addr(0, 1) + ":33444";
  // No RPC address here either: each node has its own loopback inside its namespace, so both can
  // use the same default port.
  auto args = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> v{cmdtest::KwoBinary(), "node", "-datadir", dir / name, "-nat-map=false", "-dnsseeds=,",
                               "-seeds=127.0.0.1"};
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  RigProcess na(rig.Name(0), args("na", {"-listen", addrA}), dir / "na.log");
  // The second node dials this one, so it must be up first.
  ASSERT_TRUE(na.WaitForLine("node started"));
  RigProcess nb(rig.Name(1), args("nb", {"-listen", NetnsRig::Addr(1, 0) + ":33444", "-connect", addrA}),
                dir / "nb.log");
  ASSERT_TRUE(nb.WaitForLine("node started"));
  // The first node was dialled and lists its peer as in; the second did the dialling and lists it
  // as out.
  const std::pair<int, std::string> sides[] = {{0, "\t[in]\n"}, {1, "\t[out]\n"}};
  for (const auto& [ns, end] : sides) {
    std::string out;
    // Asks again with a new process each time, until the connection shows up. The query runs in
    // the node's own namespace, because loopback there cannot be reached from outside.
    ASSERT_TRUE(p2p::testing::Eventually([&] {
      RigProcess q(rig.Name(ns), {cmdtest::KwoBinary(), "peers", "-rpc", " 127.0.0.1:33555 "}, dir / "peers.log");
      if (q.Wait() != 0) return false;
      out = q.Log();
      return out.ends_with(end);
    })) << out;
    // The whole output must match and the pattern holds one line feed, so exactly one peer is
    // listed.
    EXPECT_TRUE(std::regex_match(out, std::regex("198\\.18\\.0\\.[12]:\\d+\tban=0\tlast=[a-z]*\ttrigger=\t\\[(in|out)\\]\n")))
        << out;
  }

  // With nothing listening on port 1, the command must fail with status 1, keep stdout empty and
  // write a timestamped line naming the address to stderr.
  for (const char* cmd : {"peers", "mempool"}) {
    auto r = cmdtest::RunKwo({cmd, "-rpc", "127.0.0.1:1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*127\.0\.0\.1)"))) << r.err;
  }
}

// Replies that are not a result: the node's error object logs its message alone, a page that is
// not JSON is an error too, and neither crashes the command. Then the exact peer lines.
TEST_F(CommandProcess, ClientsOnScriptedReplies) {
  // The leading blank and the final line feed in the first expected text pin the message to the
  // end of its line, so nothing can follow it there.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"result":null,"error":{"code":-32601,"message":"method not found"}})", " method not found\n"},
      {"<html><body>502 Bad Gateway</body></html>", "rpc reply decoding failed"},
  };
  for (const auto& [body, errTail] : cases) {
    ScriptedRPC rpc(body);
    const std::string hostPort = rpc.URL().substr(7, rpc.URL().size() - 8);
    for (const char* cmd : {"peers", "mempool"}) {
      auto r = cmdtest::RunKwo({cmd, "-rpc", hostPort, "-rpc-token", " tok "});
      EXPECT_EQ(r.status, 1) << cmd;
      EXPECT_NE(r.err.find(errTail), std::string::npos) << r.err;
      // The token was passed as " tok ", so this also shows that its blanks are trimmed before it
      // is sent.
      EXPECT_NE(rpc.LastRequest().find("Authorization: Bearer tok\r\n"), std::string::npos);
    }
  }
  // Each peer's line, its direction and the rate-limit mark, in the order received.
  ScriptedRPC list(R"({"result":[{"addr":"1.2.3.4:5","inbound":true,"ban_score":3,"last_cmd":"tx"},)"
                   R"({"addr":"5.6.7.8:9","inbound":false,"last_ban_trigger":"spam","tx_rate_limited":true}]})");
  auto r = cmdtest::RunKwo({"peers", "-rpc", list.URL().substr(7, list.URL().size() - 8)});
  EXPECT_EQ(r.status, 0);
  // Fields missing from a reply print as 0 or as nothing: the first peer has no trigger, the
  // second no ban score and no last command.
  EXPECT_EQ(r.out, "1.2.3.4:5\tban=3\tlast=tx\ttrigger=\t[in]\n5.6.7.8:9\tban=0\tlast=\ttrigger=spam\t[out,ratelimited]\n");
}

// Every command that takes -rpc takes both of its forms: host:port and the node's URL. The clients
// reach the node either way; a node and a gateway serve their RPC at the URL's host and port.
TEST_F(CommandProcess, RPCOptionTakesHostPortAndURL) {
  ScriptedRPC peers(R"({"jsonrpc":"2.0","id":1,"result":[]})");
  ScriptedRPC mempool(R"({"jsonrpc":"2.0","id":1,"result":{"txs":2,"bytes":3}})");
  // Five spellings of one address: bare, padded with blanks, as a URL without a slash, as a padded
  // URL with one, and with an upper-case scheme.
  auto forms = [](const ScriptedRPC& rpc) {
    const std::string hostPort = rpc.URL().substr(7, rpc.URL().size() - 8);
    return std::vector<std::string>{hostPort, " " + hostPort + " ", "http://" + hostPort, " http://" + hostPort + "/ ",
                                    "HTTP://" + hostPort + "/"};
  };
  for (const std::string& form : forms(peers)) {
    const auto r = cmdtest::RunKwo({"peers", "-rpc", form});
    EXPECT_EQ(r.status, 0) << form << ": " << r.err;
    EXPECT_EQ(r.out, "(no peers)\n") << form;
  }
  for (const std::string& form : forms(mempool)) {
    const auto r = cmdtest::RunKwo({"mempool", "-rpc", form});
    EXPECT_EQ(r.status, 0) << form << ": " << r.err;
    // The two counters the reply leaves out print as 0.
    EXPECT_EQ(r.out, "txs=2 bytes=3 evicted_total=0 rejected_lowfee_total=0\n") << form;
  }
  // A wallet command asks the node at either form (its answer is not the point here).
  ASSERT_EQ(cmdtest::RunKwo({"ringwallet-init", "-walletdir", dir / "w"}).status, 0);
  ScriptedRPC any(R"({"jsonrpc":"2.0","id":1,"result":1})");
  for (const std::string& form : forms(any)) {
    const auto r = cmdtest::RunKwo({"ringwallet-balance", "-walletdir", dir / "w", "-rpc", form});
    EXPECT_EQ(r.status, 0) << form << ": " << r.out;
    // The reply is the same whatever is asked, so the method name in the request is what shows
    // that the command reached this server.
    EXPECT_NE(any.LastRequest().find("\"getblockcount\""), std::string::npos) << form;
  }

  // The servers: the URL form names the listener; a form that names none stops the start.
  struct Server {
    const char* datadir;
    const char* listen;
    const char* rpc;
    std::string line;
  } servers[] = {
      {"n1", "127.0.0.1:9411", "http://127.0.0.1:9401/", "rpc started addr=127.0.0.1:9401 mode=read-only"},
      {"n2", "127.0.0.1:9412", "127.0.0.1:9402", "rpc started addr=127.0.0.1:9402 mode=read-only"},
  };
  for (const auto& srv : servers) {
    auto n = Node(dir / srv.datadir, {"-listen", srv.listen, "-rpc", srv.rpc});
    EXPECT_TRUE(n->WaitForLine(srv.line)) << n->Log();
    n->Signal(SIGTERM);
    // A node stopped by SIGTERM must exit with status 0, and waiting for it ends one server before
    // the next is started.
    EXPECT_EQ(n->Wait(), 0);
  }
  // Refused are, in turn, another scheme, a path behind the port and a user name in front of the
  // host.
  for (const char* bad : {"https://127.0.0.1:9403/", "http://127.0.0.1:9403/rpc", "http://u@127.0.0.1:9403"}) {
    const std::string datadir = dir / "refused";
    const auto r = cmdtest::RunKwo({"node", "-datadir", datadir, "-rpc", bad, "-nat-map=false", "-dnsseeds=,"});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find(std::string("node start failed: -rpc \"") + bad +
                         "\": a listen address is host:port or http://host:port/"),
              std::string::npos)
        << r.err;
    // The address is checked before anything is written, so a refused start leaves no data
    // directory behind.
    EXPECT_FALSE(std::filesystem::exists(datadir)) << bad;
  }
  auto gw = Gateway(dir / "gw", {"-node-listen", "127.0.0.1:9404", "-listen", "127.0.0.1:9405", "-rpc",
                                 "http://127.0.0.1:9406/"});
  EXPECT_TRUE(gw->WaitForLine("rpc started addr=127.0.0.1:9406 mode=read-only")) << gw->Log();
  gw->Signal(SIGKILL);
  gw->Wait();
}

TEST_F(CommandProcess, ShellCommandsAndExactStatusView) {
  ScriptedRPC rpc(R"({"jsonrpc":"2.0","id":1,"result":{"status":"ok","height":7,"bestblockhash":"beef",)"
                  R"("fee_per_kb":100,"fee_quote":{"min_relay_per_kb":100,"target_p75_per_kb":50,)"
                  R"("mempool_bytes":0,"congestion_mult":1,"final_per_kb":100},"peer_verify_budget":null,)"
                  R"("deployments":[],"adoption":{"blocks_counted":0},"shadow_ring_verify":{"samples":3}}})");
  // Each line tests one rule: command names are case-sensitive, use-rpc ignores extra words,
  // quick-send wants a key first and then at least six arguments. The complete quick-send ends the
  // shell, so "help" is never run.
  const std::string in = Write("shell.in", "Status\nuse-rpc " + rpc.URL() +
                                               " extra\nstatus\nquick-send 1 2 3 4 5 6\nuse-key x\n"
                                               "quick-send 1 2 3 4 5\nquick-send 1 2 3 4 5 6\nhelp\n");
  auto sh = cmdtest::RunKwo({"shell"}, {}, in);
  EXPECT_EQ(sh.status, 2);
  EXPECT_EQ(sh.err, "send is disabled in single-XolunNative production mode; use ringwallet-send instead\n");
  // The quote is the larger of the relay minimum and the recent P75, times the congestion factor:
  // max(100, 50) * 1.00 = 100.
  const std::string view =
      "\n[ 節點狀態 ]\n  狀態: ok\n  高度: 7 | 最佳哈希: beef\n"
      "\n[ 動態費率分析 (Fee Market) ]\n  建議報價: 100 sats/KB\n"
      "  ---------------------------------------------\n"
      "  Slot 1 (底線): 100 sats/KB (MinRelay)\n  Slot 2 (擁塞): 1.00x (Mempool: 0.0 MB)\n"
      "  Slot 3 (鏈上): 50 sats/KB (Recent P75)\n"
      "  ---------------------------------------------\n"
      "  計算邏輯: max(100, 50) * 1.00 = 100\n\n";
  // Each line read adds one prompt. The output stops right after the last one, because the final
  // quick-send writes only to stderr.
  EXPECT_EQ(sh.out,
            "🌙 KWO Interactive Shell (lazy mode)\nType 'help' for commands, 'exit' to quit.\n"
            "kwo:mainnet> ERR: unknown command (type 'help')\n"
            "kwo:mainnet> OK: rpc set\n"
            "kwo:mainnet> " + view +
                "kwo:mainnet> ERR: set key first (use-key)\n"
                "kwo:mainnet> OK: from-priv set\n"
                "kwo:mainnet> usage: quick-send <dil2> <utxoTxidLE> <vout> <utxoValue> <toAddr> <amount> [fee]\n"
                "kwo:mainnet> ");
  // The commands after "status" send nothing to the node, so its request is still the last one. No
  // token was set, hence no Authorization header.
  const std::string req = rpc.LastRequest();
  EXPECT_NE(req.find(R"({"id":1,"jsonrpc":"2.0","method":"getstatus","params":[]})"), std::string::npos) << req;
  EXPECT_NE(req.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(req.find("Authorization"), std::string::npos);

  // A last line without a line feed is not run; flip runs its handler; a bad word ends like flip.
  struct Case {
    std::string input;
    int status;
    std::string outTail;
  };
  // The prompt follows use-net at once. After exit, or after a command that ends with status 2,
  // the remaining input is left unread.
  const Case cases[] = {
      {"use-net testnet\nuse-rpc " + rpc.URL() + "\nstatus", 0, "kwo:mainnet> OK: net set\nkwo:testnet> OK: rpc set\nkwo:testnet> "},
      {"flip 0a0b\nexit\nstatus\n", 0, "kwo:mainnet> 0b0a\nkwo:mainnet> "},
      {"use-net\nuse-rpc\nuse-key\nflip\nquit\n", 0,
       "kwo:mainnet> usage: use-net <mainnet>\nkwo:mainnet> usage: use-rpc <http://host:port>\n"
       "kwo:mainnet> usage: use-key <privhex>\nkwo:mainnet> usage: flip <hex>\nkwo:mainnet> "},
      {"flip zz\nstatus\n", 2, "kwo:mainnet> "},
      {"ringdesc-auto 3\n", 2, "kwo:mainnet> "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = cmdtest::RunKwo({"shell"}, {}, Write("case.in", c.input));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.out.ends_with(c.outTail)) << r.out;
    // This heading belongs to the status view, so its absence shows that no "status" line in these
    // inputs was carried out.
    EXPECT_EQ(r.out.find("節點狀態"), std::string::npos);
  }
}

// Input longer than the read buffer, with the line feed far beyond it, still runs as one line.
TEST_F(CommandProcess, ShellLongLines) {
  // 10,000 blanks, then "use-net " and a name of 5,000 letters. The blanks are trimmed, and the
  // whole name must come back in the next prompt, so a line cut anywhere would show.
  const std::string in = Write("long.in", std::string(10000, ' ') + "use-net " + std::string(5000, 'n') + "\n");
  auto r = cmdtest::RunKwo({"shell"}, {}, in);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("OK: net set\nkwo:" + std::string(5000, 'n') + "> ")) << r.out.size();
}

}  // namespace
}  // namespace kwo::cmd
