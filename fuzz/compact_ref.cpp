// Compact references (version 20) as received, rebuilt against an output set that holds the ring
// members of the seed corpus: gidx 977*j serves member j of the first ring, 100000 + 977*j member j of
// the second.
#include "support/wire_xolun_fixture.h"
#include "fuzz.h"
#include "wire/xolun/compact_ref.h"
#include "wire/xolun/native_tx.h"

using namespace kwo;

namespace {

wire::testfx::MapResolver& Outputs() {
  static wire::testfx::MapResolver* res = [] {
    auto* r = new wire::testfx::MapResolver;
    for (uint32_t j = 0; j < 64; ++j) {
      r->Put(977ull * j, wire::testfx::Commitment(1000 + j));
      r->Put(100000ull + 977ull * j, wire::testfx::Commitment(2000 + j));
    }
    return r;
  }();
  return *res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);
  auto d = wire::parseXolunTxV3CompactRefWithVersion(in, wire::DefaultXolunNativeDecodeLimits());
  if (!d) return 0;
  const wire::XolunNativeTxV1& tx = d->Tx;
  FUZZ_CHECK(fuzz::SameBytes(tx.SerializeFull(), in.first(d->Consumed)));
  auto rebuilt = wire::ReconstructXolunCompactReferenceArtifactR1C20(tx, &Outputs());
  if (!rebuilt) return 0;
  const auto& s = rebuilt->Summary;
  const auto& p = *tx.CompactRef;
  // The rebuilt artifact holds exactly the rings the transaction named, and stripping it again gives the
  // same binding.
  FUZZ_CHECK(s.InputRings == p.RingCommitmentHashes);
  FUZZ_CHECK(s.LinkingTagHashes.size() == tx.Vin.size());
  for (size_t i = 0; i < tx.Vin.size(); ++i) FUZZ_CHECK(s.LinkingTagHashes[i] == tx.Vin[i].KeyImage);
  auto again = wire::StripXolunArtifactInputRingsR1C20(rebuilt->Artifact);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->Payload.FullArtifactHash == p.FullArtifactHash);
  FUZZ_CHECK(again->Payload.RingCommitmentHashes == p.RingCommitmentHashes);
  return 0;
}
