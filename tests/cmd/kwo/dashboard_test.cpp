// The dashboard handler served by the real HTTP server on loopback over a real RocksDB chain, the
// submit body rules, the helper texts, and the tunnel child started from a fake client script.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "chain/engine_lock.h"
#include "cmd/kwo/dashboard.h"
#include "cmd/kwo/genesis_flow.h"
#include "cmd/kwo/tunnel.h"
#include "httpclient/client.h"
#include "params/genesis.h"
#include "run_kwo.h"
#include "support/chain_fixture.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace kwo::cmd {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The dashboard handler on 127.0.0.1:0.
struct Served {
  // Each Served owns one running server and a client for it. The handler works with the raw
  // pointers in the deps, so a Served must end before the chain and params it was given; as a
  // local in a test body it does.
  std::unique_ptr<http::Server> server;
  httpclient::Client client;
  explicit Served(DashboardDeps deps) {
    server = std::make_unique<http::Server>(NewDashboardServer(std::move(deps)), http::Options{});
    // Port 0 lets the system choose a free port, so tests can run side by side. The real address
    // is known only from Addr(), which Do uses to build its URLs.
    auto l = http::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    server->Start(std::move(*l));
  }
  // Stops the server before the members are destroyed, so no request is still being handled while
  // they go away.
  ~Served() { server->Stop(); }
  // Sends one request and returns the answer whatever its status. A transport failure is recorded
  // and gives an empty Response, so the caller's own checks fail too instead of the test crashing.
  httpclient::Response Do(const std::string& method, const std::string& target,
                          std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
    httpclient::Request r;
    r.method = method;
    r.url = "http://" + server->Addr() + target;
    r.headers = std::move(headers);
    r.body = std::move(body);
    auto got = client.Do(Context::Background(), r);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(httpclient::Response{});
  }
};

class DashboardRoutes : public chain::testing::ChainFixture {
 protected:
  // The base set-up must come first, and Open then provides the chain_ that Deps() hands out.
  void SetUp() override {
    ChainFixture::SetUp();
    Open();
  }
  // Supplies params and chain but a getter that answers null and a null pointer after it, so the
  // tests see how the routes answer on a machine without a running node. The params are passed by
  // pointer, so a test's change to params_ reaches the handler.
  DashboardDeps Deps() { return DashboardDeps{&params_, chain_.get(), [] { return nullptr; }, nullptr, dir_ / "data", dir_ / "pool.json"}; }
};

TEST_F(DashboardRoutes, AnswersWithoutNodeAndTheirExactBodies) {
  const auto blocks = Extend(Hash32{}, 0, 4);  // heights 0..3
  Served s(Deps());
  const std::string page(dashboardPageHTML());
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // Bodies are compared byte for byte, including the indentation. The order of checks shows as
  // well: GET on the submit route gives 405 and not "node not ready", and the fetch from port 1 is
  // refused because a genesis exists, with no connection error. Unknown paths, even below /api/,
  // get the dashboard page with status 200.
  const Case cases[] = {
      {"GET", "/api/coinbases?n=0", {}, 400, "{\n  \"error\": \"bad n\"\n}\n"},
      {"GET", "/api/coinbases?n=x", {}, 400, "{\n  \"error\": \"bad n\"\n}\n"},
      {"GET", "/api/sync", {}, 503, R"({"status":"node_not_ready"})"},
      {"GET", "/api/tx/submit", {}, 405, "{\n  \"error\": \"method not allowed\",\n  \"ok\": false\n}\n"},
      {"POST", "/api/tx/submit", {}, 400, "{\n  \"error\": \"node not ready\"\n}\n"},
      {"POST", "/api/genesis", {}, 405, ""},
      {"GET", "/api/genesis/fetch", {}, 405, ""},
      {"POST", "/api/genesis/fetch?url=http://127.0.0.1:1/", {}, 400,
       "{\n  \"error\": \"genesis_already_initialized\"\n}\n"},
      {"GET", "/api/genesis", {}, 400, "{\n  \"error\": \"genesis_json_missing_on_disk\"\n}\n"},
      {"GET", "/genesis.json", {}, 404, "genesis.json not found"},
      {"GET", "/api/genesis.json", {}, 404, "genesis.json not found"},
      {"GET", "/api/mempool", {}, 400, "{\n  \"error\": \"mempool disabled\"\n}\n"},
      {"GET", "/api/peers", {}, 200, "{\n  \"peers\": []\n}\n"},
      {"GET", "/api/relay_mesh", {}, 200, "{\n  \"gateways\": []\n}\n"},
      {"GET", "/api/x", {}, 200, page},
      {"GET", "/nowhere?a=b", {}, 200, page},
      {"GET", "/pool", {}, 200, std::string(poolPageHTML())},
      // Another site's page may not make the node act; the check comes before every other one.
      {"POST", "/api/tx/submit", {{"Origin", "http://evil.example"}}, 403,
       "{\n  \"error\": \"cross-site request refused\",\n  \"ok\": false\n}\n"},
      {"GET", "/api/tx/submit", {{"Origin", "null"}}, 403,
       "{\n  \"error\": \"cross-site request refused\",\n  \"ok\": false\n}\n"},
      {"POST", "/api/genesis/fetch?url=x", {{"Origin", "http://evil.example"}}, 403,
       "{\n  \"error\": \"cross-site request refused\",\n  \"ok\": false\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = s.Do(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }

  // Coinbases: newest first, never the genesis, at most 200 rows.
  struct Rows {
    std::string query;
    std::vector<int64_t> heights;
  };
  // With four blocks a missing n, 20 and 500 all give the same three rows, while n=2 keeps the
  // newest two. Height 0 is absent even when there is room for it.
  for (const Rows& c : {Rows{"", {3, 2, 1}}, Rows{"?n=20", {3, 2, 1}}, Rows{"?n=500", {3, 2, 1}},
                        Rows{"?n=2", {3, 2}}}) {
    SCOPED_TRACE(c.query);
    auto r = s.Do("GET", "/api/coinbases" + c.query);
    ASSERT_EQ(r.status, 200);
    const Json j = Json::parse(r.body);
    EXPECT_EQ(j["tip"], 3);
    std::vector<int64_t> got;
    for (const auto& row : j["coinbases"]) got.push_back(row["height"].get<int64_t>());
    EXPECT_EQ(got, c.heights);
  }
  const Json first = Json::parse(s.Do("GET", "/api/coinbases?n=1").body)["coinbases"][0];
  // The hash is expected in stored byte order, the plain hex of the bytes Extend returned, with no
  // reversal.
  EXPECT_EQ(first["block_hash_le"], HexEncode(blocks[3]));
  EXPECT_EQ(first["spk_hex"], "51");
  EXPECT_EQ(first["value"], 50);
  EXPECT_EQ(first["vout"], 0);

  const Json st = Json::parse(s.Do("GET", "/api/status").body);
  EXPECT_EQ(st["height"], 3);
  EXPECT_EQ(st["head_le"], HexEncode(blocks[3]));
  EXPECT_EQ(st["genesis_missing"], false);
  EXPECT_EQ(st["peer_count"], 0);
  EXPECT_EQ(st["seeds"], Json::array());
  EXPECT_EQ(st["relay"]["enabled"], false);
  // Parsed JSON objects are compared, so key order plays no part, but an extra or missing key
  // would fail. Without a tunnel the object is still there, with detail "disabled".
  EXPECT_EQ(st["tunnel"], Json::parse(R"({"detail":"disabled","endpoints":{},"healthy":false,"name":""})"));
  const Json pool = Json::parse(s.Do("GET", "/api/pool/status").body);
  EXPECT_EQ(pool["enabled"], false);
  EXPECT_EQ(pool["marker"], "KWO_POOL_PPLNS_WEIGHTED_ACCOUNTING_R1C4=1");
}

TEST_F(DashboardRoutes, ManyCoinbasesAreCutAtTwoHundred) {
  // Builds heights 0 to 229. Asking for 500 gives 200 rows from 229 downwards, so the last one is
  // 229 - 199 = 30, well above the genesis; the cut is therefore due to the limit and not to the
  // chain's end.
  Extend(Hash32{}, 0, 230);
  Served s(Deps());
  const Json j = Json::parse(s.Do("GET", "/api/coinbases?n=500").body);
  ASSERT_EQ(j["coinbases"].size(), 200u);
  EXPECT_EQ(j["coinbases"][0]["height"], 229);
  EXPECT_EQ(j["coinbases"][199]["height"], 30);
}

// The compiled genesis as a document, for a network whose compiled coinbase is blank.
std::string Document(const params::ChainParams& p, const std::string& chainID) {
  // The fields are set by position and must follow the order in GenesisJSON. The coinbase, merkle
  // root and hash come from the compiled constants and not from p, because the caller has blanked
  // the coinbase in p.
  GenesisJSON gj{p.Net, chainID, p.Magic, p.DefaultPort, p.GenesisTime, p.GenesisBits, p.GenesisNonce,
                 std::string(params::kGenesisCoinbaseTxHex), std::string(params::kGenesisMerkleRootHex),
                 std::string(params::kGenesisHashHex)};
  return encodeGenesisJSON(gj);
}

TEST_F(DashboardRoutes, GenesisSetUpInstallsOnceAndRefusesAnotherChain) {
  // With a blank coinbase the node has no genesis of its own to use, so it starts in the state
  // where one has to be fetched.
  params_.GenesisCoinbaseTxHex.clear();
  // A second local server plays the publisher of the genesis document. The path /other gives the
  // same document with a different chain id, so the id is the sole ground for refusal.
  http::Server docs(
      [this](http::Request& r) {
        const std::string id = r.Target() == "/other" ? "other-chain" : params_.ChainID;
        return http::Response{.status = 200, .headers = {}, .body = Document(params_, id)};
      },
      http::Options{});
  auto l = http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  docs.Start(std::move(*l));
  const std::string base = "http://" + docs.Addr();
  // The file is expected in a folder named after the network inside the data directory that Deps()
  // passes on.
  const std::string file = dir_ / "data/mainnet/genesis.json";
  Served s(Deps());
  // Handlers run on the server's threads and may change the chain, so the head is read under the
  // reader lock. The hash is copied into the return value before the lock is released.
  auto head = [this] {
    chain::ReaderLock lock(chain_->engineMu);
    return *chain_->Head();
  };

  EXPECT_EQ(Json::parse(s.Do("GET", "/api/status").body)["genesis_missing"], true);
  EXPECT_EQ(s.Do("GET", "/api/genesis").body, "{\n  \"error\": \"genesis_not_initialized\"\n}\n");
  // The %20 decodes to a single blank, which counts as no address at all.
  EXPECT_EQ(s.Do("POST", "/api/genesis/fetch?url=%20").body, "{\n  \"error\": \"missing url\"\n}\n");

  // A refused document must leave no trace: the head stays at the zero hash and no file is
  // written. This has to run before the successful fetch, since after that the route answers
  // "already initialized" whatever the document says.
  auto other = s.Do("POST", "/api/genesis/fetch?url=" + base + "/other");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(Json::parse(other.body)["error"],
            "genesis chain_id mismatch: want " + params_.ChainID + " got other-chain");
  EXPECT_EQ(head(), Hash32{});
  EXPECT_FALSE(std::filesystem::exists(file));

  // Same-origin requests (the page's own) are served.
  const std::string host = s.server->Addr();
  // The Origin names the same host and port the request goes to, as a browser sends for the
  // dashboard's own page, so the cross-site check lets it through.
  auto ok = s.Do("POST", "/api/genesis/fetch?url=" + base + "/good", {{"Origin", "http://" + host}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  const Json j = Json::parse(ok.body);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["genesis"]["genesis_hash_le"], params::kGenesisHashHex);
  EXPECT_NE(head(), Hash32{});
  EXPECT_TRUE(std::filesystem::exists(file));
  // The route serves the installed file unchanged, so another node could fetch its genesis from
  // here.
  EXPECT_EQ(s.Do("GET", "/genesis.json").body, cmdtest::ReadAll(file));
  EXPECT_EQ(s.Do("GET", "/api/genesis").status, 200);

  // Even the very same document is refused the second time: installing happens once and is not
  // repeated.
  auto again = s.Do("POST", "/api/genesis/fetch?url=" + base + "/good");
  EXPECT_EQ(again.body, "{\n  \"error\": \"genesis_already_initialized\"\n}\n");
  docs.Stop();
}

// A transparent non-coinbase transaction in hex.
std::string TxHex() {
  // Builds a minimal transaction with one input and one output. The non-zero byte in the previous
  // hash matters, because an all-zero previous hash is the mark of a coinbase input.
  wire::TxV1 tx;
  tx.Version = 1;
  wire::TxIn in;
  in.PreviousOutPoint.Hash[0] = 7;
  in.Sequence = 0xffffffff;
  tx.TxIn.push_back(in);
  tx.TxOut.push_back(wire::TxOut{1000, Bytes{0x51}});
  return HexEncode(tx.Serialize(true));
}

TEST(DashboardSubmitBody, NormalisesAndRefuses) {
  const std::string hex = TxHex();
  // Results are compared by transaction id, so differently written bodies must decode to the same
  // transaction.
  const Hash32 want = wire::ParseTxV1(*HexDecode(hex))->value.TxID();
  std::string spaced;
  // Splits the hex into pieces of eight characters, followed in turn by a blank (i = 0, 16, ...)
  // and a CR LF pair (i = 8, 24, ...), as pasted text might be.
  for (size_t i = 0; i < hex.size(); i += 8) spaced += hex.substr(i, 8) + (i % 16 == 0 ? " " : "\r\n");
  struct Case {
    std::string body, err;  // empty err: decodes to the transaction
  };
  // Blanks, CR and LF inside the hex are dropped, but a tab there is an error, and 0x is accepted
  // while 0X is not. One byte too many or too few is valid hex and fails later as "bad tx". A JSON
  // body with a blank or absent raw_tx_hex says "bad hex", not "empty body". The 127 arrays inside
  // the object make 128 levels, which are still read.
  const Case cases[] = {
      {hex, ""},
      {"  0x" + spaced + "\n", ""},
      {R"({"raw_tx_hex": " )" + hex + R"( "})", ""},
      {R"({"raw_tx_hex": "0x)" + hex + R"("})", ""},
      {"", "empty body"},
      {" \n\t ", "empty body"},
      {hex + "00", "bad tx"},
      {hex.substr(0, hex.size() - 2), "bad tx"},
      {"0X" + hex, "bad hex"},
      {hex.substr(0, 10) + "\t" + hex.substr(10), "bad hex"},
      {"zz", "bad hex"},
      {R"({"raw_tx_hex": ""})", "bad hex"},
      {R"({"other": 1})", "bad hex"},
      // A body nested past the reading limit is not read as JSON; one level inside it is.
      {R"({"raw_tx_hex": ")" + hex + R"(", "x": )" + std::string(127, '[') + std::string(127, ']') + "}", ""},
      {R"({"raw_tx_hex": ")" + hex + R"(", "x": )" + std::string(10000, '[') + std::string(10000, ']') + "}", "bad hex"},
  };
  // The body is added to the trace, so a failure in this shared loop shows which input caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decodeSubmitBody(c.body);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->TxID(), want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(DashboardHelpers, Texts) {
  // The WebSocket schemes map to their HTTP counterparts, ws to http and wss to https. User,
  // password and port stay; path, query and fragment go. Text that is not a URL comes back
  // unchanged instead of giving an error.
  const std::pair<std::string, std::string> bases[] = {
      {"ws://gw.example:8443/relay?x=1#f", "http://gw.example:8443"},
      {"wss://user:pw@gw.example/relay", "https://user:pw@gw.example"},
      {"https://gw.example/a", "https://gw.example"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, want] : bases) EXPECT_EQ(relayHTTPBase(in), want) << in;

  struct Origin {
    std::string origin, host;
    bool ok;
  };
  // A missing Origin is accepted, since clients other than browsers send none. Host names compare
  // without regard to case, and port 80 equals no port for http, so LocalHost:80 matches
  // localhost. Another port is another origin, "null" never matches, and a blank Host is refused
  // when an Origin is present.
  const Origin origins[] = {
      {"", "127.0.0.1:8080", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://LocalHost:80", "localhost", true},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"http://evil.example", "127.0.0.1:8080", false},
      {"null", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080", "", false},
  };
  for (const auto& c : origins) EXPECT_EQ(sameOriginOrNone(c.origin, c.host), c.ok) << c.origin << " " << c.host;

  // The row cc with the largest first number leads. The rows aa and bb are equal in both numbers
  // and are ordered by id, although they were given the other way round, so the result does not
  // depend on input order. The zero in dd must not upset the sort, and that row comes last.
  std::vector<MempoolRow> rows{{"bb", 10, 10}, {"aa", 10, 10}, {"cc", 30, 10}, {"dd", 5, 0}};
  sortMempoolRows(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.TxIDLE);
  EXPECT_EQ(order, (std::vector<std::string>{"cc", "aa", "bb", "dd"}));
}

TEST(TunnelConfig, AddressesIngressAndEnvironment) {
  const std::pair<std::string, std::string> addrs[] = {
      {"", "127.0.0.1:0"},          {" 0.0.0.0:33444 ", "127.0.0.1:33444"}, {"[::]:8080", "127.0.0.1:8080"},
      {":8080", ":8080"},           {"10.0.0.1:1", "10.0.0.1:1"},         {"0.0.0.01:5", "0.0.0.01:5"},
  };
  for (const auto& [in, want] : addrs) EXPECT_EQ(normalizeLocalAddr(in), want) << in;

  EXPECT_EQ(cloudflaredConfigText({true, true, "0.0.0.0:33444", "", "", ""}),
            "ingress:\n  - hostname: kwo-dashboard.local\n    service: http://127.0.0.1:0\n"
            "  - hostname: kwo-p2p.local\n    service: tcp://127.0.0.1:33444\n  - service: http_status:404\n");
  // With the second flag off, the HTTP rule is left out even though its address and host name are
  // filled in. The P2P host name is trimmed.
  EXPECT_EQ(cloudflaredConfigText({true, false, "1.2.3.4:5", "x", " p.example ", "h"}),
            "ingress:\n  - hostname: p.example\n    service: tcp://1.2.3.4:5\n  - service: http_status:404\n");

  struct Env {
    std::string entry;
    bool secret;
  };
  // The name alone decides, and mostly by its ending: _TOKEN, _PASSWORD or _SECRET. MY_TOKEN_FILE
  // ends differently, TOKEN lacks the underscore, and Y_TOKEN is merely a value. A blank value
  // still counts as secret. NODE_RPC matches because the call names it as a further variable.
  const Env envs[] = {{"KWO_RPC_TOKEN=a", true}, {"MY_TOKEN_FILE=/x", false}, {"NODE_RPC=a", true},
                      {"DB_PASSWORD=a", true},   {"API_SECRET=", true},        {"PATH=/bin", false},
                      {"TOKEN=a", false},        {"X=Y_TOKEN", false}};
  for (const auto& e : envs) EXPECT_EQ(isSecretEnvEntry(e.entry, "NODE_RPC"), e.secret) << e.entry;
}

// A fake tunnel client: logs its argv and environment, then becomes a long sleep.
struct FakeClient {
  // The folder is declared first because script and log are built from it, and members are
  // initialised in the order of declaration.
  kwo::testing::TempDir dir;
  std::string script = dir / "fake-tunnel.sh";
  std::string log = dir / "fake.log";
  FakeClient() {
    // The script writes to a .tmp file and renames it, so the log appears under its final name
    // only when complete. The exec keeps the process id, so a signal sent to the child reaches the
    // sleep itself. The unnamed stream closes at the end of this statement, before the script can
    // be run.
    std::ofstream(script) << "#!/bin/sh\n{ echo \"ARGV $*\"; env; } > '" << log << ".tmp'\nmv '" << log << ".tmp' '"
                          << log << "'\nexec sleep 600\n";
    // A newly created file has no execute permission, and the tunnel start could not run the
    // script without it.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  std::string Log() const {
    // Waits for the child to write its log, for at most 600 x 50 ms = 30 s; the loop ends as soon
    // as the file exists.
    for (int i = 0; i < 600 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(50ms);
    return cmdtest::ReadAll(log);
  }
};

TEST(TunnelStart, ModesAndRefusals) {
  FakeClient fake;
  struct Case {
    std::string mode, bin, token, err;  // err empty and started false: no tunnel
    bool started;
  };
  // The mode is trimmed and lower-cased before use, which is why " Foo " is reported as "foo". A
  // blank mode and "none" succeed without a tunnel even though a token is given. A token of blanks
  // counts as missing, and both spellings of the cloudflare mode are accepted.
  const Case cases[] = {
      {"  NONE ", fake.script, "T", "", false},
      {"", fake.script, "T", "", false},
      {" Foo ", fake.script, "T", "unsupported tunnel mode: foo", false},
      {"cloudflare", fake.script, "  ", "tunnel-token required for cloudflare", false},
      {"cloudflared", fake.dir / "missing", "T", "exec: \"" + (fake.dir / "missing") + "\": No such file or directory",
       false},
      {"CloudFlared", fake.script, "T", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto t = StartTunnel(c.mode, c.bin, c.token, TunnelExposeOpts{});
    if (!c.err.empty()) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // The result has three forms: an error, a null pointer for "no tunnel wanted", and a running
    // tunnel. A caller must test the pointer as well as the success.
    EXPECT_EQ(*t != nullptr, c.started);
    if (!*t) continue;
    // No exposure: no ingress file, no --config, no endpoints.
    EXPECT_NE(fake.Log().find("ARGV tunnel --no-autoupdate run --token T\n"), std::string::npos);
    EXPECT_TRUE((*t)->Endpoints().empty());
    EXPECT_EQ((*t)->Status(), (std::pair<bool, std::string>{true, "running"}));
    ::kill((*t)->Pid(), SIGKILL);
    // The child is killed from outside, without Stop, and the tunnel notices this a little later,
    // so the status is polled for up to 600 x 20 ms = 12 s.
    for (int i = 0; i < 600 && (*t)->Status().first; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ((*t)->Status(), (std::pair<bool, std::string>{false, "exited"}));
  }
}

TEST(TunnelStart, ExposureWritesPrivateIngressFileRemovedOnStop) {
  FakeClient fake;
  auto t = StartTunnel("cloudflare", fake.script, "tok", TunnelExposeOpts{true, true, "0.0.0.0:1", "127.0.0.1:2", "", "h.example"});
  ASSERT_TRUE(t.has_value() && *t) << (t ? "" : t.error().message());
  const std::string log = fake.Log();
  const size_t at = log.find("--config ");
  ASSERT_NE(at, std::string::npos) << log;
  // The path begins after the nine characters of "--config " and runs to the next blank, so this
  // reading needs a temporary path without blanks.
  const std::string path = log.substr(at + 9, log.find(' ', at + 9) - at - 9);
  EXPECT_EQ(std::filesystem::path(path).filename(), "config.yml");
  EXPECT_TRUE(std::filesystem::path(path).parent_path().filename().string().starts_with("kwo-cloudflared-"));
  // Owner read and write and nothing more, mode 0600, so other users of the machine cannot read
  // the ingress file.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(cmdtest::ReadAll(path), cloudflaredConfigText({true, true, "0.0.0.0:1", "127.0.0.1:2", "", "h.example"}));
  // The endpoints repeat the host names as they were given: the P2P one stays blank here, although
  // the ingress file uses a default name for it.
  EXPECT_EQ((*t)->Endpoints(), (std::map<std::string, std::string>{{"http", "h.example"}, {"p2p", ""}}));
  (*t)->Stop();
  // No polling is needed here: once Stop returns, the child has ended and the folder holding the
  // ingress file is gone.
  EXPECT_EQ((*t)->Status().second, "exited");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
}

// A node killed outright never removes its ingress folder; the next tunnel start removes the
// folders whose owner no longer runs and leaves every other folder alone.
TEST(TunnelStart, StaleIngressFoldersOfDeadNodesAreRemoved) {
  kwo::testing::TempDir tmp;
  kwo::testing::ScopedEnv env;
  // Points the temporary directory at a folder of the test's own, so the clean-up sees the folders
  // made below and not those of other processes on the machine.
  env.Set("TMPDIR", tmp.path());
  // A pid that no longer runs: a child that has ended and been reaped.
  const pid_t dead = ::fork();
  // The child leaves through _exit, so it runs none of the test program's exit handlers and does
  // not flush its copied output buffers a second time.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  int ws = 0;
  // Waiting also reaps the child. Until then it would remain as a zombie whose id still exists in
  // the process table.
  ASSERT_EQ(::waitpid(dead, &ws, 0), dead);
  // A process id can be given out again, so the owner file holds the start time as well; the two
  // together identify one process.
  const auto myStart = processStartTicks(::getpid());
  ASSERT_TRUE(myStart.has_value());
  EXPECT_FALSE(processStartTicks(dead).has_value());
  struct Folder {
    std::string name;
    std::optional<std::string> owner;  // the owner file's text; none: no owner file
    bool kept;
  };
  const std::string me = std::to_string(::getpid());
  // A folder goes only when its owner file can be read and names a process that is gone. The
  // "reused" case has this live process's id with a start time one tick off, so it counts as dead.
  // Without an owner file, or with one that makes no sense, the folder stays, and so does one with
  // another prefix even though its owner is dead.
  const Folder folders[] = {
      {"kwo-cloudflared-dead01", std::to_string(dead) + " 12345\n", false},
      {"kwo-cloudflared-reused", me + " " + std::to_string(*myStart + 1) + "\n", false},  // a reused pid
      {"kwo-cloudflared-live01", me + " " + std::to_string(*myStart) + "\n", true},
      {"kwo-cloudflared-making", std::nullopt, true},  // being made by a starting node
      {"kwo-cloudflared-garbled", "not a pid\n", true},
      {"other-dead01", std::to_string(dead) + " 1\n", true},
  };
  for (const Folder& f : folders) {
    const std::filesystem::path dir = tmp / f.name;
    std::filesystem::create_directory(dir);
    std::ofstream(dir / "config.yml") << "ingress:\n";
    if (f.owner) std::ofstream(dir / "owner") << *f.owner;
  }
  FakeClient fake;
  // Starting a tunnel is what triggers the clean-up, so the checks after this line look at its
  // effect; the test has not called the clean-up itself yet.
  auto t = StartTunnel("cloudflare", fake.script, "tok", TunnelExposeOpts{true, false, "", "127.0.0.1:2", "", ""});
  ASSERT_TRUE(t.has_value() && *t) << (t ? "" : t.error().message());
  for (const Folder& f : folders) EXPECT_EQ(std::filesystem::exists(tmp / f.name), f.kept) << f.name;
  // The new folder names this process as its owner, so it is kept while the node runs.
  size_t own = 0;
  // Skips the prepared folders and other prefixes; what remains must be the single folder made by
  // this start.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("kwo-cloudflared-") || std::any_of(std::begin(folders), std::end(folders),
                                                             [&](const Folder& f) { return f.name == name; }))
      continue;
    ++own;
    EXPECT_EQ(cmdtest::ReadAll((e.path() / "owner").string()), me + " " + std::to_string(*myStart) + "\n");
  }
  EXPECT_EQ(own, 1u);
  // A second clean-up finds nothing to remove: the dead folders are already gone, and the new one
  // belongs to this live process.
  EXPECT_EQ(removeStaleIngressDirs(tmp.path()), 0u);
  (*t)->Stop();
}

}  // namespace
}  // namespace kwo::cmd
