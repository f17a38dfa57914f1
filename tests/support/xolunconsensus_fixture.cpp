/*
 * Turns an ArtifactSpec into artifact bytes with a matching size profile, and artifact bytes into
 * a version 3 transaction. Transfer fills a spec from seeded rings, tags and outputs; the caller
 * may change it before Build encodes it. Build derives the counts and sizes from the spec, then
 * settles the profile, which has to include its own length. TxV3 reads the finished artifact back,
 * so the transaction fields follow what was really encoded.
 */
#include "support/xolunconsensus_fixture.h"

#include <map>
#include <stdexcept>

#include "wire/proto/proto.h"

namespace kwo::testfx {

Bytes Field(uint64_t num, ByteSpan content) {
  Bytes out;
  wire::protoAppendBytesField(out, num, content);
  return out;
}

Bytes VarField(uint64_t num, uint64_t v) {
  Bytes out;
  wire::protoAppendVarintField(out, num, v);
  return out;
}

namespace {

// A packed polynomial (900 bytes): marker, three zero bytes, 256 coefficients of 28 bits.
Bytes PackedPoly(uint64_t domain, uint32_t seed) {
  Bytes packed(900, 0);
  packed[0] = domain == 2 ? 1 : 0;
  // Adding the domain gives a tag and a commitment of the same seed different coefficients.
  uint64_t x = 0x9E3779B97F4A7C15ull * (uint64_t(seed) + 1) + domain;
  for (size_t i = 0; i < 256; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    // The modulus is below 2^28 (268435456), so the 28 bits written below hold the whole value.
    const uint32_t c = uint32_t(x % 167772161ull);
    for (size_t k = 0; k < 28; ++k) {
      // The last bit is 32 + 28 * 255 + 27 = 7199, the top bit of byte 899, so the coefficients
      // exactly fill the buffer.
      const size_t bit = 32 + 28 * i + k;
      if ((c >> k) & 1) packed[bit / 8] |= uint8_t(1u << (bit % 8));
    }
  }
  Bytes poly = VarField(1, domain);
  Append(poly, Field(3, packed));
  return Field(1, Field(1, poly));  // container {1: polyvec {1: poly}}
}

}  // namespace

Bytes Commitment(uint32_t seed) {
  // A ring needs 64 commitments and tests reuse the same seeds, so each polynomial is computed
  // once and then copied out.
  static std::map<uint32_t, Bytes> cache;
  auto it = cache.find(seed);
  if (it == cache.end()) it = cache.emplace(seed, PackedPoly(1, seed)).first;
  return it->second;
}

Bytes LinkingTag(uint32_t seed) { return PackedPoly(2, seed); }

Bytes Ring(uint32_t first) {
  Bytes out;
  for (uint32_t k = 0; k < 64; ++k) Append(out, Field(1, Commitment(first + k)));
  return out;
}

Bytes OutputMsg(uint32_t seed) {
  Bytes out = Field(2, Commitment(seed));
  Append(out, VarField(6, 1));
  Append(out, Field(7, Bytes(1088, uint8_t(seed))));
  Append(out, Field(8, Bytes(40, 0x88)));
  Append(out, Field(9, Bytes(12, 0x99)));
  return out;
}

ArtifactSpec Transfer(int inputs, int outputs, uint64_t fee) {
  ArtifactSpec s;
  s.fee = fee;
  for (int i = 0; i < inputs; ++i) {
    // Ring seeds begin at 1000, 2000 and so on, while outputs begin at 9000. Up to eight inputs
    // the ranges stay apart; a ninth ring would contain the commitments of the outputs.
    s.rings.push_back(Ring(1000u * uint32_t(i + 1)));
    s.tags.push_back(LinkingTag(50u + uint32_t(i)));
  }
  for (int k = 0; k < outputs; ++k) s.outputs.push_back(OutputMsg(9000u + uint32_t(k)));
  return s;
}

Bytes Build(const ArtifactSpec& spec) {
  Bytes header = VarField(1, 1);
  Append(header, VarField(2, spec.network));
  Append(header, VarField(3, 19));
  if (spec.crsID) Append(header, Field(4, Field(1, *spec.crsID)));
  Append(header, VarField(5, spec.epoch));
  Append(header, VarField(6, 64));
  // Counts rings, not tags, so a spec with unequal numbers of the two yields a header that matches
  // the rings.
  Append(header, VarField(7, spec.rings.size()));
  Append(header, VarField(8, spec.outputs.size()));
  if (spec.assetID) Append(header, Field(9, Field(1, *spec.assetID)));
  Append(header, VarField(10, spec.fee));
  Append(header, VarField(11, 1));

  wire::XolunArtifactSizeProfile p;
  p.SchemaVersion = 1;
  p.ArtifactDigestBytes = 32;
  p.HeaderBytes = header.size();
  p.CompactProofBytes = spec.compactProof.size();
  p.NativeProofBytes = spec.nativeProof.size();
  p.ExtraPublicDataBytes = spec.extra.size();
  p.ActionCommitmentBytes = spec.action.size();

  Bytes base = Field(1, header);
  for (const auto& r : spec.rings) {
    Append(base, Field(10, r));
    p.InputRingsBytes += r.size();
  }
  for (const auto& t : spec.tags) {
    Append(base, Field(11, t));
    p.LinkingTagsBytes += t.size();
  }
  for (const auto& o : spec.outputs) {
    Append(base, Field(20, o));
    p.OutputsBytes += o.size();
  }
  if (spec.feeBlock) {
    Bytes fb = VarField(1, spec.fee);
    Append(fb, VarField(4, 1));
    Append(base, Field(21, fb));
    p.FeeBlockBytes = fb.size();
  }
  // Written even when empty, and kept as a separate encoding because its full field length, key
  // included, is subtracted from the preimage below.
  const Bytes compact = Field(30, spec.compactProof);
  Append(base, compact);
  if (!spec.nativeProof.empty()) Append(base, Field(32, spec.nativeProof));
  if (!spec.extra.empty()) Append(base, Field(40, spec.extra));
  if (!spec.action.empty()) Append(base, Field(41, spec.action));
  const Bytes digest = Field(50, spec.digest);
  Append(base, digest);

  // The profile counts its own field: settle the lengths that depend on its encoding.
  Bytes enc;
  // Storing a larger total can lengthen the profile's encoding, which changes the total again. The
  // loop stops once the recorded lengths equal those just measured.
  for (int round = 0; round < 8; ++round) {
    enc = wire::encodeXolunArtifactSizeProfile(p);
    const uint64_t total = base.size() + Field(51, enc).size();
    if (p.SizeProfileBytes == enc.size() && p.ArtifactBytes == total) break;
    p.SizeProfileBytes = enc.size();
    p.ArtifactBytes = total;
    // The preimage is everything but the compact proof and the digest, so it must be updated
    // together with the total.
    p.PublicPreimageBytes = total - compact.size() - digest.size();
  }
  // Encoded once more because the loop can also end by its round limit, after p changed; the check
  // below then catches a total that does not fit.
  enc = wire::encodeXolunArtifactSizeProfile(p);
  Append(base, Field(51, enc));
  if (base.size() != p.ArtifactBytes) throw std::logic_error("fixture: size profile did not settle");
  return base;
}

Bytes BuildWithSize(ArtifactSpec spec, size_t size) {
  for (int round = 0; round < 16; ++round) {
    const Bytes a = Build(spec);
    if (a.size() == size) return a;
    const int64_t delta = int64_t(size) - int64_t(a.size());
    // Shrinking can take away no more than the proof holds; without this stop the new size would
    // go negative and wrap to a huge one.
    if (delta < 0 && size_t(-delta) > spec.compactProof.size()) break;
    spec.compactProof.resize(size_t(int64_t(spec.compactProof.size()) + (delta == 0 ? 0 : delta)), 0xC7);
  }
  throw std::logic_error("fixture: cannot reach the requested artifact size");
}

wire::XolunNativeTxV1 TxV3(const Bytes& artifact) {
  auto s = wire::ParseXolunArtifactSummary(artifact);
  if (!s) throw std::logic_error("fixture: artifact does not read: " + s.error().message());
  wire::XolunNativeTxV1 tx;
  tx.Version = 3;
  tx.Fee = s->Fee;
  tx.RangeProof = artifact;
  // Inputs follow the order of the artifact's linking tags, one key image per tag hash, and a mint
  // without tags gets no inputs.
  for (const auto& h : s->LinkingTagHashes) {
    wire::TxInXolunNative in;
    in.KeyImage = h;
    tx.Vin.push_back(in);
  }
  tx.Vout = s->Outputs;
  return tx;
}

}  // namespace kwo::testfx
