// `kwo merchantd` as a process: options, start lines, exit statuses, the secret options, the
// listener and the orderly stop on SIGTERM. Run in a network namespace of its own, so the default
// port is free.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "product/store/store.h"
#include "product/support/fake_node.h"
#include "product/support/front_harness.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "product/support/schema_list.h"

namespace kwo::product::testing {
namespace {

namespace fs = std::filesystem;

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

bool PortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(Merchantd, DefaultsServeOnLoopbackWithTheDatabaseUnderTheDataDir) {
  // Outside a network namespace of its own another program may hold the default port.
  if (!PortFree(8390)) GTEST_SKIP() << "port 8390 is in use on this loopback";
  MerchantdLaunch l;
  l.freePort = false;
  MerchantdProcess p(l);
  ASSERT_TRUE(p.WaitListening());
  EXPECT_EQ(p.Output(), "merchantd listening on http://127.0.0.1:8390\n");
  EXPECT_TRUE(fs::is_regular_file(p.dir() / "merchantd/merchantd.sqlite"));
  EXPECT_TRUE(fs::is_directory(p.dir() / "merchantd/wallets"));
  auto r = HttpCall("GET", "http://127.0.0.1:8390/dashboard");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/wallet");
  EXPECT_EQ(p.Terminate(), 0);
}

TEST(Merchantd, PublicRegistrationAddsItsStartLine) {
  MerchantdProcess p(Launch({"-public-register"}));
  ASSERT_TRUE(p.WaitListening());
  EXPECT_EQ(p.Terminate(), 0);
  // The stop is announced when it begins and when it is over.
  EXPECT_EQ(p.Output(), "merchantd listening on http://" + p.addr() +
                            "\npublic registration enabled at POST /public/register\n"
                            "merchantd stopping (signal 15)\nmerchantd stopped\n");
}

// Listening on every address gives the install scripts no base URL to write: a warning at start,
// and the script routes refuse rather than hand out http://0.0.0.0.
TEST(Merchantd, EveryAddressWithoutAppURLWarnsAndServesNoScripts) {
  const std::string port = std::to_string(FreeLoopbackPort());
  MerchantdLaunch l = Launch({"-http", "0.0.0.0:" + port});
  l.freePort = false;
  MerchantdProcess p(l);
  ASSERT_TRUE(p.WaitListening());
  const auto r = HttpCall("GET", "http://127.0.0.1:" + port + "/install-kwo-companion.ps1");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body.find("0.0.0.0"), std::string::npos);
  EXPECT_EQ(p.Terminate(), 0);
  EXPECT_NE(p.Output().find("merchantd warning: -http 0.0.0.0:" + port + " names no address users can reach"),
            std::string::npos)
      << p.Output();
}

// Runs that end before serving: the status and the start of the output.
TEST(Merchantd, RefusalsEndWithTheirStatus) {
  kwo::testing::TempDir files;
  const std::string blank = files / "blank", missing = files / "missing";
  WriteText(blank, " \n");
  const std::string kSeedHostsRefused = "merchantd error: seed hosts: want two host names separated by a comma\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string output;  // the whole output, or its start when it ends in "..."
  };
  const Case cases[] = {
      {{"-db", " "}, {}, 1, "merchantd error: db path required\n"},
      {{"-wallets-root", " "}, {}, 1, "merchantd error: wallets root required\n"},
      {{"-h"}, {}, 0, "Usage of merchantd:\n..."},
      {{"-no-such-option"}, {}, 2, "flag provided but not defined: -no-such-option\n..."},
      {{"-rpc-timeout", "soon"}, {}, 2, "invalid value \"soon\" for flag -rpc-timeout..."},
      {{"-dashboard-password-file", missing}, {}, 1, "merchantd error: read secret file " + missing + ": ..."},
      {{"-dashboard-password-file", blank}, {}, 1, "merchantd error: secret file " + blank + " is empty\n"},
      {{"-dashboard-password-env", "KWO_TEST_CONSOLE_PW"},
       {{"KWO_TEST_CONSOLE_PW", "  "}},
       1,
       "merchantd error: environment variable KWO_TEST_CONSOLE_PW is set but empty\n"},
      {{"-smtp-pass-file", missing}, {}, 1, "merchantd error: read secret file " + missing + ": ..."},
      {{"-seed-hosts", "na-1.example"}, {}, 1, kSeedHostsRefused},
      {{"-seed-hosts", "na-1.example, "}, {}, 1, kSeedHostsRefused},
      {{"-seed-hosts", "a.example,b.example,c.example"}, {}, 1, kSeedHostsRefused},
  };
  for (const auto& c : cases) {
    MerchantdProcess p(Launch(c.args, c.env));
    const std::string what = c.args.front();
    EXPECT_EQ(p.Wait(), c.status) << what;
    const std::string out = p.Output();
    if (c.output.ends_with("...")) {
      EXPECT_TRUE(out.starts_with(c.output.substr(0, c.output.size() - 3))) << what << ": " << out;
    } else {
      EXPECT_EQ(out, c.output) << what;
    }
  }
}

TEST(Merchantd, UsageShowsEveryOptionWithItsDefault) {
  MerchantdProcess p(Launch({"-help"}));
  EXPECT_EQ(p.Wait(), 0);
  const std::string out = p.Output();
  for (const char* want : {"  -rpc-timeout duration\n    \tRPC timeout (default 5m0s)\n",
                           "  -http string\n    \tHTTP listen addr (default \"127.0.0.1:8390\")\n",
                           "  -default-max-auto-fee uint\n    \tdefault max auto-fee (default 150000000)\n",
                           "  -smtp-pass-env string\n    \tSMTP password env var (default \"KWO_SMTP_PASS\")\n",
                           "  -smtp-pass-file string\n    \tread SMTP password from file\n",
                           "  -scanner-token string\n    \tinternal scanner bearer token for address-level payment credits\n",
                           "  -webhook-allowed-nets string\n", "  -allow-missing-critical-indexes\n",
                           "  -address-pool-import file\n",
                           "  -seed-hosts string\n    \tseed hosts: first for NA-1, second for AP-1 and SIN-1 (default "
                           "\"na-1.seed.invalid,ap-1.seed.invalid\")\n",
                           "  -seed-domain string\n    \tDNS domain of the seed names (default \"seed.invalid\")\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want;
}

// The console password and the SMTP password resolve from value, file or variable; a run that
// resolves starts and stops in order, and no secret reaches the output.
TEST(Merchantd, SecretTriplesThatResolveStart) {
  kwo::testing::TempDir files;
  const std::string smtp = files / "smtp.pass", missing = files / "missing";
  WriteText(smtp, "smtp-secret-from-file\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const Case cases[] = {
      {{"-dashboard-password", "console-secret-value", "-dashboard-password-file", missing}, {}},
      {{"-dashboard-password-env", "KWO_TEST_UNSET_CONSOLE_PW"}, {}},
      {{"-dashboard-password-env", "KWO_TEST_CONSOLE_PW"}, {{"KWO_TEST_CONSOLE_PW", "console-secret-value"}}},
      {{"-smtp-pass-file", smtp}, {}},
      {{"-smtp-pass-env", "KWO_TEST_SMTP"}, {{"KWO_TEST_SMTP", "smtp-secret-from-env"}}},
      {{"-admin-token", "admin-secret-value", "-scanner-token", "scanner-secret-value"}, {}},
  };
  for (const auto& c : cases) {
    MerchantdProcess p(Launch(c.args, c.env));
    ASSERT_TRUE(p.WaitListening()) << c.args.front();
    EXPECT_EQ(p.Terminate(), 0) << c.args.front();
    const std::string out = p.Output();
    for (const char* secret : {"console-secret-value", "smtp-secret", "admin-secret-value", "scanner-secret-value",
                               "cccccccccccccccc"})
      EXPECT_EQ(out.find(secret), std::string::npos) << c.args.front() << ": " << out;
  }
}

TEST(Merchantd, BusyPortEndsWithStatusOne) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  MerchantdLaunch l = Launch({"-http", addr});
  l.freePort = false;
  MerchantdProcess p(l);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_TRUE(p.Output().starts_with("merchantd error: ")) << p.Output();
  EXPECT_EQ(p.Output().find("listening"), std::string::npos);
  ::close(fd);
}

// The server reads bodies up to 16 MiB; a larger one is answered 413 from its head alone. The
// client sends only the head: a server that waited for the body would never answer.
TEST(Merchantd, BodiesAboveTheCeilingAreRefusedUnread) {
  MerchantdProcess p(Launch());
  ASSERT_TRUE(p.WaitListening());
  const std::string url = p.URL("");
  const std::string hostPort = url.substr(url.find("//") + 2);
  const int port = std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string head = "POST /api/v1/me HTTP/1.1\r\nHost: " + hostPort +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string((16u << 20) + 1) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  char buf[4096];
  for (ssize_t n; reply.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, size_t(n));
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
  EXPECT_EQ(p.Terminate(), 0);
}

// SIGTERM while a request waits on the node: the listener closes, the request still gets its
// answer, and the process ends with status 0.
TEST(Merchantd, StopLetsARequestInProgressFinish) {
  FakeNode node;
  FakeNodeReply slow = FakeNodeReply::Result({{"gidx", 1},
                                              {"txid", std::string(64, 'a')},
                                              {"one_time_pub", std::string(64, '1')},
                                              {"commitment", std::string(64, '2')},
                                              {"ecdh_info", "00"}});
  slow.delay = std::chrono::seconds(2);
  node.Script("getoutputbygidx", {slow});
  MerchantdProcess p(Launch({"-rpc", node.URL(), "-scanner-token", "scan-token"}));
  ASSERT_TRUE(p.WaitListening());
  HttpReply reply;
  std::thread client([&] {
    reply = HttpCall("POST", p.URL("/api/v1/payment-intents/pi_1/scanner-output"),
                     {{"Authorization", "Bearer scan-token"}},
                     R"({"receive_address":"a","txid":")" + std::string(64, 'a') + R"(","gidx":1,"amount":5})");
  });
  while (node.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(p.Terminate(), 0);
  client.join();
  EXPECT_EQ(reply.status, 404);  // the node answered; the intent does not exist
  EXPECT_EQ(reply.JSON()["error"], "payment intent not found");
}

// A raw scanner-output request on a connection of its own, so a test can hang up mid-call. The
// descriptor is the caller's to close; -1 when the connection failed.
int SendScannerOutput(const std::string& hostPort) {
  const int port = std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string body = R"({"receive_address":"a","subaddress_index":0,"txid":")" + std::string(64, 'a') +
                           R"(","gidx":7,"amount":5})";
  const std::string req = "POST /api/v1/payment-intents/pi_1/scanner-output HTTP/1.1\r\nHost: " + hostPort +
                          "\r\nAuthorization: Bearer scan-token\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t ThreadCount(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  return size_t(std::distance(fs::directory_iterator(tasks), fs::directory_iterator{}));
}

// Waits until the node has n calls of method (false when they do not come within a minute).
bool WaitCalls(const FakeNode& node, const std::string& method, size_t n) {
  for (int i = 0; i < 6000 && node.Calls(method) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return node.Calls(method) >= n;
}

// A client that hangs up while its merchant request waits on a stalled node call ends that call:
// the node sees the connection closed long before the stall is over, and the thread that served
// the request is gone.
TEST(Merchantd, ClientLeavingEndsTheStalledNodeCall) {
  FakeNode node;
  node.Script("getoutputbygidx", {FakeNodeReply::Stall(std::chrono::seconds(5))});
  MerchantdProcess p(Launch({"-rpc", node.URL(), "-scanner-token", "scan-token"}));
  ASSERT_TRUE(p.WaitListening());
  // One answered request first, so threads started on first use are part of the baseline.
  EXPECT_EQ(HttpCall("GET", p.URL("/dashboard")).status, 303);
  const size_t baseline = ThreadCount(p.pid());
  const int fd = SendScannerOutput(p.addr());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitCalls(node, "getoutputbygidx", 1));
  ::close(fd);
  EXPECT_TRUE(node.WaitPeerClosed("getoutputbygidx", std::chrono::seconds(4)));
  // The served connection's thread waits up to the server's thread linger (10 s) for a next
  // connection before it ends.
  size_t now = ThreadCount(p.pid());
  for (int i = 0; i < 1500 && now > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = ThreadCount(p.pid());
  }
  EXPECT_LE(now, baseline);
  EXPECT_EQ(p.Terminate(), 0);
}

// The configured node time-out ends an authenticated route's stalled node call and the route
// answers with the failure instead of waiting out the node.
TEST(Merchantd, ConfiguredRPCTimeoutEndsAStalledNodeCall) {
  FakeNode node;
  node.Script("getoutputbygidx", {FakeNodeReply::Stall(std::chrono::seconds(60))});
  MerchantdProcess p(Launch({"-rpc", node.URL(), "-rpc-timeout", "2s", "-scanner-token", "scan-token"}));
  ASSERT_TRUE(p.WaitListening());
  auto reply = HttpCall("POST", p.URL("/api/v1/payment-intents/pi_1/scanner-output"),
                        {{"Authorization", "Bearer scan-token"}},
                        R"({"receive_address":"a","subaddress_index":0,"txid":")" + std::string(64, 'a') +
                            R"(","gidx":7,"amount":5})");
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_TRUE(reply.JSON()["error"].get<std::string>().starts_with("scanner output is not confirmed on chain"))
      << reply.body;
  // The node saw the caller give up: the call ended on merchantd's side, not by the node answering.
  EXPECT_TRUE(node.WaitPeerClosed("getoutputbygidx", std::chrono::seconds(5)));
  EXPECT_EQ(p.Terminate(), 0);
}

// SIGTERM while five requests are held open by stalled node calls: the grace runs out, their
// contexts end, the held calls return and the process exits 0 (Terminate would kill a process
// still running after a minute and report it).
TEST(Merchantd, StopEndsRequestsStillOpenAfterTheGrace) {
  FakeNode node;
  node.Script("getoutputbygidx", {FakeNodeReply::Stall(std::chrono::seconds(60))});
  MerchantdProcess p(Launch({"-rpc", node.URL(), "-scanner-token", "scan-token"}));
  ASSERT_TRUE(p.WaitListening());
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    fds.push_back(SendScannerOutput(p.addr()));
    ASSERT_GE(fds.back(), 0);
  }
  ASSERT_TRUE(WaitCalls(node, "getoutputbygidx", 5));
  EXPECT_EQ(p.Terminate(), 0);
  for (int fd : fds) ::close(fd);
}

TEST(Merchantd, AddressPoolImportAddsAllOrNothing) {
  kwo::testing::TempDir files;
  const std::string db = files / "merchantd.sqlite";
  {
    auto st = store::Store::Open(db);
    ASSERT_TRUE(st);
    for (const char* m : {"mrc_a", "mrc_b"})
      ASSERT_TRUE((*st)->CreateMerchant({m, m, "active", {}, {}}));
    for (const auto& [w, m] : {std::pair{"w_a", "mrc_a"}, std::pair{"w_b", "mrc_b"}}) {
      store::WalletRecord rec;
      rec.ID = w;
      rec.MerchantID = m;
      rec.Kind = "payment_intent";
      rec.State = "active";
      ASSERT_TRUE((*st)->CreateWallet(rec));
    }
  }
  const std::string a1 = TestRingAddress(1), a2 = TestRingAddress(2);
  auto countRows = [&] { return QueryInt(db, "SELECT COUNT(*) FROM address_pool").value_or(-1); };
  struct Case {
    std::string file;
    int status;
    std::string output;  // its start
  };
  const Case cases[] = {
      {"mrc_a w_a " + a1 + " 1\n# comment\nmrc_a,w_a,kwor1nonsense,2\n", 1,
       "merchantd error: address pool file line 3: kwor1nonsense is not a ring address"},
      {"mrc_a w_a " + a1 + " 1\nmrc_a w_b " + a2 + " 2\n", 1,
       "merchantd error: address pool file line 2: wallet w_b is not a wallet of merchant mrc_a"},
      {"mrc_a w_a " + a1 + "\n", 1, "merchantd error: address pool file line 1: want merchant id"},
      {"mrc_a w_a " + a1 + " -1\n", 1, "merchantd error: address pool file line 1: derived index \"-1\""},
      {"\n# pool\nmrc_a, w_a, " + a1 + ", 1\n\tmrc_b\tw_b\t" + a2 + "\t7\n", 0, "address pool rows added: 2\n"},
      {"mrc_a w_a " + a1 + " 1\n", 0, "address pool rows added: 0\n"},  // already pooled
  };
  for (const auto& c : cases) {
    const std::string file = files / "pool.txt";
    WriteText(file, c.file);
    MerchantdProcess p(Launch({"-db", db, "-address-pool-import", file}));
    EXPECT_EQ(p.Wait(), c.status) << c.file;
    EXPECT_TRUE(p.Output().starts_with(c.output)) << p.Output();
    EXPECT_EQ(p.Output().find("listening"), std::string::npos);
    EXPECT_EQ(countRows(), c.status == 0 ? 2 : 0) << c.file;
  }
}

}  // namespace
}  // namespace kwo::product::testing
