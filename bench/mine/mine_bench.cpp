// The miner's nonce search (searchNonce) on 1, 2, 4 and all CPUs of the affinity mask. Each
// iteration scans the last 2^24 nonces of a header whose target no nonce meets in practice; the
// wrap then ends the search through its stop signal, so every iteration hashes the same count.
// items_per_second is hashes per second of wall time over all workers. BM_RingCoinbaseMint builds
// one ring coinbase mint; an attempt with a pool builds two (the trial and the real one) beside
// its template.
#include <benchmark/benchmark.h>

#include "addr/addr.h"
#include "cmd/kwo/mine.h"
#include "params/params.h"
#include "stealth/stealth.h"
#include "wallet/recipient.h"

namespace kwo {
namespace {

constexpr uint64_t kNonces = uint64_t(1) << 24;

void BM_MinerSearch(benchmark::State& state) {
  const params::ChainParams p = params::Active(std::string(params::Mainnet));
  const unsigned threads = state.range(0) == 0 ? cmd::minerThreadCount() : unsigned(state.range(0));
  pow::HeaderV1 h;
  h.Version = 1;
  h.PrevHash.fill(0x5a);
  h.MerkleRoot.fill(0xc3);
  h.Time = 1736640000;
  h.Bits = 0x1a00ffff;  // valid under the limit, about 2^48 hashes per hit
  for (auto _ : state) {
    Context stop = Context::WithCancel(Context::Background());
    auto r = cmd::searchNonce(
        h, p,
        [&](uint32_t) -> Result<uint32_t> {
          stop.Cancel();
          return h.Bits;
        },
        threads, stop, uint32_t((uint64_t(1) << 32) - kNonces));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kNonces));
  state.counters["threads"] = threads;
}
BENCHMARK(BM_MinerSearch)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RingCoinbaseMint(benchmark::State& state) {
  const params::ChainParams p = params::Active(std::string(params::Mainnet));
  const Bytes key = stealth::MLKEM768KeypairFromSeed(Bytes(64, 1)).value().public_key;
  const std::string address = addr::EncodeRingAddress(&p, addr::RingAddress{key}).value();
  for (auto _ : state) {
    auto mint = wallet::BuildRingCoinbaseMintTx(address, 5'000'000'000);
    if (!mint) state.SkipWithError(mint.error().message().c_str());
    benchmark::DoNotOptimize(mint);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RingCoinbaseMint);

}  // namespace
}  // namespace kwo
