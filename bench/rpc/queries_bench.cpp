// Cost of the reading methods on a warm store: a full 2,048-record output range, a 256-member
// decoy draw over a set that admits every candidate, and the status object. The methods are called
// directly (no HTTP) to time the work each reply does under the engine lock.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include <unistd.h>

#include "chain/chain.h"
#include "chain/engine_lock.h"
#include "chainstate/chainstate.h"
#include "chainstate/outset.h"
#include "params/params.h"
#include "rpc/methods.h"
#include "rpc/server.h"
#include "store/store.h"

using namespace kwo;

namespace {

constexpr uint64_t kOutputs = 4096;

struct World {
  std::string dir;
  params::ChainParams params = params::Active(std::string(params::Mainnet));
  std::unique_ptr<store::DB> db;
  std::unique_ptr<chain::Chain> chain;
  rpc::Server srv;

  World() {
    char tmpl[] = "/tmp/kwo-bench-rpc-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    auto d = store::OpenWithBackend(dir, {.Backend = "rocksdb", .SyncMode = "fast"});
    if (!d) std::abort();
    db = std::make_unique<store::DB>(std::move(*d));
    chain = chain::NewChain(db.get(), &params);
    {
      chain::WriterLock lock(chain->engineMu);
      auto& os = *chain->RingState->OutSet;
      store::Batch b;
      for (uint64_t g = 0; g < kOutputs; ++g) {
        wire::TxOutXolunNative out;
        out.OneTimePub[0] = uint8_t(g);
        out.OneTimePub[1] = uint8_t(g >> 8);
        out.Commitment[0] = uint8_t(g);
        out.Commitment[1] = uint8_t(g >> 8);
        out.Commitment[2] = 1;
        out.ECDHInfo = Bytes(64, uint8_t(g));
        chainstate::OutMeta m;
        m.Height = uint32_t(g / 4);
        m.TxID[0] = uint8_t(g);
        if (!os.PutOutput(&b, g, out, m)) std::abort();
      }
      os.setOutCountBatch(&b, kOutputs);
      if (!os.WriteBatch(b)) std::abort();
    }
    srv.Chain = chain.get();
    srv.DB = db.get();
  }
  ~World() {
    chain.reset();
    (void)db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& TheWorld() {
  static World w;
  return w;
}

void call(benchmark::State& state, rpc::MethodFn fn, const nlohmann::json& params) {
  World& w = TheWorld();
  rpc::Params p(params);
  for (auto _ : state) {
    auto r = fn(w.srv, p);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_RpcOutputsRange2048(benchmark::State& state) {
  call(state, rpc::getoutputsrange, nlohmann::json::array({100, 2048}));
  state.SetItemsProcessed(int64_t(state.iterations()) * 2048);
}
BENCHMARK(BM_RpcOutputsRange2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts the index draws of the sampler (with no head the age filter draws nothing).
struct DrawCounter {
  uint64_t draws = 0;
  DrawCounter() {
    rpc::DecoyRandSeam() = [this](uint64_t n) {
      ++draws;
      return wallet::decoy::CryptoRandUint64(n);
    };
  }
  ~DrawCounter() { rpc::DecoyRandSeam() = nullptr; }
};

// With no head the age filter passes every candidate, so the draws beyond 256 are the repeats.
void BM_RpcDecoys256(benchmark::State& state) {
  DrawCounter dc;
  call(state, rpc::getdecoys, nlohmann::json::array({256}));
  state.SetItemsProcessed(int64_t(state.iterations()) * 256);
  state.counters["draws_per_call"] = double(dc.draws) / double(state.iterations());
}
BENCHMARK(BM_RpcDecoys256)->Unit(benchmark::kMillisecond)->UseRealTime();

// The longest call: every index but 200 excluded, so it spends all 196,608 draws and fails.
void BM_RpcDecoys256Exhausted(benchmark::State& state) {
  World& w = TheWorld();
  nlohmann::json ex = nlohmann::json::array();
  for (uint64_t g = 200; g < kOutputs; ++g) ex.push_back(g);
  const nlohmann::json params = nlohmann::json::array({256, ex});
  rpc::Params p(params);
  DrawCounter dc;
  for (auto _ : state) {
    auto r = rpc::getdecoys(w.srv, p);
    benchmark::DoNotOptimize(r);
  }
  state.counters["draws_per_call"] = double(dc.draws) / double(state.iterations());
}
BENCHMARK(BM_RpcDecoys256Exhausted)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RpcStatus(benchmark::State& state) { call(state, rpc::getstatus, nlohmann::json::array()); }
BENCHMARK(BM_RpcStatus)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
