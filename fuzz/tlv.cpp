// Witness-extension records of a transparent input: the record list, the cheap pre-check that runs
// before any signature work, and the two structured kinds (hybrid signature set, ring record).
#include "fuzz.h"
#include "wire/tlv.h"
#include "wire/varint.h"

using namespace kwo;

namespace {

Bytes EncodeTLVs(const std::vector<wire::TLV>& recs) {
  Bytes out;
  for (const auto& r : recs) {
    PutU16LE(out, r.Type);
    wire::AppendVarBytes(out, r.Value);
  }
  return out;
}

void CheckValue(uint16_t type, ByteSpan v) {
  auto views = wire::scanHybrid(v);
  auto hybrid = wire::ParseHybridSignature(v);
  FUZZ_CHECK(bool(views) == bool(hybrid));
  if (views) {
    FUZZ_CHECK(views->size() == hybrid->Entries.size());
    FUZZ_CHECK(views->size() >= wire::kHybridMinEntries && views->size() <= wire::kHybridMaxEntries);
    for (size_t i = 0; i < views->size(); ++i) {
      const auto& a = (*views)[i];
      const auto& b = hybrid->Entries[i];
      FUZZ_CHECK(a.SchemeID == b.SchemeID && a.Flags == b.Flags);
      FUZZ_CHECK(fuzz::SameBytes(a.PubKey, b.PubKey) && fuzz::SameBytes(a.Sig, b.Sig));
      FUZZ_CHECK(b.PubKey.size() <= wire::kHybridMaxPubKeyBytes && b.Sig.size() <= wire::kHybridMaxSigBytes);
    }
  }
  auto ring = wire::CheapCheckHybridRing(v);
  if (ring) {
    auto m = wire::RingMemberCount(v);
    FUZZ_CHECK(m && *m >= wire::kRingMinMembers && *m <= wire::kRingMaxMembers);
    FUZZ_CHECK(bool(wire::ExtractRingKeyImage(v)));
  }
  (void)type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);
  auto recs = wire::DecodeTLVs(in, 0);
  auto types = wire::CheapCheckTLVTypes(in, 0, 0);
  if (types) {
    // The pre-check never passes what the full reader refuses.
    FUZZ_CHECK(recs);
    FUZZ_CHECK(types->size() == recs->size());
    for (size_t i = 0; i < recs->size(); ++i) FUZZ_CHECK((*types)[i] == (*recs)[i].Type);
  }
  if (!recs) return 0;
  // Record lengths are canonical CompactSize, so the blob is exactly its records written again.
  FUZZ_CHECK(EncodeTLVs(*recs) == Bytes(in.begin(), in.end()));
  for (const auto& r : *recs) CheckValue(r.Type, r.Value);
  // A size cap below the blob is refused before anything is read.
  if (!in.empty()) FUZZ_CHECK(!wire::DecodeTLVs(in, int(in.size() - 1)) || in.size() - 1 == 0);
  return 0;
}
