// The node's own reader of a proof artifact: the protobuf message that carries the public statement of a
// privacy transfer or coinbase mint (header, rings, linking tags, encrypted outputs, fee block), its proofs,
// a digest and a size profile that the artifact keeps about itself. The reader checks shape, every lattice
// element it exposes and the size profile, and returns a summary that owns copies of everything it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::wire {

// Limits and constants of the artifact format.
inline constexpr size_t kXolunMaxArtifactBytes = 8388608;  // 8 MiB, inclusive
inline constexpr uint32_t kXolunArtifactVersion = 1;
inline constexpr uint32_t kXolunParameterSet = 19;
inline constexpr uint32_t kXolunRingSize = 64;
inline constexpr uint32_t kXolunProofSystem = 1;
inline constexpr uint32_t kXolunEncryptionSchemeMLKEM = 1;
inline constexpr size_t kXolunMLKEMCiphertextBytes = 1088;
inline constexpr uint32_t kXolunSizeProfileSchema = 1;
inline constexpr size_t kXolunPolyCoeffs = 256;
inline constexpr uint32_t kXolunPolyCoeffMax = 167772160;  // every coefficient is below 0xA000001
inline constexpr size_t kXolunPolyPlainBytes = 1024;
inline constexpr size_t kXolunPolyPackedBytes = 900;
inline constexpr size_t kXolunArtifactDigestBytes = 32;
// Most top-level fields an artifact may hold. A transfer has one field per ring, linking tag and
// output and eight singular sections; the decode limits allow 128 inputs and 128 outputs, so 1024
// leaves room to spare, while 8 MiB of 2-byte fields would be four million records to build.
inline constexpr size_t kXolunMaxArtifactFields = 1024;

inline const ErrorId ErrXolunArtifactTooManyFields{"too many xolun artifact fields"};

// Byte counts of an artifact's sections, carried inside the artifact (field 51).
struct XolunArtifactSizeProfile {
  uint32_t SchemaVersion = 0;
  uint64_t ArtifactBytes = 0;
  uint64_t PublicPreimageBytes = 0;
  uint64_t CompactProofBytes = 0;
  uint64_t NativeProofBytes = 0;
  uint64_t ExtraPublicDataBytes = 0;
  uint64_t ActionCommitmentBytes = 0;
  uint64_t InputRingsBytes = 0;
  uint64_t LinkingTagsBytes = 0;
  uint64_t OutputsBytes = 0;
  uint64_t FeeBlockBytes = 0;
  uint64_t HeaderBytes = 0;
  uint64_t ArtifactDigestBytes = 0;
  uint64_t SizeProfileBytes = 0;

  friend bool operator==(const XolunArtifactSizeProfile&, const XolunArtifactSizeProfile&) = default;
  std::string GoFormat(bool plus) const;
};

// The output record of every privacy transaction.
struct TxOutXolunNative {
  Hash32 OneTimePub{};
  Hash32 Commitment{};
  Bytes ECDHInfo;

  friend bool operator==(const TxOutXolunNative&, const TxOutXolunNative&) = default;
};

struct XolunArtifactSummary {
  Bytes HeaderRaw;
  uint32_t NetworkID = 0;
  uint32_t ParameterSet = 0;
  Hash32 CRSID{};
  bool HasCRSID = false;
  uint64_t Epoch = 0;
  uint32_t RingSize = 0;
  uint32_t InputCount = 0;
  uint32_t OutputCount = 0;
  uint64_t Fee = 0;
  uint32_t ProofSystem = 0;
  Hash32 AssetID{};
  bool HasAssetID = false;
  Bytes FeeBlockRaw;
  uint64_t FeeBlockAmount = 0;
  bool HasFeeBlock = false;
  Bytes CompactProof;
  Bytes NativeProof;
  Bytes ExtraPublicData;
  Bytes ActionCommitment;
  Bytes SizeProfileRaw;
  XolunArtifactSizeProfile SizeProfile;
  bool HasSizeProfile = false;
  Hash32 ArtifactDigest{};
  std::vector<Bytes> InputRingsRaw;
  std::vector<Bytes> LinkingTagsRaw;
  std::vector<Bytes> OutputsRaw;
  std::vector<Hash32> LinkingTagHashes;
  std::vector<TxOutXolunNative> Outputs;
  std::vector<uint32_t> OutputSchemes;
  std::vector<std::vector<Hash32>> InputRings;

  friend bool operator==(const XolunArtifactSummary&, const XolunArtifactSummary&) = default;
};

// Domain hashes of the artifact's elements.
Hash32 HashXolunCommitment(ByteSpan commitmentContainer);
Hash32 HashXolunLinkingTag(ByteSpan linkingTagContainer);
Hash32 HashXolunEncryptedNote(ByteSpan outputMessage);

// Reads and checks a full artifact.
Result<XolunArtifactSummary> ParseXolunArtifactSummary(ByteSpan artifact);

// Raw commitment (field 2) of a stored output's ECDHInfo: nullopt when the message has no field 2.
Result<std::optional<Bytes>> ExtractXolunOutputRawCommitmentR1P(ByteSpan output);
// The hashes under which the commitment index files an output: its Commitment, and the hash of its raw
// commitment when that differs.
std::vector<Hash32> XolunOutputCommitmentHashesR1P(const TxOutXolunNative& out);

// Public-input preimage (the artifact's own layout without compact proof and digest) and its hash.
Bytes BuildXolunArtifactPublicPreimageR1O(const XolunArtifactSummary& summary);
Hash32 XolunArtifactPublicInputHashR1O(const XolunArtifactSummary& summary);

// The reader's steps, exposed for the other readers and writers of the same format.
Status parseXolunProofHeader(ByteSpan header, XolunArtifactSummary& summary);
Result<std::optional<Hash32>> parseXolunFixed32Value(ByteSpan b);
Result<std::vector<Hash32>> parseXolunRingCommitmentSet(ByteSpan ring);
Status validateSingleXolunPolyVecContainer(ByteSpan b, std::string_view label);
Status validateXolunCommitment(ByteSpan b);
Status validateXolunLinkingTag(ByteSpan b);
Status validateXolunPolyVec(ByteSpan b);
Status validateXolunPoly(ByteSpan b);
Status validateXolunPolyQ28(uint64_t domain, ByteSpan packed);
uint8_t xolunQ28HeaderForProtoDomain(uint64_t domain);

struct XolunEncryptedOutput {
  TxOutXolunNative Out;
  uint32_t Scheme = 0;
};
Result<XolunEncryptedOutput> parseXolunEncryptedOutput(ByteSpan output);
Result<uint64_t> parseXolunFeeBlock(ByteSpan feeBlock);

Result<XolunArtifactSizeProfile> parseXolunArtifactSizeProfile(ByteSpan b);
Bytes encodeXolunArtifactSizeProfile(const XolunArtifactSizeProfile& p);
XolunArtifactSizeProfile expectedXolunArtifactSizeProfile(ByteSpan artifact, const XolunArtifactSummary& summary);
Status validateXolunArtifactSizeProfile(ByteSpan artifact, const XolunArtifactSummary& summary);
uint64_t sumByteSlicesLen(const std::vector<Bytes>& parts);

}  // namespace kwo::wire
