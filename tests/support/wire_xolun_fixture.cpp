/*
 * Encodes artifacts bottom up: seeded coefficients become polynomials, these become commitments
 * and tags, and those fill the rings and outputs of a Parts value. Parts::Build flattens the parts
 * into an ordered entry list, and Assemble writes the list and appends a size profile that also
 * counts itself. Content derives from seeds, so equal arguments give equal bytes. Tests alter
 * Parts, the entries or the profile options before building, and whatever they leave alone stays
 * consistent. MapResolver is separate: it serves outputs by index from memory.
 */
#include "support/wire_xolun_fixture.h"

#include <stdexcept>

#include "wire/proto/proto.h"

namespace kwo::wire::testfx {

Bytes Field(uint64_t num, ByteSpan content) {
  Bytes out;
  out.reserve(content.size() + 16);
  protoAppendBytesField(out, num, content);
  return out;
}

Bytes VarField(uint64_t num, uint64_t v) {
  Bytes out;
  protoAppendVarintField(out, num, v);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) Append(out, p);
  return out;
}

Coeffs SeededCoeffs(uint32_t seed) {
  Coeffs c{};
  // The seed is mixed into a fixed start value, so a seed names the same polynomial in every run.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ (uint64_t(seed) * 0xD1B54A32D192ED03ull);
  for (size_t i = 0; i < c.size(); ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    // The remainder lies between 0 and kXolunPolyCoeffMax inclusive, so no generated coefficient
    // is out of range.
    c[i] = uint32_t(x % (uint64_t(kXolunPolyCoeffMax) + 1));
  }
  return c;
}

Bytes PlainCoeffBytes(const Coeffs& c) {
  Bytes out;
  for (uint32_t v : c) PutU32LE(out, v);
  return out;
}

Bytes PackedCoeffBytes(uint8_t marker, const Coeffs& c) {
  Bytes out(kXolunPolyPackedBytes, 0);
  out[0] = marker;
  for (size_t i = 0; i < c.size(); ++i) {
    for (size_t k = 0; k < 28; ++k) {
      // Coefficients follow a 4-byte prefix (the marker and three zero bytes), lowest bit first
      // and without padding. Coefficient 1 starts at bit 32 + 28 = 60, which is bit 4 of byte 7,
      // so neighbours share a byte and the bits must be ORed in.
      size_t bit = 32 + 28 * i + k;
      if ((c[i] >> k) & 1) out[bit / 8] |= uint8_t(1u << (bit % 8));
    }
  }
  return out;
}

// An empty span leaves its field out; passing both forms, or neither, yields a polynomial a test
// can use as malformed input.
Bytes Poly(uint64_t domain, ByteSpan plain, ByteSpan packed) {
  Bytes out = VarField(1, domain);
  if (!plain.empty()) Append(out, Field(2, plain));
  if (!packed.empty()) Append(out, Field(3, packed));
  return out;
}

Bytes PolyVec(const std::vector<Bytes>& polys) {
  Bytes out;
  for (const auto& p : polys) Append(out, Field(1, p));
  return out;
}

Bytes Container(ByteSpan polyvec) { return Field(1, polyvec); }

Bytes Commitment(uint32_t seed) {
  static std::map<uint32_t, Bytes> cache;  // tests build the same rings many times
  auto it = cache.find(seed);
  if (it == cache.end()) {
    // The 911 bytes add up as 900 packed, 3 for the key and length of field 3, 2 for the domain,
    // then 3 each for the polynomial and container wrappers.
    it = cache.emplace(seed, Container(PolyVec({Poly(1, {}, PackedCoeffBytes(0, SeededCoeffs(seed)))}))).first;
  }
  return it->second;
}

Bytes LinkingTag(uint32_t seed) {
  // The offset keeps tag seeds far from the small seeds used for commitments, so the two do not
  // share coefficients.
  return Container(PolyVec({Poly(2, PlainCoeffBytes(SeededCoeffs(0x7A000000u + seed)), {})}));
}

Bytes RingOf(const std::vector<Bytes>& members) {
  Bytes out;
  for (const auto& m : members) Append(out, Field(1, m));
  return out;
}

Bytes Ring(uint32_t firstSeed) {
  std::vector<Bytes> members;
  for (uint32_t j = 0; j < kXolunRingSize; ++j) members.push_back(Commitment(firstSeed + j));
  return RingOf(members);
}

Bytes OutputMsg(ByteSpan commitment, uint32_t seed) {
  Bytes asset(32, 0);
  // The fill byte keeps just the low 8 bits of the seed: 900000 gives 0xA0. Outputs whose seeds
  // differ by 256 therefore differ in the commitment alone.
  Bytes kem(kXolunMLKEMCiphertextBytes, uint8_t(seed));
  Bytes payload(40, uint8_t(seed + 1));
  Bytes context = ToBytes("kwo-note");
  return Cat({Field(1, asset), Field(2, commitment), VarField(6, 1), Field(7, kem), Field(8, payload),
              Field(9, context)});
}

Bytes FeeBlock(uint64_t amount) { return Cat({VarField(1, amount), VarField(4, 1)}); }

Bytes Parts::HeaderBody() const {
  const Header& h = header;
  Bytes out;
  if (h.version) Append(out, VarField(1, *h.version));
  Append(out, VarField(2, h.network));
  Append(out, VarField(3, h.paramSet));
  if (h.crsMsg) Append(out, Field(4, *h.crsMsg));
  Append(out, VarField(5, h.epoch));
  Append(out, VarField(6, h.ringSize));
  // The count comes from the tags, not the rings, so a test that drops a ring leaves the header
  // claiming the old number.
  Append(out, VarField(7, h.inputs.value_or(tags.size())));
  Append(out, VarField(8, h.outputs.value_or(outputs.size())));
  if (h.assetMsg) Append(out, Field(9, *h.assetMsg));
  Append(out, VarField(10, h.fee.value_or(fee)));
  Append(out, VarField(11, h.proofSystem));
  return out;
}

std::vector<Entry> Parts::Entries() const {
  std::vector<Entry> e;
  if (!omitHeader) e.push_back({1, HeaderBody()});
  for (const auto& r : rings) e.push_back({10, r});
  for (const auto& t : tags) e.push_back({11, t});
  for (const auto& o : outputs) e.push_back({20, o});
  // Uses Parts::fee even when header.fee is set, which lets a test make the header and the fee
  // block disagree.
  if (feeBlock) e.push_back({21, feeBlockBody.value_or(FeeBlock(fee))});
  if (!compactProof.empty()) e.push_back({30, compactProof});
  if (!nativeProof.empty()) e.push_back({32, nativeProof});
  if (!extra.empty()) e.push_back({40, extra});
  if (!action.empty()) e.push_back({41, action});
  // Tested for presence rather than content, so an empty digest is still written, unlike the empty
  // byte fields above.
  if (digest) e.push_back({50, *digest});
  for (const auto& t : trailing) e.push_back(t);
  return e;
}

Bytes Parts::Build() const { return Assemble(Entries(), profile); }

namespace {

// One byte per 7 bits, and at least one for zero: 127 takes 1 byte, 128 takes 2.
size_t VarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Bytes of a length-delimited field with this content length.
size_t FieldLen(uint64_t num, size_t len) { return VarintLen(num << 3 | 2) + VarintLen(len) + len; }

}  // namespace

Bytes Assemble(const std::vector<Entry>& entries, const ProfileOptions& opt) {
  // Counted by hand from the entries, independently of the reader: repeated fields add up, singular ones
  // count their last occurrence, raw entries count only in the artifact's length.
  XolunArtifactSizeProfile p;
  p.SchemaVersion = 1;
  p.ArtifactDigestBytes = 32;
  Bytes body;
  size_t total = 64;
  for (const auto& e : entries) total += e.content.size() + 16;
  body.reserve(total);
  size_t header = 0;
  // Holds fields 21, 32, 40 and 41. The compact proof (30) and the digest (50) are left out
  // because they are not part of the preimage count; the header is added separately.
  std::map<uint64_t, size_t> last;  // singular fields of the preimage
  uint64_t repeatedPreimage = 0;
  for (const auto& e : entries) {
    if (e.raw) {
      Append(body, e.content);
      continue;
    }
    protoAppendBytesField(body, e.num, e.content);
    size_t n = e.content.size();
    switch (e.num) {
      case 1: header = n; break;
      case 10: p.InputRingsBytes += n; repeatedPreimage += FieldLen(10, n); break;
      case 11: p.LinkingTagsBytes += n; repeatedPreimage += FieldLen(11, n); break;
      case 20: p.OutputsBytes += n; repeatedPreimage += FieldLen(20, n); break;
      case 21: p.FeeBlockBytes = n; last[21] = n; break;
      case 30: p.CompactProofBytes = n; break;
      case 32: p.NativeProofBytes = n; last[32] = n; break;
      case 40: p.ExtraPublicDataBytes = n; last[40] = n; break;
      case 41: p.ActionCommitmentBytes = n; last[41] = n; break;
      default: break;
    }
  }
  if (opt.omit) return body;
  p.HeaderBytes = header;
  uint64_t fixedPreimage = FieldLen(1, header) + repeatedPreimage;
  for (const auto& [num, n] : last) {
    if (n) fixedPreimage += FieldLen(num, n);
  }
  // The profile states its own length and the total, and larger numbers need longer varints, so
  // the sizes are recomputed until a pass changes nothing. A 50-byte profile adds 53 bytes: two
  // for the key of field 51, one for the length, and the content.
  for (int i = 0; i < 16; ++i) {
    size_t raw = encodeXolunArtifactSizeProfile(p).size();
    XolunArtifactSizeProfile next = p;
    next.SizeProfileBytes = raw;
    next.ArtifactBytes = body.size() + FieldLen(51, raw);
    next.PublicPreimageBytes = fixedPreimage + FieldLen(51, raw);
    if (next == p) break;
    p = next;
  }
  // Runs after the sizes have settled and nothing is recomputed, so a tweaked number stays wrong
  // in the output as the test intends.
  if (opt.tweak) opt.tweak(p);
  Bytes raw = opt.encode ? opt.encode(p) : encodeXolunArtifactSizeProfile(p);
  body.reserve(body.size() + raw.size() + 16);
  protoAppendBytesField(body, 51, raw);
  return body;
}

Parts Transfer(int inputs, int outputs, uint64_t fee) {
  Parts p;
  for (int i = 0; i < inputs; ++i) {
    // Seeds step by 1000 and a ring uses 64, so rings never overlap: input 0 has 1000 to 1063,
    // input 1 has 2000 to 2063.
    p.rings.push_back(Ring(1000u * uint32_t(i + 1)));
    p.tags.push_back(LinkingTag(uint32_t(i)));
  }
  for (int k = 0; k < outputs; ++k) p.outputs.push_back(OutputMsg(Commitment(900000u + uint32_t(k)), uint32_t(k)));
  p.fee = fee;
  return p;
}

Parts Mint() {
  // The compact proof and digest defaults remain; the fee block and header field 4 are what a mint
  // drops.
  Parts p = Transfer(0, 1, 0);
  p.feeBlock = false;
  p.header.crsMsg.reset();
  return p;
}

Bytes BuildWithSize(Parts p, size_t size) {
  for (int i = 0; i < 8; ++i) {
    Bytes b = p.Build();
    if (b.size() == size) return b;
    // One correction may miss, because a longer proof can also lengthen its length prefix and the
    // profile's numbers. Going from 48 to 200 bytes adds 153 for the field itself, so the next
    // pass takes the surplus off.
    int64_t diff = int64_t(size) - int64_t(b.size());
    p.compactProof.resize(size_t(int64_t(p.compactProof.size()) + diff), 0xC7);
  }
  throw std::runtime_error("artifact size did not settle");
}

Result<std::optional<TxOutXolunNative>> MapResolver::GetOutputByGidx(uint64_t gidx) {
  ++calls;
  // The failure wins over stored outputs, while an unknown index is a success holding no value.
  // The call is counted in either case.
  if (failWith) return Fail(*failWith);
  auto it = outs.find(gidx);
  if (it == outs.end()) return std::optional<TxOutXolunNative>();
  return std::optional<TxOutXolunNative>(it->second);
}

void MapResolver::Put(uint64_t gidx, ByteSpan commitment) {
  Bytes msg = OutputMsg(commitment, uint32_t(gidx));
  // Passing through the wire parser makes the stored output the same as one read from an artifact;
  // an existing entry at gidx is replaced.
  auto out = parseXolunEncryptedOutput(msg);
  if (!out) throw std::runtime_error(out.error().message());
  outs[gidx] = out->Out;
}

}  // namespace kwo::wire::testfx
