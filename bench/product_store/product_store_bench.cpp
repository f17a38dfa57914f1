// Merchant database costs on a real file: opening and migrating a new file and an up-to-date one
// (every start runs the whole migration), and one-row writes (autocommit, each one its own WAL
// commit) and primary-key reads through the store's connection and statement cache.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "product/store/ids.h"
#include "product/store/store.h"
#include "support/tempdir.h"

namespace kwo::product::store {
namespace {

// Making the directory and its file name, closing the store and removing the directory all happen
// with the clock stopped, so the timed part is Store::Open on a path that does not exist yet.
void BM_OpenNewFile(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<kwo::testing::TempDir>();
    const std::string path = *dir / ("m" + std::to_string(n++) + ".sqlite");
    state.ResumeTiming();
    auto store = Store::Open(path);
    if (!store) {
      state.SkipWithError(store.error().what());
      return;
    }
    state.PauseTiming();
    // The store goes before its directory, so it no longer holds the file when the TempDir object
    // is destroyed.
    store->reset();
    dir.reset();
    state.ResumeTiming();
  }
}
// Waiting on the disk costs no CPU time, so wall-clock time decides how many passes run.
BENCHMARK(BM_OpenNewFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCurrentFile(benchmark::State& state) {
  kwo::testing::TempDir dir;
  const std::string path = dir / "merchantd.sqlite";
  // The opened store is a temporary, closed again once the condition is evaluated; the loop then
  // finds an existing file that is already migrated.
  if (!Store::Open(path)) {
    state.SkipWithError("first open failed");
    return;
  }
  for (auto _ : state) {
    // The store is destroyed at the end of each pass with the clock running, so closing is part of
    // this figure, unlike in BM_OpenNewFile.
    auto store = Store::Open(path);
    if (!store) {
      state.SkipWithError(store.error().what());
      return;
    }
  }
}
BENCHMARK(BM_OpenCurrentFile)->Unit(benchmark::kMillisecond)->UseRealTime();

Status insertMerchant(Store& store, const std::string& id) {
  // The connection is declared before the statement, so the statement is destroyed first and the
  // lock is still held while that happens.
  sqlite::Conn conn = store.database().Lock();
  sqlite::Statement st = KWO_TRY(conn.Cached(
      "INSERT INTO merchants (id, name, state, created_at, updated_at) VALUES (?1, ?2, 'active', ?3, ?3)"));
  st.Bind(1, id);
  st.Bind(2, "shop");
  // One bound value fills both created_at and updated_at, because ?3 appears twice in the SQL.
  st.Bind(3, store.clock().UnixSeconds());
  (void)KWO_TRY(st.Run());
  return Ok();
}

void BM_InsertAutocommit(benchmark::State& state) {
  kwo::testing::TempDir dir;
  auto store = Store::Open(dir / "merchantd.sqlite");
  if (!store) {
    state.SkipWithError(store.error().what());
    return;
  }
  for (auto _ : state) {
    if (!insertMerchant(**store, newID("mrc"))) {
      state.SkipWithError("insert failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertAutocommit)->UseRealTime();

void BM_ReadByPrimaryKey(benchmark::State& state) {
  kwo::testing::TempDir dir;
  auto store = Store::Open(dir / "merchantd.sqlite");
  if (!store) {
    state.SkipWithError(store.error().what());
    return;
  }
  std::vector<std::string> ids;
  // These rows are inserted before the loop starts, so they add nothing to the measured time.
  for (int i = 0; i < 10000; ++i) {
    ids.push_back(newID("mrc"));
    if (!insertMerchant(**store, ids.back())) {
      state.SkipWithError("insert failed");
      return;
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    sqlite::Conn conn = (*store)->database().Lock();
    auto st = conn.Cached("SELECT name, state, created_at FROM merchants WHERE id = ?1");
    if (!st) {
      state.SkipWithError(st.error().what());
      return;
    }
    // The index wraps round the 10,000 ids: pass 0 and pass 10,000 both read ids[0].
    st->Bind(1, ids[i++ % ids.size()]);
    auto row = st->Step();
    // Step can fail in two ways: an error, or a successful step that yields no row. Either one
    // ends the run.
    if (!row || !*row) {
      state.SkipWithError("row not found");
      return;
    }
    benchmark::DoNotOptimize(st->ColumnText(0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadByPrimaryKey)->UseRealTime();

// One transition check and write per operation: BEGIN IMMEDIATE, the state read, the update and
// the commit (a WAL commit each), as every state change of a transfer costs.
void BM_UpdateTransferStatus(benchmark::State& state) {
  kwo::testing::TempDir dir;
  auto store = Store::Open(dir / "merchantd.sqlite");
  if (!store) {
    state.SkipWithError(store.error().what());
    return;
  }
  Transfer t;
  t.ID = newID("tr");
  t.MerchantID = "mrc_bench";
  t.WalletID = "wal_bench";
  t.Amount = 1;
  t.State = "pending";
  if (!(*store)->CreateTransfer(t)) {
    state.SkipWithError("create failed");
    return;
  }
  uint64_t fee = 1;
  for (auto _ : state) {
    // The state goes from "pending" to "pending", so the expected state still holds on the next
    // pass and one row serves the whole run. The fee rises by one each time (1, 2, 3), so the row
    // written differs from the one before.
    if (!(*store)->UpdateTransferStatus(t.ID, "pending", "pending", "", "", fee++, 0, Time{})) {
      state.SkipWithError("update failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateTransferStatus)->UseRealTime();

}  // namespace
}  // namespace kwo::product::store
