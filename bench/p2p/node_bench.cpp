// The node's per-message admission (one policy's buckets and window counts) and the peer list view
// the RPC serves, at the largest peer count a node keeps.
#include <benchmark/benchmark.h>

#include <string>

#include "base/timefmt.h"
#include "net/conn.h"
#include "p2p/node.h"
#include "p2p/policy.h"

using namespace kwo;

namespace {

// One message per 10 ms of clock: every call refills the buckets, none is ever refused for lack of
// tokens, so the figure is the whole admission path.
void BM_PolicyAllow(benchmark::State& state) {
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  params::ChainParams p;
  auto pp = p2p::newPeerPolicy(&p, clock);
  const char* cmds[] = {"inv", "tx", "version", "getdata"};
  size_t i = 0;
  for (auto _ : state) {
    clock.Advance(std::chrono::milliseconds(10));
    benchmark::DoNotOptimize(pp->allow(200, cmds[i++ & 3]));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PolicyAllow);

void BM_PeersSnapshot125(benchmark::State& state) {
  params::ChainParams p;
  auto conn = std::make_shared<net::BufferConn>(Bytes{});
  auto n = p2p::NewNode(&p, nullptr, nullptr, "", "", {}, 0);
  for (int i = 0; i < 125; ++i) {
    const std::string addr = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":9000";
    n->registerPeer(addr, conn, i % 3 == 0, p2p::ip24Of(addr), p2p::newPeerPolicy(&p));
  }
  for (auto _ : state) benchmark::DoNotOptimize(n->PeersSnapshot());
  state.SetItemsProcessed(int64_t(state.iterations()));
  for (const auto& a : n->PeerAddrs()) n->unregisterPeer(a, conn.get());
}
BENCHMARK(BM_PeersSnapshot125)->Unit(benchmark::kMicrosecond);

}  // namespace
