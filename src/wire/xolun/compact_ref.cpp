/*
 * Converts between a full artifact and a compact transaction form that carries output indices and
 * hashes in place of ring commitments. Stripping parses the full artifact, writes it again without
 * rings and records a hash of the complete canonical form; the serializer and the decoder carry
 * that payload on the wire. Reconstruction looks up the referenced outputs, rebuilds the rings and
 * succeeds only if the member hashes, the full hash and the full reader agree. Both directions use
 * the same canonical builder, so they hash the same layout.
 */
#include "wire/xolun/compact_ref.h"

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

// Version, lock time and fee take 4 + 4 + 8 bytes, which puts the artifact's length prefix at
// offset 16, where the decoder expects it. Ring counts are written as found; the decoder refuses a
// ring without the full member count.
void WritePayloadTx(Bytes& out, const XolunNativeTxV1& tx, const XolunCompactReferencePayload& p) {
  PutU32LE(out, uint32_t(kXolunTxVersionCompactRef));
  PutU32LE(out, tx.LockTime);
  PutU64LE(out, tx.Fee);
  AppendVarBytes(out, p.StrippedArtifact);
  Append(out, p.FullArtifactHash);
  AppendVarInt(out, p.RingGidxRefs.size());
  // Static, so the reference chosen below binds to an object that outlives the loop.
  static const std::vector<Hash32> kNone;
  for (size_t i = 0; i < p.RingGidxRefs.size(); ++i) {
    const auto& refs = p.RingGidxRefs[i];
    // A hand-built payload that breaks the one-hash-list-per-ring invariant writes an empty list rather
    // than reading past the end.
    const auto& hashes = i < p.RingCommitmentHashes.size() ? p.RingCommitmentHashes[i] : kNone;
    AppendVarInt(out, refs.size());
    for (uint64_t g : refs) AppendVarInt(out, g);
    AppendVarInt(out, hashes.size());
    for (const auto& h : hashes) Append(out, h);
  }
}

}  // namespace

// Rings come in apart from the summary so that one builder serves both forms: an empty list gives
// the stripped artifact, real rings the full one. The fixed field order is part of what the
// full-artifact hash covers.
Bytes BuildXolunArtifactCanonicalR1C20(const XolunArtifactSummary& s, const std::vector<Bytes>& ringsRaw) {
  using xolun_internal::AppendBytesField;
  size_t contentBytes = s.HeaderRaw.size() + sumByteSlicesLen(ringsRaw) + sumByteSlicesLen(s.LinkingTagsRaw) +
                        sumByteSlicesLen(s.OutputsRaw) + s.FeeBlockRaw.size() + s.CompactProof.size() +
                        s.NativeProof.size() + s.ExtraPublicData.size() + s.ActionCommitment.size() +
                        s.ArtifactDigest.size() + s.SizeProfileRaw.size();
  // The 8 stands for the sections that occur at most once: header, fee block, two proofs, extra
  // data, action commitment, digest and size profile.
  size_t fieldCount = 8 + ringsRaw.size() + s.LinkingTagsRaw.size() + s.OutputsRaw.size();
  Bytes out;
  out.reserve(contentBytes + 12 * fieldCount);
  AppendBytesField(out, 1, s.HeaderRaw);
  for (const auto& r : ringsRaw) AppendBytesField(out, 10, r);
  for (const auto& t : s.LinkingTagsRaw) AppendBytesField(out, 11, t);
  for (const auto& o : s.OutputsRaw) AppendBytesField(out, 20, o);
  if (!s.FeeBlockRaw.empty()) AppendBytesField(out, 21, s.FeeBlockRaw);
  if (!s.CompactProof.empty()) AppendBytesField(out, 30, s.CompactProof);
  if (!s.NativeProof.empty()) AppendBytesField(out, 32, s.NativeProof);
  if (!s.ExtraPublicData.empty()) AppendBytesField(out, 40, s.ExtraPublicData);
  if (!s.ActionCommitment.empty()) AppendBytesField(out, 41, s.ActionCommitment);
  if (!AllZero(s.ArtifactDigest)) AppendBytesField(out, 50, s.ArtifactDigest);
  if (!s.SizeProfileRaw.empty()) AppendBytesField(out, 51, s.SizeProfileRaw);
  return out;
}

Hash32 compactReferenceFullArtifactHashR1C20(ByteSpan canonicalArtifact) {
  return HashXolunDomain(xolun_labels::kCompactRefFullArtifact, canonicalArtifact);
}

Hash32 compactReferenceCanonicalFullArtifactHashR1C20(const XolunArtifactSummary& s,
                                                      const std::vector<Bytes>& ringsRaw) {
  return compactReferenceFullArtifactHashR1C20(BuildXolunArtifactCanonicalR1C20(s, ringsRaw));
}

Result<XolunStrippedArtifact> StripXolunArtifactInputRingsR1C20(ByteSpan fullArtifact) {
  auto s = KWO_TRY(ParseXolunArtifactSummary(fullArtifact));
  XolunStrippedArtifact r;
  r.Payload.StrippedArtifact = BuildXolunArtifactCanonicalR1C20(s, {});
  // An artifact holds no output indices, so each ring gets an empty list, which
  // serializeXolunTxV3CompactRef fills from Vin.
  r.Payload.RingGidxRefs.assign(s.InputRings.size(), {});
  r.Payload.RingCommitmentHashes = s.InputRings;
  // Hashes the canonical rebuild and not the bytes passed in, because reconstruction produces the
  // canonical layout.
  r.Payload.FullArtifactHash = compactReferenceCanonicalFullArtifactHashR1C20(s, s.InputRingsRaw);
  r.Summary = std::move(s);
  return r;
}

Result<XolunArtifactSummary> ParseXolunArtifactSummaryCompactStrippedR1C20(ByteSpan artifact) {
  return xolun_internal::ParseArtifact(artifact, xolun_internal::ArtifactMode::kCompactStripped);
}

// An attached CompactRef is written as it stands, without consulting Vin or RangeProof. Otherwise
// RangeProof is read as a full artifact and stripped; if that fails, an empty payload is written,
// which the decoder refuses.
Bytes serializeXolunTxV3CompactRef(const XolunNativeTxV1& tx) {
  Bytes out;
  if (tx.CompactRef) {
    // A member takes up to 9 bytes of index varint and 32 of hash, so a ring needs at most 64 * 41
    // bytes plus its two counts.
    out.reserve(tx.CompactRef->StrippedArtifact.size() + 64 + tx.CompactRef->RingGidxRefs.size() * (6 + 64 * 41));
    WritePayloadTx(out, tx, *tx.CompactRef);
    return out;
  }
  XolunCompactReferencePayload made;
  if (auto st = StripXolunArtifactInputRingsR1C20(tx.RangeProof)) {
    made = std::move(st->Payload);
    // Input and ring counts may differ, so only the overlap is filled.
    size_t n = std::min(tx.Vin.size(), made.RingGidxRefs.size());
    for (size_t i = 0; i < n; ++i) {
      if (!tx.Vin[i].RingRefsGIDX.empty()) made.RingGidxRefs[i] = tx.Vin[i].RingRefsGIDX;
    }
  }
  out.reserve(made.StrippedArtifact.size() + 64 + made.RingGidxRefs.size() * (6 + 64 * 41));
  WritePayloadTx(out, tx, made);
  return out;
}

// Each read reports only bytes it consumed, so off never passes b.size() and the subtractions
// b.size() - off cannot wrap.
Result<XolunNativeTxDecoded> parseXolunTxV3CompactRefWithVersion(ByteSpan b, const XolunNativeDecodeLimits& lim) {
  if (b.size() < kXolunCompactRefMinTxBytes) return Fail("short compact-ref xolun tx");
  if (GetU32LE(b.data()) != uint32_t(kXolunTxVersionCompactRef)) return Fail("bad compact-ref xolun version");
  XolunNativeTxV1 tx;
  tx.Version = kXolunTxVersionCompactRef;
  tx.LockTime = GetU32LE(b.data() + 4);
  tx.Fee = GetU64LE(b.data() + 8);

  // A caller limit below the constant does not tighten the bound; a larger one widens it.
  uint64_t maxArtifact = std::max<uint64_t>(lim.MaxRangeProofBytes, kXolunCompactRefMaxStrippedArtifactBytes);
  auto art = KWO_TRY(ReadVarBytes(b.subspan(16), maxArtifact));
  size_t off = 16 + art.used;
  if (b.size() - off < 32) return Fail("short compact-ref full artifact hash");
  XolunCompactReferencePayload p;
  std::copy_n(b.data() + off, 32, p.FullArtifactHash.begin());
  off += 32;

  KWO_TRY(CheckXolunDecodedArtifactCeiling(art.value.size()));
  auto s = KWO_TRY(ParseXolunArtifactSummaryCompactStrippedR1C20(art.value));
  if (tx.Fee != s.Fee) return Fail(Errorf("xolun fee mismatch: tx=%d artifact=%d", tx.Fee, s.Fee));

  // The stripped reader has tied InputCount to the linking tags it holds, so the count bounds every
  // allocation below by the artifact's own size.
  auto nIn = KWO_TRY(ReadVarIntLimited(b.subspan(off), s.InputCount));
  off += nIn.used;
  // Larger counts have already failed with ErrTooLarge, so the two tests together demand equality.
  if (nIn.value < s.InputCount) return Fail("compact-ref ring input count mismatch");
  p.RingGidxRefs.reserve(size_t(nIn.value));
  p.RingCommitmentHashes.reserve(size_t(nIn.value));
  for (uint64_t i = 0; i < nIn.value; ++i) {
    auto nRefs = KWO_TRY(ReadVarIntLimited(b.subspan(off), kXolunCompactRefRingMembers));
    off += nRefs.used;
    if (nRefs.value != kXolunCompactRefRingMembers) return Fail("bad compact-ref gidx ring size");
    std::vector<uint64_t> refs;
    refs.reserve(kXolunCompactRefRingMembers);
    // Made anew for each ring: an output may appear in several rings, but not twice in one.
    std::unordered_set<uint64_t, SaltedHasher> seenRefs;
    seenRefs.reserve(kXolunCompactRefRingMembers);
    for (size_t j = 0; j < kXolunCompactRefRingMembers; ++j) {
      auto g = KWO_TRY(ReadVarInt(b.subspan(off)));
      off += g.used;
      if (!seenRefs.insert(g.value).second) return Fail("duplicate compact-ref gidx");
      refs.push_back(g.value);
    }
    auto nHashes = KWO_TRY(ReadVarIntLimited(b.subspan(off), kXolunCompactRefRingMembers));
    off += nHashes.used;
    if (nHashes.value != kXolunCompactRefRingMembers) return Fail("bad compact-ref commitment-hash ring size");
    std::vector<Hash32> hashes;
    hashes.reserve(kXolunCompactRefRingMembers);
    std::unordered_set<Hash32, SaltedHasher> seenHashes;
    seenHashes.reserve(kXolunCompactRefRingMembers);
    for (size_t j = 0; j < kXolunCompactRefRingMembers; ++j) {
      if (b.size() - off < 32) return Fail("short compact-ref commitment hash");
      Hash32 h;
      std::copy_n(b.data() + off, 32, h.begin());
      off += 32;
      if (!seenHashes.insert(h).second) return Fail("duplicate compact-ref commitment hash");
      hashes.push_back(h);
    }
    p.RingGidxRefs.push_back(std::move(refs));
    p.RingCommitmentHashes.push_back(std::move(hashes));
  }

  // The copy has to come before the move on the next line. Afterwards the payload and RangeProof
  // both hold the stripped artifact.
  p.StrippedArtifact = art.value;
  tx.RangeProof = std::move(art.value);
  tx.Vin.reserve(s.LinkingTagHashes.size());
  for (size_t i = 0; i < s.LinkingTagHashes.size(); ++i) {
    // There is one ring per linking tag at this point, so i is valid in both lists. p must not be
    // moved until this loop is done.
    tx.Vin.push_back(TxInXolunNative{s.LinkingTagHashes[i], p.RingGidxRefs[i], {}});
  }
  tx.Vout = std::move(s.Outputs);
  tx.CompactRef = std::move(p);
  // Bytes past off are not examined; the caller learns from it where the transaction ended.
  return XolunNativeTxDecoded{std::move(tx), off};
}

Result<XolunReconstructedArtifact> ReconstructXolunCompactReferenceArtifactR1C20(const XolunNativeTxV1& tx,
                                                                               XolunOutputByGidxResolver* resolver) {
  if (tx.Version != kXolunTxVersionCompactRef) return Fail("not compact-ref xolun tx");
  if (!tx.CompactRef) return Fail("missing compact-ref payload");
  if (!resolver) return Fail("nil compact-ref output resolver");
  const auto& p = *tx.CompactRef;
  // The payload may be hand-built, so the artifact is parsed again and the ring counts and sizes
  // are tested again before they are used as indices.
  auto s = KWO_TRY(ParseXolunArtifactSummaryCompactStrippedR1C20(p.StrippedArtifact));
  if (s.InputCount != p.RingGidxRefs.size() || s.InputCount != p.RingCommitmentHashes.size()) {
    return Fail("compact-ref ring count mismatch");
  }

  std::vector<Bytes> rings;
  rings.reserve(p.RingGidxRefs.size());
  for (size_t i = 0; i < p.RingGidxRefs.size(); ++i) {
    const auto& refs = p.RingGidxRefs[i];
    const auto& hashes = p.RingCommitmentHashes[i];
    if (refs.size() != kXolunCompactRefRingMembers || hashes.size() != kXolunCompactRefRingMembers) {
      return Fail("compact-ref ring size mismatch");
    }
    Bytes ring;
    ring.reserve(kXolunCompactRefRingReserveBytes);
    for (size_t j = 0; j < kXolunCompactRefRingMembers; ++j) {
      uint64_t g = refs[j];
      auto out = KWO_TRY(resolver->GetOutputByGidx(g));
      if (!out) return Fail(Errorf("compact-ref missing ring gidx=%d", g));
      auto raw = ExtractXolunOutputRawCommitmentR1P(out->ECDHInfo);
      if (!raw) return Fail(Errorf("compact-ref gidx=%d commitment decode: %w", g, raw.error()));
      if (!*raw) return Fail(Errorf("compact-ref gidx=%d missing raw commitment", g));
      // Comparing by position reports the exact input and member when a gidx resolves to a
      // different output, which the hash of the whole artifact could not tell.
      if (HashXolunCommitment(**raw) != hashes[j]) {
        return Fail(Errorf("compact-ref commitment hash mismatch input=%d member=%d marker=%s", i, j,
                           kMarkerRingGidxRefReconstruct));
      }
      // Members go in as field 1 in reference order, the shape parseXolunRingCommitmentSet reads.
      xolun_internal::AppendBytesField(ring, 1, **raw);
    }
    rings.push_back(std::move(ring));
  }

  Bytes full = BuildXolunArtifactCanonicalR1C20(s, rings);
  if (compactReferenceFullArtifactHashR1C20(full) != p.FullArtifactHash) {
    return Fail(Errorf("compact-ref full artifact hash mismatch marker=%s", kMarkerFullArtifactDigestBinding));
  }
  // The full reader adds the checks the stripped one leaves out, such as the size profile against
  // the complete artifact.
  auto fullSummary = KWO_TRY(ParseXolunArtifactSummary(full));
  return XolunReconstructedArtifact{std::move(full), std::move(fullSummary)};
}

}  // namespace kwo::wire
