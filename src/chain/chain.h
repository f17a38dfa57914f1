// The chain engine of a node: one Chain per opened node database, shared by the peer network, the
// RPC server, the miner and the daemon. It keeps no block data in memory; every block, index
// record, canonical entry and piece of chain state lives in the store under "b2:" keys.
//
// Locking: engineMu guards all stored chain state and the privacy pool. Callers of the engine take
// it around each call (exclusive for operations that write chain state, shared for queries) and
// release it before writing to peers, answering a request or waiting on the network. Code inside
// the engine never takes it and is not re-entrant with it. It is taken before any other lock; the
// deployment cache, the rolling window and the telemetry have leaf locks of their own.
//
// The contract is checked by clang: each method says REQUIRES(engineMu) (exclusive hold) or
// REQUIRES_SHARED(engineMu) (shared hold), so a caller that does not hold the lock, through
// chain::WriterLock or chain::ReaderLock, does not compile.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "chain/accept.h"
#include "chain/block_index.h"
#include "chain/check.h"
#include "chainstate/chainstate.h"
#include "chain/deployments.h"
#include "chain/engine_lock.h"
#include "chain/header_cache.h"
#include "chain/payload.h"
#include "chain/prune.h"
#include "chain/reorg.h"
#include "chain/stats.h"
#include "params/params.h"
#include "pow/header.h"
#include "store/store.h"
#include "utxo/utxo.h"
#include "wire/tx.h"
#include "wire/xolun/native_tx.h"

namespace kwo::mempool {
class MempoolV21;
}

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
  // The engine-wide lock (see the file comment). Writer-preferring; hold it through
  // chain::WriterLock (exclusive) or chain::ReaderLock (shared).
  mutable EngineMutex engineMu;

  // The transparent unspent-output state and the privacy chain state, over the same store; both
  // read and write stored chain state, so using them needs engineMu like the methods below.
  std::unique_ptr<utxo::ChainState> CS PT_GUARDED_BY(engineMu);
  std::unique_ptr<chainstate::XolunNativeChainState> RingState PT_GUARDED_BY(engineMu);

  // --- block index and head (shared hold) ---
  // The head hash; the zero hash when there is none (absent, not 32 bytes, or all zero).
  Result<Hash32> Head() const REQUIRES_SHARED(engineMu);
  // Writes the head key directly (exclusive hold).
  Status SetHead(const Hash32& hash) REQUIRES(engineMu);
  // The index record of hash; nothing when absent. A stored value that does not decode is an
  // error (and the block counts as not found).
  Result<std::optional<BlockIndex>> GetBI(const Hash32& hash) const REQUIRES_SHARED(engineMu);
  // Compact bits that a block on the current head with header time t must carry.
  Result<uint32_t> ExpectedNextBits(uint32_t t) const REQUIRES_SHARED(engineMu);

  // The head's index record as last read (nothing for no head), with the store's write count it
  // was read at: the tip, what a node is asked most, is read from the store again only once
  // something was written (see chain::HeadIndex).
  struct SeenHead {
    uint64_t writes = 0;
    std::optional<BlockIndex> bi;
  };
  mutable Mutex seenHeadMu;
  mutable std::optional<SeenHead> seenHead GUARDED_BY(seenHeadMu);

  // Writes the schema version when absent.
  Status ensureMeta() REQUIRES(engineMu);
  // A head without index record becomes "no head"; the head's canonical key is rewritten when it
  // disagrees with the head.
  Status repairMeta() REQUIRES(engineMu);

  // --- queries (shared hold) ---
  Result<std::optional<BlockIndex>> Tip() const REQUIRES_SHARED(engineMu);
  // 0 both for an empty chain and for one holding only the genesis block.
  Result<int64_t> TipHeight() const REQUIRES_SHARED(engineMu);
  Result<std::optional<Hash32>> CanonHash(int64_t height) const REQUIRES_SHARED(engineMu);
  // Up to 32 hashes, newest first: the tip and the 11 below it, then exponentially further apart,
  // ending with the genesis block when the list reaches it. The genesis hash alone without a tip.
  Result<std::vector<Hash32>> Locator() const REQUIRES_SHARED(engineMu);
  // The first hash of the locator that has an index record (side blocks count).
  Result<std::optional<Hash32>> FindFork(const std::vector<Hash32>& locator) const REQUIRES_SHARED(engineMu);
  // The 80 header bytes of a stored block, from the header cache when it holds them, else from the
  // raw block (which then fills the cache).
  Result<Bytes> HeaderBytes(const Hash32& hash) const REQUIRES_SHARED(engineMu);
  // Canonical headers from the height after fork (height 0 for the zero hash), at most limit.
  Result<std::vector<Bytes>> HeadersAfter(const Hash32& fork, int64_t limit) const REQUIRES_SHARED(engineMu);
  // The stored block under "b2:rb:" height hash, else under the older "b2:blk:" hash; nothing
  // when stored under neither.
  Result<std::optional<Bytes>> RawBlockBytes(const Hash32& hash) const REQUIRES_SHARED(engineMu);
  Result<wire::BlockV1> loadBlock(const Hash32& hash) const REQUIRES_SHARED(engineMu);

  // --- block acceptance (exclusive hold) ---
  // Checks a block's header and shape, stores it (raw bytes, transaction index entries, index
  // record; a block already stored is not written again) and then connects it on an empty chain,
  // reorganises to it when it has strictly more cumulative work than the head, or leaves it
  // stored as a side block. Returns the block hash. A block that fails its connection stays
  // stored as a side block and the failure is returned. A refusal carries its category (KindOf):
  // malformed (over weight, a body its header does not commit to, unreadable ring extensions),
  // consensus-invalid (header, genesis, checkpoint, transparent spends, key images, coinbase
  // value), conflict with the chain (unknown parent, a switch deeper than allowed); a store
  // failure reads as internal.
  Result<Hash32> StoreBlock(const wire::BlockV1& b) REQUIRES(engineMu);
  // StoreBlock with the ring payload that came with the block (a sidecar that arrived first, or the
  // miner's own): the block's records, the payload (when the coinbase commits to exactly it; any
  // other payload is left out, as StoreXolunNativeBlockPayload would refuse it), the connection and
  // the payload's application reach the store as one commit, so a synced store pays one sync per
  // block. A block whose connection fails stays stored as a side block with its payload. A null or
  // empty payload is StoreBlock alone.
  Result<Hash32> StoreBlock(const wire::BlockV1& b, const RingPayload* payload) REQUIRES(engineMu);

 private:
  // Connects the block on top of the current head: checkpoint, ring-input key images, refusal of
  // transparent spends, transparent state, canonical key, head and fee rate in one batch; then the
  // block's stored ring payload and the rolling statistics.
  Status applyAsCanonical(const BlockIndex& bi, const wire::BlockV1& b) REQUIRES(engineMu);
  Status verifyCheckpoint(int64_t height, const Hash32& hash) const REQUIRES_SHARED(engineMu);
  // The bits a block at height with header time t on parent must carry (ASERT anchored at the
  // parent); GenesisBits at height 0.
  Result<uint32_t> expectedBitsASERT(const BlockIndex& parent, int64_t height, uint32_t t) const
      REQUIRES_SHARED(engineMu);
  // Median of the times of parent and up to 10 of its ancestors (the upper middle for an even
  // count).
  Result<uint32_t> medianTimePast(const BlockIndex& parent) const REQUIRES_SHARED(engineMu);
  // Refuses a key image already recorded; stages the others with the height.
  Status checkAndStageNullifiers(store::Batch& batch, int64_t height, const std::vector<Hash32>& keyImages) const
      REQUIRES_SHARED(engineMu);

  // --- reorganisation and rewinding (exclusive hold) ---
  // Moves the canonical chain to newTip: detaches the old branch from its tip down, attaches the
  // new one from the fork up. Refuses switches deeper than MaxReorgDepth or leaving the latest
  // checkpoint at or below the old tip. All of it (detaching, attaching, payload steps) reaches
  // the store as one batch: a failure, or a crash, leaves the chain as it was before the call.
  Status reorgTo(const BlockIndex& newTip) REQUIRES(engineMu);
  // The ancestor of bi (or bi itself) at height; nothing when the walk does not reach it.
  Result<std::optional<BlockIndex>> ancestorAtHeight(const BlockIndex& bi, int64_t height) const
      REQUIRES_SHARED(engineMu);

 public:
  // Moves the head back to the canonical block at target (through reorgTo, so its depth and
  // checkpoint limits apply). With pruneDetached the detached blocks' raw bytes, index records and
  // transaction index entries are deleted afterwards; their ring payloads stay. The rewind and the
  // pruning are written as one batch.
  Status RewindToHeight(int64_t target, bool pruneDetached) REQUIRES(engineMu);
  // Moves the head to the stored block hash when that block carries strictly more work than the
  // head (through reorgTo, so its depth and checkpoint limits apply): blocks validated before, left
  // as side blocks by a rewind, are connected again. False when it carries no more work or is not
  // stored.
  Result<bool> ConnectStoredIfHeavier(const Hash32& hash) REQUIRES(engineMu);

  // --- ring block payload ---
  // The commitment the coinbase of bi's stored block carries; nothing when it carries none
  // (shared hold).
  Result<std::optional<std::string>> ExpectedRingPayloadCommitmentHex(const BlockIndex& bi) const
      REQUIRES_SHARED(engineMu);
  // Stores a block's payload after checking it against the commitment of the block's coinbase:
  // the block must be stored first, and a payload it does not commit to is refused, so a stored
  // payload can never be replaced by another. An empty list deletes the stored payload of a block
  // whose coinbase commits to none (exclusive hold). Refusals: a block not stored here is a
  // conflict with the chain, a payload other than the committed one consensus-invalid.
  Status StoreXolunNativeBlockPayload(const Hash32& blockHash, const RingPayload& txs) REQUIRES(engineMu);
  // Checks txs as the payload of a block at height on top of the applied privacy state, exactly
  // as application would (minted amount, every consensus rule, key images), and connects nothing.
  // The miner calls it on the payload it is about to commit to. The inner error, when present, is
  // the refusal, the same on every node holding this state, classified consensus-invalid; the
  // outer error is a failure of this node (a store read, the ML-KEM library) and says nothing about
  // the payload (exclusive hold: the look-ups may fill in the derived commitment index).
  Result<std::optional<Error>> CheckRingPayload(int64_t height, const RingPayload& txs) REQUIRES(engineMu);
  // Applies the stored payloads of canonical blocks once each, in canonical order only: a payload
  // is settled (applied, or refused and marked failed) when every canonical ancestor whose coinbase
  // commits to a payload has its payload settled. A payload the consensus rules refuse is marked
  // failed under "b2:ringfailed:", applies nothing and is no error: the payloads after it apply as
  // usual. The lowest canonical height whose payload is still missing is kept under
  // "b2:meta:ringpending"; a call for a block at or above it first works upwards from there,
  // settling every stored payload up to the head and stopping at the next one still missing. A
  // failure of this node (a store read or write) settles nothing at its height, which stays
  // pending, and is returned; every error returned reads as internal, never as the payload's
  // fault. A block that is not canonical is left alone (exclusive hold).
  Status MaybeApplyStoredXolunNativeForCanonicalBlock(const BlockIndex& bi) REQUIRES(engineMu);
  // The lowest canonical height whose payload is missing and holds back the payloads above it, or
  // none (shared hold).
  Result<std::optional<int64_t>> RingPendingHeight() const REQUIRES_SHARED(engineMu) { return ringPendingHeight(); }
  // Reverses the application of a detached block's payload and queues its transactions for
  // replay; the payload stays stored. A payload that was never applied (still pending, or marked
  // failed) has no privacy state and no index rows to undo: only its transactions are queued and
  // its marker removed (exclusive hold).
  Status DisconnectStoredXolunNativeBlock(const BlockIndex& bi) REQUIRES(engineMu);
  // Settles pool with the chain after a block or payload is applied: first every pooled
  // transaction spending a key image now spent on chain is removed (RemoveSpentOnChain; its error
  // is returned after the drain), then the replay queue is offered to pool in key order at height;
  // admitted entries leave the queue, and so do entries refused for a conflict with the chain
  // (ReplayOfferSettled: a key image already spent on chain, so they can never be admitted again).
  // Nothing happens without a pool (exclusive hold).
  Status DrainReorgRingTransactions(mempool::MempoolV21* pool, int64_t height) REQUIRES(engineMu);
  // The block, payload position and height of a confirmed privacy transaction (shared hold).
  Result<std::optional<RingTxLocation>> LookupRingTransaction(const Hash32& txid) const REQUIRES_SHARED(engineMu);

  // --- deployments (shared hold) ---
  Result<DeploymentResult> GetDeploymentStateDashboard(const BlockIndex& tip, std::string_view name) const
      REQUIRES_SHARED(engineMu) EXCLUDES(depMu);
  Result<DeploymentResult> computeDeploymentState(const BlockIndex& tip, const params::Deployment& d) const
      REQUIRES_SHARED(engineMu);
  Result<int64_t> countSignals(uint8_t bit, int64_t from, int64_t to) const REQUIRES_SHARED(engineMu);
  // Reads parameters only; no lock needed.
  MigrationPolicy XolunMigrationPolicy(int64_t height) const;

  // --- statistics (own leaf locks; no engine lock needed for the snapshots) ---
  chain::RollingStatsSnapshot RollingStatsSnapshot() const;
  chain::RingVerifyTelemetrySnapshot RingVerifyTelemetrySnapshot() const;
  RingVerifyTelemetry& Telemetry() { return shadow; }

 private:
  // Brings the window in line with the stored canonical chain up to the tip (start-up and after a
  // reorganisation; exclusive hold). Walking down from the tip, it reloads only the heights whose
  // slot does not already hold the canonical block, so after a plain extension it costs one
  // canonical read. The result is the window a fill from empty would give.
  Status rebuildRollingFromTip() REQUIRES(engineMu);
  // Adds a block just applied as canonical (exclusive hold).
  void updateRollingAfterCanonicalApply(int64_t height, const wire::BlockV1& b) REQUIRES(engineMu);

 public:
  // --- maintenance (prune.h) ---
  // Deletes the raw blocks and undo logs of every height below tip - keep and returns that
  // height (0 when nothing is pruned or pruning is off). Index records, transaction index, unspent
  // outputs, privacy state and ring payloads stay (exclusive hold).
  Result<int64_t> PruneNow(const PruneConfig& cfg) REQUIRES(engineMu);
  // Rebuilds the transparent canonical state (unspent outputs, undo logs, ring-input key images,
  // transaction index, fee-rate samples, canonical hashes, head) from the stored canonical blocks.
  // Every canonical block must be stored and readable: otherwise it refuses before anything is
  // deleted. The privacy chain state, ring payloads and statistics are not touched (exclusive
  // hold).
  Status ReindexCanonicalState() REQUIRES(engineMu);
  // Up to count (at least 1) distinct compressed public keys, as hex, from the input witnesses of
  // the blocks nearest the head, in random order (shared hold).
  Result<std::vector<std::string>> GetRandomPublicKeys(int count) const REQUIRES_SHARED(engineMu);

  // --- consistency (check.h) ---
  // Read-only. The first broken invariant by the identities of check.h; Ok when the head and the
  // canonical keys follow the block index, applied markers and privacy undo records exist for the
  // same canonical blocks, failed markers only for canonical blocks that applied nothing, both
  // agree with the pending height, the undo records account for every stored output, and the
  // key-image set holds exactly the key images of applied payloads and of canonical ring inputs.
  // Reads every canonical block, so they must all be stored (shared hold).
  Status CheckState() const REQUIRES_SHARED(engineMu);

 private:
  friend std::unique_ptr<Chain> NewChain(store::DB* db, const params::ChainParams* p);
  friend class ChainTestPeer;  // tests and benchmarks reach the internal steps through it
  Chain(store::DB* db, const params::ChainParams* p) : DB(db), Params(p) {}

  // Runs step with the store staging its writes, so that what it writes reaches the store as one
  // batch when it succeeds and not at all when it (or that write) fails. Afterwards the in-memory
  // state follows the store: on failure the rolling window is rebuilt from the unchanged tip and
  // the output set's remembered misses are dropped; the deployment cache is dropped either way.
  // Inside a run already staging, step just runs and the outer run commits.
  Status inOneBatch(const std::function<Status()>& step) REQUIRES(engineMu);
  // Runs step with the store staging its writes and commits whatever it wrote as one batch, also
  // when step fails: for steps whose every intermediate store state is consistent, so that the one
  // commit leaves exactly what writing each step at once would have left, at the cost of one sync.
  // Inside a run already staging, step just runs and the outer run commits.
  Status inOneCommit(const std::function<Status()>& step) REQUIRES(engineMu);
  // The unbatched steps of MaybeApplyStoredXolunNativeForCanonicalBlock.
  Status maybeApplyStoredSteps(const BlockIndex& bi) REQUIRES(engineMu);
  Status reorgSteps(const BlockIndex& newTip) REQUIRES(engineMu);
  Status rewindSteps(int64_t target, bool pruneDetached) REQUIRES(engineMu);

  // The payload list against the commitment of bi's stored coinbase.
  Status verifyStoredRingPayloadCommitment(const BlockIndex& bi, const RingPayload& txs) const
      REQUIRES_SHARED(engineMu);
  // Outcome of one block's payload step.
  enum class PayloadStep { Applied, AlreadyApplied, Failed, NoPayload, Missing };
  // Applies bi's stored payload unless it is settled already; Failed when the consensus rules
  // refuse it (now or before), Missing when its coinbase commits to a payload that is not stored,
  // NoPayload when it commits to none.
  Result<PayloadStep> applyStoredPayloadOnce(const BlockIndex& bi) REQUIRES(engineMu);
  // Marks bi's payload failed and logs the refusal.
  Status recordPayloadFailed(const BlockIndex& bi, const Error& refusal) REQUIRES(engineMu);
  Result<std::optional<int64_t>> ringPendingHeight() const REQUIRES_SHARED(engineMu);
  Status setRingPendingHeight(std::optional<int64_t> height) REQUIRES(engineMu);
  Result<bool> isCanonical(const BlockIndex& bi) const REQUIRES_SHARED(engineMu);
  // The index record of the canonical block at height.
  Result<BlockIndex> canonicalAt(int64_t height) const REQUIRES_SHARED(engineMu);

  // The rebuild from an emptied window, ascending; used when the walk-down meets a store failure,
  // so that the failure leaves the window exactly as a plain rebuild would.
  Status rebuildRollingFull(int64_t tipHeight) REQUIRES(engineMu);

  mutable Mutex depMu;  // a leaf: held for in-memory steps only, never across a store read
  mutable std::map<std::string, deploymentCache, std::less<>> depCache GUARDED_BY(depMu);
  rollingStats roll;
  RingVerifyTelemetry shadow;
  // Filled when a block is stored or its header first read; its own leaf lock.
  mutable HeaderCache headers_;
};

}  // namespace kwo::chain
