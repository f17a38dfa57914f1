// The chain view page loading in headless Chromium from a running `kwo merchantd` whose node (the
// scriptable one) serves 101 real encoded blocks: milliseconds from navigation to the first drawn
// grid of the default 48-block window, and from choosing the 96-block window to its grid, both as
// the page's own timeline marks. Chromium is reached only over loopback; run it in a network
// namespace of its own: scripts/netns-run.sh build/bin/bench_product_web --benchmark_filter=GylPageLoad
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "product/support/fake_node.h"
#include "product/support/gyl_test_chain.h"
#include "product/support/merchantd_process.h"
#include "product/support/page_driver.h"
#include "support/tempdir.h"

namespace kwo::product::web {
namespace {

using nlohmann::json;

void BM_GylPageLoad(benchmark::State& state) {
  if (!testing::OwnNetworkNamespace() || testing::ChromiumBinary().empty()) {
    state.SkipWithError("needs chromium and a network namespace of its own (scripts/netns-run.sh)");
    return;
  }
  kwo::testing::TempDir dir;
  testing::FakeNode node;
  node.ServeChain(testing::GylTestChain(100));
  testing::MerchantdProcess m(testing::Launch({"-rpc", node.URL(), "-db", dir / "m.sqlite"}));
  if (!m.WaitListening()) {
    state.SkipWithError("merchantd did not start");
    return;
  }
  const std::string mark = "performance.getEntriesByName('gyl-grid-%')[0]";
  auto at = [&](const std::string& w) {
    std::string e = mark;
    e.replace(e.find('%'), 1, w);
    return e;
  };
  double first = 0, switched = 0;
  for (auto _ : state) {
    const testing::PageRun run = testing::RunPage(json::array({
        {{"goto", m.URL("/chain")}},
        {{"wait", at("48") + " !== undefined"}},
        {{"eval", "(() => { const w = document.getElementById('window-select'); w.value = '96';"
                  " window.__switchedAt = performance.now(); w.dispatchEvent(new Event('change')); return true; })()"}},
        {{"wait", at("96") + " !== undefined"}},
        {{"eval", "[" + at("48") + ".startTime, " + at("96") + ".startTime - window.__switchedAt]"}},
    }));
    if (!run.ok) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    const double ms48 = run.results[4][0].get<double>();
    first += ms48;
    switched += run.results[4][1].get<double>();
    state.SetIterationTime(ms48 / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_grid_48_ms"] = first / n;
  state.counters["window_96_ms"] = switched / n;
}
BENCHMARK(BM_GylPageLoad)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kwo::product::web
