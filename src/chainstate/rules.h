// What the privacy chain state needs from the privacy consensus rules to verify a block before it
// connects it. The chain state fixes the order of the checks and how each failure is reported
// (with the position of the transaction); the checks themselves are the consensus core's, reached
// through TxRules so that tests can put stand-ins in their place.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/native_tx.h"
#include "xolunconsensus/xolunconsensus.h"
#include "xolunnative/backend.h"

namespace kwo::chainstate {

using xolunconsensus::CommitmentResolver;
using xolunconsensus::ConsensusLimits;
using xolunconsensus::DefaultConsensusLimits;
using xolunconsensus::MigrationPolicy;

// The consensus checks of one privacy transaction, in the pieces the chain state calls them.
// Every operation returns the rule's own error unchanged; the chain state wraps it.
class TxRules {
 public:
  virtual ~TxRules() = default;
  // Admits the version at the policy's height; a coinbase mint passes whatever its version.
  virtual Status EnforceMigrationPolicy(const wire::XolunNativeTxV1& tx, const MigrationPolicy& pol,
                                        bool isCoinbase) const = 0;
  // The coinbase mint of a block that may create `minted` units.
  virtual Status VerifyCoinbaseMint(const wire::XolunNativeTxV1& tx, uint64_t minted) const = 0;
  // The named deprecated-version error (unwrapped) unless the version is 3 or 20.
  virtual Status RequireV3TxVersion(const wire::XolunNativeTxV1& tx) const = 0;
  // Structural precheck against the limits; the summary of the transaction's artifact
  // (RangeProof; the stripped artifact for version 20).
  virtual Result<wire::XolunArtifactSummary> Precheck(const wire::XolunNativeTxV1& tx,
                                                      const ConsensusLimits& lim) const = 0;
  // Every ring member the summary names exists, as the resolver answers.
  virtual Status VerifyRingMembersExist(const wire::XolunArtifactSummary& s, CommitmentResolver* resolver) const = 0;
  // The proof of the full artifact, s being its summary.
  virtual Status VerifyArtifact(const wire::XolunArtifactSummary& s, ByteSpan artifact) const = 0;
};

// The rules of the consensus core: migration policy, coinbase mint and version routing of the
// archived verifier interface (with the given verifier backend), v3 precheck, ring members and
// the lattice library's artifact verification.
class ConsensusTxRules final : public TxRules {
 public:
  explicit ConsensusTxRules(const xolunnative::Backend* backend) : backend_(backend) {}
  Status EnforceMigrationPolicy(const wire::XolunNativeTxV1& tx, const MigrationPolicy& pol,
                                bool isCoinbase) const override;
  Status VerifyCoinbaseMint(const wire::XolunNativeTxV1& tx, uint64_t minted) const override;
  Status RequireV3TxVersion(const wire::XolunNativeTxV1& tx) const override;
  Result<wire::XolunArtifactSummary> Precheck(const wire::XolunNativeTxV1& tx,
                                              const ConsensusLimits& lim) const override;
  Status VerifyRingMembersExist(const wire::XolunArtifactSummary& s, CommitmentResolver* resolver) const override;
  Status VerifyArtifact(const wire::XolunArtifactSummary& s, ByteSpan artifact) const override;

 private:
  const xolunnative::Backend* backend_;
};

}  // namespace kwo::chainstate
