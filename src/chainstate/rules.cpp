/*
 * Forwards each consensus check of a transaction to the free function in xolunconsensus or
 * xolunnative that carries it out, and hands its result back unchanged. The class adds no check,
 * ordering or caching of its own, so the caller decides the sequence, such as taking the summary
 * from Precheck before passing it to VerifyRingMembersExist and VerifyArtifact.
 */
#include "chainstate/rules.h"

#include "xolunnative/xolunnative.h"

namespace kwo::chainstate {

Status ConsensusTxRules::EnforceMigrationPolicy(const wire::XolunNativeTxV1& tx, const MigrationPolicy& pol,
                                                bool isCoinbase) const {
  return xolunconsensus::EnforceMigrationPolicy(tx, pol, isCoinbase);
}

Status ConsensusTxRules::VerifyCoinbaseMint(const wire::XolunNativeTxV1& tx, uint64_t minted) const {
  // The only rule that uses backend_. The pointer is stored without ownership, so the backend must
  // outlive the mint checks made here.
  return xolunnative::VerifyCoinbaseMintTxV21(tx, minted, backend_);
}

Status ConsensusTxRules::RequireV3TxVersion(const wire::XolunNativeTxV1& tx) const {
  return xolunnative::RequireXolunV3TxVersion(tx);
}

Result<wire::XolunArtifactSummary> ConsensusTxRules::Precheck(const wire::XolunNativeTxV1& tx,
                                                              const ConsensusLimits& lim) const {
  return xolunconsensus::PrecheckTxV3(tx, lim);
}

Status ConsensusTxRules::VerifyRingMembersExist(const wire::XolunArtifactSummary& s,
                                                CommitmentResolver* resolver) const {
  return xolunconsensus::VerifyRingMembersExist(s, resolver);
}

Status ConsensusTxRules::VerifyArtifact(const wire::XolunArtifactSummary& s, ByteSpan artifact) const {
  return xolunconsensus::VerifyArtifact(s, artifact);
}

}  // namespace kwo::chainstate
