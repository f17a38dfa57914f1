// The chain engine of a node: one Chain per opened node database, shared by the peer network, the
// RPC server, the miner and the daemon. It keeps no block data in memory; every block, index
// record, canonical entry and piece of chain state lives in the store under "b2:" keys.
//
// Locking: engineMu guards all stored chain state and the privacy pool. Callers of the engine take
// it around each call (exclusive for operations that write chain state, shared for queries) and
// release it before writing to peers, answering a request or waiting on the network. Code inside
// the engine never takes it and is not re-entrant with it. It is taken before any other lock; the
// deployment cache, the rolling window and the telemetry have leaf locks of their own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "chain/block_index.h"
#include "chainstate/chainstate.h"
#include "chain/deployments.h"
#include "chain/engine_lock.h"
#include "chain/prune.h"
#include "chain/stats.h"
#include "params/params.h"
#include "pow/header.h"
#include "store/store.h"
#include "utxo/utxo.h"
#include "wire/tx.h"

namespace kwo::chain {

inline constexpr uint32_t kDBVersion = 2;
inline constexpr size_t kMaxLocatorHashes = 32;

inline const ErrorId ErrNilChain{"nil chain"};
inline const ErrorId ErrMissingHeadBlockIndex{"missing head block index"};
inline const ErrorId ErrBrokenPrevInLocator{"broken prev in locator"};
inline const ErrorId ErrMissingBlockRaw{"missing block raw"};
inline const ErrorId ErrBadHeaderLen{"bad header len"};
inline const ErrorId ErrNilChainDB{"nil chain/db"};

// The 80 header bytes: version, previous hash, merkle root, time, bits, nonce.
Result<pow::HeaderV1> ParseHeader80(ByteSpan b);

class Chain;

// Builds the chain object over db and p (either may be missing; operations then report it). Runs
// the genesis guard on p (a failure ends the process), builds both chain states, makes sure the
// commitment index exists, sizes the statistics, rebuilds the rolling window from the stored tip
// and repairs the head and version meta keys. Store failures in these best-effort steps are
// dropped: later operations report them.
std::unique_ptr<Chain> NewChain(store::DB* db, const params::ChainParams* p);

class Chain {
 public:
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  store::DB* const DB;
  const params::ChainParams* const Params;
  // The transparent unspent-output state and the privacy chain state, over the same store.
  std::unique_ptr<utxo::ChainState> CS;
  std::unique_ptr<chainstate::XolunNativeChainState> RingState;

  // The engine-wide lock (see the file comment). Writer-preferring; use std::unique_lock for
  // exclusive holds and std::shared_lock for shared ones.
  mutable EngineMutex engineMu;

  // --- block index and head (shared hold) ---
  // The head hash; the zero hash when there is none (absent, not 32 bytes, or all zero).
  Result<Hash32> Head() const;
  // Writes the head key directly (exclusive hold).
  Status SetHead(const Hash32& hash);
  // The index record of hash; nothing when absent. A stored value that does not decode is an
  // error (and the block counts as not found).
  Result<std::optional<BlockIndex>> GetBI(const Hash32& hash) const;
  // Compact bits that a block on the current head with header time t must carry.
  Result<uint32_t> ExpectedNextBits(uint32_t t) const;

  // Writes the schema version when absent.
  Status ensureMeta();
  // A head without index record becomes "no head"; the head's canonical key is rewritten when it
  // disagrees with the head.
  Status repairMeta();

  // --- queries (shared hold) ---
  Result<std::optional<BlockIndex>> Tip() const;
  // 0 both for an empty chain and for one holding only the genesis block.
  Result<int64_t> TipHeight() const;
  Result<std::optional<Hash32>> CanonHash(int64_t height) const;
  // Up to 32 hashes, newest first: the tip and the 11 below it, then exponentially further apart,
  // ending with the genesis block when the list reaches it. The genesis hash alone without a tip.
  Result<std::vector<Hash32>> Locator() const;
  // The first hash of the locator that has an index record (side blocks count).
  Result<std::optional<Hash32>> FindFork(const std::vector<Hash32>& locator) const;
  Result<Bytes> HeaderBytes(const Hash32& hash) const;
  // Canonical headers from the height after fork (height 0 for the zero hash), at most limit.
  Result<std::vector<Bytes>> HeadersAfter(const Hash32& fork, int64_t limit) const;
  // The stored block under "b2:rb:" height hash, else under the older "b2:blk:" hash; nothing
  // when stored under neither.
  Result<std::optional<Bytes>> RawBlockBytes(const Hash32& hash) const;
  Result<wire::BlockV1> loadBlock(const Hash32& hash) const;

  // --- deployments (shared hold) ---
  Result<DeploymentResult> GetDeploymentStateDashboard(const BlockIndex& tip, std::string_view name) const;
  Result<DeploymentResult> computeDeploymentState(const BlockIndex& tip, const params::Deployment& d) const;
  Result<int64_t> countSignals(uint8_t bit, int64_t from, int64_t to) const;
  // Reads parameters only; no lock needed.
  MigrationPolicy XolunMigrationPolicy(int64_t height) const;

  // --- statistics (own leaf locks; no engine lock needed for the snapshots) ---
  chain::RollingStatsSnapshot RollingStatsSnapshot() const;
  chain::RingVerifyTelemetrySnapshot RingVerifyTelemetrySnapshot() const;
  RingVerifyTelemetry& Telemetry() { return shadow; }
  // Brings the window in line with the stored canonical chain up to the tip (start-up and after a
  // reorganisation; exclusive hold). Walking down from the tip, it reloads only the heights whose
  // slot does not already hold the canonical block, so after a plain extension it costs one
  // canonical read. The result is the window a fill from empty would give.
  Status rebuildRollingFromTip();
  // Adds a block just applied as canonical (exclusive hold).
  void updateRollingAfterCanonicalApply(int64_t height, const wire::BlockV1& b);

  // --- maintenance (prune.h) ---
  // Deletes the raw blocks and undo logs of every height below tip - keep and returns that
  // height (0 when nothing is pruned or pruning is off). Index records, transaction index, unspent
  // outputs, privacy state and ring payloads stay (exclusive hold).
  Result<int64_t> PruneNow(const PruneConfig& cfg);
  // Rebuilds the transparent canonical state (unspent outputs, undo logs, ring-input key images,
  // transaction index, fee-rate samples, canonical hashes, head) from the stored canonical blocks.
  // Every canonical block must be stored and readable: otherwise it refuses before anything is
  // deleted. The privacy chain state, ring payloads and statistics are not touched (exclusive
  // hold).
  Status ReindexCanonicalState();
  // Up to count (at least 1) distinct compressed public keys, as hex, from the input witnesses of
  // the blocks nearest the head, in random order (shared hold).
  Result<std::vector<std::string>> GetRandomPublicKeys(int count) const;

 private:
  friend std::unique_ptr<Chain> NewChain(store::DB* db, const params::ChainParams* p);
  Chain(store::DB* db, const params::ChainParams* p) : DB(db), Params(p) {}

  // The rebuild from an emptied window, ascending; used when the walk-down meets a store failure,
  // so that the failure leaves the window exactly as a plain rebuild would.
  Status rebuildRollingFull(int64_t tipHeight);

  mutable std::mutex depMu;
  mutable std::map<std::string, deploymentCache, std::less<>> depCache;
  rollingStats roll;
  RingVerifyTelemetry shadow;
};

}  // namespace kwo::chain
