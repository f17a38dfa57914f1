// One balance refresh of one vault address in the wallet page, in headless Chromium, against a
// running `kwo merchantd` (its node the scriptable one) and a real `kwo client-scannerd` on
// 127.0.0.1:28999 whose logged-in vault holds wallet A. The output feed holds 2,048 to 200,000
// records: the shared wallet chain's 64 (all A's) followed by decoys, A's notes with a fresh KEM
// ciphertext, which cost the companion what a stranger's output costs. Measured for a first refresh
// and for the refresh after one more output (with what the first learnt kept in the page):
// milliseconds from pressing the page's refresh button to its result line (the page's own clock),
// the bytes the page posted (the bodies are JSON of ASCII text, so characters are bytes), the feed
// it read (bytes, and the span from the first window asked to the last one in), the time inside
// the companion calls (from the request to the end of the answer), and the peak RSS of the
// companion and of merchantd (from fresh processes, or from the end of the first refresh). Chromium
// is reached only over loopback; run it in a network namespace of its own:
// scripts/netns-run.sh build/bin/bench_wallet_page
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "product/support/chain_capture.h"
#include "product/support/fake_node.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "product/support/page_driver.h"
#include "product/support/wallet_road.h"
#include "support/tempdir.h"

namespace kwo::product::testing {
namespace {

using nlohmann::json;

const std::string kCompanion = kPageCompanion;
const std::string kEmail = "bench@wallet.test";
const std::string kVaultPassword = "bench vault pass 1";

// The page asks the companion at a fixed address, so the bench's own namespace must be free of any
// other companion.

// The process's peak resident set (VmHWM) in megabytes, 0 when it cannot be read.
double PeakRSSMB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("VmHWM:")) continue;
    return std::stod(line.substr(6)) * 1024 / 1e6;  // kB
  }
  return 0;
}

HttpReply PostJSON(const std::string& url, const json& body) {
  return HttpCall("POST", url, {{"Content-Type", "application/json"}}, body.dump());
}

// Starts the refresh with the page's own button; the page's fetch is wrapped first to count what
// it posts. Done when the result line leaves the text it showed at the press.
constexpr const char* kStartRefresh = R"JS((() => {
  const bench = { done: false, posts: [], parse_ms: 0, stringify_ms: 0 };
  window.__bench = bench;
  if (!window.__json0) window.__json0 = { parse: JSON.parse, stringify: JSON.stringify };
  JSON.parse = function () { const t = performance.now(); try { return window.__json0.parse.apply(JSON, arguments); } finally { bench.parse_ms += performance.now() - t; } };
  JSON.stringify = function () { const t = performance.now(); try { return window.__json0.stringify.apply(JSON, arguments); } finally { bench.stringify_ms += performance.now() - t; } };
  if (!window.__fetch0) window.__fetch0 = window.fetch;
  const fetch0 = window.__fetch0;
  window.fetch = function (url, init) {
    const method = (init && init.method) || "GET";
    const p = fetch0.apply(this, arguments);
    if (method === "POST") {
      const rec = { url: String(url), bytes: init && typeof init.body === "string" ? init.body.length : 0, status: 0 };
      bench.posts.push(rec);
      p.then((r) => { rec.status = r.status; }, () => { rec.status = -1; });
    }
    return p;
  };
  const line = document.getElementById("balance-result");
  performance.clearResourceTimings();
  line.textContent = "";
  line.className = "status-text";
  const t0 = performance.now();
  bench.t0 = t0;
  document.getElementById("balance-refresh").click();
  const pressed = line.textContent;
  new MutationObserver((_, obs) => {
    // Done at the result line (ok, warn or error), not at the scanning notice.
    if (line.textContent === pressed || !/\b(ok|warn|error)\b/.test(line.className)) return;
    bench.ms = performance.now() - t0;
    bench.line = line.textContent;
    bench.done = true;
    obs.disconnect();
  }).observe(line, { childList: true, characterData: true, subtree: true, attributes: true });
  return pressed;
})())JS";

constexpr const char* kReadResult = R"JS((() => {
  const b = window.__bench;
  const entries = performance.getEntriesByType("resource");
  const feed = entries.filter((e) => e.name.includes("/api/v1/client-scan/outputs"));
  const scans = entries.filter((e) => /\/v1\/wallet\/scan-balance|\/scan-outputs/.test(e.name));
  const span = (list) => (list.length ? Math.max(...list.map((e) => e.responseEnd)) - Math.min(...list.map((e) => e.startTime)) : 0);
  const shared = JSON.parse(localStorage.getItem("kwo_dashboard_live_balance_by_address_v1") || "{}");
  const row = Object.values(shared)[0] || {};
  return { ms: b.ms, line: b.line, posts: b.posts, balance: document.getElementById("balance-value").textContent,
           owned_outputs: row.owned_outputs || 0, feed_windows: feed.length, feed_ms: span(feed),
           scan_ms: scans.reduce((s, e) => s + e.duration, 0),
           feed_bytes: feed.reduce((s, e) => s + (e.encodedBodySize || 0), 0),
           parse_ms: Math.round(b.parse_ms), stringify_ms: Math.round(b.stringify_ms),
           timeline: feed.concat(scans).map((e) => [e.name.replace(/^.*\//, ""), Math.round(e.startTime - b.t0),
             Math.round(e.requestStart - b.t0), Math.round(e.responseStart - b.t0), Math.round(e.responseEnd - b.t0)]) };
})())JS";

// The page's signal to the test that its first refresh is over: a feed window far past the chain,
// which the service asks the node for (the page's content policy lets it call only its own service
// and the companion).
constexpr uint64_t kSignalStart = uint64_t(1) << 40;
bool Signalled(const FakeNode& node) {
  for (const FakeNodeRequest& r : node.Requests())
    if (r.method == "getoutputsrange" && r.params.is_array() && !r.params.empty() && r.params[0] == kSignalStart) return true;
  return false;
}

// The processor time the process has used so far (user and system), in milliseconds.
double CPUms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// Resets the process's peak resident set to its current one (Linux: "5" to clear_refs).
void ResetPeakRSS(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// range(0): feed records; range(1): 0 measures the first refresh of a fresh page, 1 the refresh after
// one more output (a new block) with what the first one learnt kept in the page.
void BM_WalletBalanceRefresh(benchmark::State& state) {
  if (!OwnNetworkNamespace() || ChromiumBinary().empty()) {
    state.SkipWithError("needs chromium and a network namespace of its own (scripts/netns-run.sh)");
    return;
  }
  const SharedChain& chain = CaptureSharedChain();
  if (chain.records.empty()) {
    state.SkipWithError("no shared wallet chain (run the wallet_chain_template test first)");
    return;
  }
  const size_t records = size_t(state.range(0));
  const bool afterBlock = state.range(1) != 0;
  json result;
  double companionPeak = 0, merchantdPeak = 0, companionCPU = 0, merchantdCPU = 0;
  // With range(1) == 1, the first refresh's figures as well.
  json firstResult;
  double firstCompanionPeak = 0, firstMerchantdPeak = 0, firstCompanionCPU = 0, firstMerchantdCPU = 0;
  for (auto _ : state) {
    kwo::testing::TempDir dir;
    FakeNode node;
    node.ServeChain(chain);
    const std::vector<json> decoys = DecoyRecords(chain);
    node.GrowFeed(records, decoys);
    MerchantdProcess m(Launch({"-rpc", node.URL(), "-db", dir / "m.sqlite"}));
    PageCompanion companion(dir / "vault");
    if (!m.WaitListening() || !companion.WaitReady()) {
      state.SkipWithError("merchantd or the companion did not start");
      return;
    }
    const json login = {{"email", kEmail}, {"password", kVaultPassword}};
    json words = login;
    words["mnemonic"] = chain.walletA.Mnemonic;
    words["label"] = "A";
    if (PostJSON(kCompanion + "/v1/vault/register", login).status != 200 ||
        PostJSON(kCompanion + "/v1/vault/import-mnemonic", words).status != 200 ||
        PostJSON(kCompanion + "/v1/vault/login", login).status != 200) {
      state.SkipWithError("the companion's vault did not take wallet A");
      return;
    }
    const std::string lastRefresh = "localStorage.setItem('kwo_wallet_lite_last_refresh_r1cx', JSON.stringify({at: Date.now(), "
                                    "reason: 'manual', height: 0})); true";
    json steps = json::array({
        // Request bodies of 100 MB and more stay out of the driver.
        {{"request_log", false}},
        // A fresh last-refresh record, so the page's own load-time refresh waits and only the
        // pressed one runs.
        {{"goto", m.URL("/wallet-bench-origin")}},
        {{"eval", lastRefresh}},
        {{"goto", m.URL("/wallet")}},
        {{"wait", "(() => { const d = JSON.parse(document.getElementById('diagnostics').textContent || '{}');"
                  " return d.frontend_loaded && d.companion_done && d.check_chain_done; })()"}},
        {{"wait", "document.getElementById('send-source').options.length === 1"}},
        {{"eval", kStartRefresh}},
        {{"wait", "window.__bench.done"}, {"within", 1800}},
        {{"eval", kReadResult}},
    });
    // After the first refresh the page tells the bench; the node then serves one more output and
    // the peaks start again.
    std::thread grower;
    std::atomic<bool> over{false};
    std::atomic<double> companionCPU0{CPUms(companion.pid())}, merchantdCPU0{CPUms(m.pid())};
    if (afterBlock) {
      const std::string last = std::to_string(records / 2048 * 2048);
      for (json step : json::array({
               {{"eval", "fetch('/api/v1/client-scan/outputs?start=" + std::to_string(kSignalStart) + "').then(() => true, () => true)"}},
               {{"wait", "new Promise((r) => setTimeout(r, 500)).then(() => fetch('/api/v1/client-scan/outputs?start=" + last +
                         "')).then((r) => r.json()).then((j) => j.total_outs === " + std::to_string(records + 1) + ")"},
                {"within", 120}},
               {{"eval", kStartRefresh}},
               {{"wait", "window.__bench.done"}, {"within", 600}},
               {{"eval", kReadResult}},
           }))
        steps.push_back(step);
      grower = std::thread([&, records] {
        while (!Signalled(node) && !over) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        firstCompanionPeak = PeakRSSMB(companion.pid());
        firstMerchantdPeak = PeakRSSMB(m.pid());
        firstCompanionCPU = CPUms(companion.pid()) - companionCPU0;
        firstMerchantdCPU = CPUms(m.pid()) - merchantdCPU0;
        ResetPeakRSS(companion.pid());
        ResetPeakRSS(m.pid());
        companionCPU0 = CPUms(companion.pid());
        merchantdCPU0 = CPUms(m.pid());
        node.GrowFeed(records + 1, decoys);
      });
    }
    const PageRun run = RunPage(steps);
    over = true;
    if (grower.joinable()) grower.join();
    companionPeak = PeakRSSMB(companion.pid());
    merchantdPeak = PeakRSSMB(m.pid());
    companionCPU = CPUms(companion.pid()) - companionCPU0;
    merchantdCPU = CPUms(m.pid()) - merchantdCPU0;
    if (!run.ok) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    result = run.results.back();
    if (afterBlock) firstResult = run.results[8];
    if (getenv("KWO_BENCH_TIMELINE") != nullptr) fprintf(stderr, "timeline %s\n", result["timeline"].dump().c_str());
    if (getenv("KWO_BENCH_TIMELINE") != nullptr) fprintf(stderr, "json parse %s stringify %s ms\n", result["parse_ms"].dump().c_str(), result["stringify_ms"].dump().c_str());
    state.SetIterationTime(result.value("ms", 0.0) / 1000.0);
  }
  // One refresh's figures, under names that begin with prefix.
  const auto report = [&state](const std::string& prefix, const json& r, double companionPeakMB, double merchantdPeakMB,
                               double companionMs, double merchantdMs) {
    double posted = 0;
    for (const json& p : r["posts"]) posted += p.value("bytes", 0.0);
    state.counters[prefix + "wall_ms"] = r.value("ms", 0.0);
    state.counters[prefix + "posted_MB"] = posted / 1e6;
    state.counters[prefix + "posts"] = double(r["posts"].size());
    state.counters[prefix + "companion_calls_ms"] = r.value("scan_ms", 0.0);
    state.counters[prefix + "companion_peak_rss_MB"] = companionPeakMB;
    state.counters[prefix + "merchantd_peak_rss_MB"] = merchantdPeakMB;
    // Processor time from the start of the page (first refresh: page load and vault set-up
    // included) or from the signal after the first refresh.
    state.counters[prefix + "companion_cpu_ms"] = companionMs;
    state.counters[prefix + "merchantd_cpu_ms"] = merchantdMs;
    state.counters[prefix + "page_json_ms"] = r.value("parse_ms", 0.0) + r.value("stringify_ms", 0.0);
  };
  report("", result, companionPeak, merchantdPeak, companionCPU, merchantdCPU);
  state.counters["feed_MB"] = result.value("feed_bytes", 0.0) / 1e6;
  state.counters["feed_windows"] = result.value("feed_windows", 0.0);
  state.counters["feed_ms"] = result.value("feed_ms", 0.0);
  state.counters["owned_outputs"] = result.value("owned_outputs", 0.0);
  if (afterBlock && firstResult.is_object())
    report("first_", firstResult, firstCompanionPeak, firstMerchantdPeak, firstCompanionCPU, firstMerchantdCPU);
  std::string posts;
  size_t shown = 0;
  for (const json& p : result["posts"]) {
    if (++shown > 3) break;
    posts += " " + p.value("url", "") + " " + std::to_string(p.value("bytes", int64_t{0})) + "B->" + std::to_string(p.value("status", 0));
  }
  state.SetLabel("balance " + result.value("balance", "") + "; " + result.value("line", "") + ";" + posts);
}
BENCHMARK(BM_WalletBalanceRefresh)
    ->ArgsProduct({{2048, 12000, 50000, 200000}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kwo::product::testing
