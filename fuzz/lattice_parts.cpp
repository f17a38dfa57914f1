// The lattice library's strict protobuf reader and the readers of an artifact's parts: membership
// commitments (also through xolun_validate_membership_commitment_v19), header, encrypted output,
// fee block, transcript alignment record, ring and native proof. The strict reader admits one byte
// form per message, so every part that reads must be exactly what the writer makes of it.
#include "fuzz.h"
#include "internal/artifact.h"
#include "internal/codec.h"
#include "internal/commitment.h"
#include "internal/labels.h"
#include "xolun_lattice.h"

using namespace kwo;
using namespace kwo::lattice;

namespace {

Bytes Rewrite(const std::vector<PbField>& fields) {
  Bytes out;
  for (const PbField& f : fields) {
    if (f.wire == kPbVarint) {
      PutVarintField(out, f.num, f.u);
    } else {
      PutBytesField(out, f.num, f.bytes);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);

  // Field by field as far as the input reads, then the whole input.
  size_t pos = 0, count = 0;
  PbField f;
  while (pos < in.size() && ReadField(in, pos, f)) {
    FUZZ_CHECK(f.num != 0 && (f.wire == kPbVarint || f.wire == kPbBytes) && pos <= in.size());
    ++count;
  }
  auto fields = ReadStrict(in);
  if (fields) {
    FUZZ_CHECK(pos == in.size() && fields->size() == count);
    FUZZ_CHECK(fuzz::SameBytes(Rewrite(*fields), in));
  }
  if (auto few = ReadStrict(in, 2)) FUZZ_CHECK(fields && few->size() <= 2 && few->size() == fields->size());

  // Membership commitments: the library's reader and its C entry point agree.
  auto c = ReadCommitment(in);
  FUZZ_CHECK(bool(c) == (xolun_validate_membership_commitment_v19(size ? data : nullptr, size) == XOLUN_OK));
  if (c) {
    FUZZ_CHECK(in.size() == kContainerBytes);
    if (!c->bound) FUZZ_CHECK(AllZero(c->tag));
  }

  if (auto h = ParseHeader(in)) FUZZ_CHECK(fuzz::SameBytes(EncodeHeader(*h), in));
  if (auto o = ParseOutput(in)) {
    FUZZ_CHECK(o->kem_ciphertext.size() == kKemCiphertextBytes && o->context.size() == 32 && !o->payload.empty());
    FUZZ_CHECK(fuzz::SameBytes(EncodeOutput(*o), in));
  }
  if (auto fee = ParseFeeBlock(in)) {
    Bytes enc;
    PutVarintField(enc, 1, fee->fee);
    PutBytesField(enc, 2, fee->commitment);
    PutVarintField(enc, 4, 1);
    FUZZ_CHECK(fuzz::SameBytes(enc, in));
  }
  if (auto crs = ParseAlignmentRecord(in)) {
    FUZZ_CHECK(fields && fields->size() == 8 && fuzz::SameBytes((*fields)[4].bytes, *crs));
  }
  if (auto ring = ParseRing(in)) {
    FUZZ_CHECK(ring->size() == kRingSize);
    Bytes enc;
    for (ByteSpan m : *ring) {
      FUZZ_CHECK(ReadCommitment(m));
      PutBytesField(enc, 1, m);
    }
    FUZZ_CHECK(fuzz::SameBytes(enc, in));
  }
  if (auto p = ParseNativeProof(in)) FUZZ_CHECK(fuzz::SameBytes(EncodeNativeProof(*p), in));
  return 0;
}
