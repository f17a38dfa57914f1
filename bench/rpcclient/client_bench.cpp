/*
 * Measures the round trip of a block-count call from the RPC client to an RPC server in the same
 * process. The first benchmark thread to ask builds node, server and client; later runs, with one
 * thread or eight, reuse them and share the one client.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "rpc/server.h"
#include "rpcclient/client.h"
#include "support/node_fixture.h"

namespace {

using namespace kwo;

// One node, server and client for the whole program, shared by every benchmark thread.
struct World {
  chain::testing::Node n;
  std::unique_ptr<rpc::Server> srv;
  std::shared_ptr<rpcclient::Client> client;
  World() {
    srv = rpc::New("127.0.0.1:0", n.chain.get(), nullptr, nullptr, n.db.get(), "");
    if (!srv->Start()) std::abort();
    client = rpcclient::Client::New("http://" + srv->ListenAddr() + "/", "", std::chrono::seconds(10));
  }
};

// Initialisation of a function-local static is thread-safe, so threads arriving together still get
// one World.
World& TheWorld() {
  static World* w = new World();
  return *w;
}

void BM_GetBlockCount(benchmark::State& state) {
  auto& w = TheWorld();
  const auto ctx = Context::Background();
  for (auto _ : state) {
    auto n = w.client->GetBlockCount(ctx);
    if (!n) {
      state.SkipWithError(n.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetBlockCount)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
