// The public chain view page: filling the settings' texts into the embedded document and a GET
// "/chain" through the whole front, parsed from memory so no socket cost is counted (the rate-limit
// bucket write of every request is).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "front_rig.h"
#include "http/server.h"
#include "net/conn.h"
#include "product/service/config.h"
#include "product/web/gyl_page.h"

namespace kwo::product::web {
namespace {

void BM_GylPageRender(benchmark::State& state) {
  service::Config cfg;
  cfg.BrandName = "<b>Shop</b>";
  cfg.SupportEmail = "help@shop.test";
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = renderGylChainPage(cfg);
    bytes += page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_GylPageRender);

struct GylPageBench : FrontRig {
  GylPageBench() {
    if (!openService(false)) return;
    openFront();
  }
};
using Run = RunRig<GylPageBench>;

void BM_GylPageGET(benchmark::State& state) {
  ServeEachIteration(state, *Run::rig, "GET /chain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}
BENCHMARK(BM_GylPageGET)->Setup(Run::SetUp)->Teardown(Run::TearDown)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kwo::product::web
