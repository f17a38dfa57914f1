// Reindex of a real chain: blocks mined at easy difficulty and stored through block acceptance on
// RocksDB, then the canonical state rebuilt from them. The fabricated stores of the snapshot
// benchmarks hold no blocks, so this chain is built here; its unspent set is one coinbase per block.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "chain/engine_lock.h"
#include "support/node_fixture.h"

namespace {

using namespace kwo;

double PeakRSSMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_Reindex(benchmark::State& state) {
  chain::testing::Node n;
  {
    chain::WriterLock lock(n->engineMu);
    n.Extend(state.range(0), 7);
  }
  for (auto _ : state) {
    chain::WriterLock lock(n->engineMu);
    if (auto st = n->ReindexCanonicalState(); !st) state.SkipWithError(st.error().message().c_str());
  }
  state.counters["blocks"] = double(state.range(0));
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  state.SetItemsProcessed(state.iterations() * (state.range(0) + 1));
}
BENCHMARK(BM_Reindex)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
