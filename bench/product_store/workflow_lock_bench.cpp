// Costs of the wallet workflow lease and of input reservations on a real file: one acquire and
// release of a free lease (its transaction, the job row's insert and update, the heartbeat
// thread's start and stop, the delete), reserving a 16-input transaction, and 8 threads
// contending for one wallet, where the poll interval decides the longest wait.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "product/store/ids.h"
#include "product/store/store.h"
#include "support/tempdir.h"

namespace kwo::product::store {
namespace {

void BM_WorkflowLeaseCycle(benchmark::State& state) {
  kwo::testing::TempDir dir;
  auto store = Store::Open(dir / "merchantd.sqlite");
  if (!store) {
    state.SkipWithError(store.error().what());
    return;
  }
  for (auto _ : state) {
    WorkflowOutcome out = (*store)->WithWalletWorkflowLock("wal_bench", "send", "", [](const WorkflowLease&) {
      return WorkflowOutcome{};
    });
    if (out.error) {
      state.SkipWithError(out.error->what());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkflowLeaseCycle)->UseRealTime();

void BM_CreateOutputReservations16(benchmark::State& state) {
  kwo::testing::TempDir dir;
  auto store = Store::Open(dir / "merchantd.sqlite");
  if (!store) {
    state.SkipWithError(store.error().what());
    return;
  }
  std::vector<wallet::store::OwnedOutput> inputs(16);
  uint64_t gidx = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& in : inputs) {
      in.GIDX = ++gidx;
      in.Amount = 1000;
      in.KeyImage.assign(32, uint8_t(gidx));
    }
    const std::string transfer = newID("tr");
    state.ResumeTiming();
    auto ids = (*store)->CreateOutputReservations("wal_bench", transfer, "att_bench", "ab", inputs,
                                                  std::chrono::minutes(30));
    if (ids.size() != inputs.size()) {
      state.SkipWithError("reservation refused");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateOutputReservations16)->Unit(benchmark::kMillisecond)->UseRealTime();

// 8 threads × 10 runs of a 1 ms workflow on one wallet; the argument is the poll interval in ms.
void BM_WorkflowLeaseContention8(benchmark::State& state) {
  kwo::testing::TempDir dir;
  StoreOptions opts;
  opts.leasePoll = std::chrono::milliseconds(state.range(0));
  opts.leaseWait = std::chrono::minutes(10);
  auto store = Store::Open(dir / "merchantd.sqlite", opts);
  if (!store) {
    state.SkipWithError(store.error().what());
    return;
  }
  constexpr int kThreads = 8, kRuns = 10;
  std::atomic<int64_t> longestNs{0};
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int r = 0; r < kRuns; ++r) {
          const auto asked = std::chrono::steady_clock::now();
          WorkflowOutcome out = (*store)->WithWalletWorkflowLock("wal_bench", "send", "", [&](const WorkflowLease&) {
            const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - asked).count();
            int64_t prev = longestNs.load();
            while (waited > prev && !longestNs.compare_exchange_weak(prev, waited)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return WorkflowOutcome{};
          });
          if (out.error) failures.fetch_add(1);
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  if (failures.load() != 0) state.SkipWithError("a run gave up waiting");
  state.SetItemsProcessed(state.iterations() * kThreads * kRuns);
  state.counters["longest_wait_ms"] = double(longestNs.load()) / 1e6;
}
BENCHMARK(BM_WorkflowLeaseContention8)->Arg(5)->Arg(250)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kwo::product::store
