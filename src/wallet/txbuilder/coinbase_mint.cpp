/*
 * Turns a mint request into one finished byte string. A fresh witness yields a membership
 * commitment. That commitment, the amount and the witness binding form a payload encrypted to the
 * recipient's key. Each later stage hashes or measures the earlier ones, so the order is fixed:
 * the context comes before encryption, the encrypted output before the marker, the marker before
 * the digest, and the size profile last. Secret buffers are wiped right after their last use,
 * before the status of the call that used them is looked at.
 */
#include "wallet/txbuilder/coinbase_mint.h"

#include "base/gofmt.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "hash/hash.h"
#include "wallet/txbuilder/labels.h"
#include "wallet/txbuilder/notes.h"
#include "wallet/txbuilder/proofreq.h"
#include "wallet/txbuilder/witness.h"
#include "xolunnative/xolunnative.h"

namespace kwo::wallet::txbuilder {
namespace {

namespace ffi = crypto::backend::xolunffi;

constexpr uint64_t kArtifactVersion = 1;
constexpr uint64_t kProofSystem = 1;
constexpr uint64_t kSizeProfileField = 51;
constexpr int kSizeProfilePasses = 16;

// Length of field 51 holding n bytes: its two key bytes, the length varint, the content.
size_t sizeProfileFieldLen(size_t n) {
  // Crossing a varint boundary moves the result by more than one: 127 content bytes give 2 + 1 +
  // 127 = 130, while 128 give 2 + 2 + 128 = 132.
  Bytes key;
  wire::protoAppendKey(key, kSizeProfileField, wire::kProtoBytes);
  Bytes len;
  appendProtoVarint(len, n);
  return key.size() + len.size() + n;
}

// These bytes go into section 1 and also unframed into the artifact digest, so reordering fields
// or dropping a zero one changes the digest as well as the header.
Bytes buildCoinbaseHeader(uint32_t networkID, const Hash32& crsID, uint64_t epoch, const Hash32& assetID) {
  Bytes h;
  protoAppendVarintField(h, 1, kArtifactVersion);
  protoAppendVarintField(h, 2, networkID);
  protoAppendVarintField(h, 3, kWalletParameterSet);
  protoAppendBytesField(h, 4, protoBytesValue(crsID));
  protoAppendVarintField(h, 5, epoch);
  protoAppendVarintField(h, 6, kWalletRingSize);
  protoAppendVarintField(h, 7, 0);  // input count
  protoAppendVarintField(h, 8, 1);  // output count
  protoAppendBytesField(h, 9, protoBytesValue(assetID));
  protoAppendVarintField(h, 10, 0);  // fee
  protoAppendVarintField(h, 11, kProofSystem);
  return h;
}

}  // namespace

Bytes buildCoinbaseMintExtra(uint64_t amount, const Hash32& assetID) {
  Bytes out;
  protoAppendBytesField(out, 1, AsBytes(xolunnative::kCoinbaseMintMetadataTag));
  protoAppendVarintField(out, 2, amount);
  protoAppendBytesField(out, 3, protoBytesValue(assetID));
  return out;
}

// The parts are joined without length prefixes. That stays unambiguous because each has a fixed
// width: the constant tag, 8 bytes of amount, 32 bytes of asset id.
Hash32 coinbaseMintActionCommitment(uint64_t amount, const Hash32& assetID) {
  Bytes pre;
  pre.reserve(xolunnative::kCoinbaseMintMetadataTag.size() + 8 + 32);
  Append(pre, AsBytes(xolunnative::kCoinbaseMintMetadataTag));
  PutU64LE(pre, amount);
  Append(pre, assetID);
  return hash::Sha256(pre);
}

Bytes buildCoinbaseArtifactPublicPreimageR1C16(ByteSpan header, ByteSpan output, ByteSpan feeBlock,
                                               ByteSpan nativeProof, ByteSpan metadata, ByteSpan actionCommitment,
                                               ByteSpan sizeProfile) {
  Bytes out;
  // The 7 * 6 allows six bytes of key and length for each of the seven sections. It is only a
  // capacity estimate and does not limit the sizes.
  out.reserve(header.size() + output.size() + feeBlock.size() + nativeProof.size() + metadata.size() +
              actionCommitment.size() + sizeProfile.size() + 7 * 6);
  protoAppendBytesField(out, 1, header);
  protoAppendBytesField(out, 20, output);
  // An empty section costs no bytes at all, not even a key. The size profile loop relies on this:
  // its first pass has no profile yet, so field 51 is absent from the measured preimage.
  if (!feeBlock.empty()) protoAppendBytesField(out, 21, feeBlock);
  if (!nativeProof.empty()) protoAppendBytesField(out, 32, nativeProof);
  if (!metadata.empty()) protoAppendBytesField(out, 40, metadata);
  if (!actionCommitment.empty()) protoAppendBytesField(out, 41, actionCommitment);
  if (!sizeProfile.empty()) protoAppendBytesField(out, kSizeProfileField, sizeProfile);
  return out;
}

Bytes encodeCoinbaseArtifactSizeProfileR1C16(const wire::XolunArtifactSizeProfile& p) {
  // The position in this array decides the field number: values[0] becomes field 1 and
  // SizeProfileBytes, the last, becomes field 14. Inserting an entry in the middle would renumber
  // all that follow.
  const uint64_t values[14] = {p.SchemaVersion,         p.ArtifactBytes,   p.PublicPreimageBytes, p.CompactProofBytes,
                               p.NativeProofBytes,      p.ExtraPublicDataBytes, p.ActionCommitmentBytes,
                               p.InputRingsBytes,       p.LinkingTagsBytes, p.OutputsBytes,     p.FeeBlockBytes,
                               p.HeaderBytes,           p.ArtifactDigestBytes, p.SizeProfileBytes};
  Bytes out;
  for (uint64_t i = 0; i < 14; ++i) protoAppendVarintField(out, i + 1, values[i]);
  return out;
}

Bytes appendCoinbaseArtifactSizeProfileR1C16(ByteSpan base, ByteSpan header, ByteSpan output, ByteSpan feeBlock,
                                             ByteSpan compactProofMarker, ByteSpan nativeProof, ByteSpan metadata,
                                             ByteSpan actionCommitment, ByteSpan digest) {
  // The parts are only measured here, while base is copied unchanged into the result. The caller
  // must therefore pass the same parts that base was assembled from, or the profile would describe
  // a different artifact.
  wire::XolunArtifactSizeProfile p;
  p.SchemaVersion = wire::kXolunSizeProfileSchema;
  p.CompactProofBytes = compactProofMarker.size();
  p.NativeProofBytes = nativeProof.size();
  p.ExtraPublicDataBytes = metadata.size();
  p.ActionCommitmentBytes = actionCommitment.size();
  p.InputRingsBytes = 0;
  p.LinkingTagsBytes = 0;
  p.OutputsBytes = output.size();
  p.FeeBlockBytes = feeBlock.size();
  p.HeaderBytes = header.size();
  p.ArtifactDigestBytes = digest.size();

  // The profile counts its own length, which changes with the values it holds: iterate until the
  // encoding describes itself.
  Bytes raw;
  // The first pass works with an empty raw and counts base plus 3 bytes for an empty field. Its
  // encoding holds 14 fields and is never empty, so a second pass always follows, now with the
  // real length. A longer length may widen a varint, which is why the passes repeat.
  for (int pass = 0; pass < kSizeProfilePasses; ++pass) {
    p.SizeProfileBytes = raw.size();
    p.ArtifactBytes = base.size() + sizeProfileFieldLen(raw.size());
    p.PublicPreimageBytes =
        buildCoinbaseArtifactPublicPreimageR1C16(header, output, feeBlock, nativeProof, metadata, actionCommitment, raw)
            .size();
    Bytes enc = encodeCoinbaseArtifactSizeProfileR1C16(p);
    // Equal bytes mean that the counts computed from raw's length are the ones raw already
    // contains, so it describes itself exactly.
    if (enc == raw) break;
    raw = std::move(enc);
  }
  Bytes out(base.begin(), base.end());
  protoAppendBytesField(out, kSizeProfileField, raw);
  return out;
}

Result<Bytes> BuildCoinbaseMintArtifactV3(const CoinbaseMintArtifactRequest& req) {
  if (req.Amount == 0) return Fail(Error("coinbase mint amount must be > 0"));
  if (req.MLKEMPub.size() != kMLKEM768PublicKeyBytes) {
    return Fail(Errorf("coinbase recipient requires ML-KEM-768 public key: got=%d want=%d", req.MLKEMPub.size(),
                       kMLKEM768PublicKeyBytes));
  }
  const Hash32 asset = xolunnative::NativeAssetID();
  const Hash32 crsID = defaultXolunV3CRSID();
  XolunV3Witness w = KWO_TRY(NewXolunV3Witness());
  // The resolved number, not the request's, goes into both the note context and the header, so a
  // request with 0 gives the same network in both places.
  const uint32_t networkID = req.NetworkID == 0 ? 1 : req.NetworkID;
  // Built while w still holds the spend secret, which is wiped a few lines below. The binding
  // travels inside the encrypted payload, where DecodeXolunNotePayload looks for the witness.
  Bytes binding = BuildXolunV3DestinationBinding(req.MLKEMPub, w, {});

  ffi::Output derived = ffi::DeriveMembershipCommitmentV19(w.SameWitnessSeed, w.SpendSecret);
  SecureWipe(w.SpendSecret);
  if (!derived.status) {
    SecureWipe(binding);
    return Fail(Errorf("derive coinbase output membership commitment: %w", derived.status.error()));
  }
  const Bytes& raw = derived.bytes;

  const Bytes metadata = buildCoinbaseMintExtra(req.Amount, asset);
  const Hash32 action = coinbaseMintActionCommitment(req.Amount, asset);
  // Computed before encryption because it is an input of it. The same 32 bytes are stored beside
  // the ciphertext as field 9 of the output.
  const Hash32 context =
      buildCoinbaseNoteContext(networkID, req.Epoch, req.OutputIndex, asset, raw, action, metadata);
  Bytes payload = buildCanonicalNotePayload(asset, req.Amount, raw, binding);
  SecureWipe(binding);
  ffi::NoteCiphertexts ct = ffi::EncryptNoteMLKEM768AEADV1(req.MLKEMPub, payload, context);
  SecureWipe(payload);
  if (!ct.status) return Fail(ct.status.error());
  const Bytes output = buildEncryptedOutputNoteMLKEM(asset, raw, ct.kem_ciphertext, ct.payload, context);

  const Bytes header = buildCoinbaseHeader(networkID, crsID, req.Epoch, asset);

  // Depends on the finished output, ciphertexts included, so it differs whenever the output does.
  // Its 32 bytes fill section 30 and are what the size profile counts as CompactProofBytes.
  Bytes markerPre;
  markerPre.reserve(labels::kCoinbaseCompactProofMarker.size() + output.size() + metadata.size());
  Append(markerPre, AsBytes(labels::kCoinbaseCompactProofMarker));
  Append(markerPre, output);
  Append(markerPre, metadata);
  const Hash32 marker = hash::Sha256(markerPre);

  // The 64 in the reservation is the action and the marker, 32 bytes each. The parts are joined in
  // this exact order without framing, so swapping two of them gives another digest.
  Bytes digestPre;
  digestPre.reserve(header.size() + output.size() + metadata.size() + 64);
  Append(digestPre, header);
  Append(digestPre, output);
  Append(digestPre, metadata);
  Append(digestPre, action);
  Append(digestPre, marker);
  const Hash32 digest = hash::Sha256(digestPre);

  const Bytes feeBlock = buildFeeBlock(0, encodeCommitmentFromSeed({AsBytes(labels::kCoinbaseZeroFee)}));

  // Sections go in by ascending field number, leaving field 51 to be appended last. Section 32 is
  // left out because there is no native proof, which matches the empty argument passed to the size
  // profile below.
  Bytes base;
  base.reserve(header.size() + output.size() + feeBlock.size() + metadata.size() + 3 * 32 + 32);
  protoAppendBytesField(base, 1, header);
  protoAppendBytesField(base, 20, output);
  protoAppendBytesField(base, 21, feeBlock);
  protoAppendBytesField(base, 30, marker);
  protoAppendBytesField(base, 40, metadata);
  protoAppendBytesField(base, 41, action);
  protoAppendBytesField(base, 50, digest);

  Bytes artifact =
      appendCoinbaseArtifactSizeProfileR1C16(base, header, output, feeBlock, marker, {}, metadata, action, digest);
  // Reads the finished bytes back with the wire parser, so an artifact it rejects becomes an error
  // here and is not returned.
  if (auto s = wire::ParseXolunArtifactSummary(artifact); !s) {
    return Fail(Errorf("built invalid coinbase artifact: %w", s.error()));
  }
  return artifact;
}

}  // namespace kwo::wallet::txbuilder
