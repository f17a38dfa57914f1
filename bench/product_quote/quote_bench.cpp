// One transfer quote as the quote route makes it: the wallet sync, the node's estimate, the
// merchant's fee statistics over its stored transfers, the wallet's trial builds and the policy.
//
// BM_QuoteScripted: the scripted node on loopback and the scripted ring wallet, with 10,000 stored
// transfers of the merchant, so the figure is the engine's own cost and how it grows with history.
// BM_QuoteRealNode: the same quote through the real ring wallet against a running `kwo node`; run
// it with KWO_BENCH_QUOTE_RPC (the node's RPC URL) and KWO_BENCH_QUOTE_WALLET (a directory holding
// a copy of a funded wallet's files) and KWO_BENCH_QUOTE_TO (a recipient address); skipped without.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/console.h"
#include "params/params.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "product/support/fake_node.h"
#include "product/support/fake_ring_wallet.h"
#include "product/support/scripted_engine.h"
#include "wallet/ringwallet.h"

namespace kwo::product::service {
namespace {

namespace fs = std::filesystem;
using product::testing::FakeNode;
using product::testing::FakeNodeReply;
using product::testing::FakeRingWallet;

void BM_QuoteScripted(benchmark::State& state) {
  const fs::path dir = product::testing::ScratchDir();
  console::SetSinkForTest([](const std::string&) {});
  FakeNode node;
  node.Script("estimatefee", {FakeNodeReply::Result({{"fee_per_kb", 1000},
                                                     {"fee_quote",
                                                      {{"min_relay_per_kb", 1000},
                                                       {"target_p75_per_kb", 1000},
                                                       {"mempool_bytes", 4096},
                                                       {"congestion_mult", 1.0},
                                                       {"final_per_kb", 1000}}},
                                                     {"min_relay_feerate", 1},
                                                     {"ring_policy",
                                                      {{"cost_to_weight", 4},
                                                       {"max_tx_vweight", 75000000},
                                                       {"max_tx_cost", 9}}}})});
  FakeRingWallet ring;
  auto engine = product::testing::OpenScriptedEngine(dir, node, ring);
  if (!engine) {
    state.SkipWithError(engine.error().message().c_str());
    return;
  }
  Service& s = *engine->svc;
  const std::string& m = engine->merchant;
  const store::WalletRecord& w = engine->wallet;
  wallet::AutoFeeDiagnostics d;
  d.SuggestedFee = 4000;
  d.VWeight = 40000;
  d.InputCount = 1;
  d.OutputCount = 2;
  d.RingSize = 64;
  ring.ScriptDiagnosis(d);
  const char* states[] = {"confirmed", "pending", "failed", "canceled"};
  (void)s.Store().WithTransaction([&]() -> Status {
    for (int i = 0; i < state.range(0); ++i) {
      store::Transfer t;
      t.ID = store::newID("tr");
      t.MerchantID = m;
      t.WalletID = w.ID;
      t.Amount = 1000;
      t.Fee = 1000 + static_cast<uint64_t>(i % 97);
      t.State = states[i % 4];
      KWO_TRY(s.Store().CreateTransfer(t));
    }
    return Ok();
  });
  const params::ChainParams p = params::Active("mainnet");
  CreateTransferRequest req;
  req.WalletID = w.ID;
  req.ToAddress = wallet::GenerateRingWalletConfig(&p).value().Address;
  req.Amount = 100000000;
  for (auto _ : state) {
    auto q = s.QuoteTransfer(m, req);
    if (!q || !q->CanSend) {
      state.SkipWithError(q ? q->BlockingReason.c_str() : q.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(q);
  }
  engine->svc.reset();
  console::SetSinkForTest(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_QuoteScripted)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuoteRealNode(benchmark::State& state) {
  const char* rpc = std::getenv("KWO_BENCH_QUOTE_RPC");
  const char* walletDir = std::getenv("KWO_BENCH_QUOTE_WALLET");
  const char* to = std::getenv("KWO_BENCH_QUOTE_TO");
  if (!rpc || !walletDir || !to) {
    state.SkipWithError("set KWO_BENCH_QUOTE_RPC, KWO_BENCH_QUOTE_WALLET and KWO_BENCH_QUOTE_TO");
    return;
  }
  const fs::path dir = product::testing::ScratchDir();
  console::SetSinkForTest([](const std::string&) {});
  Config cfg;
  cfg.DBPath = (dir / "merchantd.sqlite").string();
  cfg.WalletsRoot = (dir / "wallets").string();
  cfg.RPCURL = rpc;
  auto svc = NewService(cfg);
  if (!svc) {
    state.SkipWithError(svc.error().message().c_str());
    return;
  }
  Service& s = **svc;
  const std::string m = s.RegisterMerchant({"Shop", ""}).value().Merchant.ID;
  const store::Time now = std::chrono::system_clock::now();
  const store::WalletRecord w{store::newID("wal"), m, "till", walletDir, "", "payment_intent",
                              "waiting_for_unlock", now, now};
  (void)s.Store().CreateWallet(w);
  CreateTransferRequest req;
  req.WalletID = w.ID;
  req.ToAddress = to;
  req.Amount = 100000000;
  for (auto _ : state) {
    auto q = s.QuoteTransfer(m, req);
    if (!q || !q->CanSend) {
      state.SkipWithError(q ? q->BlockingReason.c_str() : q.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(q);
  }
  svc->reset();
  console::SetSinkForTest(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_QuoteRealNode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kwo::product::service
