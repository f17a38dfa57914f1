// The public wallet page: putting the document together (fixed pieces, escaped marker texts, the
// meta block) and a GET "/wallet" through the whole front, parsed from memory so no socket cost is
// counted (the rate-limit bucket write of every request is).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "front_rig.h"
#include "http/server.h"
#include "net/conn.h"
#include "product/web/wallet_page.h"

namespace kwo::product::web {
namespace {

void BM_WalletPageAssemble(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = consumerWalletLiteHTMLR1C18();
    bytes += page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_WalletPageAssemble);

struct WalletPageBench : FrontRig {
  WalletPageBench() {
    if (!openService(false)) return;
    openFront();
  }
};
using Run = RunRig<WalletPageBench>;

void BM_WalletPageGET(benchmark::State& state) {
  ServeEachIteration(state, *Run::rig, "GET /wallet HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}
BENCHMARK(BM_WalletPageGET)->Setup(Run::SetUp)->Teardown(Run::TearDown)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kwo::product::web
