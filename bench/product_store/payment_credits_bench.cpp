// The money-in side of the merchant store on one core and a real file: storing a payment intent
// at the next pooled address while the merchant has 10,000 available rows, and crediting one
// refresh's 256 wallet outputs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "product/store/ids.h"
#include "product/store/store.h"
#include "open_store.h"
#include "support/tempdir.h"

namespace kwo::product::store {
namespace {

PaymentIntent benchIntent(const std::string& address) {
  PaymentIntent pi;
  pi.ID = newID("pi");
  pi.MerchantID = "mrc_bench";
  pi.WalletID = "wal_bench";
  pi.Address = address;
  pi.Amount = 1000;
  pi.Currency = "KWO";
  pi.MetadataJSON = "{}";
  pi.State = "awaiting_payment";
  pi.CreatedAt = pi.UpdatedAt = std::chrono::system_clock::now();
  return pi;
}

void BM_AllocatePooledPaymentIntent(benchmark::State& state) {
  kwo::testing::TempDir dir;
  const std::unique_ptr<Store> opened = OpenBenchStore(state, dir);
  if (!opened) return;
  Store& store = *opened;
  // Each pass of the loop takes one row; the pool is topped up outside the timing so that about
  // 10,000 rows stay available.
  constexpr int kPool = 10000;
  int64_t next = 0;
  auto topUp = [&](int n) {
    std::vector<PoolAddress> rows;
    for (int i = 0; i < n; ++i, ++next) rows.push_back({"addr-" + std::to_string(next), next});
    return bool(store.AddAddressPoolRows("mrc_bench", "wal_bench", rows));
  };
  if (!topUp(kPool)) {
    state.SkipWithError("pool setup failed");
    return;
  }
  int taken = 0;
  for (auto _ : state) {
    if (!store.AllocateAddressAndCreatePaymentIntent(benchIntent(""))) {
      state.SkipWithError("allocation failed");
      return;
    }
    if (++taken == 1000) {
      state.PauseTiming();
      (void)topUp(taken);
      taken = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocatePooledPaymentIntent);

void BM_RecordPaymentOutputCredits256(benchmark::State& state) {
  kwo::testing::TempDir dir;
  const std::unique_ptr<Store> opened = OpenBenchStore(state, dir);
  if (!opened) return;
  Store& store = *opened;
  std::vector<wallet::store::OwnedOutput> outs(256);
  uint64_t gidx = 0;
  for (auto _ : state) {
    // A fresh intent and fresh outputs each time: every output is a new credit.
    state.PauseTiming();
    PaymentIntent pi = benchIntent("addr-own");
    if (!store.AllocateAddressAndCreatePaymentIntent(pi)) {
      state.SkipWithError("intent setup failed");
      return;
    }
    for (auto& o : outs) {
      o.GIDX = gidx++;
      o.Amount = 10;
      o.TxID.fill(static_cast<uint8_t>(gidx));
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(store.RecordPaymentOutputCredits(&pi, outs));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordPaymentOutputCredits256)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kwo::product::store
