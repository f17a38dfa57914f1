// The pure parts of the gateway, relay and RPC client commands: map pairs, port picking, URL
// derivation, the state file, the relay argument list, the reply decoding and the status view.
#include <sys/socket.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/kwo/gateway.h"
#include "cmd/kwo/rpc_helpers.h"
#include "net/tcp.h"
#include "support/tempdir.h"

namespace kwo::cmd {
namespace {

using relay::GatewayMapEntry;

// Each piece between commas is split at its first '=', and both sides are trimmed. A piece without
// '=' or with an empty side is dropped without an error, so "a=h1,=h2,b=,c" leaves only a and h1.
// In "a=b=c" the second '=' belongs to the host, which becomes "b=c".
TEST(GatewayMapPairs, KeepsOnlyWellFormedPairsInOrder) {
  struct Case {
    std::string text;
    std::vector<GatewayMapEntry> want;
  };
  const Case cases[] = {
      {"a=h1,=h2,b=,c", {{"a", "h1", 0}}},
      {"a=b=c", {{"a", "b=c", 0}}},
      {" x = h1 , ,y=h2", {{"x", "h1", 0}, {"y", "h2", 0}}},
      {"a= ,  =b", {}},  // trims to empty name or host
      {"=,=,", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseGatewayMapPairs(c.text), c.want) << c.text;
}

TEST(GatewayPorts, PicksTheFirstFreePortOfTheAdjustedRange) {
  // Hold one port and ask for it alone: the message names the adjusted range.
  auto held = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(held);
  // Port 0 let the system choose, so the real number is read back from the text after the last
  // colon of the bound address. The listener stays open until the test ends, which keeps that port
  // taken for the calls below.
  const std::string port = (*held)->Addr().substr((*held)->Addr().rfind(':') + 1);
  const int64_t p = std::stoll(port);
  auto none = pickFirstFree("127.0.0.1", p, p - 5);  // a maximum below the minimum becomes the minimum
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no free gateway ports on 127.0.0.1 in range " + port + "-" + port);
  // With the held port first, the next one of the range is taken (when free).
  auto next = pickFirstFree("127.0.0.1", p, p + 1);
  // Another process may own p + 1, so a failed pick is accepted here and only a successful one is
  // checked.
  if (next) {
    EXPECT_EQ(*next, "127.0.0.1:" + std::to_string(p + 1));
  }
  // Zero and zero: only port 1 is tried.
  auto one = pickFirstFree("127.0.0.1", 0, 0);
  // The minimum 0 is raised to 1 and the maximum 0 then follows it, which gives the range 1-1.
  // Whether port 1 can be bound depends on the privileges and state of the machine, so both
  // outcomes are accepted and each one pins the adjusted range.
  if (one) {
    EXPECT_EQ(*one, "127.0.0.1:1");
  } else {
    EXPECT_EQ(one.error().message(), "no free gateway ports on 127.0.0.1 in range 1-1");
  }
  // A host with a colon is put in brackets.
  auto v6 = pickFirstFree("::1", p, p);
  // The held listener is on the IPv4 loopback, so the same number may still be free on ::1. A
  // machine without IPv6 gives no result, and the check is skipped.
  if (v6) {
    EXPECT_EQ(*v6, "[::1]:" + port);
  }
}

// The two functions go in opposite directions: one takes the bare host out of a URL, dropping
// user, port and brackets, and the other builds a URL from the listen settings.
TEST(GatewayURL, AdvertisedHostAndDerivedURL) {
  const std::pair<std::string, std::string> hosts[] = {
      {" wss://relay.example:443/ws ", "relay.example"},
      {"ws://[2001:db8::1]:8440/ws", "2001:db8::1"},
      {"ws://u@10.0.0.1/ws", "10.0.0.1"},
      {"", ""},
      {"ws://h:notaport/ws", ""},
      {"no-scheme", ""},
  };
  for (const auto& [url, want] : hosts) EXPECT_EQ(advertisedHost(url), want) << url;

  struct Case {
    std::string listenHost, listen;
    bool tls;
    std::string want;
  };
  // The host comes from listenHost after trimming, the port from listen, and the tls flag picks ws
  // or wss. In the third case listen carries no port, so 443 is used even with tls off.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:8441", false, "ws://127.0.0.1:8441/ws"},
      {" 127.0.0.1 ", "127.0.0.1:8441", true, "wss://127.0.0.1:8441/ws"},
      {"relay.example", "relay.example", false, "ws://relay.example:443/ws"},  // no port: 443
      {"::1", "[::1]:9", false, "ws://::1:9/ws"},                             // no brackets
  };
  // The path is passed with spaces around it to show that it is trimmed before it is joined to the
  // port.
  for (const Case& c : cases) EXPECT_EQ(deriveAdvertiseURL(c.listenHost, c.listen, c.tls, " /ws "), c.want);
}

TEST(GatewayState, IndentedWithOffsetAndNoTrailingNewline) {
  kwo::testing::TempDir dir;
  // Nothing here creates "sub", so the writer has to make the parent directory itself.
  const std::string path = dir / "sub/state.json";
  writeGatewayState(path, gatewayState{"127.0.0.1:8441", "ws://127.0.0.1:8441/ws", "/ws", 1765700000});
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 1765700000 is 2025-12-14 08:13:20 in UTC. The compared head stops right after the 'T', so the
  // hour and the offset that follow are not pinned by this test.
  const std::string head =
      "{\n  \"listen_addr\": \"127.0.0.1:8441\",\n  \"advertise_url\": \"ws://127.0.0.1:8441/ws\",\n"
      "  \"ws_path\": \"/ws\",\n  \"started_at\": \"2025-12-14T";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  // The last member is a string, so the text must end in its closing quote, a newline and the
  // brace. A newline after the brace would fail here.
  EXPECT_TRUE(text.ends_with("\"\n}")) << text;
  // Masking with perms::all keeps the nine read, write and execute bits, which must be exactly
  // 0644: the owner may write, the others may only read.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));
}

TEST(GatewayRecord, LimitsAccessListsAndWorkBits) {
  kwo::testing::TempDir dir;
  GatewayFlags f;
  // The record keeps only the low eight bits of this flag: 260 = 256 + 4, so 4 arrives below.
  // Values from 256 up wrap around instead of being refused.
  f.powBits = 260;
  f.maxStreams = 7;
  f.requireAuth = false;
  relay::Gateway gw;
  ASSERT_TRUE(fillGatewayLimits(gw, f));
  EXPECT_EQ(gw.PoWBits, 4);
  EXPECT_EQ(gw.MaxStreams, 7);
  EXPECT_FALSE(gw.RequireAuth);
  // No list file has been named so far, so the access list pointer stays null.
  EXPECT_FALSE(gw.Acl);
  // A list that is named but cannot be read fails the whole fill, so the gateway does not start
  // with the list silently left out.
  f.allowlist = dir / "missing.txt";
  EXPECT_FALSE(fillGatewayLimits(gw, f));
}

TEST(RelayArgs, BuildsTheGatewayListInOrder) {
  // With no input the defaults are spelled out in full. Flags with a value take two elements and
  // the booleans use one element with '='. The empty -rpc-token value keeps its own element, since
  // without it the next flag would be read as the token.
  const std::vector<std::string> base = {
      "-node=true",      "-net",          "mainnet",       "-datadir",           "./relaydata",
      "-node-listen",    "0.0.0.0:33444", "-listen-host",  "0.0.0.0",            "-listen-port-min",
      "8440",            "-listen-port-max", "8450",       "-ws-path",           "/ws",
      "-minpeers",       "32",            "-db-backend",   "rocksdb",            "-db-cache-mb",
      "512",             "-db-sync",      "safe",          "-rpc",               "127.0.0.1:33555",
      "-rpc-token",      "",              "-max-streams",  "64",                 "-max-sess-per-ip",
      "16",              "-max-sess-per-node", "2",        "-rate-bps-ip",       "2097152",
      "-rate-bps-node",  "1048576",       "-require-auth=true", "-powbits",      "0"};
  EXPECT_EQ(relayGatewayArgs({}), base);

  std::vector<std::string> want = base;
  // The base list ends in "-require-auth=true", "-powbits", "0", so the third element from the end
  // is the one to replace. Adding defaults behind it would move this index.
  want[want.size() - 3] = "-require-auth=false";
  // Optional flags follow the base in a fixed order, not in the order of the input, where
  // -ringquotapct comes first.
  for (const char* a : {"-listen", " :9000", "-tls-key", "k", "-ringquotapct", "5"}) want.emplace_back(a);
  // A blank -seeds and a zero -ringcostbase count as not given and are left out. " :9000" keeps
  // its leading space, so a value that is not blank is passed on unchanged.
  const std::vector<std::string> in = {"-ringquotapct", "5", "-tls-key", "k", "-require-auth=false",
                                       "-listen",       " :9000", "-seeds", " ", "-ringcostbase", "0"};
  EXPECT_EQ(relayGatewayArgs(in), want);
}

TEST(RPCReply, DecodesEnvelopeAndRecords) {
  struct Case {
    std::string body;
    std::string err;  // empty: decodes
  };
  // Null sections and a missing result decode to default values, because a node may leave parts
  // out. An error object passes on its own message. Text that is not JSON, a member of the wrong
  // type and a bit number of 256, too large for its field, share one prefix.
  const Case cases[] = {
      {R"({"result":{"status":null,"adoption":null,"deployments":null,"fee_quote":null},"error":null})", ""},
      {R"({"id":1})", ""},
      {R"({"result":null,"error":{"code":-32601,"message":"method not found"}})", "method not found"},
      {"<html><body>502 Bad Gateway</body></html>", "rpc reply decoding failed"},
      {R"({"result":{"height":"x"}})", "rpc reply decoding failed"},
      {R"({"result":[1]})", "rpc reply decoding failed"},
      {R"({"result":{"deployments":[{"bit":256}]}})", "rpc reply decoding failed"},
      {"", "rpc reply decoding failed"},
  };
  for (const Case& c : cases) {
    auto r = decodeRPCReply<statusResult>(c.body);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      EXPECT_FALSE(r->Adoption);
      EXPECT_EQ(r->Height, 0);
    } else {
      ASSERT_FALSE(r) << c.body;
      // Only the start is compared, because the decoder may add its own detail after the prefix.
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
    }
  }
  // The result may also be an array. The unknown member "extra" is skipped, so a node that sends
  // more fields can still be read.
  auto peers = decodeRPCReply<std::vector<peerSnapshotRPC>>(
      R"({"result":[{"addr":"1.2.3.4:5","inbound":true,"ban_score":3,"tx_rate_limited":true,"extra":1}]})");
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].Addr, "1.2.3.4:5");
  EXPECT_TRUE((*peers)[0].Inbound && (*peers)[0].TxRateLimited);
  EXPECT_EQ((*peers)[0].BanScore, 3);
  auto mp = decodeRPCReply<mempoolStatsRPC>(R"({"result":{"txs":2,"bytes":300,"evicted_total":1,"pool":{}}})");
  ASSERT_TRUE(mp);
  EXPECT_EQ(mp->Txs, 2);
  EXPECT_EQ(mp->EvictedTotal, 1u);
  // The body is compared byte for byte. Its members are in alphabetical order, the order in which
  // nlohmann::json keeps the keys of an object.
  EXPECT_EQ(rpcRequestBody("getstatus", nlohmann::json::array()),
            R"({"id":1,"jsonrpc":"2.0","method":"getstatus","params":[]})");
}

TEST(StatusView, ProgressBars) {
  struct Case {
    double pct;
    int width;
    bool critical;
    std::string want;
  };
  // The percentage is clamped to 0..100 and the number of bars is cut down, not rounded: 95% of 14
  // is 13.3, so 13. A critical bar then gives its last two cells to "!!", which leaves 12. Width 0
  // falls back to 20 cells. At width 2 both bars stay and the marks follow them.
  const Case cases[] = {
      {-5, 14, false, "[..............]"},  {150, 14, false, "[||||||||||||||]"},
      {100, 14, true, "[||||||||||||!!]"},  {50, 14, false, "[|||||||.......]"},
      {95, 14, true, "[||||||||||||!!]"},   {10, 14, true, "[|...........!!]"},
      {50, 0, false, "[||||||||||..........]"}, {100, 2, true, "[||!!]"},
  };
  for (const Case& c : cases) EXPECT_EQ(renderProgressBar(c.pct, c.width, c.critical), c.want) << c.pct;
}

// A reply with every section; 13 budget peers, a deployment without threshold and one complete.
std::string FullReply() {
  std::string peers;
  // Thirteen peers are one more than the view prints, which forces its "more" line. The token
  // count equals the index, so the list already stands from lowest to highest.
  for (int i = 0; i < 13; ++i) {
    if (i) peers += ",";
    peers += R"({"peer":"p)" + std::to_string(i) + R"(","tokens":)" + std::to_string(i) +
             R"(,"last_cmd":"tx","last_ban_trigger":""})";
  }
  // The fee figures do not multiply out on purpose of display: 1500 * 1.25 is 1875, while the
  // reply says 2000, so the view must print the node's figure and not its own product. 1572864
  // bytes are 1.5 * 1024 * 1024, shown as 1.5 MB.
  return R"({"jsonrpc":"2.0","id":1,"error":null,"result":{"status":"ok","height":42,"bestblockhash":"00ab",
    "fee_per_kb":2000,"net":"mainnet","fee_quote":{"min_relay_per_kb":1000,"target_p75_per_kb":1500,
    "mempool_bytes":1572864,"congestion_mult":1.25,"final_per_kb":2000},
    "peer_verify_budget":{"max":100,"refill_per_s":10,"peers":[)" +
         peers + R"(]},
    "node_resource_config":{"verify_budget_max":5000,"verify_budget_refill_per_s":50,"max_source":"flag",
      "refill_source":"","ring_quota_pct":40,"ring_budget_max":2000,"ring_budget_refill_per_s":20,
      "ring_quota_source":"","ring_cost_base":7,"ring_cost_unit":3,"ring_cost_base_source":"config",
      "ring_cost_unit_source":""},
    "deployments":[
      {"name":"ringv2","bit":3,"state":"started","progress":"x","count":150,"threshold":300,"window_start":1000,
       "window_end":1999,"remaining":500},
      {"name":"zero","bit":1,"state":"defined","window_start":0,"window_end":9,"remaining":10},
      {"name":"full","bit":2,"state":"locked_in","count":10,"threshold":10,"window_start":0,"window_end":19}],
    "adoption":{"window_size":100,"blocks_counted":100,"start_height":1,"end_height":100,"tx_total":200,
      "tx_hybrid":50,"tx_hybrid_rate":0.25,"inputs_total":400,"inputs_hybrid":100,"inputs_hybrid_rate":0.25,
      "verify_cost_total":10000,"kwo_cost_total":9500,"kwo_cost_share":0.95,"ring_tx_rate":0.5,
      "ring_cost_share":0.05,"verify_cost_per_block":100,"verify_budget_max":5000,"verify_budget_usage":0.6},
    "shadow_ring_verify":{"samples":10,"ok":9,"fail":1,"avg_ms":2.5,"buckets":[
      {"m":4,"avg_ms":1.5,"max_ms":3.3,"cost_ratio":1},{"m":16,"avg_ms":12,"max_ms":40,"cost_ratio":4.5}],
      "anomaly":{"m":16,"max_ms":40,"threshold_ms":30,"message":"slow"}}}})";
}

std::string FullView() {
  std::string budget;
  for (int i = 0; i < 12; ++i) {
    budget += "  - p" + std::to_string(i) + " : " + std::to_string(i) + " | lastCmd=tx | lastBan=\n";
  }
  // Voting is counted against the window size, both ends included: 1999 - 1000 + 1 = 1000.
  // Progress is count over threshold, 150/300 = 50%, or 11 of 22 cells; without a threshold both
  // lines are left out. An empty source reads DERIVED for the budget refill and DEFAULT for the
  // ring values. The ring load of 5% fills no cell, since 0.7 is cut to 0.
  return "\n[ 節點狀態 ]\n"
         "  狀態: ok\n"
         "  高度: 42 | 最佳哈希: 00ab\n"
         "\n[ 動態費率分析 (Fee Market) ]\n"
         "  建議報價: 2000 sats/KB\n"
         "  ---------------------------------------------\n"
         "  Slot 1 (底線): 1000 sats/KB (MinRelay)\n"
         "  Slot 2 (擁塞): 1.25x (Mempool: 1.5 MB)\n"
         "  Slot 3 (鏈上): 1500 sats/KB (Recent P75)\n"
         "  ---------------------------------------------\n"
         "  計算邏輯: max(1000, 1500) * 1.25 = 2000\n\n"
         "[ Peer Verify Budget ]\n"
         "  Bucket: max=100 | refill=10 /s\n"
         "  (排序: 剩餘配額由低到高，監控高負載來源)\n" +
         budget +
         "  ... (1 more)\n\n"
         "[ Node Resource Config ]\n"
         "  VerifyBudget: Max=5000 (FLAG) | Refill=50/s (DERIVED)\n"
         "  Ring Quota:   40% (DEFAULT) -> Max=2000 | Refill=20/s\n"
         "  Ring Cost:    Base=7 (CONFIG) | Unit=3 (DEFAULT)\n\n"
         "[ Governance & Softforks ]\n"
         "  - ringv2 (bit=3)\n"
         "    state: started\n"
         "    progress: [|||||||||||...........]  50.0% (threshold 300)\n"
         "    voting: 150/1000 blocks signal\n"
         "    window: [1000..1999] | remaining: 500 blocks\n"
         "  - zero (bit=1)\n"
         "    state: defined\n"
         "    window: [0..9] | remaining: 10 blocks\n"
         "  - full (bit=2)\n"
         "    state: locked_in\n"
         "    progress: [||||||||||||||||||||||] 100.0% (threshold 10)\n"
         "    voting: 10/20 blocks signal\n"
         "    window: [0..19] | remaining: 0 blocks\n\n"
         "[ Network Adoption & CPU Health ]\n"
         "  window: 100 blocks | heights: [1..100]\n"
         "  hybrid tx rate:    50/200 (25.00%)\n"
         "  hybrid input rate: 100/400 (25.00%)\n"
         "  verify cost:       total=10000 | per-block=100.0\n"
         "  kwo cost share:    9500/10000 (95.00%)\n"
         "  kwo share bar:     [||||||||||||!!]  95.0% (KWO HEAVY)\n"
         "  ring share bar:    [|||||||.......]  50.0% (tx)\n"
         "  ring load bar:     [..............]   5.0% (RING LIGHT)\n"
         "  budget usage:      [||||||||......]  60.0% (BUSY) | budget=5000\n"
         "\n== Ring Verify Performance (Shadow Mode) ==\n"
         "  samples: 10 txs | avg: 2.5ms/tx | fail: 1\n"
         "  breakdown by m:\n"
         "    m=4 :    1.5ms (avg) |    3.3ms (max) | ratio: 1.0x\n"
         "    m=16:   12.0ms (avg) |   40.0ms (max) | ratio: 4.5x\n"
         "  !! anomaly: m=16 max 40.0ms > 30.0ms (slow)\n"
         "\n";
}

TEST(StatusView, GoldenTextForAScriptedReply) {
  auto s = decodeRPCReply<statusResult>(FullReply());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(renderStatusView(*s), FullView());

  // No adoption block (and so no ring-verification block) when no block was counted.
  s->Adoption->BlocksCounted = 0;
  const std::string hidden = renderStatusView(*s);
  EXPECT_EQ(hidden.find("Network Adoption"), std::string::npos);
  EXPECT_EQ(hidden.find("Ring Verify"), std::string::npos);
  // The shortened view must equal the full one up to the adoption heading, including the blank
  // line before it, so hiding the block changes nothing above it.
  EXPECT_EQ(hidden, FullView().substr(0, FullView().find("[ Network Adoption")));
}

TEST(StatusView, CostShareLabels) {
  // Each pair checks one fragment, so 0.95 appears twice: once for the critical marks at the end
  // of the bar and once for the label.
  const std::pair<double, std::string> cases[] = {{0.95, "!!] "}, {0.75, "KWO HEAVY"}, {0.50, "KWO MIXED"},
                                                  {0.10, "KWO LIGHT"}, {0.95, "KWO HEAVY"}};
  for (const auto& [share, want] : cases) {
    statusResult s;
    s.Adoption = adoptionStats{};
    // With zero counted blocks the adoption block would be left out and none of the labels could
    // be found.
    s.Adoption->BlocksCounted = 1;
    s.Adoption->VerifyCostTotal = 10;
    s.Adoption->KwoCostShare = share;
    EXPECT_NE(renderStatusView(s).find(want), std::string::npos) << share;
  }
  statusResult s;
  s.Adoption = adoptionStats{};
  s.Adoption->BlocksCounted = 1;
  s.Adoption->VerifyCostTotal = 10;
  s.Adoption->KwoCostShare = 0.75;
  // 75% of 14 cells is 10.5, cut to 10. The label already says HEAVY while the bar has no "!!", so
  // the marks start at a higher share than the label.
  EXPECT_NE(renderStatusView(s).find("[||||||||||....]  75.0% (KWO HEAVY)"), std::string::npos);
}

}  // namespace
}  // namespace kwo::cmd
