// Admission throughput of the privacy pool: 500 one-input transfers with well-formed artifacts go
// through every stage but the proof verification (accepted here; real proofs need the lattice
// library's prover). Each AddTx runs under an exclusive hold of a reader/writer lock, as the node's
// callers hold the engine lock, and the time spent holding it is reported.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "support/pool_fixture.h"
#include "log/log.h"
#include "mining/template.h"

namespace {

using namespace kwo;
using namespace kwo::mempool::testpool;

constexpr int kTxs = 500;

const std::vector<wire::XolunNativeTxV1>& Transfers() {
  static const std::vector<wire::XolunNativeTxV1> txs = [] {
    std::vector<wire::XolunNativeTxV1> out;
    out.reserve(kTxs);
    for (int i = 0; i < kTxs; ++i) out.push_back(RealV3(uint32_t(i), kFee + uint64_t(i)));
    return out;
  }();
  return txs;
}

void BM_Admit500(benchmark::State& state) {
  const auto& txs = Transfers();
  std::shared_mutex engineMu;
  double lockedSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Pool p;
    state.ResumeTiming();
    for (const auto& tx : txs) {
      std::unique_lock lock(engineMu);
      const auto t0 = std::chrono::steady_clock::now();
      auto st = p->AddTx(tx, 5);
      lockedSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      lock.unlock();
      if (!st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
    }
    state.PauseTiming();
    if (p->Stats().Txs != kTxs) state.SkipWithError("not every transaction was pooled");
    state.ResumeTiming();
  }
  const double admitted = double(state.iterations()) * kTxs;
  state.counters["tx/s"] = benchmark::Counter(admitted, benchmark::Counter::kIsRate);
  state.counters["locked_us_per_tx"] = lockedSeconds * 1e6 / admitted;
  state.counters["locked_ms_per_500"] = lockedSeconds * 1e3 / double(state.iterations());
}
BENCHMARK(BM_Admit500)->Unit(benchmark::kMillisecond);

// A block template over a full pool of 500 (shared hold in the node).
void BM_Template500(benchmark::State& state) {
  Pool p;
  for (const auto& tx : Transfers()) {
    if (!p->AddTx(tx, 5)) {
      state.SkipWithError("admission failed");
      return;
    }
  }
  for (auto _ : state) {
    auto t = mining::BuildTemplateV21(p.mp.get(), 4'000'000, 5'000'000);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Template500)->Unit(benchmark::kMillisecond);

}  // namespace
