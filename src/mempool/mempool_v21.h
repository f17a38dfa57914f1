// The privacy transaction pool: the v3-family transactions (versions 3 and 20) that wait for a
// block. A transaction is admitted only after every consensus check against the privacy chain
// state, priced by a verification cost turned into a virtual weight; the pool remembers why it
// refused a transaction, evicts the cheapest transactions when over capacity, and selects
// transactions for a block within a weight and a cost budget, with one diagnostic per entry.
//
// Locking: the pool has no lock of its own. The chain's engine lock guards it together with the
// stored chain state, and the callers take it: exclusively around AddTx and RemoveTx, at least
// shared around every reader (GetTx, Entry, RejectReason, TxIDs, TxIDBytes, Info, Stats,
// SelectForBlockV21WithDiagnostics). ComputeTxCost reads no pool state.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/salted_hash.h"
#include "mempool/check.h"
#include "mempool/rules.h"
#include "params/params.h"
#include "wire/xolun/native_tx.h"
#include "xolunconsensus/xolunconsensus.h"
#include "xolunnative/backend.h"

namespace kwo::mempool {

inline const ErrorId ErrNilXolunNativeChainState{"nil xolunnative chainstate"};
inline const ErrorId ErrXolunV3NotActive{"xolun v3 not active"};
inline const ErrorId ErrXolunNativeNotActive{"xolunnative not active"};
inline const ErrorId ErrAlreadyInMempool{"already in mempool"};
inline const ErrorId ErrNilMempool{"nil mempool"};
inline const ErrorId ErrBadXolunCost{"bad xolun cost"};
// What an evicted transaction's remembered reason says; AddTx also returns it when the
// transaction it just admitted was the one evicted.
inline const ErrorId ErrEvictedLowFeeRate{"evicted-low-feerate-or-capacity-r1c"};

// Stage labels of admission, in admission order.
namespace stage {
inline constexpr std::string_view kDupMempool = "dup_mempool";
inline constexpr std::string_view kPrivacyMigration = "privacy_migration";
inline constexpr std::string_view kXolunPrecheck = "xolun_precheck";
inline constexpr std::string_view kPrecheck = "precheck";
inline constexpr std::string_view kWeight = "weight";
inline constexpr std::string_view kRawTxSize = "kwo_r1_raw_tx_size";
inline constexpr std::string_view kArtifactSize = "kwo_r1_artifact_size";
inline constexpr std::string_view kKeyImageMempoolConflict = "key_image_mempool_conflict";
inline constexpr std::string_view kKeyImageChainLookup = "key_image_chain_lookup";
inline constexpr std::string_view kKeyImageChainConflict = "key_image_chain_conflict";
inline constexpr std::string_view kCost = "cost";
inline constexpr std::string_view kPolicyCost = "policy_cost";
inline constexpr std::string_view kVWeight = "vweight";
inline constexpr std::string_view kPolicyVWeight = "policy_vweight";
inline constexpr std::string_view kPolicyFeeRate = "policy_feerate";
inline constexpr std::string_view kReconstruct = "reconstruct_xolun_compact_ref";
inline constexpr std::string_view kRingMembers = "verify_xolun_ring_members";
inline constexpr std::string_view kArtifact = "verify_xolun_artifact";
}  // namespace stage

// The category of a refusal at each stage: decoding and size limits are malformed, the consensus
// checks consensus-invalid, a key image spent on chain or in the pool a conflict with that, the fee
// and cost limits policy; a failed chain-state look-up is this node's own failure. A category the
// refused cause already carries takes precedence (see rejectTx).
RefusalKind StageRefusalKind(std::string_view stage);

// Selection skip reasons.
inline constexpr std::string_view kSkipHardVWeight = "hard_vweight_75m_exceeded";
inline constexpr std::string_view kSkipBlockWeight = "block_weight_budget_exceeded";
inline constexpr std::string_view kSkipVerifyCost = "verify_cost_budget_exceeded";
// A key image of the entry is spent on chain (a conflicting spend was confirmed since admission),
// or the chain state could not say: a block carrying it would have its payload refused.
inline constexpr std::string_view kSkipKeyImageSpent = "key_image_spent_on_chain";
inline constexpr std::string_view kSkipKeyImageLookup = "key_image_chain_lookup";

inline constexpr std::string_view kMarkerPendingReconcileR1S = "KWO_PENDING_TRANSFER_RECONCILE_R1S=1";
inline constexpr std::string_view kMarkerDiagnosticsR1S = "KWO_MEMPOOL_AND_MINER_DIAGNOSTICS_R1S=1";
inline constexpr std::string_view kMarkerLargeRelayR1C = "KWO_BUILDR1C_LARGE_RELAY_STORAGE_COMPACT=1";
inline constexpr std::string_view kMarkerCapacityPolicyR1C = "KWO_MEMPOOL_CAPACITY_POLICY_R1C=1";
inline constexpr std::string_view kMarkerCompactStorageR1C = "KWO_COMPACT_PROOF_STORAGE_POLICY_R1C=1";
inline constexpr std::string_view kMarkerInclusionDiagnostics = "KWO_R1C22F_MINER_INCLUSION_DIAGNOSTICS=1";
inline constexpr std::string_view kMarkerSoftVWeightWarningOnly = "KWO_R1C22F_SOFT_VWEIGHT_WARNING_ONLY=1";
inline constexpr std::string_view kMarkerWeightCap4M = "KWO_XOLUN_V3_NATIVE_TX_WEIGHT_CAP_4M_CB=1";

inline constexpr uint32_t kXolunV3MinTxWeightCap = 4'000'000;
inline constexpr uint64_t kDefaultMaxMempoolBytes = 67'108'864;
inline constexpr uint64_t kLargeTxBytes = 1'000'000;  // a pooled transaction this large counts as large
inline constexpr int kMaxLargeTxs = 16;
inline constexpr uint64_t kPolicySoftVWeight = 8'000'000;   // reported only
inline constexpr uint64_t kPolicyHardVWeight = 75'000'000;  // never selected above it
inline constexpr size_t kMaxRememberedRejects = 10'000;

struct PolicyV21 {
  uint32_t CostToWeight = 0;
  uint64_t MaxTxCost = 0;
  uint64_t MaxTxVWeight = 0;
};

// {CostToWeight 200, MaxTxCost 5,000,000, MaxTxVWeight 75,000,000}.
PolicyV21 DefaultPolicyV21();

struct TxCost {
  uint64_t XolunMembershipProof = 0;
  uint64_t Range = 0;
  uint64_t Balance = 0;
  uint64_t Resolve = 0;
  uint64_t Total = 0;
  friend bool operator==(const TxCost&, const TxCost&) = default;
};

struct EntryV21 {
  wire::XolunNativeTxV1 Tx;
  Hash32 TxID{};
  Hash32 WTxID{};
  uint64_t Fee = 0;
  uint32_t Weight = 0;  // SerializeFull length, saturated to 32 bits
  TxCost Cost;
  uint64_t VWeight = 0;
  uint64_t RawBytes = 0;  // SerializeFull length, kept so removal need not encode again
};

// Pool summary.
struct InfoV21 {
  int Txs = 0;
  uint64_t Bytes = 0;
  uint64_t Weight = 0;
  uint64_t VWeight = 0;
  uint64_t Evicted = 0;
  int Rejected = 0;
  std::string MarkerR1S{kMarkerPendingReconcileR1S};
  std::string DiagMarkerR1S{kMarkerDiagnosticsR1S};
  std::string MarkerR1C{kMarkerLargeRelayR1C};
  std::string CapacityR1C{kMarkerCapacityPolicyR1C};
  std::string CompactR1C{kMarkerCompactStorageR1C};
  int LargeTxs = 0;
  int MaxLargeTxs = kMaxLargeTxs;
  uint64_t MaxBytesR1C = kDefaultMaxMempoolBytes;

  json::Value ToJSON() const;
};

// One pooled transaction as the block selection considered it.
struct InclusionDiagnosticV21 {
  std::string TxID;  // 64 lower-case hex characters
  bool MempoolV21Seen = true;
  bool MinerConsidered = true;
  std::string MinerSkippedReason;  // empty when included
  bool SkippedBySoftVWeight = false;
  bool IncludedInCandidateBlock = false;
  uint64_t Fee = 0;
  uint32_t Weight = 0;
  uint64_t VWeight = 0;
  uint64_t CostTotal = 0;
  uint32_t MaxWeight = 0;
  uint64_t MaxCost = 0;
  uint32_t UsedWeightBefore = 0;
  uint64_t UsedCostBefore = 0;
  uint64_t PolicySoftVWeight = kPolicySoftVWeight;
  uint64_t PolicyHardVWeight = kPolicyHardVWeight;
  std::string Marker{kMarkerInclusionDiagnostics};
  std::string SoftWarningOnlyMarker{kMarkerSoftVWeightWarningOnly};

  json::Value ToJSON() const;
};

struct SelectionV21 {
  std::vector<wire::XolunNativeTxV1> Txs;            // in walk order
  std::vector<Hash32> TxIDs;                         // the TxID of each of Txs
  std::vector<InclusionDiagnosticV21> Diagnostics;  // one per pooled entry, in walk order
};

struct StatsV21 {
  int Txs = 0;
  uint64_t Bytes = 0;
  uint64_t Evicted = 0;
};

// The remembered reason of the last refusal or eviction of each transaction. Bounded: beyond the
// capacity the reason set longest ago is forgotten first (setting a reason again renews it).
class RejectMemory {
 public:
  explicit RejectMemory(size_t capacity = kMaxRememberedRejects) : capacity_(capacity ? capacity : 1) {}
  void Set(const Hash32& txid, std::string reason);
  void Erase(const Hash32& txid);
  std::optional<std::string> Get(const Hash32& txid) const;
  size_t size() const { return byTxID_.size(); }
  size_t capacity() const { return capacity_; }
  // Shrinking forgets the oldest entries at once.
  void SetCapacity(size_t capacity);
  // Within the capacity, and the age order lists exactly the remembered txids (check.h).
  Status Check() const;

 private:
  struct Slot {
    std::string reason;
    std::list<Hash32>::iterator age;
  };
  void Trim();
  size_t capacity_;
  std::list<Hash32> order_;  // oldest first
  std::unordered_map<Hash32, Slot, SaltedHasher> byTxID_;
};

class MempoolV21 {
 public:
  const params::ChainParams* Params = nullptr;  // none: every version active, no capacity limit by count
  std::shared_ptr<ChainStateReader> CS;
  std::shared_ptr<const xolunnative::Backend> Backend;  // consulted only for versions other than 3 and 20
  xolunconsensus::ConsensusLimits Consensus;            // for PrecheckTxV21
  PolicyV21 Policy;
  // The consensus checks of admission; null means DefaultConsensusRules().
  std::shared_ptr<const ConsensusRules> Rules;

  // Admission at a chain height given by the caller (engine lock held exclusively). A refusal
  // carries its category (KindOf): StageRefusalKind of its stage, Policy for a version not active
  // at height, Resource when the transaction was evicted as soon as it was admitted, Internal for
  // a pool without chain state or verifier set.
  Status AddTx(const wire::XolunNativeTxV1& tx, int64_t height);
  // Forgets the remembered reason of txid and removes it when pooled (engine lock exclusive).
  void RemoveTx(const Hash32& txid);
  // Removes every pooled transaction that spends a key image the chain state holds as spent: the
  // transactions of the payloads applied since the last call, and every other spend of their key
  // images, which can never be confirmed now. Call after applying blocks or payloads. A failed
  // look-up keeps its entry and the first such error is returned after the sweep (engine lock
  // exclusive).
  Status RemoveSpentOnChain();

  std::optional<wire::XolunNativeTxV1> GetTx(const Hash32& txid) const;
  // The pooled entry of txid, or null; valid until the pool next changes.
  const EntryV21* Pooled(const Hash32& txid) const;
  // {"fee", "inputs", "location": "mempool_v21", "marker", "outputs", "raw_tx_bytes", "txid",
  // "vweight", "weight"}, keys in ascending order.
  std::optional<json::Value> Entry(const Hash32& txid) const;
  std::optional<std::string> RejectReason(const Hash32& txid) const;
  // Lower-case hex of every pooled txid, ascending.
  std::vector<std::string> TxIDs() const;
  std::vector<Hash32> TxIDBytes() const;
  InfoV21 Info() const;
  StatsV21 Stats() const;
  // Entries whose key images the chain state holds as spent, or cannot look up, are never
  // selected; the other skips are those of the weight and cost budgets.
  SelectionV21 SelectForBlockV21WithDiagnostics(uint32_t maxWeight, uint64_t maxCost) const;
  // The first broken invariant of the pool's own state, by the identities of check.h; Ok when the
  // totals are the sums over the entries, the key-image map and the entries' inputs name each
  // other, the pool is within its capacity and the remembered rejections within theirs (engine
  // lock held at least shared).
  Status Check() const;

 private:
  friend class MempoolV21TestPeer;  // tests reach the internal steps through it

  // Remembers the refusal of txid at stage and returns it as "stage: err", classified.
  Error rejectTx(std::string_view stage, const Error& err, const Hash32& txid);
  void evictIfNeeded();
  int largeTxCount() const;
  std::optional<Hash32> lowestFeeRateTxID() const;
  const ConsensusRules& rules() const;
  // Whether any key image of e is spent on chain; false without a chain state.
  Result<bool> spendsSpentKeyImage(const EntryV21& e) const;

  std::map<Hash32, EntryV21> TxMap;
  std::map<Hash32, Hash32> KeyImageSpend;  // key image -> txid of the pooled transaction spending it
  RejectMemory Rejects;
  uint64_t Evicted = 0;
  uint64_t TotalBytes = 0;
  uint64_t TotalWeight = 0;
  uint64_t TotalVWeight = 0;
};

// A pool as the node builds it: the stub verifier set, the default consensus limits and policy,
// empty maps and zero totals, over the given parameters and chain state.
std::unique_ptr<MempoolV21> NewMempoolV21(const params::ChainParams* p, std::shared_ptr<ChainStateReader> cs);

// The same for a pool that may be missing: a missing pool has no entries, no rejections and the
// zero summary (InfoV21{} keeps the constants).
InfoV21 Info(const MempoolV21* mp);
std::vector<std::string> TxIDs(const MempoolV21* mp);
// Not named Entry: that name is the transparent pool's record, which a free function here would hide.
std::optional<json::Value> EntryOf(const MempoolV21* mp, const Hash32& txid);

// The verification cost of a transaction. Versions 3 and 20: the consensus cost as Range and
// Total ("bad xolun cost" when the artifact does not read). Others: the archived verifiers' costs,
// ErrBackendNotSupported when the set or any of its verifiers is missing.
Result<TxCost> ComputeTxCost(const wire::XolunNativeTxV1& tx, const xolunnative::Backend* backend);
Result<TxCost> ComputeTxCost(const wire::XolunNativeTxV1& tx, const xolunnative::Backend* backend,
                             const ConsensusRules& rules);

// Total x CostToWeight + weight (saturating); "CostToWeight=0" when the factor is 0.
Result<uint64_t> VirtualWeight(uint32_t weight, const TxCost& cost, const PolicyV21& policy);
// fee x 1000 / vweight (integer division, saturating); 0 when vweight is 0.
uint64_t EffectiveFeeRate(uint64_t fee, uint64_t vweight);

}  // namespace kwo::mempool
