// The health, runtime, metrics and redirect routes over real HTTP on loopback through the whole
// front, on a real store with the scriptable node; and the two pure pieces behind them, the health
// document as the sanitiser shows it and the metric lines.
#include "product/web/health_routes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "product/service/public.h"
#include "product/support/front_harness.h"

namespace kwo::product::web {
namespace {

using kwo::product::testing::FakeNodeReply;
using kwo::product::testing::FrontHarness;
using kwo::product::testing::Headers;

// The top-level keys that remain after the sanitiser. Both the document test and the HTTP test
// compare against this set exactly, so a key that newly gets through, or one that stops getting
// through, fails in both places.
const std::set<std::string> kHealthKeys = {
    "ok", "rpc", "block_count", "counts", "runtime", "ring_size", "raw_tx_submit_path", "soft_tx_vweight",
    "hard_tx_vweight", "max_tx_vweight", "vweight_policy", "node_rpc_body_limit_removed",
    "node_rpc_body_limit_bytes", "required_companion_version", "current_release", "kwo_current_release",
    "admin_wallet_release_check", "user_wallet_release_check", "single_current_release_marker",
    "xolun_v3_native_rawtx_weight_cap_bytes", "miner_cost_budget_floor", "target_spacing_seconds",
    "background_sync_interval_seconds", "wallet_reconciliation_display", "dashboard_live_balance_records",
    "wallet_accounting_pending_only", "dashboard_aggregate_local_balance", "wallet_lite_balance_bridge",
    "wallet_lite_nonblocking_chain_status", "preview_json_hardening", "sticky_vault_balance",
    "event_triggered_scan", "wallet_lite_send_parity", "wallet_lite_vault_session_preview",
    "companion_vault_session_transfer", "companion_downloads_alignment", "wallet_lite_vault_reunlock",
    "wallet_lite_spent_exclusion", "wallet_lite_dashboard_stepup_retry",
    "wallet_lite_idle20_unlock_and_vault_tx_history", "wallet_lite_build_payload_slim_json_eof",
    "r1cw_sticky_vault_balance_marker", "r1z_wallet_lite_vault_session_preview_marker",
    "r1z1_companion_vault_session_transfer_marker", "r1z3_wallet_lite_vault_reunlock_marker",
    "r1z7_wallet_lite_idle20_vault_history_marker"};

// Collects top-level names and ignores values and nested keys, so documents with changing numbers
// can still be compared for shape.
std::set<std::string> keysOf(const nlohmann::json& j) {
  std::set<std::string> out;
  for (const auto& [k, v] : j.items()) out.insert(k);
  return out;
}

TEST(HealthDocument, WholeTableThroughTheSanitiser) {
  HealthFacts facts;
  facts.blockCount = 77;
  // 10900 ms is chosen because rounding would give 11 while dropping the fraction gives 10.
  facts.backgroundSyncInterval = std::chrono::milliseconds(10900);
  const auto doc = healthDocument(facts);
  // The set would be smaller than the document if a name were listed twice. Matching sizes
  // therefore show that the names are unique before the entries are moved into a map, where a
  // repeat could go unnoticed.
  std::set<std::string> keys;
  for (const auto& [k, v] : doc) keys.insert(k);
  EXPECT_EQ(doc.size(), 153u);
  EXPECT_EQ(keys.size(), 153u);

  store::PublicValue::Map m(doc.begin(), doc.end());
  // The sanitiser is run on the full table, so this checks which of the 153 entries may be shown,
  // not just which ones are built.
  const json::Value shown = service::publicForJSON(store::PublicValue::Of(std::move(m)));
  std::set<std::string> shownKeys;
  for (const auto& [k, v] : shown.items()) shownKeys.insert(k);
  EXPECT_EQ(shownKeys, kHealthKeys);
  EXPECT_EQ(shown["background_sync_interval_seconds"], 10);  // whole seconds, fraction dropped
  EXPECT_TRUE(shown["counts"].is_null());                    // a failed count shows none
}

TEST(MetricLines, ByteOrderAndHalfToEven) {
  // Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2 and 12345678901.5 gives
  // 12345678902. Large values are written out in full without an exponent. In byte order the
  // capital Z comes before every lower-case letter.
  const std::map<std::string, double> metrics = {
      {"b_half_up", 3.5}, {"a_half_down", 2.5}, {"Z_upper", 1}, {"c_negative", -2.5},
      {"d_small", 0.49},  {"e_stamp", -62135596800}, {"f_big", 12345678901.5}};
  EXPECT_EQ(sortedMetricLines(metrics),
            (std::vector<std::string>{"Z_upper 1", "a_half_down 2", "b_half_up 4", "c_negative -2", "d_small 0",
                                      "e_stamp -62135596800", "f_big 12345678902"}));
}

class HealthRoutes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(front_.ok()); }
  // Each call registers another merchant and returns its key in plain text, ready for a Bearer
  // header.
  std::string apiKey() { return front_.svc().RegisterMerchant({"Shop", ""}).value().APIKey.Plaintext; }
  // Counts over all requests the node has received in this test, so it can show that a refused
  // request never reached the node.
  size_t blockCountCalls() {
    size_t n = 0;
    for (const auto& r : front_.node().Requests()) n += r.method == "getblockcount";
    return n;
  }
  FrontHarness front_;
};

TEST_F(HealthRoutes, HealthWithTheNodeUpAndDown) {
  front_.node().Script("getblockcount", {FakeNodeReply::Result(4321)});
  auto up = front_.Do("GET", "/healthz");
  ASSERT_EQ(up.status, 200) << up.body;
  const auto j = up.JSON();
  EXPECT_EQ(keysOf(j), kHealthKeys);
  // The keys are checked as a set first; the lines below then pin single values from the
  // constants, the node's reply, the store and the runtime state.
  EXPECT_EQ(j["raw_tx_submit_path"], "current_release_raw_tx_b64_only");
  EXPECT_EQ(j["ring_size"], 64);
  EXPECT_EQ(j["hard_tx_vweight"], 75000000);
  EXPECT_EQ(j["block_count"], 4321);
  // On a fresh store the counts are present and zero, unlike the null shown when counting fails.
  EXPECT_EQ(j["counts"]["merchants"], 0);
  // Before the first pass the time is the zero time, year 1, not null or an empty string.
  EXPECT_EQ(j["runtime"]["last_pass_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["single_current_release_marker"], "KWO_SINGLE_CURRENT_RELEASE_BUILDID=kwoR1-solvane-halvern-xolun");
  EXPECT_EQ(j["background_sync_interval_seconds"], 10);

  front_.node().Script("getblockcount", {FakeNodeReply::Error(-1, "node is warming up")});
  auto down = front_.Do("GET", "/healthz");
  // A node failure does not change the status. Callers have to read ok or rpc in the body, which
  // shrinks to these three keys with none of the usual table.
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.JSON(), (nlohmann::json{{"error", "node is warming up"}, {"ok", false}, {"rpc", false}}));

  // HEAD is refused like POST and is not treated as a GET. Its response carries no body, so the
  // JSON error is checked on the POST alone.
  for (const char* path : {"/healthz", "/metrics"}) {
    EXPECT_EQ(front_.Do("HEAD", path).status, 405) << path;
    auto post = front_.Do("POST", path);
    EXPECT_EQ(post.status, 405) << path;
    EXPECT_EQ(post.JSON(), (nlohmann::json{{"error", "method not allowed"}})) << path;
  }
}

TEST_F(HealthRoutes, RuntimeNeedsAMerchant) {
  front_.node().Script("getblockcount", {FakeNodeReply::Result(12)});
  auto anon = front_.Do("GET", "/api/v1/runtime");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(blockCountCalls(), 0u);  // the guard answers before the node is asked

  const Headers auth = {{"Authorization", "Bearer " + apiKey()}};
  auto r = front_.Do("GET", "/api/v1/runtime", auth);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto j = r.JSON();
  // An exact set, so a field added to this merchant view has to be added here as well.
  EXPECT_EQ(keysOf(j), (std::set<std::string>{"merchant_id", "rpc_ok", "block_count", "runtime",
                                               "target_spacing_seconds", "background_sync_interval_seconds",
                                               "current_release", "kwo_current_release",
                                               "single_current_release_marker"}));
  EXPECT_EQ(j["rpc_ok"], true);
  EXPECT_EQ(j["block_count"], 12);

  front_.node().Script("getblockcount", {FakeNodeReply::Error(-1, "down")});
  // POST is accepted on this route, unlike on /healthz and /metrics.
  auto down = front_.Do("POST", "/api/v1/runtime", auth);
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.JSON()["rpc_ok"], false);
  // The height falls to 0 when the node is down, even though 12 was read just before. The metrics
  // page differs here and keeps the last height.
  EXPECT_EQ(down.JSON()["block_count"], 0);
}

TEST_F(HealthRoutes, MetricsOnAFreshStore) {
  front_.node().Script("getblockcount", {FakeNodeReply::Result(900)});
  // These go in through the store and must come out on the page with the same half-to-even
  // rounding as the built-in metrics.
  front_.store().RecordMetric("kwo_test_half_even_low", 2.5);
  front_.store().RecordMetric("kwo_test_half_even_high", 3.5);
  auto r = front_.Do("GET", "/metrics");
  ASSERT_EQ(r.status, 200);
  // Version 0.0.4 is the Prometheus text format, which requires the last line to end with a
  // newline.
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  std::vector<std::string> lines;
  // Cuts the body at each newline. The loop relies on the final newline checked above: without it
  // find returns npos, and npos + 1 wraps to 0.
  for (size_t at = 0; at < r.body.size();) {
    const size_t nl = r.body.find('\n', at);
    lines.push_back(r.body.substr(at, nl - at));
    at = nl + 1;
  }
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  // This is the zero time, 0001-01-01T00:00:00Z, as a Unix timestamp. It stands for "no pass yet",
  // and the age line is left out in that state because an age counted from year 1 would mean
  // nothing.
  EXPECT_TRUE(has("kwo_runtime_last_pass_timestamp -62135596800"));
  EXPECT_TRUE(has("kwo_test_half_even_low 2"));
  EXPECT_TRUE(has("kwo_test_half_even_high 4"));
  EXPECT_TRUE(has("kwo_block_height 900"));
  EXPECT_TRUE(has("kwo_rpc_ready 1"));
  EXPECT_TRUE(has("kwo_seed_registry_entries 3"));
  EXPECT_TRUE(has("kwo_transfers_total 0"));
  for (const std::string& l : lines) EXPECT_FALSE(l.starts_with("kwo_runtime_last_pass_age_seconds")) << l;

  // The node goes away: readiness drops, the last height stays; after a pass its age shows.
  front_.node().Script("getblockcount", {FakeNodeReply::Error(-1, "down")});
  // The pass is called directly, so the test need not wait for a background interval. The node is
  // already scripted to fail by then, so both the pass and the next page meet the failure.
  front_.svc().processCommercialRuntimePass(Context::Background());
  auto later = front_.Do("GET", "/metrics");
  EXPECT_NE(later.body.find("kwo_rpc_ready 0\n"), std::string::npos);
  // The newline in the search text ends the number, so a longer value such as 9001 cannot match.
  // The age line below is searched by name alone because its value depends on timing.
  EXPECT_NE(later.body.find("kwo_block_height 900\n"), std::string::npos);
  EXPECT_NE(later.body.find("kwo_runtime_last_pass_age_seconds "), std::string::npos);
  EXPECT_EQ(later.body.find("kwo_runtime_last_pass_timestamp -62135596800"), std::string::npos);
}

TEST_F(HealthRoutes, RedirectsAndStrayPaths) {
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* location;  // for 303
  } cases[] = {
      {"GET", "/", 303, "/wallet"},        {"POST", "/", 303, "/wallet"},
      {"GET", "/no/such/page", 404, ""},   {"GET", "/kwoadmin/", 303, "/kwoadmin"},
      {"GET", "/kwoadmin/x", 404, ""},
  };
  // The root redirect covers the exact path and not everything beneath it, so an unknown page is a
  // JSON 404. A 303 makes the client follow with GET, even after a POST. The admin path loses its
  // trailing slash, while deeper admin paths are not found.
  for (const Case& c : cases) {
    auto r = front_.Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (c.status == 303) {
      EXPECT_EQ(r.Header("Location"), c.location) << c.path;
    } else {
      EXPECT_EQ(r.JSON(), (nlohmann::json{{"error", "not found"}})) << c.path;
    }
  }
}

}  // namespace
}  // namespace kwo::product::web
