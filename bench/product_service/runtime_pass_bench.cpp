// One background runtime pass over 100 merchants with five server-held wallets each, against the
// scriptable node on loopback and the scripted ring wallet: every wallet is scanned and its status
// read, so the figure is the pass's own cost per round (listings, scans, status fingerprints).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/console.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "product/support/fake_node.h"
#include "product/support/fake_ring_wallet.h"
#include "product/support/scripted_engine.h"

namespace kwo::product::service {
namespace {

namespace fs = std::filesystem;
using product::testing::FakeNode;
using product::testing::FakeRingWallet;

void BM_RuntimePass100Merchants(benchmark::State& state) {
  const fs::path dir = product::testing::ScratchDir();
  console::SetSinkForTest([](const std::string&) {});
  FakeNode node;
  FakeRingWallet ring;
  Config cfg;
  cfg.DBPath = (dir / "merchantd.sqlite").string();
  cfg.WalletsRoot = (dir / "wallets").string();
  cfg.RPCURL = node.URL();
  cfg.ringWallet = &ring;
  auto svc = NewService(cfg);
  if (!svc) {
    state.SkipWithError(svc.error().message().c_str());
    return;
  }
  Service& s = **svc;
  const store::Time now = std::chrono::system_clock::now();
  for (int m = 0; m < 100; ++m) {
    const std::string merchant = s.RegisterMerchant({"Shop " + std::to_string(m), ""}).value().Merchant.ID;
    for (int w = 0; w < 5; ++w) {
      store::WalletRecord rec{store::newID("wal"), merchant, "till", (dir / "wallets" / merchant / std::to_string(w)).string(),
                              "", "payment_intent", "waiting_for_unlock", now, now};
      rec.Address = ring.AddWallet(rec.WalletDir);
      ring.AddOutputs(rec.WalletDir, {FakeRingWallet::NoteOutput(uint64_t(m * 5 + w + 1), 1, 1000000000)});
      (void)s.Store().CreateWallet(rec);
    }
  }
  for (auto _ : state) s.processCommercialRuntimePass(Context::Background());
  const RuntimeState rt = s.snapshotRuntime();
  state.counters["wallets"] = double(rt.WalletsSynced);
  svc->reset();
  console::SetSinkForTest(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_RuntimePass100Merchants)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kwo::product::service
