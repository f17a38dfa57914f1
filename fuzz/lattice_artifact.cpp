// The lattice library's transfer-artifact reader and the whole verification behind it. The input is
// verified under the binding its own header names and with the verifier context of its own
// public-input hash, so that a changed artifact gets past the binding checks into the proof checks.
#include "fuzz.h"
#include "internal/artifact.h"
#include "internal/codec.h"
#include "internal/verify.h"

using namespace kwo;
using namespace kwo::lattice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);
  auto a = ParseTransferArtifact(in);
  if (!a) {
    FUZZ_CHECK(!VerifyTransferArtifact(in, VerifyBinding{}).valid());
    return 0;
  }
  // One byte form: what reads is what the writer makes of it.
  FUZZ_CHECK(WrittenSize(*a, kFAll) == in.size());
  FUZZ_CHECK(fuzz::SameBytes(WriteFields(*a, kFAll), in));
  FUZZ_CHECK(!a->outputs.empty());

  VerifyBinding b;
  if (auto h = ParseHeader(a->header)) {
    b.network_id = h->network_id;
    b.parameter_set = h->parameter_set;
    b.crs_id = h->crs_id;
    b.epoch = h->epoch;
  }
  const Bytes context = VerifierContext(PublicInputHash(*a));
  b.context = context;
  const Verdict v = VerifyTransferArtifact(in, b);
  if (!v.valid()) {
    FUZZ_CHECK(!v.reason().empty());
    return 0;
  }
  // An accepted artifact: every part reads and the values derived from it are its own.
  auto h = ParseHeader(a->header);
  FUZZ_CHECK(h && h->output_count == a->outputs.size() && a->outputs.size() <= kMaxOutputs);
  FUZZ_CHECK(fuzz::SameBytes(ComputeSizeProfile(*a), a->size_profile));
  FUZZ_CHECK(fuzz::SameBytes(ArtifactDigest(*a), a->digest));
  FUZZ_CHECK(ParseRing(a->ring) && ParseNativeProof(a->native_proof) && ParseFeeBlock(a->fee_block));
  for (ByteSpan o : a->outputs) FUZZ_CHECK(ParseOutput(o));
  // Bound to its context: any other context is refused.
  Bytes other = context;
  other.back() ^= 1;
  b.context = other;
  FUZZ_CHECK(!VerifyTransferArtifact(in, b).valid());
  return 0;
}
