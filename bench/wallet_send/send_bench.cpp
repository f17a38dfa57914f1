// Local decoy selection: 63 decoys drawn from the chain's privacy output set of 100, 10,000 and
// 1,000,000 outputs (RocksDB in a temporary directory; each draw is one output read under a
// shared hold of the engine lock).
#include <benchmark/benchmark.h>

#include <memory>

#include "chain/engine_lock.h"
#include "chainstate/chainstate.h"
#include "chainstate/outset.h"
#include "support/node_fixture.h"
#include "wallet/send.h"

namespace kwo::wallet {
namespace {

// A node whose chain is 16 blocks long and whose output set holds n outputs spread over its heights.
std::unique_ptr<chain::testing::Node> nodeWithOutputs(uint64_t n) {
  auto node = std::make_unique<chain::testing::Node>();
  chain::WriterLock lock((*node)->engineMu);
  for (int h = 1; h <= 16; ++h) node->Store(chain::testing::Mine(node->params, node->TipBI(), chain::testing::Spec(h)));
  auto* outs = (*node)->RingState->OutSet.get();
  constexpr uint64_t kBatch = 10000;
  for (uint64_t start = 0; start < n; start += kBatch) {
    kwo::store::Batch batch = kwo::store::NewBatch();
    for (uint64_t g = start; g < std::min(n, start + kBatch); ++g) {
      wire::TxOutXolunNative out;
      out.OneTimePub[0] = uint8_t(g);
      out.OneTimePub[1] = uint8_t(g >> 8);
      out.OneTimePub[2] = uint8_t(g >> 16);
      out.Commitment = out.OneTimePub;
      chainstate::OutMeta meta;
      meta.Height = uint32_t(g % 16);
      (void)outs->PutOutput(&batch, g, out, meta);
    }
    outs->setOutCountBatch(&batch, std::min(n, start + kBatch));
    (void)outs->WriteBatch(batch);
  }
  return node;
}

void BM_LocalDecoySelection(benchmark::State& state) {
  auto node = nodeWithOutputs(uint64_t(state.range(0)));
  outsetSelector sel(node->chain.get());
  for (auto _ : state) {
    auto got = sel.SelectDecoys(63, {});
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->data());
  }
}
BENCHMARK(BM_LocalDecoySelection)->Arg(100)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kwo::wallet
