/*
 * Encodes, decodes and hashes privacy transactions. ParseXolunNativeTxV1WithLimits reads the
 * leading version and hands the bytes to one of three decoders; SerializeBase and SerializeFull
 * make the matching choice when writing. The ids, the native hash and the weight are computed from
 * those serialised bytes, so a change to an encoder changes them too. Versions 3 and 20 carry a
 * proof artifact in RangeProof, and the version 3 decoder fills Vin and Vout from it, while the
 * generic form spells its fields out.
 */
#include "wire/xolun/native_tx.h"

#include <algorithm>
#include <limits>

#include "base/gofmt.h"
#include "kwosolvane/kwosolvane.h"
#include "wire/xolun/compact_ref.h"
#include "wire/domain.h"
#include "wire/proto/proto.h"
#include "wire/varint.h"
#include "wire/xolun/labels.h"

namespace kwo::wire {

namespace {

// The smallest encoding of one generic input (key image, empty ring, pseudo-output commitment) and output
// (keys and an empty ECDHInfo); reservations never exceed what the remaining bytes could hold.
constexpr size_t kMinGenericInputBytes = 32 + 1 + 32;
constexpr size_t kMinGenericOutputBytes = 64 + 1;

// A count limited by max; a count that no signed size could hold is refused whatever the limit.
Result<Decoded<uint64_t>> ReadCount(ByteSpan b, uint64_t max) {
  auto r = KWO_TRY(ReadVarIntLimited(b, max));
  if (r.value > uint64_t(std::numeric_limits<int64_t>::max())) return Fail(ErrIntOverflow);
  return r;
}

size_t ReserveFor(uint64_t count, size_t remaining, size_t minEach) {
  // Only a capacity hint: with 130 bytes left and 65 per input, a claimed count of 128 reserves
  // room for 2. The decode loops still run to the claimed count and fail on the first short item.
  // minEach must not be zero.
  return size_t(std::min<uint64_t>(count, remaining / minEach));
}

// Precondition: b holds at least 8 bytes, which the caller checks, since the lock time is read
// here without a test. Later reads test the bytes left before off moves, so b.size() - off does
// not wrap below zero.
Result<XolunNativeTxDecoded> ParseGeneric(ByteSpan b, int32_t version, const XolunNativeDecodeLimits& lim) {
  XolunNativeTxV1 tx;
  tx.Version = version;
  tx.LockTime = GetU32LE(b.data() + 4);
  size_t off = 8;

  auto nIn = KWO_TRY(ReadCount(b.subspan(off), lim.MaxInputs));
  off += nIn.used;
  tx.Vin.reserve(ReserveFor(nIn.value, b.size() - off, kMinGenericInputBytes));
  for (uint64_t i = 0; i < nIn.value; ++i) {
    TxInXolunNative in;
    if (b.size() - off < 32) return Fail("short key image");
    std::copy_n(b.data() + off, 32, in.KeyImage.begin());
    off += 32;
    auto nRefs = KWO_TRY(ReadCount(b.subspan(off), lim.MaxRingSize));
    off += nRefs.used;
    in.RingRefsGIDX.reserve(ReserveFor(nRefs.value, b.size() - off, 1));
    for (uint64_t k = 0; k < nRefs.value; ++k) {
      auto ref = KWO_TRY(ReadVarInt(b.subspan(off)));
      off += ref.used;
      in.RingRefsGIDX.push_back(ref.value);
    }
    if (b.size() - off < 32) return Fail("short pseudo output commitment");
    std::copy_n(b.data() + off, 32, in.PseudoOutCommit.begin());
    off += 32;
    tx.Vin.push_back(std::move(in));
  }

  auto nOut = KWO_TRY(ReadCount(b.subspan(off), lim.MaxOutputs));
  off += nOut.used;
  tx.Vout.reserve(ReserveFor(nOut.value, b.size() - off, kMinGenericOutputBytes));
  for (uint64_t i = 0; i < nOut.value; ++i) {
    TxOutXolunNative out;
    if (b.size() - off < 64) return Fail("short tx output");
    std::copy_n(b.data() + off, 32, out.OneTimePub.begin());
    std::copy_n(b.data() + off + 32, 32, out.Commitment.begin());
    off += 64;
    auto ecdh = KWO_TRY(ReadVarBytes(b.subspan(off), lim.MaxECDHBytes));
    off += ecdh.used;
    out.ECDHInfo = std::move(ecdh.value);
    tx.Vout.push_back(std::move(out));
  }

  if (b.size() - off < 8) return Fail("short fee");
  tx.Fee = GetU64LE(b.data() + off);
  off += 8;
  // The base form, as written by serializeXolunTxGeneric without proofs, ends here. It is
  // recognised only by the end of the span: a byte after the fee is taken as the start of the
  // range proof, so a base form cannot be decoded from the front of a longer buffer.
  if (off == b.size()) return XolunNativeTxDecoded{std::move(tx), off};

  auto rp = KWO_TRY(ReadVarBytes(b.subspan(off), lim.MaxRangeProofBytes));
  off += rp.used;
  tx.RangeProof = std::move(rp.value);
  auto nProofs = KWO_TRY(ReadCount(b.subspan(off), lim.MaxInputs));
  off += nProofs.used;
  tx.XolunMembershipProofs.reserve(ReserveFor(nProofs.value, b.size() - off, 1));
  for (uint64_t i = 0; i < nProofs.value; ++i) {
    auto p = KWO_TRY(ReadVarBytes(b.subspan(off), lim.MaxProofBytes));
    off += p.used;
    tx.XolunMembershipProofs.push_back(std::move(p.value));
  }
  // The input may also stop before the flag byte; KWOAuth then stays unset, as it does for a flag
  // of 0.
  if (off == b.size()) return XolunNativeTxDecoded{std::move(tx), off};

  uint8_t flag = b[off++];
  if (flag == 1) {
    KWOAuthData auth;
    if (b.size() - off < 2) return Fail("short kwo scheme");
    auth.SchemeID = GetU16LE(b.data() + off);
    off += 2;
    auto pub = KWO_TRY(ReadVarBytes(b.subspan(off), lim.MaxKWOBytes));
    off += pub.used;
    auth.PubKey = std::move(pub.value);
    auto sig = KWO_TRY(ReadVarBytes(b.subspan(off), lim.MaxKWOBytes));
    off += sig.used;
    auth.Sig = std::move(sig.value);
    tx.KWOAuth = std::move(auth);
  } else if (flag != 0) {
    return Fail("bad kwo flag");
  }
  return XolunNativeTxDecoded{std::move(tx), off};
}

}  // namespace

// MaxInputs bounds the membership proofs as well as the inputs, and MaxProofBytes applies to each
// proof, so 128 proofs of 65536 bytes allow 8388608 bytes in total. MaxKWOBytes applies to the
// public key and the signature separately.
XolunNativeDecodeLimits DefaultXolunNativeDecodeLimits() {
  return XolunNativeDecodeLimits{
      .MaxInputs = 128,
      .MaxOutputs = 128,
      .MaxRingSize = 64,
      .MaxECDHBytes = 1048576,
      .MaxRangeProofBytes = 8388608,
      .MaxProofBytes = 65536,
      .MaxKWOBytes = 65536,
  };
}

bool IsXolunV3Version(int32_t v) { return v == kXolunTxVersionV3 || v == kXolunTxVersionCompactRef; }

// Vin and Vout are not written, because the decoder rebuilds them from the artifact; a change made
// to them alone is lost here. The reservation is the 16 header bytes plus 9 for the length prefix.
Bytes serializeXolunTxV3(const XolunNativeTxV1& tx) {
  Bytes out;
  out.reserve(tx.RangeProof.size() + 25);
  PutU32LE(out, uint32_t(kXolunTxVersionV3));
  PutU32LE(out, tx.LockTime);
  PutU64LE(out, tx.Fee);
  AppendVarBytes(out, tx.RangeProof);
  return out;
}

// The field order must match ParseGeneric step for step. Without proofs the output ends after the
// fee, which keeps the range proof, membership proofs and signature out of the hashes taken over
// SerializeBase.
Bytes serializeXolunTxGeneric(const XolunNativeTxV1& tx, bool withProofs) {
  Bytes out;
  out.reserve(256);
  PutU32LE(out, uint32_t(tx.Version));
  PutU32LE(out, tx.LockTime);
  AppendVarInt(out, tx.Vin.size());
  for (const auto& in : tx.Vin) {
    Append(out, in.KeyImage);
    AppendVarInt(out, in.RingRefsGIDX.size());
    for (uint64_t r : in.RingRefsGIDX) AppendVarInt(out, r);
    Append(out, in.PseudoOutCommit);
  }
  AppendVarInt(out, tx.Vout.size());
  for (const auto& o : tx.Vout) {
    Append(out, o.OneTimePub);
    Append(out, o.Commitment);
    AppendVarBytes(out, o.ECDHInfo);
  }
  PutU64LE(out, tx.Fee);
  if (!withProofs) return out;
  AppendVarBytes(out, tx.RangeProof);
  AppendVarInt(out, tx.XolunMembershipProofs.size());
  for (const auto& p : tx.XolunMembershipProofs) AppendVarBytes(out, p);
  if (!tx.KWOAuth) {
    out.push_back(0);
  } else {
    out.push_back(1);
    PutU16LE(out, tx.KWOAuth->SchemeID);
    AppendVarBytes(out, tx.KWOAuth->PubKey);
    AppendVarBytes(out, tx.KWOAuth->Sig);
  }
  return out;
}

Bytes XolunNativeTxV1::SerializeBase() const {
  if (Version == kXolunTxVersionCompactRef) return serializeXolunTxV3CompactRef(*this);
  if (Version == kXolunTxVersionV3) return serializeXolunTxV3(*this);
  return serializeXolunTxGeneric(*this, false);
}

// For versions 3 and 20 this gives the same bytes as SerializeBase, so TxID and WTxID then differ
// only through their labels.
Bytes XolunNativeTxV1::SerializeFull() const {
  if (Version == kXolunTxVersionCompactRef) return serializeXolunTxV3CompactRef(*this);
  if (Version == kXolunTxVersionV3) return serializeXolunTxV3(*this);
  return serializeXolunTxGeneric(*this, true);
}

// In the generic form this id does not cover the proofs or KWOAuth: two transactions that differ
// only there share a TxID but not a WTxID.
Hash32 XolunNativeTxV1::TxID() const { return hash256dDomain(AsBytes(xolun_labels::kTxID), SerializeBase()); }

Hash32 XolunNativeTxV1::WTxID() const { return hash256dDomain(AsBytes(xolun_labels::kWTxID), SerializeFull()); }

Hash32 XolunNativeTxV1::XolunNativeHash() const {
  ByteSpan label = Version == kXolunTxVersionCompactRef ? AsBytes(xolun_labels::kNativeV20)
                   : Version == kXolunTxVersionV3       ? AsBytes(xolun_labels::kNativeV3)
                                                        : AsBytes(xolun_labels::kNativeArchived);
  return hash256dDomain(label, SerializeBase());
}

// The weight is the length of the full encoding in bytes, held at 4294967295 instead of wrapping.
// Each call serialises the transaction again.
uint32_t XolunNativeTxV1::Weight() const {
  size_t n = SerializeFull().size();
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(n);
}

Result<XolunArtifactSummary> XolunNativeTxV1::XolunSummary() const { return XolunNativeTxSummary(this); }

uint32_t XolunNativeTxWeight(const XolunNativeTxV1* tx) { return tx ? tx->Weight() : 0; }

// RangeProof is parsed anew on each call. For version 20 it must hold the stripped artifact, whose
// reader refuses rings.
Result<XolunArtifactSummary> XolunNativeTxSummary(const XolunNativeTxV1* tx) {
  if (tx && tx->Version == kXolunTxVersionV3) return ParseXolunArtifactSummary(tx->RangeProof);
  if (tx && tx->Version == kXolunTxVersionCompactRef) {
    return ParseXolunArtifactSummaryCompactStrippedR1C20(tx->RangeProof);
  }
  return Fail("not a xolun v3 tx");
}

Status CheckXolunDecodedArtifactCeiling(size_t artifactBytes) {
  if (artifactBytes <= size_t(kwosolvane::Profile.TargetMaxBytes)) return Ok();
  return kwosolvane::EnforceArtifactBytes(int64_t(artifactBytes));
}

Result<XolunNativeTxDecoded> parseXolunTxV3WithVersion(ByteSpan b, const XolunNativeDecodeLimits& lim) {
  if (b.size() < 16) return Fail("short xolun tx");
  if (GetU32LE(b.data()) != uint32_t(kXolunTxVersionV3)) return Fail("bad xolun version");
  XolunNativeTxV1 tx;
  tx.Version = kXolunTxVersionV3;
  tx.LockTime = GetU32LE(b.data() + 4);
  tx.Fee = GetU64LE(b.data() + 8);
  // The artifact may always use the full artifact window, whatever the generic range-proof limit says.
  uint64_t maxArtifact = std::max<uint64_t>(lim.MaxRangeProofBytes, kXolunMaxArtifactBytes);
  auto art = KWO_TRY(ReadVarBytes(b.subspan(16), maxArtifact));
  if (art.value.empty()) return Fail("missing xolun artifact");
  KWO_TRY(CheckXolunDecodedArtifactCeiling(art.value.size()));
  auto s = KWO_TRY(ParseXolunArtifactSummary(art.value));
  // The fee stands both in the header and in the artifact, and the header's copy is kept in
  // tx.Fee. A header fee of 5 with an artifact fee of 6 is refused, so later code may read either.
  if (tx.Fee != s.Fee) return Fail(Errorf("xolun fee mismatch: tx=%d artifact=%d", tx.Fee, s.Fee));
  tx.RangeProof = std::move(art.value);
  tx.Vin.reserve(s.LinkingTagHashes.size());
  // Each linking tag hash becomes the key image of one input, in the summary's order; the ring
  // references stay empty and the pseudo-output commitment stays zero.
  for (const auto& h : s.LinkingTagHashes) tx.Vin.push_back(TxInXolunNative{h, {}, {}});
  tx.Vout = std::move(s.Outputs);
  return XolunNativeTxDecoded{std::move(tx), 16 + art.used};
}

Result<XolunNativeTxDecoded> ParseXolunNativeTxV1WithLimits(ByteSpan b, const XolunNativeDecodeLimits& lim) {
  if (b.size() < 4) return Fail("short xolun-native tx");
  // The unsigned field is reinterpreted as signed, so the bytes FF FF FF FF give version -1, which
  // takes the generic path like any value other than 3 and 20.
  auto version = int32_t(GetU32LE(b.data()));
  if (version == kXolunTxVersionCompactRef) return parseXolunTxV3CompactRefWithVersion(b, lim);
  if (version == kXolunTxVersionV3) return parseXolunTxV3WithVersion(b, lim);
  if (b.size() < 8) return Fail("short xolun-native tx");
  return ParseGeneric(b, version, lim);
}

Result<XolunNativeTxDecoded> ParseXolunNativeTxV1(ByteSpan b) {
  return ParseXolunNativeTxV1WithLimits(b, DefaultXolunNativeDecodeLimits());
}

}  // namespace kwo::wire
