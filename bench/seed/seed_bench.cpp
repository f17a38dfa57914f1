// The seed tools' own work per manifest: building and signing one from a configuration of 64 seeds
// (what seed-manifest-sign and every reload of seed-manifest-serve do), and the local verification
// that seed-rollout-check runs for each endpoint with three trusted keys, the signer last.
#include <benchmark/benchmark.h>

#include <string>

#include "cmd/kwo/rollout_cmds.h"
#include "cmd/kwo/seed_manifest_cmds.h"
#include "crypto/signature.h"

namespace kwo::cmd {
namespace {

crypto::Dilithium2KeyPair Key(uint8_t tag) { return *crypto::Dilithium2KeyGenDeterministic(Bytes(32, tag)); }

seedManifestConfig Config() {
  seedManifestConfig c;
  c.Network = "kwo-mainnet";
  c.TTL = "72h";
  for (int i = 0; i < 64; ++i) c.Seeds.push_back("seed-" + std::to_string(63 - i) + ".example.org:33444");
  return c;
}

void BM_BuildManifest64(benchmark::State& state) {
  const auto key = Key(1);
  const auto cfg = Config();
  for (auto _ : state) {
    auto m = buildManifestFromConfig(key.Priv, cfg, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildManifest64)->UseRealTime();

void BM_VerifyManifestLocal64(benchmark::State& state) {
  const auto signer = Key(1);
  const std::vector<Bytes> keys{Key(2).Pub, Key(3).Pub, signer.Pub};
  const auto now = std::chrono::system_clock::now();
  const auto m = *buildManifestFromConfig(signer.Priv, Config(), now);
  for (auto _ : state) {
    auto st = verifyManifestLocal(keys, "kwo-mainnet", m, now);
    if (!st) state.SkipWithError("manifest did not verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyManifestLocal64)->UseRealTime();

}  // namespace
}  // namespace kwo::cmd
