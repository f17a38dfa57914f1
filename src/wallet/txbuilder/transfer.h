// Privacy transfer construction (TxBuilder::CreatePrivacyTx and CreateXolunV3Tx, defined in
// transfer.cpp) and the commitment look-up its self-verification runs against.
#pragma once

#include <set>

#include "base/bytes.h"
#include "base/error.h"
#include "wallet/txbuilder/txbuilder.h"
#include "xolunconsensus/xolunconsensus.h"

namespace kwo::wallet::txbuilder {

// Vouches for exactly the member hashes the artifact itself names, so self-verification proves
// form, limits and proof; ring membership in the chain is for the receiving nodes to check.
class resolverCommitmentAdapter final : public xolunconsensus::CommitmentResolver {
 public:
  resolverCommitmentAdapter() = default;
  explicit resolverCommitmentAdapter(std::set<Hash32> known) : known(std::move(known)) {}
  Result<bool> HasOutputCommitmentHash(const Hash32& hash) override { return known.contains(hash); }

  std::set<Hash32> known;
};

// 16 inputs, 16 outputs, ring size 64, minimum ring size 64, artifacts up to 8 MiB.
xolunconsensus::ConsensusLimits transferSelfVerifyLimits();

}  // namespace kwo::wallet::txbuilder
