// What the privacy pool needs from outside itself: a read view of the privacy chain state, and the
// consensus checks it runs during admission. Both are narrow so that the pool fixes only the order
// of the checks and how each refusal is labelled, never the checks themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/compact_ref.h"
#include "wire/xolun/native_tx.h"
#include "xolunconsensus/xolunconsensus.h"

namespace kwo::chainstate {
class XolunNativeChainState;
}

namespace kwo::mempool {

// The privacy chain state as the pool reads it. Every call runs under the caller's hold of the
// engine lock; results and errors are the chain state's own, unchanged.
class ChainStateReader {
 public:
  virtual ~ChainStateReader() = default;
  // Whether the key-image set holds the key image (spent on chain).
  virtual Result<bool> HasKeyImage(const Hash32& keyImage) = 0;
  // The stored output with that global index, without its metadata.
  virtual Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) = 0;
  // Whether an output that a ring can name by this member hash exists.
  virtual Result<bool> HasOutputCommitmentHash(const Hash32& hash) = 0;
};

// The reader over the node's privacy chain state (which must outlive it).
std::shared_ptr<ChainStateReader> NewChainStateReader(chainstate::XolunNativeChainState* cs);

// The consensus checks of admission, in the pieces the pool calls them. The base class calls the
// consensus core; a subclass may replace a piece (tests, or a node that swaps the verifier).
class ConsensusRules {
 public:
  virtual ~ConsensusRules() = default;
  virtual Status EnforceMigrationPolicy(const wire::XolunNativeTxV1& tx, const xolunconsensus::MigrationPolicy& pol,
                                        bool isCoinbase) const;
  virtual Result<wire::XolunArtifactSummary> PrecheckTxV3(const wire::XolunNativeTxV1& tx,
                                                          const xolunconsensus::ConsensusLimits& lim) const;
  // The archived interface's precheck (refuses every version but 3 and 20).
  virtual Status PrecheckTxV21(const wire::XolunNativeTxV1& tx, const xolunconsensus::ConsensusLimits& lim) const;
  // Verification cost of a v3-family transaction; 0 when its artifact does not read.
  virtual uint64_t Cost(const wire::XolunNativeTxV1& tx) const;
  virtual Result<wire::XolunReconstructedArtifact> ReconstructCompactRef(
      const wire::XolunNativeTxV1& tx, wire::XolunOutputByGidxResolver* resolver) const;
  virtual Status VerifyRingMembersExist(const wire::XolunArtifactSummary& s,
                                        xolunconsensus::CommitmentResolver* resolver) const;
  virtual Status VerifyArtifact(const wire::XolunArtifactSummary& s, ByteSpan artifact) const;
};

// The consensus core's checks, unchanged.
std::shared_ptr<const ConsensusRules> DefaultConsensusRules();

}  // namespace kwo::mempool
