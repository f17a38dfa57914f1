// Local decoy selection: 63 decoys drawn from the chain's privacy output set of 100, 10,000 and
// 1,000,000 outputs (RocksDB in a temporary directory; each draw is one output read under a
// shared hold of the engine lock). The selector is the send's own; only the set is filled cheaply.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "chain/engine_lock.h"
#include "chainstate/chainstate.h"
#include "chainstate/outset.h"
#include "dbkeys/dbkeys.h"
#include "support/node_fixture.h"
#include "wallet/send.h"

namespace kwo::wallet {
namespace {

// A node whose chain is 16 blocks long and whose output set holds n outputs spread over its heights.
// Sixteen outputs, one per height, go through the output set itself; the rest are copies of their
// stored records under further indexes, written in batches of 100,000 without the commitment
// index (which the selection never reads), so that a million outputs take seconds to set up.
std::unique_ptr<chain::testing::Node> nodeWithOutputs(uint64_t n) {
  constexpr uint64_t kHeights = 16;
  auto node = std::make_unique<chain::testing::Node>();
  chain::WriterLock lock((*node)->engineMu);
  for (int h = 1; h <= int(kHeights); ++h) {
    node->Store(chain::testing::Mine(node->params, node->TipBI(), chain::testing::Spec(h)));
  }
  auto* outs = (*node)->RingState->OutSet.get();
  std::vector<Bytes> outRec, metaRec;
  {
    kwo::store::Batch batch = kwo::store::NewBatch();
    for (uint64_t g = 0; g < kHeights; ++g) {
      wire::TxOutXolunNative out;
      out.OneTimePub[0] = uint8_t(g + 1);
      out.Commitment = out.OneTimePub;
      chainstate::OutMeta meta;
      meta.Height = uint32_t(g);
      (void)outs->PutOutput(&batch, g, out, meta);
    }
    outs->setOutCountBatch(&batch, std::min(n, kHeights));
    (void)outs->WriteBatch(batch);
    for (uint64_t g = 0; g < kHeights; ++g) {
      outRec.push_back(node->db->Get(dbkeys::Out(g)).value().value());
      metaRec.push_back(node->db->Get(dbkeys::OutMeta(g)).value().value());
    }
  }
  constexpr uint64_t kBatch = 100000;
  for (uint64_t start = kHeights; start < n; start += kBatch) {
    kwo::store::Batch batch = kwo::store::NewBatch();
    const uint64_t end = std::min(n, start + kBatch);
    for (uint64_t g = start; g < end; ++g) {
      batch.Put(dbkeys::Out(g), outRec[g % kHeights]);
      batch.Put(dbkeys::OutMeta(g), metaRec[g % kHeights]);
    }
    outs->setOutCountBatch(&batch, end);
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
