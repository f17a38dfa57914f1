// The database cost of an authenticated API request on a real file: AuthenticateAPIKeyRequest
// (key lookup joined with its merchant, last-use stamp, rotation read, policy read, usage upsert)
// for an accepted request, one core.
#include <benchmark/benchmark.h>

#include <string>

#include "product/store/ids.h"
#include "product/store/store.h"
#include "open_store.h"
#include "support/tempdir.h"

namespace kwo::product::store {
namespace {

void BM_AuthenticateAPIKeyRequest(benchmark::State& state) {
  kwo::testing::TempDir dir;
  const std::unique_ptr<Store> opened = OpenBenchStore(state, dir);
  if (!opened) return;
  Store& store = *opened;
  const auto now = std::chrono::system_clock::now();
  const std::string plaintext = newAPIKey();
  APIKey k;
  k.ID = "key_bench";
  k.MerchantID = "mrc_bench";
  k.Prefix = plaintext.substr(0, 12);
  k.CreatedAt = k.UpdatedAt = now;
  k.Plaintext = plaintext;
  if (!store.CreateMerchant({"mrc_bench", "Bench", "active", now, now}) || !store.CreateAPIKey(k) ||
      !store.UpsertAPIKeyPolicy({"key_bench", "wallet.read,transfer.read", "127.0.0.1", now})) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto r = store.AuthenticateAPIKeyRequest(plaintext, "127.0.0.1", "transfer.quote");
    if (!r || !r->has_value()) {
      state.SkipWithError("request refused");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthenticateAPIKeyRequest)->UseRealTime();

}  // namespace
}  // namespace kwo::product::store
