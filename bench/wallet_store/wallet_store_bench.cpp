// Wallet database throughput: how fast a sync can hand discovered outputs to the store (one
// transaction and one prepared statement per batch), and how fast a send lists what it may spend.
// Outputs carry v3 note material of the sizes a sync stores (raw commitment, spend secret, seeds,
// encrypted note), so the figures include writing and reading those blobs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/tempdir.h"
#include "wallet/store/sqlite_store.h"

namespace kwo::wallet::store {
namespace {

OwnedOutput noteOutput(uint64_t gidx) {
  OwnedOutput o;
  o.GIDX = gidx;
  o.TxID.fill(uint8_t(gidx));
  o.Height = gidx / 4;
  o.Vout = uint32_t(gidx % 4);
  o.Amount = 1000 + gidx;
  o.Commitment.fill(0xC0);
  o.TxPubKey = Bytes(32, 0x71);
  o.OneTimePubKey = Bytes(32, 0x72);
  o.SharedSecret.fill(0x55);
  o.KeyImage = Bytes(32, 0x80);
  for (int i = 0; i < 8; ++i) o.KeyImage[i] = uint8_t(gidx >> (8 * i));
  o.XolunV3 = true;
  o.XolunRawCommitment = Bytes(911, 0x31);
  o.XolunSpendSecret = Bytes(2064, 0x32);
  o.XolunSameWitnessSeed = Bytes(32, 0x33);
  o.XolunMaskingSeed = Bytes(32, 0x34);
  o.XolunEncryptedNote = Bytes(1250, 0x35);
  return o;
}

std::vector<OwnedOutput> batch(uint64_t n) {
  std::vector<OwnedOutput> out;
  out.reserve(n);
  for (uint64_t g = 0; g < n; ++g) out.push_back(noteOutput(g));
  return out;
}

// One batch of new outputs into a fresh database per iteration.
void BM_PutDiscovered(benchmark::State& state) {
  const std::vector<OwnedOutput> outputs = batch(uint64_t(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<testing::TempDir>();
    auto store = OpenSQLite(*dir / "ringwallet.sqlite");
    if (!store) {
      state.SkipWithError(store.error().what());
      return;
    }
    state.ResumeTiming();
    if (!(*store)->PutDiscovered(outputs)) {
      state.SkipWithError("PutDiscovered failed");
      return;
    }
    state.PauseTiming();
    store->reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PutDiscovered)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A rescan: the same batch again, every row a conflict merged column by column.
void BM_RediscoverOutputs(benchmark::State& state) {
  const std::vector<OwnedOutput> outputs = batch(uint64_t(state.range(0)));
  testing::TempDir dir;
  auto store = OpenSQLite(dir / "ringwallet.sqlite");
  if (!store || !(*store)->PutDiscovered(outputs)) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    if (!(*store)->PutDiscovered(outputs)) {
      state.SkipWithError("PutDiscovered failed");
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RediscoverOutputs)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListSpendable(benchmark::State& state) {
  testing::TempDir dir;
  auto store = OpenSQLite(dir / "ringwallet.sqlite");
  if (!store || !(*store)->PutDiscovered(batch(uint64_t(state.range(0))))) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    auto list = (*store)->ListSpendable();
    if (!list || list->size() != size_t(state.range(0))) {
      state.SkipWithError("ListSpendable failed");
      return;
    }
    benchmark::DoNotOptimize(list->data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ListSpendable)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kwo::wallet::store
