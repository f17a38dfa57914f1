// The dashboard and the tunnel child of a running `kwo node`: raw HTTP against the dashboard port,
// a fake tunnel client that logs what it was given, and headless Chromium rendering the pages.
// The program runs under `unshare -n`, so the fixed ports and Chromium see only this namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addr/addr.h"
#include "base/hex.h"
#include "cmd/kwo/dashboard.h"
#include "cmd/kwo/open_chain.h"
#include "cmd/kwo/main_net_keys.h"
#include "cmd/kwo/run_kwo.h"
#include "p2p/netns_rig.h"
#include "params/params.h"
#include "stealth/stealth.h"
#include "support/tempdir.h"
#include "wire/tx.h"

namespace kwo::cmd {
namespace {

using cmdtest::RingAddress;
using p2p::testing::NetnsRig;
using p2p::testing::RigProcess;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Drives a real node over its dashboard port and checks status codes, bodies, child processes and
// rendered pages. Call builds a request, Exchange carries it and Parse splits the answer; Tunnel
// reads the node's view of its child the same way, while ReadFake gives the child's own view
// through the file named by FAKE_LOG. A node must have logged "node started" before a request is
// sent, because Exchange does not retry. Nodes within a test share one data directory and one
// port, so each has to exit before the next starts. The last test serves the dashboard from its
// own process instead.
constexpr int kHTTPPort = 8080;
// Must name the same port as kHTTPPort: the node listens on this text, while Exchange connects by
// number. It also forms the Host header and the same-origin Origin.
const std::string kHTTP = "127.0.0.1:8080";

// One request written as given to 127.0.0.1:port; everything read until the server closes.
std::string Exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit holds for each recv, not for the whole exchange. A server that leaves the connection
  // open ends the loop after 30 silent seconds with what has arrived.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  // A failed connect or a short send leaves the result empty, which Parse reports as status 0.
  // MSG_NOSIGNAL turns a peer that has already closed into an error return; otherwise SIGPIPE
  // would end the test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// Status stays 0 when there was no usable answer, so it cannot match an expected HTTP code.
struct Reply {
  int status = 0;
  std::string body;
};
Reply Parse(const std::string& raw) {
  Reply r;
  // In "HTTP/1.1 200 OK" the code starts at offset 9, after eight characters and a blank, and atoi
  // stops at the next blank. The size check ensures offsets 9 to 11 exist.
  if (raw.size() > 12) r.status = std::atoi(raw.c_str() + 9);
  // The first blank line ends the head. The rest is kept as sent, with no decoding of chunked
  // framing.
  const size_t at = raw.find("\r\n\r\n");
  if (at != std::string::npos) r.body = raw.substr(at + 4);
  return r;
}
Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& extraHeaders = "") {
  // Connection: close matters because Exchange reads until the server closes. extraHeaders is
  // spliced in between header lines, so each header in it must end with its own CRLF.
  return Parse(Exchange(kHTTPPort, method + " " + target + " HTTP/1.1\r\nHost: " + kHTTP +
                                       "\r\nConnection: close\r\n" + extraHeaders +
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
}

class DashboardProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  kwo::testing::TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  std::string datadir = dir / "d";
  // Numbers the log files, so that a later node in the same test gets a log of its own.
  int logs = 0;

  std::unique_ptr<RigProcess> Node(std::vector<std::string> extra, const std::vector<std::string>& env = {}) {
    std::vector<std::string> a{cmdtest::KwoBinary(), "node", "-datadir", datadir, "-nat-map=false", "-dnsseeds=,",
                               "-seeds=127.0.0.1", "-http", kHTTP};
    a.insert(a.end(), extra.begin(), extra.end());
    auto p = std::make_unique<RigProcess>("", a, dir / ("node" + std::to_string(logs++) + ".log"), env);
    EXPECT_TRUE(p->Started());
    return p;
  }
};

// A transparent non-coinbase transaction in hex.
std::string TxHex() {
  wire::TxV1 tx;
  tx.Version = 1;
  wire::TxIn in;
  // A coinbase input has an all-zero previous hash; one non-zero byte makes this an ordinary
  // spend.
  in.PreviousOutPoint.Hash[0] = 9;
  in.Sequence = 0xffffffff;
  tx.TxIn.push_back(in);
  tx.TxOut.push_back(wire::TxOut{1000, Bytes{0x51}});
  return HexEncode(tx.Serialize(true));
}

TEST_F(DashboardProcess, SubmitRefusalsOriginAndBodyBound) {
  auto n = Node({});
  ASSERT_TRUE(n->WaitForLine("node started"));
  const std::string hex = TxHex();
  std::string spaced = "0x";
  // Pieces of six digits are followed in turn by two blanks (i = 0, 12, ...) and a line break (i =
  // 6, 18, ...). The last piece gets one too, so trailing white space is covered.
  for (size_t i = 0; i < hex.size(); i += 6) spaced += hex.substr(i, 6) + (i % 12 == 0 ? "  " : "\r\n");
  const std::string refused =
      "{\n  \"error\": \"transparent non-coinbase tx rejected in PQ-only mempool; use Xolun-v3 native transaction "
      "path\",\n  \"ok\": false\n}\n";
  const std::string crossSite = "{\n  \"error\": \"cross-site request refused\",\n  \"ok\": false\n}\n";
  struct Case {
    std::string name, body, headers;
    int status;
    std::string want;
  };
  // The first three spellings must decode to the same transaction, which the identical refusal
  // shows. That refusal comes with status 200 and "ok": false, whereas one surplus byte is a
  // decoding error with 400. A request without Origin is accepted like one whose Origin matches
  // the Host.
  const Case cases[] = {
      {"plain", hex, "", 200, refused},
      {"0x, blanks, line breaks", spaced, "", 200, refused},
      {"json", R"({"raw_tx_hex": ")" + hex + R"("})", "", 200, refused},
      {"extra byte", hex + "00", "", 400, "{\n  \"error\": \"bad tx\"\n}\n"},
      {"same origin", hex, "Origin: http://" + kHTTP + "\r\n", 200, refused},
      {"cross site", hex, "Origin: http://attacker.example\r\n", 403, crossSite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Call("POST", "/api/tx/submit", c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
  EXPECT_EQ(Call("POST", "/api/genesis/fetch?url=x", "", "Origin: http://attacker.example\r\n").body, crossSite);
  // 9 MiB announced: refused from the head, the body is never sent.
  const std::string big = Exchange(kHTTPPort, "POST /api/tx/submit HTTP/1.1\r\nHost: " + kHTTP +
                                                  "\r\nContent-Length: 9437184\r\n\r\n");
  // No body follows, so a server that waited for it could not reach this answer. The raw reply is
  // printed on failure because an empty one also parses to status 0.
  EXPECT_EQ(Parse(big).status, 413) << big;
  const Reply syncView = Parse(Exchange(kHTTPPort, "GET /api/sync HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(syncView.status, 200);
  // A lone node has synced no block: the time is shown unset, not as 1970-01-01T00:00:00Z.
  const auto syncJSON = nlohmann::json::parse(syncView.body, nullptr, false);
  // Parsing with exceptions off yields a discarded value for bad JSON, so this check fails with
  // the body shown instead of throwing.
  ASSERT_TRUE(syncJSON.is_object()) << syncView.body;
  // The default "missing" tells an absent field from one that is present but empty.
  EXPECT_EQ(syncJSON.value("last_block_at", "missing"), "") << syncView.body;
  n->Signal(SIGTERM);
  EXPECT_EQ(n->Wait(30s), 0);
}

// The fake tunnel client: logs its pid, argv, environment and the file after --config, then sleeps.
std::string WriteFakeClient(const std::string& path) {
  // The log is written under another name and then moved, so a reader that sees FAKE_LOG sees all
  // of it. The final exec keeps the process id, so the logged PID is that of the running sleep.
  // prev holds the preceding argument, which is how the file after --config is found.
  std::ofstream(path) << "#!/bin/sh\n"
                         "{ echo \"PID $$\"; echo \"ARGV $*\"; env | sed 's/^/ENV /';\n"
                         "  prev=; for a in \"$@\"; do [ \"$prev\" = --config ] && sed 's/^/CFG /' \"$a\"; prev=$a; done;\n"
                         "} > \"$FAKE_LOG.tmp\"\n"
                         "mv \"$FAKE_LOG.tmp\" \"$FAKE_LOG\"\n"
                         "exec sleep 600\n";
  // The stream above was a temporary and is closed by now, so the script is complete before it is
  // made executable.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Whether the process is gone (or only a zombie waiting for its reaper).
bool Gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  // The process name stands in parentheses and may itself contain ")" or blanks, hence the search
  // from the end. In "123 (sleep) S" the last ")" is at 10 and the state letter at 12.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool WaitFor(const std::function<bool()>& cond) {
  // 1500 rounds of 20 ms allow about 30 s, plus the time cond itself takes; the condition is tried
  // once more after the last sleep.
  for (int i = 0; i < 1500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A pid of 0 means the log never appeared. env holds variable names only, without their values.
struct FakeRun {
  std::string log;
  pid_t pid = 0;
  std::string argv, configPath;
  std::vector<std::string> env, config;
};
FakeRun ReadFake(const std::string& log) {
  FakeRun f;
  f.log = log;
  if (!WaitFor([&] { return std::filesystem::exists(log); })) return f;
  std::istringstream in(cmdtest::ReadAll(log));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("PID ")) f.pid = std::atoi(line.c_str() + 4);
    if (line.starts_with("ARGV ")) f.argv = line.substr(5);
    // For "ENV FOO=1" the "=" is at 7, so three characters from offset 4 give "FOO".
    if (line.starts_with("ENV ")) f.env.push_back(line.substr(4, line.find('=') - 4));
    if (line.starts_with("CFG ")) f.config.push_back(line.substr(4));
  }
  const size_t at = f.argv.find("--config ");
  // Takes the text from after "--config " (nine characters) up to the next blank, so a path
  // containing a blank would be cut short. Without the option configPath stays empty.
  if (at != std::string::npos) f.configPath = f.argv.substr(at + 9, f.argv.find(' ', at + 9) - at - 9);
  return f;
}

// Sends a new request on each call, so it can be polled. The parse throws if no node answers.
Json Tunnel() { return Json::parse(Call("GET", "/api/status").body)["tunnel"]; }

TEST_F(DashboardProcess, TunnelChildLifecycle) {
  const std::string fake = WriteFakeClient(dir / "fake-cloudflared.sh");
  // The first three names after FAKE_LOG must not reach the child. SAFE_VALUE is the counter-check
  // that the environment is filtered, not emptied; FAKE_LOG has to pass too, or the child could
  // not write its log.
  const std::vector<std::string> env{"FAKE_LOG=" + (dir / "fake.log"), "KWO_RPC_TOKEN=rpc-secret",
                                     "TOKEN_SRC=from-env", "MERCHANT_PASSWORD=pw", "SAFE_VALUE=1"};
  // The mode is given with blanks and mixed case on purpose; the status below must still name it
  // "cloudflare".
  auto n = Node({"-tunnel", " CloudFlare ", "-tunnel-token", "T", "-tunnel-bin", fake, "-tunnel-expose-http",
                 "-tunnel-expose-p2p", "-rpc-token-env", "TOKEN_SRC"},
                env);
  ASSERT_TRUE(n->WaitForLine("node started"));
  const FakeRun f = ReadFake(dir / "fake.log");
  // Has to stop the test: kill with pid 0 would signal the test's own process group.
  ASSERT_NE(f.pid, 0) << n->Log();
  const std::filesystem::path cfgDir = std::filesystem::path(f.configPath).parent_path();
  EXPECT_TRUE(cfgDir.filename().string().starts_with("kwo-cloudflared-")) << f.configPath;
  EXPECT_EQ(f.argv, "tunnel --no-autoupdate --config " + cfgDir.string() + "/config.yml run --token T");
  // The rule without a hostname comes last because it catches whatever the rules above did not
  // match.
  EXPECT_EQ(f.config, (std::vector<std::string>{"ingress:", "  - hostname: " + std::string(kPlaceholderHostHTTP),
                                                "    service: http://" + kHTTP,
                                                "  - hostname: " + std::string(kPlaceholderHostP2P),
                                                "    service: tcp://127.0.0.1:33444", "  - service: http_status:404"}));
  for (const char* secret : {"KWO_RPC_TOKEN", "TOKEN_SRC", "MERCHANT_PASSWORD"}) {
    EXPECT_EQ(std::count(f.env.begin(), f.env.end(), secret), 0) << secret;
  }
  EXPECT_EQ(std::count(f.env.begin(), f.env.end(), "SAFE_VALUE"), 1);

  EXPECT_EQ(Tunnel(), Json::parse(R"({"detail":"running","endpoints":{"http":"","p2p":""},"healthy":true,
                                      "name":"cloudflare"})"));
  ::kill(f.pid, SIGKILL);
  // The node learns of the child's death a little later, so the state is polled.
  EXPECT_TRUE(WaitFor([] { return Tunnel()["detail"] == "exited"; }));
  EXPECT_EQ(Tunnel()["healthy"], false);

  n->Signal(SIGTERM);
  EXPECT_EQ(n->Wait(30s), 0);
  // Checked only after Wait, when the node's stop is over; the directory must go even though the
  // child died earlier.
  EXPECT_FALSE(std::filesystem::exists(cfgDir)) << cfgDir;
}

TEST_F(DashboardProcess, TunnelChildDiesWithAKilledNode) {
  const std::string fake = WriteFakeClient(dir / "fake-cloudflared.sh");
  auto n = Node({"-tunnel", "cloudflare", "-tunnel-token", "T", "-tunnel-bin", fake}, {"FAKE_LOG=" + (dir / "fake.log")});
  ASSERT_TRUE(n->WaitForLine("node started"));
  const FakeRun f = ReadFake(dir / "fake.log");
  ASSERT_NE(f.pid, 0) << n->Log();
  EXPECT_EQ(f.argv, "tunnel --no-autoupdate run --token T");
  // Without this, a child that had died by itself would satisfy the later check.
  EXPECT_FALSE(Gone(f.pid));
  ::kill(n->Pid(), SIGKILL);  // the node alone, not its process group
  EXPECT_EQ(n->Wait(30s), 128 + SIGKILL);
  // SIGKILL lets the node run no stop code, and the fake client merely sleeps, so it would not end
  // by itself within the wait.
  EXPECT_TRUE(WaitFor([&] { return Gone(f.pid); }));
  // On failure, keeps the sleep from outliving the test by up to ten minutes.
  if (!Gone(f.pid)) ::kill(f.pid, SIGKILL);
}

TEST_F(DashboardProcess, TunnelStartFailuresWarnAndTheNodeRunsOn) {
  const std::string missing = dir / "no-such-client";
  struct Case {
    std::vector<std::string> extra;
    std::string line;
  };
  const Case cases[] = {
      {{"-tunnel", "foo"}, "tunnel start warning: unsupported tunnel mode: foo\n"},
      {{"-tunnel", "cloudflare"}, "tunnel start warning: tunnel-token required for cloudflare\n"},
      {{"-tunnel", "cloudflare", "-tunnel-token", "T", "-tunnel-bin", missing},
       "tunnel start warning: exec: \"" + missing + "\": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto n = Node(c.extra);
    ASSERT_TRUE(n->WaitForLine("node started"));
    // The log is read once, without waiting, so the warning has to be written before "node
    // started".
    EXPECT_NE(n->Log().find(c.line), std::string::npos) << n->Log();
    EXPECT_EQ(Tunnel()["detail"], "disabled");
    n->Signal(SIGTERM);
    EXPECT_EQ(n->Wait(30s), 0);
  }
}

// Headless Chromium in this namespace with a profile of its own; the page's DOM after its scripts ran.
class Chromium {
 public:
  static std::string Binary() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return "";
  }
  std::string DumpDOM(const std::string& url) {
    const std::string out = dir_ / ("dom" + std::to_string(runs_) + ".html");
    // The increment sits in the second use, so page and profile of one run share a number.
    const std::string profile = dir_ / ("profile" + std::to_string(runs_++));
    // exec replaces the shell, so the awaited process is Chromium itself. The virtual time budget
    // lets page scripts and timers run before the DOM is dumped. Paths and URL stand in single
    // quotes and must not contain one.
    const std::string cmd = "exec '" + Binary() +
                            "' --headless --no-sandbox --disable-background-networking --disable-component-update "
                            "--disable-sync --no-first-run --disable-gpu --user-data-dir='" + profile +
                            "' --virtual-time-budget=5000 --dump-dom '" + url + "' > '" + out + "'";
    RigProcess p("", {"sh", "-c", cmd}, dir_ / "chromium.log");
    EXPECT_EQ(p.Wait(120s), 0) << p.Log();
    return cmdtest::ReadAll(out);
  }

 private:
  kwo::testing::TempDir dir_;
  int runs_ = 0;
};

TEST_F(DashboardProcess, PagesShowValuesAsText) {
  if (Chromium::Binary().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  const std::string evil = "<img src=x onerror=alert(1)>";
  auto init = cmdtest::RunKwo({"pool-init", "-datadir", datadir, "-base-address", RingAddress(), "-base-name",
                               "base " + evil});
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string poolFile = datadir + "/pool/pool-config.json";
  Json pool = Json::parse(cmdtest::ReadAll(poolFile));
  // The pool name is edited in the file, the participant name went through pool-init; together
  // they cover both places where the pool page shows a name.
  pool["pool_name"] = evil;
  std::ofstream(poolFile) << pool.dump(2);
  const std::string adminToken = pool.value("admin_token", "");
  // An empty token would be found at offset 0 of any page and fail the last check for the wrong
  // reason.
  ASSERT_FALSE(adminToken.empty());

  auto n = Node({});
  ASSERT_TRUE(n->WaitForLine("node started"));
  Chromium chrome;
  // A dumped DOM writes "<" in text as "&lt;", so finding this form shows the value became text,
  // not an element.
  const std::string escaped = "&lt;img src=x onerror=alert(1)&gt;";
  const std::string main = chrome.DumpDOM("http://" + kHTTP + "/");
  EXPECT_NE(main.find("<title>KWO Node Dashboard</title>"), std::string::npos);
  EXPECT_NE(main.find("<td id=\"node-net\">mainnet</td>"), std::string::npos) << main;
  EXPECT_NE(main.find("name: " + escaped), std::string::npos) << main;
  EXPECT_NE(main.find("class=\"card hidden\" id=\"genesis-card\""), std::string::npos);
  const std::string poolPage = chrome.DumpDOM("http://" + kHTTP + "/pool");
  EXPECT_NE(poolPage.find("<title>KWO Mining Pool</title>"), std::string::npos);
  EXPECT_NE(poolPage.find("<td>" + escaped + "</td>"), std::string::npos) << poolPage;
  EXPECT_NE(poolPage.find("<td>base " + escaped + "</td><td>"), std::string::npos) << poolPage;  // participant row
  for (const std::string* dom : {&main, &poolPage}) {
    // Holds for the whole page, so adding a genuine img element to either page would break this
    // check.
    EXPECT_EQ(dom->find("<img"), std::string::npos);
    EXPECT_EQ(dom->find(adminToken), std::string::npos);
  }
  n->Signal(SIGTERM);
  EXPECT_EQ(n->Wait(30s), 0);
}

TEST_F(DashboardProcess, SetUpCardShowsWhileTheGenesisIsMissing) {
  if (Chromium::Binary().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  // A chain without head behind a dashboard served from this process.
  OpenedChain oc = openChain("mainnet", datadir, "rocksdb", 8, "fast", "");
  ASSERT_TRUE(oc.ok());
  // The chain and its parameters are passed as raw pointers, so oc must outlive the server; being
  // declared first, it is destroyed last.
  DashboardDeps deps{oc.Params.get(), oc.Chain.get(), [] { return nullptr; }, nullptr, datadir, dir / "pool.json"};
  http::Server server(NewDashboardServer(std::move(deps)), http::Options{});
  // The port is bound before the browser starts, so no log line needs waiting for.
  auto l = http::ListenTCP(kHTTP);
  ASSERT_TRUE(l.has_value());
  server.Start(std::move(*l));
  Chromium chrome;
  const std::string dom = chrome.DumpDOM("http://" + kHTTP + "/");
  server.Stop();
  // The class has no "hidden" here, unlike on the started node in the test above.
  EXPECT_NE(dom.find("class=\"card\" id=\"genesis-card\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td id=\"node-height\">-1</td>"), std::string::npos) << dom;
}

}  // namespace
}  // namespace kwo::cmd
