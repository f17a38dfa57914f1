// From one prepared v3 spend to its proof artifact: the canonical-shape checks the lattice library
// relies on, the re-binding of the real input to the commitment the chain holds, the transfer
// proof request, the library's configuration for the wallet proof profile, and the checks on what
// the library answers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "wallet/txbuilder/txbuilder.h"
#include "wallet/txbuilder/witness.h"

namespace kwo::wallet::txbuilder {

// Fixed values of the wallet proof profile.
inline constexpr uint64_t kWalletParameterSet = 19;
inline constexpr uint64_t kWalletRingSize = 64;
inline constexpr size_t kMLKEM768PublicKeyBytes = 1184;
inline constexpr uint32_t kWalletRuntimeMode = 100;
inline constexpr size_t kTranscriptAlignmentRecordBytes = 255;
// Room reserved up front for the request and for its ring commitment set.
inline constexpr size_t kTransferRequestReserveBytes = 4096;
inline constexpr size_t kRingCommitmentSetReserveBytes = 140800;

inline constexpr std::string_view kMarkerCanonicalFfiPrecheck = "KWO_R1C19L_CANONICAL_FFI_PRECHECK=1";
inline constexpr std::string_view kMarkerNativePayloadShape = "KWO_R1C19L_NATIVE_PAYLOAD_SHAPE_DIAG=1";
inline constexpr std::string_view kMarkerPublicInputHashCompare = "KWO_R1C19L_PUBLIC_INPUT_HASH_COMPARE=1";
inline constexpr std::string_view kMarkerNativeStatusBranch = "KWO_R1C19L_NATIVE_STATUS_BRANCH_DETAIL=1";
inline constexpr std::string_view kMarkerSelectedGidxWireInput = "KWO_TRANSFER_SELECTED_GIDX_WIRE_INPUT_R1N=1";

// One prepared spend. Inputs and Outputs are views of the caller's build state: the re-binding
// step writes the chain's raw commitment into the caller's input record.
struct walletTransferArtifactRequest {
  std::span<ResolvedInput> Inputs;     // exactly one is accepted
  std::span<const Recipient> Outputs;  // recipients, then the change or padding output
  uint64_t Fee = 0;
  OutputResolverGidx* Resolver = nullptr;  // borrowed
};

// Identifiers of the wallet proof system's public parameters.
Hash32 defaultXolunV3CRSID();
Hash32 walletCRSSeedA();
Hash32 walletCRSSeedH();
// The constant action digest of every transfer proof request.
Hash32 walletTransferActionDigest();

// The library's two configuration messages, laid out as the consensus verifier's: the 19-byte
// init message, and the 110-byte CRS message with the wallet seeds and CRS id.
Bytes buildXolunInitConfigPB();
Bytes buildXolunDefaultCrsConfigPB(const Hash32& crsID);

// Configures the library for the wallet profile: global init, init, CRS, runtime mode 100, and a
// ready v19 product target. Runs in full on every call; there is no guard.
Status ensureXolunNativeProofRuntimeBound(const Hash32& crsID);

// {1: the spend-secret expansion of SHA-256(commitment-seed label || parts...)}.
Bytes encodeCommitmentFromSeed(std::span<const ByteSpan> parts);
Bytes encodeCommitmentFromSeed(std::initializer_list<ByteSpan> parts);
// {1: amount, 2: commitment, 4: 1}; the amount is written even when 0.
Bytes buildFeeBlock(uint64_t amount, ByteSpan commitment);
// The fee commitment: commitment from seed of (fee-commitment label, asset id, fee u64 LE).
Bytes buildFeeCommitment(const Hash32& assetID, uint64_t fee);
// 08 01 10 40 18 40 38 01.
Bytes buildProverOptions();

// {1: note {2: {1: asset}, 3: amount, 4: raw commitment}, 2: {1: 1, 2: spend secret},
//  3: real index, 4: same-witness seed || masking seed}. The input must carry its ring.
Result<Bytes> buildTransferRealInput(const ResolvedInput& in, const Hash32& assetID);
// Field 1 once per ring member of the one input, in ring order, each the member's canonical wire
// raw commitment; the first look-up error is returned unchanged.
Result<Bytes> buildRingCommitmentSet(const walletTransferArtifactRequest& req);
// {1: recipient key record, 2: {1: asset}, 3: amount, 4: destination binding, 10: commitment
// (only when non-empty)}.
Bytes buildTransferDestination(const Recipient& out, const Hash32& assetID, const XolunV3Witness& w,
                               ByteSpan membershipCommitment);
// The 32-byte alignment digest (SHA-256 applied twice) and the 255-byte alignment record.
Hash32 transcriptAlignmentDigest(const walletTransferArtifactRequest& req, const Hash32& assetID, const Hash32& crsID,
                                 const Hash32& actionDigest);
Bytes r1oTranscriptAlignmentExtraData(const walletTransferArtifactRequest& req, const Hash32& assetID,
                                      const Hash32& crsID, const Hash32& actionDigest);
// The input's stored asset id, or the native asset id when that is all zero.
Hash32 transferAssetID(const ResolvedInput& in);
// The whole request, fields 1 to 5, 10, 11, 20..., 21, 22, 23, 32, 30, 40 in that order. Draws a
// fresh witness per output. Needs at least one input.
Result<Bytes> buildTransferProofGenRequest(const walletTransferArtifactRequest& req);

// The raw commitment (note field 2) of the chain output with this global index.
Result<Bytes> canonicalWireRawCommitmentByGIDXR1N(OutputResolverGidx* resolver, uint64_t gidx);
// Makes the input's stored raw commitment the chain's one, provided the input's witness derives it.
Status rebindRealInputToCanonicalWireCommitmentR1N(walletTransferArtifactRequest& req);
// The shape the library accepts: one input, a 64-member ring of distinct members holding the
// input, 1184-byte keys, and input amount = outputs + fee without overflow.
Status validateWalletTransferCanonicalR1C19L(const walletTransferArtifactRequest& req);

// The artifact of a library response {1: status, 2: message, 10: artifact}.
Result<Bytes> parseTransferProofGenResponse(ByteSpan response);
// "native_status=%d native_message=%q" of a library output buffer, or empty.
std::string transferProofStatusDetail(ByteSpan out);
// The diagnostics text attached to proof-generation failures. It names the real input and the
// amounts: for the wallet's own error values, not for outside users.
std::string walletTransferNativePayloadDiagR1C19L(const walletTransferArtifactRequest& req, ByteSpan requestBytes);
// 16 lower-case hex digits of the first 8 bytes of SHA-256(b).
std::string shortHash8(ByteSpan b);

// The whole build: checks, re-binding, request, runtime binding, proof generation, response and
// size window. Returns the artifact bytes.
Result<Bytes> buildWalletTransferArtifactV3(walletTransferArtifactRequest& req);

}  // namespace kwo::wallet::txbuilder
