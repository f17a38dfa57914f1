// Serving a 2,000-header getheaders: HeadersAfter from the first block over a stored chain of
// 2,100 easy-difficulty blocks, under a shared engine-lock hold, with the header cache warm (the
// chain stored the blocks itself) and cold (a chain object opened afresh over the same store for
// every request, so each header comes from its raw block). Reports time per request.
#include <benchmark/benchmark.h>

#include "chain/chain.h"
#include "support/node_fixture.h"

namespace {

using namespace kwo;

chain::testing::Node& Stored() {
  static chain::testing::Node n;
  static const bool filled = [] {
    chain::WriterLock lock(n->engineMu);
    n.Extend(2'100, 1);
    return true;
  }();
  (void)filled;
  return n;
}

void BM_GetHeaders2000Warm(benchmark::State& state) {
  auto& n = Stored();
  chain::ReaderLock lock(n->engineMu);
  for (auto _ : state) {
    auto hs = n->HeadersAfter(Hash32{}, 2'000);
    if (!hs || hs->size() != 2'000) state.SkipWithError("short answer");
    benchmark::DoNotOptimize(hs);
  }
}
BENCHMARK(BM_GetHeaders2000Warm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetHeaders2000Cold(benchmark::State& state) {
  auto& n = Stored();
  for (auto _ : state) {
    state.PauseTiming();
    auto cold = chain::NewChain(n.db.get(), &n.params);
    state.ResumeTiming();
    chain::ReaderLock lock(cold->engineMu);
    auto hs = cold->HeadersAfter(Hash32{}, 2'000);
    if (!hs || hs->size() != 2'000) state.SkipWithError("short answer");
    benchmark::DoNotOptimize(hs);
  }
}
BENCHMARK(BM_GetHeaders2000Cold)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
