// The automatic preparation workflow's recurring costs on the scripted node and ring wallet.
//
// BM_PreparationWorkflowRoundTrip: one stored workflow document written and read back.
// BM_RecoverIdle: the recovery check that every quote and send runs, on a wallet with nothing
// preparing, over N stored transfers of the merchant (the check walks the merchant's transfers).
// BM_AdvanceWaiting: one advance step of a stage still inside its grace: the workflow read from
// the job row, the node's status read on loopback, and no write (the waiting message is unchanged).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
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
using product::testing::FakeNodeReply;
using product::testing::FakeRingWallet;

autoPreparationWorkflow sampleWorkflow(int64_t sentAt) {
  autoPreparationWorkflow wf;
  wf.Version = std::string(kPrepareSendVersion);
  wf.FinalToAddress = "kwo1qexampleexampleexampleexampleexample";
  wf.FinalAmount = 300000000;
  wf.FeeMode = "auto";
  wf.FeeSafety = 1.1;
  wf.MaxAutoFee = 500000;
  wf.Stage = 2;
  wf.LastPreparationTxID = std::string(64, 'a');
  wf.LastPreparationFee = 1500;
  wf.LastPreparationVWeight = 4000;
  wf.LastPreparationInputs = 8;
  wf.LastPreparationSentAt = sentAt;
  wf.SelectionSkip = 3;
  wf.MaxPreparationFee = 500000;
  wf.MaxWorkflowFee = 1000000;
  return wf;
}

void BM_PreparationWorkflowRoundTrip(benchmark::State& state) {
  const autoPreparationWorkflow wf = sampleWorkflow(1767323045);
  for (auto _ : state) {
    auto back = unmarshalPreparationWorkflow(marshalPreparationWorkflow(wf));
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreparationWorkflowRoundTrip);

struct Engine {
  fs::path dir;
  FakeNode node;
  FakeRingWallet ring;
  std::optional<product::testing::ScriptedEngine> e;
  std::string error;

  Engine() : dir(product::testing::ScratchDir()) {
    console::SetSinkForTest([](const std::string&) {});
    auto opened = product::testing::OpenScriptedEngine(dir, node, ring);
    if (opened) e = std::move(*opened);
    else error = opened.error().message();
  }
  ~Engine() {
    e.reset();
    console::SetSinkForTest(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  store::Transfer transfer(std::string_view st) {
    store::Transfer t;
    t.ID = store::newID("tr");
    t.MerchantID = e->merchant;
    t.WalletID = e->wallet.ID;
    t.ToAddress = "kwo1qexample";
    t.Amount = 1000;
    t.Fee = 1000;
    t.State = std::string(st);
    return t;
  }
};

void BM_RecoverIdle(benchmark::State& state) {
  Engine g;
  if (!g.e) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  Service& s = *g.e->svc;
  const char* states[] = {"confirmed", "pending", "failed", "canceled"};
  (void)s.Store().WithTransaction([&]() -> Status {
    for (int i = 0; i < state.range(0); ++i) KWO_TRY(s.Store().CreateTransfer(g.transfer(states[i % 4])));
    return Ok();
  });
  for (auto _ : state) {
    auto found = s.recoverPreparationIfNeeded(g.e->merchant, g.e->wallet.ID, "");
    if (found) {
      state.SkipWithError("a preparation was found");
      break;
    }
  }
}
BENCHMARK(BM_RecoverIdle)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdvanceWaiting(benchmark::State& state) {
  Engine g;
  if (!g.e) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  Service& s = *g.e->svc;
  g.node.Script("gettxstatus", {FakeNodeReply::Result({{"state", "accepted"}, {"location", "mempool_v21"},
                                                       {"txid", "t"}, {"confirmations", 0}})});
  store::Transfer t = g.transfer("preparing");
  // Sent "in the future": the age stays 0, so every step finds the stage inside its grace.
  const int64_t sentAt = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count() + 1000000;
  const autoPreparationWorkflow wf = sampleWorkflow(sentAt);
  if (!s.Store().CreateTransfer(t)) {
    state.SkipWithError("store");
    return;
  }
  s.Store().RecordPreparationJob(t.MerchantID, t.WalletID, t.ID, "preparing", wf.FinalAmount, 8, 4000,
                                 wf.LastPreparationTxID, marshalPreparationWorkflow(wf));
  if (Status st = s.advancePreparingTransfer(t); !st) {  // writes the waiting message once
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  t = s.Store().GetTransfer(t.ID).value().value();
  for (auto _ : state) {
    Status st = s.advancePreparingTransfer(t);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_AdvanceWaiting)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kwo::product::service
