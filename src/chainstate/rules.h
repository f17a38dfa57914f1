// What the privacy chain state needs from the privacy consensus rules to verify a block before it
// connects it. The rules themselves live with the consensus core; the chain state calls them
// through TxRules so that it fixes only the order of the checks and how each failure is reported
// (with the position of the transaction), never the checks themselves.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/native_tx.h"

namespace kwo::chainstate {

// Limits of the privacy precheck (fields and defaults as the consensus rules define them).
struct ConsensusLimits {
  int MaxInputs = 0;
  int MaxOutputs = 0;
  int RingSize = 0;
  int MinRingSize = 0;
  uint64_t MaxArtifactBytes = 0;
  friend bool operator==(const ConsensusLimits&, const ConsensusLimits&) = default;
};

// 16 inputs, 16 outputs, ring size 64, minimum ring size 64, artifacts up to 8,388,608 bytes.
inline ConsensusLimits DefaultConsensusLimits() { return ConsensusLimits{16, 16, 64, 64, 8'388'608}; }

// Which transaction versions a block at Height admits.
struct MigrationPolicy {
  int64_t Height = 0;
  bool XolunV3Active = false;
  bool AllowXolunNativeV2 = false;
};

// Whether the privacy output set holds an output that a ring can name by this hash.
class CommitmentResolver {
 public:
  virtual ~CommitmentResolver() = default;
  virtual Result<bool> HasOutputCommitmentHash(const Hash32& hash) = 0;
};

// The consensus checks of one privacy transaction, in the pieces the chain state calls them.
// Every operation returns the rule's own error unchanged; the chain state wraps it. An
// implementation keeps whatever it needs besides (the archived verifier backend of the coinbase
// mint check, the once-per-process verifier set-up) and must be safe to call under the caller's
// engine lock.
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

// Version 3 without inputs, and only as the first transaction of a block.
inline bool IsCoinbaseMintTx(const wire::XolunNativeTxV1& tx) {
  return tx.Version == wire::kXolunTxVersionV3 && tx.Vin.empty();
}

}  // namespace kwo::chainstate
