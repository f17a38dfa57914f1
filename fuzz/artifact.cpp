// Proof artifacts: the full reader, and the compact-reference path built on it (strip the rings, name
// them by global index, rebuild from an output set). A canonical artifact must survive that whole trip
// byte for byte.
#include <map>

#include "fuzz.h"
#include "wire/proto/proto.h"
#include "wire/xolun/compact_ref.h"
#include "wire/xolun/native_tx.h"

using namespace kwo;

namespace {

// Serves the ring members of the artifact under test at gidx 64*ring + member.
class RingResolver : public wire::XolunOutputByGidxResolver {
 public:
  std::map<uint64_t, wire::TxOutXolunNative> outs;
  Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) override {
    auto it = outs.find(gidx);
    if (it == outs.end()) return std::optional<wire::TxOutXolunNative>();
    return std::optional<wire::TxOutXolunNative>(it->second);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);
  auto s = wire::ParseXolunArtifactSummary(in);
  if (!s) return 0;
  FUZZ_CHECK(s->InputRings.size() == s->InputCount && s->InputRingsRaw.size() == s->InputCount);
  FUZZ_CHECK(s->LinkingTagHashes.size() == s->InputCount && s->Outputs.size() == s->OutputCount);
  FUZZ_CHECK(s->SizeProfile.ArtifactBytes == in.size());
  for (const auto& ring : s->InputRings) FUZZ_CHECK(ring.size() == wire::kXolunRingSize);
  (void)wire::XolunArtifactPublicInputHashR1O(*s);

  auto st = wire::StripXolunArtifactInputRingsR1C20(in);
  FUZZ_CHECK(st);
  // What the stripper writes, the stripped reader takes.
  auto ss = wire::ParseXolunArtifactSummaryCompactStrippedR1C20(st->Payload.StrippedArtifact);
  FUZZ_CHECK(ss);
  FUZZ_CHECK(ss->LinkingTagHashes == s->LinkingTagHashes && ss->Outputs == s->Outputs && ss->Fee == s->Fee);

  // A version 20 transaction naming each ring member by index goes over the wire and is rebuilt.
  wire::XolunNativeTxV1 tx;
  tx.Version = wire::kXolunTxVersionCompactRef;
  tx.LockTime = 7;
  tx.Fee = s->Fee;
  tx.CompactRef = st->Payload;
  RingResolver res;
  bool canonicalRings = true;
  for (size_t i = 0; i < s->InputRingsRaw.size(); ++i) {
    auto members = wire::parseProtoFields(s->InputRingsRaw[i]);
    FUZZ_CHECK(members);
    Bytes rebuilt;
    for (const auto& f : *members) {
      if (f.num != 1) continue;
      uint64_t gidx = 64 * i + tx.CompactRef->RingGidxRefs[i].size();
      tx.CompactRef->RingGidxRefs[i].push_back(gidx);
      Bytes ecdh;
      wire::protoAppendBytesField(ecdh, 2, f.bytes);
      res.outs[gidx] = wire::TxOutXolunNative{{}, wire::HashXolunCommitment(f.bytes), ecdh};
      wire::protoAppendBytesField(rebuilt, 1, f.bytes);
    }
    canonicalRings = canonicalRings && rebuilt == s->InputRingsRaw[i];
  }
  Bytes wireForm = tx.SerializeFull();
  auto parsed = wire::ParseXolunNativeTxV1(wireForm);
  FUZZ_CHECK(parsed && parsed->Consumed == wireForm.size());
  auto rebuilt = wire::ReconstructXolunCompactReferenceArtifactR1C20(parsed->Tx, &res);
  Bytes canonical = wire::BuildXolunArtifactCanonicalR1C20(*s, s->InputRingsRaw);
  if (canonicalRings) {
    // The member hashes and the full-artifact hash bind the rings as they were; with the same members
    // served back, the rebuilt artifact is the canonical form of the input.
    FUZZ_CHECK(rebuilt || canonical.size() != in.size());
    if (rebuilt) FUZZ_CHECK(rebuilt->Artifact == canonical);
  }
  if (fuzz::SameBytes(canonical, in)) {
    FUZZ_CHECK(rebuilt && fuzz::SameBytes(rebuilt->Artifact, in) && rebuilt->Summary == *s);
  }
  return 0;
}
