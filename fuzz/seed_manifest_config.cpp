// The seed-manifest configuration file as the signing commands read it: the seed list is always
// sorted, free of repeats and of entries without a port; a manifest built from it reads back from
// its file form unchanged and verifies with the signing key (or has expired).
#include <algorithm>

#include "base/error.h"
#include "cmd/kwo/rollout_cmds.h"
#include "cmd/kwo/seed_manifest_cmds.h"
#include "crypto/signature.h"
#include "fuzz.h"
#include "p2p/seed_manifest.h"

using namespace kwo;

namespace {

const crypto::Dilithium2KeyPair& Key() {
  static const crypto::Dilithium2KeyPair kp = [] {
    auto k = crypto::Dilithium2KeyGenDeterministic(Bytes(32, 0x33));
    FUZZ_CHECK(k.has_value());
    return *k;
  }();
  return kp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = cmd::decodeSeedManifestConfig(fuzz::Text(data, size));
  if (!cfg) return 0;
  const auto seeds = cmd::normalizeSeedList(cmd::configSeedCandidates(*cfg));
  FUZZ_CHECK(std::is_sorted(seeds.begin(), seeds.end()));
  FUZZ_CHECK(std::adjacent_find(seeds.begin(), seeds.end()) == seeds.end());
  FUZZ_CHECK(cmd::normalizeSeedList(seeds) == seeds);

  const auto at = std::chrono::system_clock::from_time_t(1'800'000'000);
  auto m = cmd::buildManifestFromConfig(Key().Priv, *cfg, at);
  if (!m) return 0;
  FUZZ_CHECK(m->Seeds == seeds && !seeds.empty());
  FUZZ_CHECK(m->Version >= 1);
  auto back = p2p::DecodeSeedManifest(cmd::encodeSignedManifestFile(*m));
  FUZZ_CHECK(back.has_value() && *back == *m);
  auto st = cmd::verifyManifestLocal({Key().Pub}, m->Network, *m, at);
  FUZZ_CHECK(st || Is(st.error(), p2p::ErrManifestExpired));
  return 0;
}
