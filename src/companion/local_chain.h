// The chain as the companion knows it while building a transfer: only the feed the page posted.
// It stands in for the node (decoy selector and output resolver over the feed's records) and for
// the wallet database (an in-memory store of the outputs one build may spend). Only "canonical"
// records serve as ring members: they convert, their note parses, and the raw commitment it
// carries has a canonical length and is accepted by the lattice library.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/scan_request.h"
#include "wallet/decoy/decoy.h"
#include "wallet/store/store.h"
#include "wallet/txbuilder/txbuilder.h"
#include "wire/xolun/artifact.h"

namespace kwo::companion {

using wallet::decoy::DecoyRef;
using wallet::store::OwnedOutput;

inline const ErrorId ErrEphemeralFreezeMissing{"ephemeral wallet cannot freeze missing output"};

bool clientOutputRecordCanonicalRingCommitment(const clientOutputRecord& r);

// Canonical records, each global index counted once by its first record (a non-canonical first
// record hides later ones of its index).
int clientCanonicalRingOutputCount(std::span<const clientOutputRecord> records);

// Decoy references in posted order: per global index its first record, and only when it is
// canonical and its wire commitment was not seen before. No two references share an index or a
// wire commitment.
std::vector<DecoyRef> clientCanonicalRingDecoyRefs(std::span<const clientOutputRecord> records);

// The canonical raw commitment each record's note carries, by global index; a later record of an
// index replaces an earlier one.
std::map<uint64_t, Bytes> clientWireRawCommitmentByGIDXR1N(std::span<const clientOutputRecord> records);

struct clientRebindResult {
  std::vector<OwnedOutput> outputs;  // every input output, in its order
  int rebound = 0;
  int mismatched = 0;
};
// Replaces an owned output's stored raw commitment by the one the feed carries for its index when
// the output's own witness derives exactly that one; one that does not, and differs, counts as a
// mismatch and stays as it was. Library failures count as mismatches, never as errors.
clientRebindResult clientRebindSpendTimeWireCommitmentsR1N(std::vector<OwnedOutput> owned,
                                                          std::span<const clientOutputRecord> records);

// One build's view of the chain: its decoy selector and its ring-member resolver.
class clientLocalChain final : public wallet::decoy::Selector, public wallet::txbuilder::OutputResolverGidx {
 public:
  // Every record that converts, in posted order (a later record of an index replaces the earlier),
  // and the canonical decoy references. rnd drives the draws (empty: the OS CSPRNG).
  explicit clientLocalChain(std::span<const clientOutputRecord> records, wallet::decoy::RandFunc rnd = {});

  // Never an error; an unknown index is absent.
  Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) override;

  // Pool: the decoy references in order, without excluded indexes, indexes the resolver lacks,
  // members whose wire commitment is an excluded output's, and repeated wire commitments; the draw
  // is the static selector's over that pool.
  Result<std::vector<DecoyRef>> SelectDecoys(int count, std::span<const uint64_t> exclude) override;

  std::map<uint64_t, wire::TxOutXolunNative> outs;
  std::vector<DecoyRef> decoys;

 private:
  wallet::decoy::RandFunc rnd_;
};

// The outputs one build may spend, in insertion order; freezing changes only the frozen set.
class clientEphemeralWalletStore final : public wallet::store::WalletStore {
 public:
  // Appends the index to the order (twice inserted: listed twice) and keeps the last copy.
  void Insert(OwnedOutput o);

  Result<OwnedOutput> GetByGIDX(uint64_t gidx) override;
  Result<std::vector<OwnedOutput>> ListFrozen() override;
  Result<std::vector<OwnedOutput>> ListSpendable() override;
  Status MarkFrozen(uint64_t gidx) override;
  Status ClearFrozenByGIDX(uint64_t gidx) override;
  // Releases every frozen mark (after a trial build whose fee did not hold).
  Status ClearFrozen();

 private:
  std::vector<uint64_t> order_;
  std::map<uint64_t, OwnedOutput> outs_;
  std::set<uint64_t> frozen_;
};

// The members ascending; an empty list (never absent) for an empty or missing set.
std::vector<uint64_t> clientSortedExcludedGIDXs(const std::set<uint64_t>* excluded);

}  // namespace kwo::companion
