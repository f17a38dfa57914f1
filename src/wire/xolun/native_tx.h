// Privacy transactions. One record, XolunNativeTxV1, whose Version selects the byte form:
//   3   a transfer or coinbase mint: 16-byte header and the whole proof artifact; inputs and outputs are
//       rebuilt from the artifact when decoding;
//   20  a compact reference: the artifact without its rings, which are named by global output index and
//       member hash instead (compact_ref.h);
//   any other (archived 2): the generic form with explicit inputs, outputs, proofs and signature record.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/xolun/artifact.h"

namespace kwo::wire {

inline constexpr int32_t kXolunTxVersionV3 = 3;
inline constexpr int32_t kXolunTxVersionCompactRef = 20;

struct TxInXolunNative {
  Hash32 KeyImage{};
  std::vector<uint64_t> RingRefsGIDX;
  Hash32 PseudoOutCommit{};

  friend bool operator==(const TxInXolunNative&, const TxInXolunNative&) = default;
};

struct KWOAuthData {
  uint16_t SchemeID = 0;
  Bytes PubKey;
  Bytes Sig;

  friend bool operator==(const KWOAuthData&, const KWOAuthData&) = default;
};

// What a version 20 transaction carries in place of its rings. Invariant: one reference list and one
// commitment-hash list per input; every decoded list holds 64 items.
struct XolunCompactReferencePayload {
  Bytes StrippedArtifact;
  std::vector<std::vector<uint64_t>> RingGidxRefs;
  std::vector<std::vector<Hash32>> RingCommitmentHashes;
  Hash32 FullArtifactHash{};

  friend bool operator==(const XolunCompactReferencePayload&, const XolunCompactReferencePayload&) = default;
};

struct XolunNativeTxV1 {
  int32_t Version = 0;
  uint32_t LockTime = 0;
  std::vector<TxInXolunNative> Vin;
  std::vector<TxOutXolunNative> Vout;
  uint64_t Fee = 0;
  Bytes RangeProof;
  std::vector<Bytes> XolunMembershipProofs;
  std::optional<KWOAuthData> KWOAuth;
  std::optional<XolunCompactReferencePayload> CompactRef;

  friend bool operator==(const XolunNativeTxV1&, const XolunNativeTxV1&) = default;

  Bytes SerializeBase() const;
  Bytes SerializeFull() const;
  Hash32 TxID() const;
  Hash32 WTxID() const;
  Hash32 XolunNativeHash() const;
  uint32_t Weight() const;
  Result<XolunArtifactSummary> XolunSummary() const;
};

// Forms of Weight and XolunSummary that also accept an absent transaction (weight 0, "not a xolun v3 tx").
uint32_t XolunNativeTxWeight(const XolunNativeTxV1* tx);
Result<XolunArtifactSummary> XolunNativeTxSummary(const XolunNativeTxV1* tx);

struct XolunNativeDecodeLimits {
  uint64_t MaxInputs = 0;
  uint64_t MaxOutputs = 0;
  uint64_t MaxRingSize = 0;
  uint64_t MaxECDHBytes = 0;
  uint64_t MaxRangeProofBytes = 0;
  uint64_t MaxProofBytes = 0;
  uint64_t MaxKWOBytes = 0;
};

XolunNativeDecodeLimits DefaultXolunNativeDecodeLimits();

// True for 3 and 20, the two versions of the v3 family.
bool IsXolunV3Version(int32_t v);

// A decoded transaction and the number of bytes it used. Decoders never judge what follows: a caller that
// decodes one whole transaction refuses trailing bytes itself.
struct XolunNativeTxDecoded {
  XolunNativeTxV1 Tx;
  size_t Consumed = 0;
};

// The decoders' gate on an artifact's length, run before any of its fields is built: no transfer may
// exceed the release byte window's ceiling and coinbase mints lie far below it, so a longer artifact
// is refused with the window's own message. The window's floor is the precheck's (mints are smaller).
Status CheckXolunDecodedArtifactCeiling(size_t artifactBytes);

Result<XolunNativeTxDecoded> ParseXolunNativeTxV1(ByteSpan b);
Result<XolunNativeTxDecoded> ParseXolunNativeTxV1WithLimits(ByteSpan b, const XolunNativeDecodeLimits& lim);
Result<XolunNativeTxDecoded> parseXolunTxV3WithVersion(ByteSpan b, const XolunNativeDecodeLimits& lim);

// The version 3 form and the generic form (with or without range proof, membership proofs and signature).
Bytes serializeXolunTxV3(const XolunNativeTxV1& tx);
Bytes serializeXolunTxGeneric(const XolunNativeTxV1& tx, bool withProofs);

}  // namespace kwo::wire
