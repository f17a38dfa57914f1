// One load-change-save cycle of the pool file as every pool command and every mined block runs it:
// lock, load, submit one share, save (fsync and rename), unlock, on a file already holding the
// 4,096-share cap and 100 workers. Reports the time per cycle.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "addr/addr.h"
#include "kwopool/pool.h"
#include "params/params.h"

namespace {

using namespace kwo;

std::string Addr(const params::ChainParams& p, int i) {
  addr::RingAddress a;
  a.MLKEMPub.assign(1184, uint8_t(i));
  a.MLKEMPub[1] = uint8_t(i >> 8);
  return *addr::EncodeRingAddress(&p, a);
}

void BM_SubmitShareCycle(benchmark::State& state) {
  char tmpl[] = "/tmp/kwo-bench-pool-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/pool/pool-config.json";
  const params::ChainParams p = params::Active(std::string(params::Mainnet));
  kwopool::Config cfg = *kwopool::DefaultConfig(Addr(p, 0));
  std::vector<kwopool::Worker> workers;
  for (int i = 1; i <= 100; ++i) workers.push_back(*cfg.RegisterWorker("rig-" + std::to_string(i), Addr(p, i), 1));
  for (int i = 0; i < 4096; ++i) {
    const auto& w = workers[size_t(i) % workers.size()];
    (void)cfg.SubmitShare({w.ID, w.Token, "seed-" + std::to_string(i), 1}, uint64_t(i)).value();
  }
  if (!kwopool::Save(path, cfg)) state.SkipWithError("save failed");
  const size_t bytes = std::filesystem::file_size(path);

  uint64_t n = 0;
  for (auto _ : state) {
    auto lock = kwopool::LockPoolFile(path);
    auto loaded = kwopool::Load(path);
    if (!lock || !loaded) {
      state.SkipWithError("load failed");
      break;
    }
    const uint64_t i = n++;
    const auto& w = loaded->Workers[1 + i % 100];
    auto share = loaded->SubmitShare({w.ID, w.Token, "bench-" + std::to_string(i), 1}, i);
    if (!share || !kwopool::Save(path, *loaded)) {
      state.SkipWithError("cycle failed");
      break;
    }
  }
  state.counters["file_bytes"] = double(bytes);
  state.SetItemsProcessed(int64_t(state.iterations()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SubmitShareCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
