// The seed manifest reader, as a node reads a fetched body or its cache file: a document that
// decodes re-encodes in the file form and decodes to the same fields; its canonical payload is the
// compact form of the same fields with the seeds sorted and the scheme forced; verification with a
// fixed trusted key never throws, and a manifest it accepts stops verifying once a seed is added.
#include <algorithm>

#include "fuzz.h"
#include "p2p/seed_manifest.h"
#include "seed_key.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = p2p::DecodeSeedManifest(fuzz::Text(data, size));
  if (!m) return 0;
  auto again = p2p::DecodeSeedManifest(p2p::EncodeSeedManifestIndent(*m));
  FUZZ_CHECK(again.has_value() && *again == *m);

  auto payload = p2p::canonicalSeedManifestPayload(*m);
  FUZZ_CHECK(payload.has_value());
  FUZZ_CHECK(payload->find('\n') == std::string::npos);  // compact: a newline in a string is escaped
  auto env = p2p::DecodeSeedManifest(*payload);
  FUZZ_CHECK(env.has_value());
  p2p::SignedSeedManifest want = *m;
  std::sort(want.Seeds.begin(), want.Seeds.end());
  want.SignatureScheme = "dilithium2";
  want.Signature.clear();
  FUZZ_CHECK(*env == want);

  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  if (p2p::verifySeedManifest({fuzz::TrustedSeedKey()}, "mainnet", *m, now)) {
    p2p::SignedSeedManifest extended = *m;
    extended.Seeds.push_back("198.18.0.99:1");
    FUZZ_CHECK(!p2p::verifySeedManifest({fuzz::TrustedSeedKey()}, "mainnet", extended, now));
  }
  return 0;
}
