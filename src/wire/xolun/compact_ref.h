// Compact references (version 20): a transfer that carries its proof artifact without the input rings and
// names each ring's 64 members by global output index and member hash instead, binding the full artifact
// by a domain hash. A verifier rebuilds the full artifact from its own privacy output set.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/native_tx.h"

namespace kwo::wire {

inline constexpr size_t kXolunCompactRefMinTxBytes = 48;
inline constexpr size_t kXolunCompactRefMaxStrippedArtifactBytes = 8388608;
inline constexpr size_t kXolunCompactRefRingMembers = 64;
// Room for the bytes of one rebuilt ring: 64 members of up to 1,900 bytes each.
inline constexpr size_t kXolunCompactRefRingReserveBytes = 121600;

inline constexpr const char* kMarkerRingGidxRefReconstruct = "KWO_R1C20_RING_GIDX_REF_RECONSTRUCT=1";
inline constexpr const char* kMarkerFullArtifactDigestBinding = "KWO_R1C20_FULL_ARTIFACT_DIGEST_BINDING=1";

// Look-up of a stored privacy output by global output index; nullopt when there is none.
class XolunOutputByGidxResolver {
 public:
  virtual ~XolunOutputByGidxResolver() = default;
  virtual Result<std::optional<TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) = 0;
};

// The version 20 encoding (SerializeBase and SerializeFull of a version 20 transaction). A transaction
// without payload is stripped on the fly; the encoder never fails.
Bytes serializeXolunTxV3CompactRef(const XolunNativeTxV1& tx);
// The version 20 decoder; of the limits only MaxRangeProofBytes is used.
Result<XolunNativeTxDecoded> parseXolunTxV3CompactRefWithVersion(ByteSpan b, const XolunNativeDecodeLimits& lim);

// The summary's fields written back in one fixed order with minimal lengths, rings taken from ringsRaw.
Bytes BuildXolunArtifactCanonicalR1C20(const XolunArtifactSummary& summary, const std::vector<Bytes>& ringsRaw);
// The full-artifact hash: domain hash of the canonical artifact with the given rings.
Hash32 compactReferenceFullArtifactHashR1C20(ByteSpan canonicalArtifact);
Hash32 compactReferenceCanonicalFullArtifactHashR1C20(const XolunArtifactSummary& summary,
                                                      const std::vector<Bytes>& ringsRaw);

struct XolunStrippedArtifact {
  XolunCompactReferencePayload Payload;
  XolunArtifactSummary Summary;  // of the full artifact
};
// Cuts the rings out of a full artifact. The reference lists come back empty: the caller fills them.
Result<XolunStrippedArtifact> StripXolunArtifactInputRingsR1C20(ByteSpan fullArtifact);

// Reader of a stripped artifact: no rings allowed, size profile present but not checked (it describes the
// full artifact).
Result<XolunArtifactSummary> ParseXolunArtifactSummaryCompactStrippedR1C20(ByteSpan artifact);

struct XolunReconstructedArtifact {
  Bytes Artifact;
  XolunArtifactSummary Summary;
};
// Rebuilds the full artifact of a version 20 transaction through resolver (which may be null: refused).
Result<XolunReconstructedArtifact> ReconstructXolunCompactReferenceArtifactR1C20(const XolunNativeTxV1& tx,
                                                                               XolunOutputByGidxResolver* resolver);

}  // namespace kwo::wire
