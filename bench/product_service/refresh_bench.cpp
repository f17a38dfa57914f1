// One refresh sweep as the background pass makes it: every pending transfer of a merchant asked
// about once at the scripted node on loopback (one status read each), its row written back and
// its wallet record updated. The figure is the engine's cost per sweep of 1,000 transfers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/console.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "product/support/fake_node.h"
#include "product/support/fake_ring_wallet.h"
#include "product/support/scripted_engine.h"

namespace kwo::product::service {
namespace {

using product::testing::FakeNode;
using product::testing::FakeNodeReply;
using product::testing::FakeRingWallet;

void BM_RefreshSweepPending(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::filesystem::path dir = product::testing::ScratchDir();
  console::SetSinkForTest([](const std::string&) {});
  FakeNode node;
  node.Script("gettxstatus", {FakeNodeReply::Result({{"state", "accepted"}, {"location", "mempool_v21"}})});
  FakeRingWallet ring;
  auto engine = product::testing::OpenScriptedEngine(dir, node, ring);
  if (!engine) {
    state.SkipWithError(engine.error().message().c_str());
    return;
  }
  Service& svc = *engine->svc;
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) {
    store::Transfer t;
    t.ID = store::newID("tr");
    t.MerchantID = engine->merchant;
    t.WalletID = engine->wallet.ID;
    t.Amount = 1000;
    char txid[65];
    std::snprintf(txid, sizeof txid, "%064zx", i + 1);
    t.TxID = txid;
    t.State = "pending";
    t.CreatedAt = t.UpdatedAt = std::chrono::system_clock::now();
    if (!svc.Store().CreateTransfer(t)) {
      state.SkipWithError("create transfer");
      return;
    }
    ids.push_back(t.ID);
  }
  for (auto _ : state) {
    for (const std::string& id : ids) {
      store::WorkflowOutcome out = svc.RefreshTransfer(engine->merchant, id);
      if (out.error) {
        state.SkipWithError(out.error->message().c_str());
        return;
      }
    }
  }
  state.counters["transfers"] = static_cast<double>(n);
  engine->svc.reset();
  console::SetSinkForTest(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RefreshSweepPending)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kwo::product::service
