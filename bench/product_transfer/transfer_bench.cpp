// One server-side send as the transfer route makes it: the claim of the transfer row, the quote,
// the wallet build, the input reservations, the broadcast with its read-back, and the outcome with
// its event.
//
// BM_CreateTransferScripted: the scripted node on loopback and the scripted ring wallet, so the
// figure is the engine's own cost (store writes, two node round trips on loopback). Between
// iterations, untimed, the spent output is unfrozen and its reservation released, so every
// iteration spends the same output.
// BM_CreateTransferRealNode: one coin through the real ring wallet (proofs by the stand-in library)
// against a running `kwo node`; set KWO_BENCH_SEND_RPC (the node's RPC URL), KWO_BENCH_SEND_TOKEN
// (its token), KWO_BENCH_SEND_WALLET (a directory holding a copy of a funded wallet's files, synced)
// and KWO_BENCH_SEND_TO (a recipient address); skipped without. Each iteration spends another
// output, so it runs a few iterations only.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/console.h"
#include "base/hex.h"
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

void BM_CreateTransferScripted(benchmark::State& state) {
  const fs::path dir = product::testing::ScratchDir();
  console::SetSinkForTest([](const std::string&) {});
  FakeNode node;
  node.Script("sendrawxolunnativetransaction",
              {FakeNodeReply::Result({{"accepted", true}, {"state", "accepted"}, {"txid", "x"}, {"wtxid", "w"}})});
  node.Script("gettxstatus", {FakeNodeReply::Result({{"state", "accepted"}, {"location", "mempool_v21"}})});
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
  ring.ScriptDiagnosis(d);
  const params::ChainParams p = params::Active("mainnet");
  CreateTransferRequest req;
  req.WalletID = w.ID;
  req.ToAddress = wallet::GenerateRingWalletConfig(&p).value().Address;
  req.Amount = 100000000;
  uint64_t n = 0;
  for (auto _ : state) {
    req.IdempotencyKey = "bench-" + std::to_string(++n);
    store::WorkflowOutcome out = s.CreateTransfer(m, req);
    if (out.error || !out.transfer) {
      state.SkipWithError(out.error ? out.error->message().c_str() : "no transfer");
      break;
    }
    state.PauseTiming();
    (void)ring.ClearRingWalletFrozenForTx(w.WalletDir, HexDecode32(out.transfer->TxID).value());
    s.Store().UpdateReservationsForTransfer(out.transfer->ID, "released");
    state.ResumeTiming();
  }
  engine->svc.reset();
  console::SetSinkForTest(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_CreateTransferScripted)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CreateTransferRealNode(benchmark::State& state) {
  const char* rpc = std::getenv("KWO_BENCH_SEND_RPC");
  const char* token = std::getenv("KWO_BENCH_SEND_TOKEN");
  const char* walletDir = std::getenv("KWO_BENCH_SEND_WALLET");
  const char* to = std::getenv("KWO_BENCH_SEND_TO");
  if (!rpc || !walletDir || !to) {
    state.SkipWithError("set KWO_BENCH_SEND_RPC, KWO_BENCH_SEND_WALLET and KWO_BENCH_SEND_TO");
    return;
  }
  const fs::path dir = product::testing::ScratchDir();
  console::SetSinkForTest([](const std::string&) {});
  Config cfg;
  cfg.DBPath = (dir / "merchantd.sqlite").string();
  cfg.WalletsRoot = (dir / "wallets").string();
  cfg.RPCURL = rpc;
  if (token) cfg.RPCToken = token;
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
    store::WorkflowOutcome out = s.CreateTransfer(m, req);
    if (out.error || !out.transfer) {
      state.SkipWithError(out.error ? out.error->message().c_str() : "no transfer");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  svc->reset();
  console::SetSinkForTest(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_CreateTransferRealNode)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kwo::product::service
