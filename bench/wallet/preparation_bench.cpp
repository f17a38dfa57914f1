// Choosing the outputs of a consolidation: 24 distinct outputs and a cap of 8. The worst case is a
// need that only the eight largest together reach: the remaining-sum check cannot cut any smaller
// size short, so every combination of 2 to 7 outputs is walked before eight are tried.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "wallet/preparation.h"

namespace kwo::wallet {
namespace {

// 24 outputs of 1,000,024 down to 1,000,001 base units.
std::vector<store::OwnedOutput> twentyFour() {
  std::vector<store::OwnedOutput> outs;
  for (uint64_t i = 0; i < 24; ++i) {
    store::OwnedOutput o;
    o.GIDX = i + 1;
    o.Amount = 1'000'024 - i;
    outs.push_back(o);
  }
  return outs;
}

// range(0) == 1: the need equals the sum of the eight largest, reached only with eight outputs;
// range(0) == 0: the need is above all of them together, so the remaining-sum check ends the
// search at once and the fallback takes the eight largest.
void BM_ChooseTargetedPreparationOutputsWorstCase(benchmark::State& state) {
  const auto outs = twentyFour();
  uint64_t need = 0;
  for (size_t i = 0; i < 8; ++i) need += outs[i].Amount;
  if (state.range(0) == 0) need = 100'000'000;
  for (auto _ : state) {
    auto chosen = chooseTargetedPreparationOutputs(outs, need, 8, 0);
    if (chosen.size() != 8) state.SkipWithError("expected eight outputs");
    benchmark::DoNotOptimize(chosen);
  }
}
BENCHMARK(BM_ChooseTargetedPreparationOutputsWorstCase)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_PreparationCandidateTargets(benchmark::State& state) {
  const auto outs = twentyFour();
  for (auto _ : state) benchmark::DoNotOptimize(preparationCandidateTargets(outs, 150'000'000'000, 8));
}
BENCHMARK(BM_PreparationCandidateTargets)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kwo::wallet
