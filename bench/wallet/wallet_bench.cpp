// Wallet creation: deriving the mnemonic, both key pairs and the address from fresh entropy, and
// the same with the wallet file written (a temporary file, flushed and renamed into place).
#include <benchmark/benchmark.h>

#include <string>

#include "params/params.h"
#include "support/tempdir.h"
#include "wallet/ringwallet.h"

namespace kwo::wallet {
namespace {

const params::ChainParams& mainParams() {
  static const params::ChainParams p = params::Active(std::string(params::Mainnet));
  return p;
}

void BM_GenerateRingWalletConfig(benchmark::State& state) {
  for (auto _ : state) {
    auto cfg = GenerateRingWalletConfig(&mainParams());
    if (!cfg) state.SkipWithError(cfg.error().message().c_str());
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_GenerateRingWalletConfig)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnsureRingWalletNew(benchmark::State& state) {
  testing::TempDir tmp;
  int n = 0;
  for (auto _ : state) {
    auto cfg = EnsureRingWallet(tmp / std::to_string(n++), &mainParams());
    if (!cfg) state.SkipWithError(cfg.error().message().c_str());
  }
}
BENCHMARK(BM_EnsureRingWalletNew)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kwo::wallet
