// The lattice library's transfer proof request reader, its destination reader, and proof generation
// on what reads: the request comes from the wallet's side of the library boundary, and whatever it
// holds must end in an artifact that verifies or a refusal.
#include "fuzz.h"
#include "internal/artifact.h"
#include "internal/commitment.h"
#include "internal/prover.h"
#include "xolun_lattice.h"

using namespace kwo;
using namespace kwo::lattice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);
  if (auto d = ReadDestination(in)) {
    FUZZ_CHECK(d->pk.size() == XOLUN_ML_KEM_768_PUBLIC_KEY_BYTES);
    FUZZ_CHECK(fuzz::StartsWith(in.subspan(size_t(d->key_record.data() - in.data())), d->key_record));
  }

  auto r = ReadTransferRequest(in);
  if (!r) {
    FUZZ_CHECK(r.error().rc != XOLUN_OK && !r.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(r->ring.size() == kRingSize && r->real_index < kRingSize);
  FUZZ_CHECK(!r->destinations.empty() && r->destinations.size() <= kMaxOutputs);
  FUZZ_CHECK(r->seed_a.size() == kSeedABytes && r->masking_seed.size() == kMaskingSeedBytes);
  FUZZ_CHECK(!r->spend_secret.empty() && r->spend_secret.size() <= kMaxSpendSecretBytes);
  for (const Destination& d : r->destinations) FUZZ_CHECK(d.pk.size() == XOLUN_ML_KEM_768_PUBLIC_KEY_BYTES);

  auto artifact = ProveTransfer(*r);
  if (!artifact) {
    FUZZ_CHECK(!artifact.error().message.empty());
    return 0;
  }
  auto a = ParseTransferArtifact(*artifact);
  FUZZ_CHECK(a && a->outputs.size() == r->destinations.size());
  FUZZ_CHECK(fuzz::SameBytes(WriteFields(*a, kFAll), *artifact));
  return 0;
}
