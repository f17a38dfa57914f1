/*
 * Turns the bytes of a proof artifact into a summary that owns its data, and derives the
 * public-input preimage and its hash from such a summary. ParseArtifact drives the read: it bounds
 * size and field count, splits the message, hands nested messages to their own parsers, and
 * compares counts, fees and the size profile after the last field. Raw section bytes are kept
 * beside the decoded values because the preimage and the profile are computed from them. Full and
 * stripped artifacts share this reader; the mode decides on rings, the profile check and some
 * error texts.
 */
#include "wire/xolun/artifact.h"

#include <algorithm>
#include <unordered_set>

#include "base/gofmt.h"
#include "base/salted_hash.h"
#include "wire/xolun/artifact_reader.h"
#include "wire/domain.h"
#include "wire/proto/proto.h"
#include "wire/varint.h"
#include "wire/xolun/labels.h"

namespace kwo::wire {

namespace {

using xolun_internal::AllZero;

// Copies 32 bytes without looking at the size, so b must hold at least that many; the callers here
// test the length first.
Hash32 ToHash32(ByteSpan b) {
  Hash32 h{};
  std::copy_n(b.begin(), h.size(), h.begin());
  return h;
}

}  // namespace

// The order follows the struct and the wire numbers 1 to 14. A new section also has to be added to
// the profile's parser, its encoder and the expected profile, because validation compares the
// results of all three.
std::string XolunArtifactSizeProfile::GoFormat(bool plus) const {
  return RecordFormatter(plus)
      .Field("SchemaVersion", SchemaVersion)
      .Field("ArtifactBytes", ArtifactBytes)
      .Field("PublicPreimageBytes", PublicPreimageBytes)
      .Field("CompactProofBytes", CompactProofBytes)
      .Field("NativeProofBytes", NativeProofBytes)
      .Field("ExtraPublicDataBytes", ExtraPublicDataBytes)
      .Field("ActionCommitmentBytes", ActionCommitmentBytes)
      .Field("InputRingsBytes", InputRingsBytes)
      .Field("LinkingTagsBytes", LinkingTagsBytes)
      .Field("OutputsBytes", OutputsBytes)
      .Field("FeeBlockBytes", FeeBlockBytes)
      .Field("HeaderBytes", HeaderBytes)
      .Field("ArtifactDigestBytes", ArtifactDigestBytes)
      .Field("SizeProfileBytes", SizeProfileBytes)
      .Done();
}

// Hashes the serialized container as it stands, not decoded coefficients, so the raw bytes are
// needed to get the same hash again.
Hash32 HashXolunCommitment(ByteSpan commitmentContainer) {
  return HashXolunDomain(xolun_labels::kCommitment, commitmentContainer);
}
Hash32 HashXolunLinkingTag(ByteSpan linkingTagContainer) {
  return HashXolunDomain(xolun_labels::kNullifier, linkingTagContainer);
}
Hash32 HashXolunEncryptedNote(ByteSpan outputMessage) {
  return HashXolunDomain(xolun_labels::kEncryptedNote, outputMessage);
}

// ---- lattice elements ----

uint8_t xolunQ28HeaderForProtoDomain(uint64_t domain) { return domain == 2 ? 1 : 0; }

// The 900 bytes are a 4-byte header and 256 coefficients of 28 bits (256 * 28 / 8 = 896). The
// first header byte must be 1 for domain 2 and 0 for domain 1, so a packed element cannot pass
// under the other domain.
Status validateXolunPolyQ28(uint64_t domain, ByteSpan packed) {
  if (packed.size() != kXolunPolyPackedBytes) return Fail("bad xolun q28 poly length");
  if (packed[0] != xolunQ28HeaderForProtoDomain(domain) || packed[1] != 0 || packed[2] != 0 || packed[3] != 0) {
    return Fail("bad xolun q28 poly header");
  }
  // Coefficient i occupies bits 32+28i .. 32+28i+27, least significant first. 28i is a multiple of 4, so
  // each coefficient starts on a byte or half-byte boundary and fits in the 4 bytes from its first byte
  // (the last one ends exactly at byte 899).
  for (size_t i = 0; i < kXolunPolyCoeffs; ++i) {
    // For i = 1 the offset is bit 60, so the load starts at byte 7 and shifts by 4; for i = 2 it
    // is bit 88, which is byte 11 with no shift.
    size_t bit = 32 + 28 * i;
    uint32_t word = GetU32LE(packed.data() + bit / 8);
    // With a shift of 0 the top four bits of the word belong to the next coefficient, and the mask
    // removes them.
    uint32_t coeff = (word >> (bit % 8)) & 0x0FFFFFFFu;
    // 28 bits reach 268435455, above the largest allowed value of 167772160, so the width alone
    // does not bound a coefficient.
    if (coeff > kXolunPolyCoeffMax) return Fail("xolun q28 poly coeff out of range");
  }
  return Ok();
}

// An element is a domain and one of two coefficient encodings: 1024 bytes of 32-bit words in field
// 2, or the packed form in field 3. The last occurrence of a field wins, and unknown fields are
// ignored.
Status validateXolunPoly(ByteSpan b) {
  auto fields = KWO_TRY(parseProtoFields(b));
  bool hasDomain = false;
  uint64_t domain = 0;
  // These spans point into the records of fields, which must stay unmoved while they are in use.
  ByteSpan plain, packed;
  for (const auto& f : fields) {
    switch (f.num) {
      case 1:
        hasDomain = true;
        domain = f.u;
        break;
      case 2:
        plain = f.bytes;
        break;
      case 3:
        packed = f.bytes;
        break;
      default:
        break;
    }
  }
  if (!hasDomain || (domain != 1 && domain != 2)) return Fail("bad xolun poly domain");
  // An empty field counts as absent, so an empty field 3 beside a 1024-byte field 2 passes as the
  // plain form. With both empty, the plain length test below fails.
  if (!plain.empty() && !packed.empty()) return Fail("xolun poly has multiple coefficient encodings");
  if (!packed.empty()) return validateXolunPolyQ28(domain, packed);
  if (plain.size() != kXolunPolyPlainBytes) return Fail("bad xolun poly coeff length");
  for (size_t i = 0; i < kXolunPolyCoeffs; ++i) {
    if (GetU32LE(plain.data() + 4 * i) > kXolunPolyCoeffMax) return Fail("xolun poly coeff out of range");
  }
  return Ok();
}

// Accepts one or more polynomials in field 1 and stops at the first bad one.
Status validateXolunPolyVec(ByteSpan b) {
  auto fields = KWO_TRY(parseProtoFields(b));
  bool any = false;
  for (const auto& f : fields) {
    if (f.num != 1) continue;
    if (f.wire != 2) return Fail("bad xolun poly wire");
    KWO_TRY(validateXolunPoly(f.bytes));
    any = true;
  }
  if (!any) return Fail("empty xolun polyvec");
  return Ok();
}

// Commitments and linking tags are both a message with exactly one polynomial vector in field 1;
// the label only shapes the error texts. Vectors are checked before they are counted, so a
// malformed one is reported ahead of a wrong count.
Status validateSingleXolunPolyVecContainer(ByteSpan b, std::string_view label) {
  auto fields = KWO_TRY(parseProtoFields(b));
  size_t count = 0;
  for (const auto& f : fields) {
    if (f.num != 1) continue;
    if (f.wire != 2) return Fail(Errorf("bad xolun %s polyvec wire", label));
    KWO_TRY(validateXolunPolyVec(f.bytes));
    ++count;
  }
  if (count != 1) return Fail(Errorf("bad xolun %s polyvec count", label));
  return Ok();
}

Status validateXolunCommitment(ByteSpan b) { return validateSingleXolunPolyVecContainer(b, "commitment"); }
Status validateXolunLinkingTag(ByteSpan b) { return validateSingleXolunPolyVecContainer(b, "linking tag"); }

// ---- nested messages ----

Result<std::optional<Hash32>> parseXolunFixed32Value(ByteSpan b) {
  // The first field 1 decides and later ones are not looked at. Empty content and a missing field
  // both give nullopt without an error, while 31 bytes, for example, is an error.
  auto fields = KWO_TRY(parseProtoFields(b));
  for (const auto& f : fields) {
    if (f.num != 1) continue;
    if (f.wire != 2) return Fail("bad fixed32 value wire");
    if (f.bytes.empty()) return std::optional<Hash32>();
    if (f.bytes.size() != 32) return Fail("bad fixed32 value length");
    return std::optional<Hash32>(ToHash32(f.bytes));
  }
  return std::optional<Hash32>();
}

// Writes into s as it goes, so after a failure the summary is partly filled and has to be dropped,
// as ParseArtifact does by returning the error.
Status parseXolunProofHeader(ByteSpan header, XolunArtifactSummary& s) {
  auto fields = KWO_TRY(parseProtoFields(header));
  std::optional<uint32_t> version;
  for (const auto& f : fields) {
    switch (f.num) {
      case 1: version = uint32_t(f.u); break;
      case 2: s.NetworkID = uint32_t(f.u); break;
      case 3: s.ParameterSet = uint32_t(f.u); break;
      case 5: s.Epoch = f.u; break;
      case 6: s.RingSize = uint32_t(f.u); break;
      case 7: s.InputCount = uint32_t(f.u); break;
      case 8: s.OutputCount = uint32_t(f.u); break;
      case 10: s.Fee = f.u; break;
      case 11: s.ProofSystem = uint32_t(f.u); break;
      case 4:
      case 9: {
        // A fixed-32 value of another wire type has no content and reads as absent; an absent value
        // leaves what an earlier occurrence set.
        auto v = KWO_TRY(parseXolunFixed32Value(f.bytes));
        // This break leaves the switch, not the loop, so the remaining header fields are still
        // read.
        if (!v) break;
        if (f.num == 4) {
          s.CRSID = *v;
          s.HasCRSID = true;
        } else {
          s.AssetID = *v;
          s.HasAssetID = true;
        }
        break;
      }
      default: break;
    }
  }
  // An empty optional is unequal to a plain value, so a header without field 1 fails here as well.
  if (version != kXolunArtifactVersion) return Fail("unsupported xolun artifact version");
  return Ok();
}

// Returns the member hashes in wire order. The order matters because a compact reference pairs its
// hashes with output references by position.
Result<std::vector<Hash32>> parseXolunRingCommitmentSet(ByteSpan ring) {
  auto fields = KWO_TRY(parseProtoFields(ring));
  std::vector<Hash32> members;
  members.reserve(kXolunRingSize);
  std::unordered_set<Hash32, SaltedHasher> seen;
  seen.reserve(kXolunRingSize);
  for (const auto& f : fields) {
    if (f.num != 1) continue;
    if (f.wire != 2) return Fail("bad xolun commitment member wire type");
    KWO_TRY(validateXolunCommitment(f.bytes));
    Hash32 h = HashXolunCommitment(f.bytes);
    // insert gives false in second for a hash already present. Together with the exact count
    // below, this makes a ring 64 distinct members.
    if (!seen.insert(h).second) return Fail("duplicate xolun ring member");
    members.push_back(h);
  }
  if (members.size() != kXolunRingSize) return Fail("bad xolun ring member count");
  return members;
}

// Validates one output message and derives the stored record from it. Only the lengths of fields 7
// to 9 are used: field 7 must be exactly 1088 bytes, and fields 8 and 9 must not be empty.
Result<XolunEncryptedOutput> parseXolunEncryptedOutput(ByteSpan output) {
  auto fields = KWO_TRY(parseProtoFields(output));
  std::optional<Bytes> commitment;
  // Zero is not the accepted scheme, so an output without field 6 fails the scheme test below.
  uint32_t scheme = 0;
  size_t kemLen = 0, payloadLen = 0, contextLen = 0;
  for (auto& f : fields) {
    switch (f.num) {
      case 2:
        if (f.wire != 2) return Fail("bad output commitment wire");
        KWO_TRY(validateXolunCommitment(f.bytes));
        // The record holds its own copy, so this move leaves output whole for the hash and the
        // copy below.
        commitment = std::move(f.bytes);
        break;
      case 6:
        if (f.wire != 0) return Fail("bad output encryption scheme wire");
        scheme = uint32_t(f.u);
        break;
      case 7: kemLen = f.bytes.size(); break;
      case 8: payloadLen = f.bytes.size(); break;
      case 9: contextLen = f.bytes.size(); break;
      default: break;
    }
  }
  if (!commitment) return Fail("missing output commitment");
  if (scheme != kXolunEncryptionSchemeMLKEM) return Fail("xolun consensus requires ML-KEM output notes");
  if (kemLen != kXolunMLKEMCiphertextBytes) return Fail("bad ML-KEM encapsulation length");
  if (payloadLen == 0 || contextLen == 0) return Fail("missing encrypted output payload/context");
  XolunEncryptedOutput r;
  r.Out.OneTimePub = HashXolunEncryptedNote(output);
  r.Out.Commitment = HashXolunCommitment(*commitment);
  // Keeps the whole message, which lets ExtractXolunOutputRawCommitmentR1P recover the raw
  // commitment later, when a ring is rebuilt.
  r.Out.ECDHInfo.assign(output.begin(), output.end());
  r.Scheme = scheme;
  return r;
}

// Presence is tracked apart from the value, so an explicit amount of 0 is accepted while a block
// without field 1 is not. Without field 4 the block counts as blinded and is refused.
Result<uint64_t> parseXolunFeeBlock(ByteSpan feeBlock) {
  auto fields = KWO_TRY(parseProtoFields(feeBlock));
  bool seen = false, unblinded = false;
  uint64_t amount = 0;
  for (const auto& f : fields) {
    if (f.num == 1) {
      amount = f.u;
      seen = true;
    } else if (f.num == 4) {
      unblinded = f.u != 0;
    }
  }
  if (!seen) return Fail("missing xolun fee amount");
  if (!unblinded) return Fail("xolun fee block must be unblinded");
  return amount;
}

// ---- size profile ----

Result<XolunArtifactSizeProfile> parseXolunArtifactSizeProfile(ByteSpan b) {
  auto fields = KWO_TRY(parseProtoFields(b));
  XolunArtifactSizeProfile p;
  for (const auto& f : fields) {
    // Applies to unknown field numbers too. An unknown varint passes here, but in a full artifact
    // validateXolunArtifactSizeProfile refuses it, because re-encoding leaves it out.
    if (f.wire != 0) return Fail("bad xolun size profile field wire");
    switch (f.num) {
      case 1: p.SchemaVersion = uint32_t(f.u); break;
      case 2: p.ArtifactBytes = f.u; break;
      case 3: p.PublicPreimageBytes = f.u; break;
      case 4: p.CompactProofBytes = f.u; break;
      case 5: p.NativeProofBytes = f.u; break;
      case 6: p.ExtraPublicDataBytes = f.u; break;
      case 7: p.ActionCommitmentBytes = f.u; break;
      case 8: p.InputRingsBytes = f.u; break;
      case 9: p.LinkingTagsBytes = f.u; break;
      case 10: p.OutputsBytes = f.u; break;
      case 11: p.FeeBlockBytes = f.u; break;
      case 12: p.HeaderBytes = f.u; break;
      case 13: p.ArtifactDigestBytes = f.u; break;
      case 14: p.SizeProfileBytes = f.u; break;
      default: break;
    }
  }
  if (p.SchemaVersion != kXolunSizeProfileSchema) return Fail("unsupported xolun artifact size profile schema");
  return p;
}

// Array index i becomes field number i + 1, so reordering the array would change what the numbers
// mean on the wire.
Bytes encodeXolunArtifactSizeProfile(const XolunArtifactSizeProfile& p) {
  const uint64_t values[14] = {p.SchemaVersion,        p.ArtifactBytes,        p.PublicPreimageBytes,
                               p.CompactProofBytes,    p.NativeProofBytes,     p.ExtraPublicDataBytes,
                               p.ActionCommitmentBytes, p.InputRingsBytes,     p.LinkingTagsBytes,
                               p.OutputsBytes,         p.FeeBlockBytes,        p.HeaderBytes,
                               p.ArtifactDigestBytes,  p.SizeProfileBytes};
  Bytes out;
  // Field numbers up to 14 need a one-byte key and a 64-bit varint at most ten bytes, hence 11 per
  // field and 154 in all.
  out.reserve(14 * 11);
  for (uint64_t i = 0; i < 14; ++i) protoAppendVarintField(out, i + 1, values[i]);
  return out;
}

uint64_t sumByteSlicesLen(const std::vector<Bytes>& parts) {
  uint64_t n = 0;
  for (const auto& p : parts) n += p.size();
  return n;
}

// Recounts the profile from the artifact and its parsed sections without consulting s.SizeProfile.
// Section sizes cover content only, without keys and length prefixes, whereas ArtifactBytes and
// PublicPreimageBytes are lengths of encoded messages. The preimage contains SizeProfileRaw, so s
// must already hold it.
XolunArtifactSizeProfile expectedXolunArtifactSizeProfile(ByteSpan artifact, const XolunArtifactSummary& s) {
  XolunArtifactSizeProfile p;
  p.SchemaVersion = kXolunSizeProfileSchema;
  p.ArtifactDigestBytes = kXolunArtifactDigestBytes;
  p.SizeProfileBytes = 0;
  p.ArtifactBytes = artifact.size();
  p.PublicPreimageBytes = BuildXolunArtifactPublicPreimageR1O(s).size();
  p.CompactProofBytes = s.CompactProof.size();
  p.NativeProofBytes = s.NativeProof.size();
  p.ExtraPublicDataBytes = s.ExtraPublicData.size();
  p.ActionCommitmentBytes = s.ActionCommitment.size();
  p.InputRingsBytes = sumByteSlicesLen(s.InputRingsRaw);
  p.LinkingTagsBytes = sumByteSlicesLen(s.LinkingTagsRaw);
  p.OutputsBytes = sumByteSlicesLen(s.OutputsRaw);
  p.FeeBlockBytes = s.FeeBlockRaw.size();
  p.HeaderBytes = s.HeaderRaw.size();
  // The profile counts its own encoding, so settle on the length that describes itself.
  for (int i = 0; i < 8; ++i) {
    // Only the varint of SizeProfileBytes itself can change between rounds. If the other thirteen
    // fields take 40 bytes and this one takes 2, n settles at 42 and the round after that breaks
    // out.
    uint64_t n = encodeXolunArtifactSizeProfile(p).size();
    if (n == p.SizeProfileBytes) break;
    p.SizeProfileBytes = n;
  }
  return p;
}

// The checks build on each other: the stated length matches the raw bytes, the raw bytes are the
// canonical encoding, and the numbers equal a fresh count.
Status validateXolunArtifactSizeProfile(ByteSpan artifact, const XolunArtifactSummary& s) {
  if (!s.HasSizeProfile) return Fail("missing xolun artifact size profile");
  if (s.SizeProfile.SizeProfileBytes != s.SizeProfileRaw.size()) {
    return Fail("xolun size profile raw length mismatch");
  }
  // The parser takes fields in any order and repeated; this comparison leaves a single byte form
  // for a given set of numbers.
  if (encodeXolunArtifactSizeProfile(s.SizeProfile) != s.SizeProfileRaw) {
    return Fail("non-canonical xolun size profile encoding");
  }
  XolunArtifactSizeProfile want = expectedXolunArtifactSizeProfile(artifact, s);
  if (want != s.SizeProfile) {
    return Fail(Errorf("xolun artifact size profile mismatch: got=%+v expected=%+v", s.SizeProfile, want));
  }
  return Ok();
}

// ---- preimage ----

Bytes BuildXolunArtifactPublicPreimageR1O(const XolunArtifactSummary& s) {
  using xolun_internal::AppendBytesField;
  Bytes out;
  // Sixteen bytes per field leave room for a key of at most two bytes and a length varint, four
  // bytes for 8 MiB. Only the reserved capacity depends on this estimate.
  out.reserve(s.HeaderRaw.size() + sumByteSlicesLen(s.InputRingsRaw) + sumByteSlicesLen(s.LinkingTagsRaw) +
              sumByteSlicesLen(s.OutputsRaw) + s.FeeBlockRaw.size() + s.NativeProof.size() +
              s.ExtraPublicData.size() + s.ActionCommitment.size() + s.SizeProfileRaw.size() +
              16 * (5 + s.InputRingsRaw.size() + s.LinkingTagsRaw.size() + s.OutputsRaw.size()));
  // Sections go out in ascending field order, whatever order the artifact had, and repeated
  // elements keep the order in which they were read. Empty optional sections are left out, while
  // the header is written even when empty. Changing any of this changes the public-input hash.
  AppendBytesField(out, 1, s.HeaderRaw);
  for (const auto& r : s.InputRingsRaw) AppendBytesField(out, 10, r);
  for (const auto& t : s.LinkingTagsRaw) AppendBytesField(out, 11, t);
  for (const auto& o : s.OutputsRaw) AppendBytesField(out, 20, o);
  if (!s.FeeBlockRaw.empty()) AppendBytesField(out, 21, s.FeeBlockRaw);
  if (!s.NativeProof.empty()) AppendBytesField(out, 32, s.NativeProof);
  if (!s.ExtraPublicData.empty()) AppendBytesField(out, 40, s.ExtraPublicData);
  if (!s.ActionCommitment.empty()) AppendBytesField(out, 41, s.ActionCommitment);
  if (!s.SizeProfileRaw.empty()) AppendBytesField(out, 51, s.SizeProfileRaw);
  return out;
}

Hash32 XolunArtifactPublicInputHashR1O(const XolunArtifactSummary& s) {
  return HashXolunDomain(xolun_labels::kPublicInput, BuildXolunArtifactPublicPreimageR1O(s));
}

// ---- stored outputs ----

Result<std::optional<Bytes>> ExtractXolunOutputRawCommitmentR1P(ByteSpan output) {
  // Looks at the first field 2 and stops. An unreadable message or commitment is an error,
  // distinct from nullopt; ring reconstruction fails on both, with different messages.
  auto fields = KWO_TRY(parseProtoFields(output));
  for (auto& f : fields) {
    if (f.num != 2) continue;
    if (f.wire != 2) return Fail("bad xolun output commitment wire");
    KWO_TRY(validateXolunCommitment(f.bytes));
    return std::optional<Bytes>(std::move(f.bytes));
  }
  return std::optional<Bytes>();
}

std::vector<Hash32> XolunOutputCommitmentHashesR1P(const TxOutXolunNative& out) {
  std::vector<Hash32> hashes{out.Commitment};
  auto raw = ExtractXolunOutputRawCommitmentR1P(out.ECDHInfo);
  // The first test asks whether extraction succeeded, the second whether a commitment was present.
  // Failing either leaves just the stored hash, and no error is reported.
  if (raw && *raw) {
    Hash32 h = HashXolunCommitment(**raw);
    if (h != out.Commitment) hashes.push_back(h);
  }
  return hashes;
}

// ---- the reader ----

namespace xolun_internal {

void AppendBytesField(Bytes& out, uint64_t field, ByteSpan content) { protoAppendBytesField(out, field, content); }

// Also true for an empty span, since all_of holds on an empty range.
bool AllZero(ByteSpan b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// Sections are judged together only after the loop, because protobuf fields may arrive in any
// order: a header can follow the elements it counts.
Result<XolunArtifactSummary> ParseArtifact(ByteSpan artifact, ArtifactMode mode) {
  const bool stripped = mode == ArtifactMode::kCompactStripped;
  if (artifact.empty()) return Fail(stripped ? "empty compact-ref xolun artifact" : "empty xolun artifact");
  if (artifact.size() > kXolunMaxArtifactBytes) {
    return Fail(stripped ? "compact-ref xolun artifact too large" : "xolun artifact too large");
  }
  // Every field read becomes a record and a copy of its content, so the fields are counted in
  // place first and an artifact made of a flood of tiny fields is refused before any is built.
  if (KWO_TRY(countProtoFields(artifact, kXolunMaxArtifactFields)) > kXolunMaxArtifactFields) {
    return Fail(ErrXolunArtifactTooManyFields);
  }
  auto fields = KWO_TRY(parseProtoFields(artifact));

  XolunArtifactSummary s;
  for (auto& f : fields) {
    switch (f.num) {
      case 1:
        if (f.wire != 2) return Fail("bad xolun header wire type");
        s.HeaderRaw = std::move(f.bytes);
        // The span passed in views s.HeaderRaw while s is being filled, so the header parser must
        // not modify HeaderRaw.
        KWO_TRY(parseXolunProofHeader(s.HeaderRaw, s));
        break;
      case 10: {
        if (stripped) return Fail("compact-ref stripped artifact must not carry ring commitment blobs");
        if (f.wire != 2) return Fail("bad xolun ring wire type");
        // Parsing comes before the move below, which takes the content out of f.bytes. Both ring
        // vectors grow together and share indices.
        auto members = KWO_TRY(parseXolunRingCommitmentSet(f.bytes));
        s.InputRingsRaw.push_back(std::move(f.bytes));
        s.InputRings.push_back(std::move(members));
        break;
      }
      case 11:
        if (f.wire != 2) return Fail("bad xolun linking tag wire type");
        KWO_TRY(validateXolunLinkingTag(f.bytes));
        s.LinkingTagHashes.push_back(HashXolunLinkingTag(f.bytes));
        s.LinkingTagsRaw.push_back(std::move(f.bytes));
        break;
      case 20: {
        if (f.wire != 2) return Fail("bad xolun output wire type");
        // Outputs, OutputSchemes and OutputsRaw grow in step, so index i names the same output in
        // each.
        auto out = KWO_TRY(parseXolunEncryptedOutput(f.bytes));
        s.Outputs.push_back(std::move(out.Out));
        s.OutputSchemes.push_back(out.Scheme);
        s.OutputsRaw.push_back(std::move(f.bytes));
        break;
      }
      case 21: {
        if (f.wire != 2) return Fail("bad xolun fee block wire type");
        uint64_t amount = KWO_TRY(parseXolunFeeBlock(f.bytes));
        s.FeeBlockRaw = std::move(f.bytes);
        s.FeeBlockAmount = amount;
        s.HasFeeBlock = true;
        break;
      }
      case 30:
        if (f.wire != 2) return Fail("bad xolun compact proof wire type");
        s.CompactProof = std::move(f.bytes);
        break;
      case 32:
        if (f.wire != 2) return Fail("bad xolun native proof wire type");
        s.NativeProof = std::move(f.bytes);
        break;
      case 40:
        if (f.wire != 2) return Fail("bad xolun extra public data wire type");
        s.ExtraPublicData = std::move(f.bytes);
        break;
      case 41:
        if (f.wire != 2) return Fail("bad xolun action commitment wire type");
        s.ActionCommitment = std::move(f.bytes);
        break;
      case 50:
        // Both modes apply the same two tests and differ only in error text; either way ToHash32
        // gets exactly 32 bytes.
        if (stripped) {
          if (f.wire != 2 || f.bytes.size() != kXolunArtifactDigestBytes) {
            return Fail("bad xolun artifact digest field");
          }
        } else {
          if (f.wire != 2) return Fail("bad xolun digest wire type");
          if (f.bytes.size() != kXolunArtifactDigestBytes) return Fail("bad xolun artifact digest length");
        }
        s.ArtifactDigest = ToHash32(f.bytes);
        break;
      case 51: {
        if (f.wire != 2) return Fail("bad xolun size profile wire type");
        auto profile = KWO_TRY(parseXolunArtifactSizeProfile(f.bytes));
        s.SizeProfileRaw = std::move(f.bytes);
        s.SizeProfile = profile;
        s.HasSizeProfile = true;
        break;
      }
      // Unknown top-level fields are not kept, yet in a full artifact their bytes still count
      // towards ArtifactBytes.
      default:
        break;
    }
  }

  if (s.HeaderRaw.empty()) return Fail("missing xolun header");
  // ParameterSet, RingSize and ProofSystem start at 0, which is not an accepted value for them, so
  // a header that leaves one out fails in these tests.
  if (s.ParameterSet != kXolunParameterSet) return Fail("unsupported xolun v19-only parameter set");
  if (s.RingSize != kXolunRingSize) return Fail("unsupported xolun ring size");
  if (s.ProofSystem != kXolunProofSystem) return Fail("unsupported xolun proof system");
  if (s.CompactProof.empty()) return Fail("missing xolun compact proof");
  // The digest starts as zeros, so an absent field 50 and one holding 32 zero bytes are treated
  // alike.
  if (AllZero(s.ArtifactDigest)) return Fail("missing xolun artifact digest");
  if (!s.HasSizeProfile) return Fail("missing xolun artifact size profile");
  if (stripped) {
    // The profile describes the full artifact; the reader of the rebuilt artifact checks it.
    if (s.InputCount != s.LinkingTagsRaw.size()) return Fail("compact-ref input count mismatch");
  } else {
    KWO_TRY(validateXolunArtifactSizeProfile(artifact, s));
    if (s.InputCount != s.InputRingsRaw.size() || s.InputCount != s.LinkingTagsRaw.size()) {
      return Fail("xolun input count mismatch");
    }
  }
  if (s.OutputCount != s.Outputs.size()) return Fail("xolun output count mismatch");
  // The fee block is optional, and without it the header's Fee stands alone. With a header fee of
  // 500, a block stating 499 is refused.
  if (s.HasFeeBlock && s.FeeBlockAmount != s.Fee) return Fail("xolun fee block/header mismatch");
  return s;
}

}  // namespace xolun_internal

Result<XolunArtifactSummary> ParseXolunArtifactSummary(ByteSpan artifact) {
  return xolun_internal::ParseArtifact(artifact, xolun_internal::ArtifactMode::kFull);
}

}  // namespace kwo::wire
