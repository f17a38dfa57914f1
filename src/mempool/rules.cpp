/*
 * Connects the pool to the node: an adapter turns the pool's chain-state reads into calls on the
 * chain state, and the base rule set forwards each admission check to a free function, passing
 * arguments and result through unchanged. Neither takes a lock or keeps results between calls, so
 * each read sees the chain state as it is at that moment.
 */
#include "mempool/rules.h"

#include "chainstate/chainstate.h"
#include "xolunnative/xolunnative.h"

namespace kwo::mempool {

namespace {

class chainStateReader final : public ChainStateReader {
 public:
  explicit chainStateReader(chainstate::XolunNativeChainState* cs) : cs_(cs) {}

  Result<bool> HasKeyImage(const Hash32& keyImage) override {
    // The set is dereferenced here, so it is checked here too. Its absence is an error, not false,
    // which would read as "not spent".
    if (cs_ == nullptr || cs_->KISet == nullptr) return Fail(chainstate::ErrNilChainState);
    return cs_->KISet->Has(keyImage);
  }
  Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) override {
    if (cs_ == nullptr) return Fail(chainstate::ErrMissingOutputSet);
    return cs_->GetOutputByGidx(gidx);
  }
  Result<bool> HasOutputCommitmentHash(const Hash32& hash) override {
    if (cs_ == nullptr) return Fail(chainstate::ErrMissingOutputSet);
    return cs_->HasOutputCommitmentHash(hash);
  }

 private:
  chainstate::XolunNativeChainState* cs_;
};

}  // namespace

std::shared_ptr<ChainStateReader> NewChainStateReader(chainstate::XolunNativeChainState* cs) {
  // A null chain state gives a null reader, so callers can test the pointer itself instead of
  // meeting an error on each read.
  if (cs == nullptr) return nullptr;
  return std::make_shared<chainStateReader>(cs);
}

Status ConsensusRules::EnforceMigrationPolicy(const wire::XolunNativeTxV1& tx,
                                              const xolunconsensus::MigrationPolicy& pol, bool isCoinbase) const {
  // The namespace qualifier matters: the bare name would find this member first and call itself
  // without end. The same holds for the like-named forwards below.
  return xolunconsensus::EnforceMigrationPolicy(tx, pol, isCoinbase);
}

Result<wire::XolunArtifactSummary> ConsensusRules::PrecheckTxV3(const wire::XolunNativeTxV1& tx,
                                                                const xolunconsensus::ConsensusLimits& lim) const {
  return xolunconsensus::PrecheckTxV3(tx, lim);
}

Status ConsensusRules::PrecheckTxV21(const wire::XolunNativeTxV1& tx, const xolunconsensus::ConsensusLimits& lim) const {
  return xolunnative::PrecheckTxV21(tx, lim);
}

uint64_t ConsensusRules::Cost(const wire::XolunNativeTxV1& tx) const { return xolunconsensus::Cost(tx); }

Result<wire::XolunReconstructedArtifact> ConsensusRules::ReconstructCompactRef(
    const wire::XolunNativeTxV1& tx, wire::XolunOutputByGidxResolver* resolver) const {
  return wire::ReconstructXolunCompactReferenceArtifactR1C20(tx, resolver);
}

Status ConsensusRules::VerifyRingMembersExist(const wire::XolunArtifactSummary& s,
                                              xolunconsensus::CommitmentResolver* resolver) const {
  return xolunconsensus::VerifyRingMembersExist(s, resolver);
}

Status ConsensusRules::VerifyArtifact(const wire::XolunArtifactSummary& s, ByteSpan artifact) const {
  return xolunconsensus::VerifyArtifact(s, artifact);
}

std::shared_ptr<const ConsensusRules> DefaultConsensusRules() {
  // Built once, on the first call, and then shared; the class has no fields, so callers cannot
  // affect each other through it.
  static const std::shared_ptr<const ConsensusRules> rules = std::make_shared<ConsensusRules>();
  return rules;
}

}  // namespace kwo::mempool
