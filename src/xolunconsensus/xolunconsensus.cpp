/*
 * Judges privacy transactions of versions 3 and 20 in stages that get dearer. PrecheckTxV3 parses
 * the summary out of RangeProof and holds it against the limits and the transaction's cached
 * fields. VerifyTxV3 runs that precheck first, then the ring look-ups, then VerifyArtifact; a
 * version 20 transaction is rebuilt into a full artifact between the first two steps. Cost parses
 * the summary again for itself, and EnforceMigrationPolicy looks at the version alone, so neither
 * depends on a precheck having run.
 */
#include "xolunconsensus/xolunconsensus.h"

#include "base/gofmt.h"
#include "kwosolvane/kwosolvane.h"
#include "wire/xolun/compact_ref.h"
#include "xolunconsensus/verifier.h"

namespace kwo::xolunconsensus {

namespace {

// The summary of a v3-family transaction's artifact: the full reader for version 3, the stripped
// reader for version 20.
Result<wire::XolunArtifactSummary> readSummary(const wire::XolunNativeTxV1& tx) {
  if (tx.Version == wire::kXolunTxVersionCompactRef) {
    return wire::ParseXolunArtifactSummaryCompactStrippedR1C20(tx.RangeProof);
  }
  if (tx.Version == wire::kXolunTxVersionV3) return wire::ParseXolunArtifactSummary(tx.RangeProof);
  return Fail(ErrNotXolunV3);
}

}  // namespace

ConsensusLimits DefaultConsensusLimits() {
  return ConsensusLimits{
      .MaxInputs = 16,
      .MaxOutputs = 16,
      .RingSize = 64,
      .MinRingSize = 64,
      .MaxArtifactBytes = 8388608,
  };
}

Result<wire::XolunArtifactSummary> PrecheckTxV3(const wire::XolunNativeTxV1& tx, ConsensusLimits lim) {
  if (!wire::IsXolunV3Version(tx.Version)) return Fail(ErrNotXolunV3);
  // One zero discards the caller's whole set: limits of 4 inputs and 0 outputs become 16 and 16,
  // not 4 and 16.
  if (lim.MaxInputs == 0 || lim.MaxOutputs == 0 || lim.MaxArtifactBytes == 0 ||
      (lim.RingSize == 0 && lim.MinRingSize == 0)) {
    lim = DefaultConsensusLimits();
  }
  const Bytes& artifact = tx.RangeProof;
  if (artifact.empty()) return Fail("missing xolun artifact");
  // Both size checks stand before the parse, so an oversized artifact costs no parsing.
  KWO_TRY(kwosolvane::EnforceArtifactBytes(int64_t(artifact.size())));
  if (artifact.size() > lim.MaxArtifactBytes) return Fail("xolun artifact too large");
  auto s = KWO_TRY(readSummary(tx));
  // Re-encoding the parsed summary and comparing all bytes exposes anything the reader skipped or
  // accepted in another form.
  if (tx.Version == wire::kXolunTxVersionCompactRef && wire::BuildXolunArtifactCanonicalR1C20(s, {}) != artifact) {
    return Fail(ErrCompactRefNonCanonicalArtifact);
  }
  if (tx.Fee != s.Fee) return Fail(Errorf("xolun fee mismatch: tx=%d artifact=%d", tx.Fee, s.Fee));
  // A mint has no inputs and so fails here; it is judged by the coinbase rules of xolunnative
  // instead.
  if (s.InputCount == 0 || s.OutputCount == 0) return Fail("xolun tx needs at least one input and one output");
  if (int64_t(s.InputCount) > int64_t(lim.MaxInputs)) return Fail("too many xolun inputs");
  if (int64_t(s.OutputCount) > int64_t(lim.MaxOutputs)) return Fail("too many xolun outputs");
  const int required = lim.RingSize != 0 ? lim.RingSize : lim.MinRingSize;
  // Equality, not a lower bound, even when the value comes from MinRingSize: with 64 required, a
  // ring of 128 is refused.
  if (int64_t(s.RingSize) != int64_t(required)) return Fail("bad xolun ring size");
  if (s.ProofSystem != kNativeProofSystem) return Fail("xolun consensus requires native proof system");
  // Equal sizes let the loops below index the summary's lists with the transaction's positions.
  if (tx.Vin.size() != s.LinkingTagHashes.size() || tx.Vout.size() != s.Outputs.size()) {
    return Fail("xolun tx cached fields mismatch");
  }
  for (size_t i = 0; i < tx.Vin.size(); ++i) {
    if (tx.Vin[i].KeyImage != s.LinkingTagHashes[i]) return Fail("xolun nullifier cache mismatch");
  }
  for (size_t i = 0; i < tx.Vout.size(); ++i) {
    // ECDHInfo is not compared: the commitment and one-time key already bind the output message.
    if (tx.Vout[i].Commitment != s.Outputs[i].Commitment || tx.Vout[i].OneTimePub != s.Outputs[i].OneTimePub) {
      return Fail("xolun output cache mismatch");
    }
  }
  return s;
}

Status VerifyRingMembersExist(const wire::XolunArtifactSummary& s, CommitmentResolver* resolver) {
  if (resolver == nullptr) return Fail("nil xolun commitment resolver");
  for (size_t i = 0; i < s.InputRings.size(); ++i) {
    const auto& ring = s.InputRings[i];
    for (size_t j = 0; j < ring.size(); ++j) {
      // A failed look-up leaves through KWO_TRY as the resolver's own error; an answer of false is
      // the missing-member case.
      const bool found = KWO_TRY(resolver->HasOutputCommitmentHash(ring[j]));
      if (!found) return Fail(Errorf("%w: input=%d member=%d", Error(ErrXolunRingMemberMissing), i, j));
    }
  }
  return Ok();
}

Status VerifyTxV3(const wire::XolunNativeTxV1& tx, CommitmentResolver* resolver, ConsensusLimits lim) {
  auto summary = KWO_TRY(PrecheckTxV3(tx, lim));
  if (tx.Version == wire::kXolunTxVersionCompactRef) {
    // The cast of a null resolver is null too, so version 20 reports this message rather than the
    // nil resolver one.
    auto* byGidx = dynamic_cast<wire::XolunOutputByGidxResolver*>(resolver);
    if (byGidx == nullptr) return Fail("compact-ref xolun verify requires gidx output resolver");
    auto rebuilt = KWO_TRY(wire::ReconstructXolunCompactReferenceArtifactR1C20(tx, byGidx));
    // From here the rebuilt summary and artifact replace the stripped pair, because VerifyArtifact
    // takes a full artifact with its own summary.
    KWO_TRY(VerifyRingMembersExist(rebuilt.Summary, resolver));
    return VerifyArtifact(rebuilt.Summary, rebuilt.Artifact);
  }
  KWO_TRY(VerifyRingMembersExist(summary, resolver));
  return VerifyArtifact(summary, tx.RangeProof);
}

// Example: 102400 bytes, 2 inputs, 2 outputs and ring size 64 cost 400 + 12800 + 2000 + 20000 =
// 35200. The division drops a remainder below 256 bytes.
uint64_t Cost(const wire::XolunNativeTxV1& tx) {
  auto s = readSummary(tx);
  if (!s) return 0;
  return uint64_t(tx.RangeProof.size()) / 256 + uint64_t(s->InputCount) * uint64_t(s->RingSize) * 100 +
         uint64_t(s->OutputCount) * 1000 + 20000;
}

// The coinbase exit comes before the version is looked at. Height serves the error texts; the
// decision rests on the two flags.
Status EnforceMigrationPolicy(const wire::XolunNativeTxV1& tx, const MigrationPolicy& pol, bool isCoinbase) {
  if (isCoinbase) return Ok();
  if (tx.Version == 2) {
    if (pol.AllowXolunNativeV2) return Ok();
    return Fail(Errorf("%w: height=%d", Error(ErrXolunNativeSunset), pol.Height));
  }
  if (wire::IsXolunV3Version(tx.Version)) {
    if (pol.XolunV3Active) return Ok();
    return Fail(Errorf("%w: height=%d", Error(ErrXolunV3NotActive), pol.Height));
  }
  return Fail(Errorf("%w: version=%d height=%d", Error(ErrUnknownPrivacyTxVersion), tx.Version, pol.Height));
}

}  // namespace kwo::xolunconsensus
