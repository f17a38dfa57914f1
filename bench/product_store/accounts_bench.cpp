// Console account costs on one core: the password and export key derivation at the iteration
// counts the service uses, and the two lookups of every console request (the session by its
// token hash, then its user) on a real file.
#include <benchmark/benchmark.h>

#include <string>

#include "product/store/store.h"
#include "open_store.h"
#include "product/store/workspace_export.h"
#include "support/tempdir.h"

namespace kwo::product::store {
namespace {

void BM_Pbkdf2SHA256(benchmark::State& state) {
  const int iterations = int(state.range(0));
  const Bytes salt(16, 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pbkdf2SHA256(AsBytes("correct horse battery"), salt, iterations, 32));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pbkdf2SHA256)->Arg(210000)->Arg(260000)->Unit(benchmark::kMillisecond);

void BM_SessionThenUserLookup(benchmark::State& state) {
  kwo::testing::TempDir dir;
  const std::unique_ptr<Store> opened = OpenBenchStore(state, dir);
  if (!opened) return;
  Store& store = *opened;
  const auto now = std::chrono::system_clock::now();
  User u;
  u.ID = "usr_bench";
  u.MerchantID = "mrc_bench";
  u.Email = "owner@example.com";
  u.Role = "owner";
  u.State = "active";
  u.CreatedAt = u.UpdatedAt = now;
  UserSession s{"sess_bench", "usr_bench", "mrc_bench", "active", "127.0.0.1", "bench", "", now, now,
                now + std::chrono::hours(1), {}};
  if (!store.CreateUser(u, "hash", "salt", "") || !store.CreateSession(s, "tokenhash_bench")) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto sess = store.GetSessionByTokenHash("tokenhash_bench");
    if (!sess || !sess->has_value()) {
      state.SkipWithError("session missing");
      return;
    }
    auto user = store.GetUser((*sess)->UserID);
    if (!user || !user->has_value()) {
      state.SkipWithError("user missing");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionThenUserLookup)->UseRealTime();

}  // namespace
}  // namespace kwo::product::store
