// The transfer artifact as this library writes and reads it. The layout is the node's artifact
// format (header, one ring, one linking tag, encrypted outputs, fee block, compact proof, native
// proof, extra public data, action commitment, digest, size profile) in its canonical field order;
// every reader here is strict (shortest varints, fields in the writer's order, nothing extra), so
// an artifact that reads has exactly one byte form.
//
// The proof itself (native proof, field 32) is not zero-knowledge: it names the real ring member
// and reveals every amount and blinding value, and the owner of the spent commitment signs the
// whole public statement with the Dilithium2 key derived from the note witness.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace kwo::lattice {

inline constexpr uint64_t kArtifactVersion = 1;
inline constexpr uint64_t kRingSize = 64;
inline constexpr uint64_t kProofSystem = 1;
inline constexpr uint64_t kEncryptionSchemeMLKEM = 1;
inline constexpr size_t kKemCiphertextBytes = 1088;
inline constexpr size_t kMaxOutputs = 16;
inline constexpr size_t kMaxArtifactBytes = 8388608;
// The node's artifact size window: every stripped artifact is padded to at least its minimum.
inline constexpr size_t kArtifactWindowMin = 40960;
inline constexpr size_t kAlignmentIdBytes = 46;
inline constexpr size_t kAlignmentDomainBytes = 38;
inline constexpr uint64_t kNativeProofVersion = 1;
inline constexpr size_t kVerifierContextBytes = 160;

Hash32 NativeAssetId();

// Header (field 1): every field written, zeros included.
struct Header {
  uint64_t version = 0, network_id = 0, parameter_set = 0, epoch = 0, ring_size = 0, input_count = 0, output_count = 0,
           fee = 0, proof_system = 0;
  Hash32 crs_id{}, asset{};
};
Bytes EncodeHeader(const Header& h);
std::optional<Header> ParseHeader(ByteSpan b);

// Encrypted output (field 20), the note format: {1: {1: asset}, 2: commitment, 6: 1, 7: KEM
// ciphertext, 8: payload ciphertext, 9: context}.
struct OutputView {
  Hash32 asset{};
  ByteSpan commitment, kem_ciphertext, payload, context;
};
Bytes EncodeOutput(const OutputView& o);
std::optional<OutputView> ParseOutput(ByteSpan b);

// Fee block (field 21): {1: fee, 2: fee commitment, 4: unblinded flag 1}.
struct FeeBlockView {
  uint64_t fee = 0;
  ByteSpan commitment;
};
std::optional<FeeBlockView> ParseFeeBlock(ByteSpan b);

// Transcript alignment record (field 40, taken verbatim from the request): {1: id (46), 2:
// transcript-alignment label, 3: public-input-hash label, 4: domain label (38), 5: CRS id, 6:
// alignment digest (32), 7: 19, 8: 64}. Returns the CRS id it names.
std::optional<Hash32> ParseAlignmentRecord(ByteSpan b);

// Ring commitment set (field 10): 64 commitments, each as field 1, pairwise distinct, each in
// this library's commitment form.
std::optional<std::vector<ByteSpan>> ParseRing(ByteSpan b);

// Native proof (field 32).
struct Opening {
  uint64_t amount = 0;
  ByteSpan blind;  // 32 bytes
};
struct NativeProofView {
  uint64_t real_index = 0;
  ByteSpan owner_pk;  // Dilithium2 public key
  uint64_t input_amount = 0;
  ByteSpan input_blind;           // 32 bytes
  std::vector<Opening> openings;  // one per output, in output order
  ByteSpan signature;
  ByteSpan padding;  // field 15, absent when empty
};
// Fields 1 to 6: the part the owner signs.
Bytes EncodeNativeProofCore(const NativeProofView& p);
Bytes EncodeNativeProof(const NativeProofView& p);
std::optional<NativeProofView> ParseNativeProof(ByteSpan b);

// A whole transfer artifact (one input). Views into bytes someone else owns.
struct ArtifactView {
  ByteSpan header, ring, linking_tag;
  std::vector<ByteSpan> outputs;
  ByteSpan fee_block, compact_proof, native_proof, extra, action, digest, size_profile;
};

// Which top-level fields a writer emits.
enum FieldSet : unsigned {
  kFHeader = 1u << 0,
  kFRing = 1u << 1,
  kFLinkingTag = 1u << 2,
  kFOutputs = 1u << 3,
  kFFeeBlock = 1u << 4,
  kFCompactProof = 1u << 5,
  kFNativeProof = 1u << 6,
  kFExtra = 1u << 7,
  kFAction = 1u << 8,
  kFDigest = 1u << 9,
  kFSizeProfile = 1u << 10,
  kFAll = (1u << 11) - 1,
  // What the owner signs (with the native proof's fields 1 to 6).
  kFStatement = kFHeader | kFRing | kFLinkingTag | kFOutputs | kFFeeBlock | kFExtra | kFAction,
  // What the digest covers.
  kFDigested = kFStatement | kFCompactProof | kFNativeProof,
  // The node's public-input preimage: everything but the compact proof and the digest.
  kFPreimage = kFAll & ~(kFCompactProof | kFDigest),
  kFStripped = kFAll & ~kFRing,
};
// The canonical encoding of the selected fields, in field order.
Bytes WriteFields(const ArtifactView& a, unsigned fields);
size_t WrittenSize(const ArtifactView& a, unsigned fields);
// Strict reader of a one-input transfer artifact: fields 1, 10, 11, 20 (one or more), 21, 30, 32,
// 40, 41, 50, 51, each exactly once except 20, in this order.
std::optional<ArtifactView> ParseTransferArtifact(ByteSpan b);

// The size profile (field 51) the node expects of the artifact, found by fixed point: its own
// length counts in the artifact, preimage and profile lengths. a.size_profile is not read.
Bytes ComputeSizeProfile(const ArtifactView& a);

// The node's public-input hash of the artifact and the 160-byte verifier context built on it.
Hash32 PublicInputHash(const ArtifactView& a);
Bytes VerifierContext(const Hash32& public_input_hash);

// The note context of transfer output `index`: binds the CRS id, the position, the asset, the
// output's commitment and the input's linking tag.
Hash32 TransferNoteContext(const Hash32& crs_id, uint64_t index, const Hash32& asset, ByteSpan commitment,
                           ByteSpan linking_tag);

// The statement the owner signs, and the two values derived from it and the whole artifact.
Hash32 SignedStatement(const ArtifactView& a, ByteSpan native_proof_core);
Hash32 CompactProof(const Hash32& statement, ByteSpan signature);
Hash32 ArtifactDigest(const ArtifactView& a);

}  // namespace kwo::lattice
