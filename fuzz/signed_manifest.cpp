// A fetched manifest as seed-rollout-check judges it: decoded, then verified with a fixed trusted
// key at a fixed time. Verification never throws, and a manifest it accepts stops verifying once a
// seed is added or the network changes.
#include "cmd/kwo/rollout_cmds.h"
#include "fuzz.h"
#include "p2p/seed_manifest.h"
#include "seed_key.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = p2p::DecodeSeedManifest(fuzz::Text(data, size));
  if (!m) return 0;
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  const std::vector<Bytes> keys{fuzz::TrustedSeedKey()};
  auto st = cmd::verifyManifestLocal(keys, m->Network, *m, now);
  if (!st) return 0;
  auto more = *m;
  more.Seeds.push_back("added.example:33444");
  FUZZ_CHECK(!cmd::verifyManifestLocal(keys, m->Network, more, now));
  FUZZ_CHECK(!cmd::verifyManifestLocal(keys, m->Network + "x", *m, now));
  return 0;
}
