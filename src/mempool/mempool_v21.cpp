/*
 * Holds unconfirmed privacy transactions: admits them after staged checks, evicts the lowest
 * payers when a limit is passed, and picks candidates for a block. AddTx runs the cheap checks
 * first and proof verification last, then writes the entry, its key images and the running totals
 * together; RemoveTx undoes all of these, and both eviction and the clean-up after new blocks go
 * through it. Refusals at a named stage and evictions are remembered by txid, the oldest being
 * forgotten first. Selection only reads the pool. The pool methods here take no lock, so callers
 * must keep changes and reads apart.
 */
#include "mempool/mempool_v21.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "base/checked.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "chainstate/chainstate.h"
#include "kwosolvane/kwosolvane.h"
#include "log/log.h"

namespace kwo::mempool {

namespace {

using u128 = unsigned __int128;

// Stops at zero, because the totals are built with saturating sums and may be smaller than what is
// taken off. A wrapped total would look far above the byte limit and make evictIfNeeded throw
// entries out.
uint64_t SubFloor(uint64_t total, uint64_t v) { return total >= v ? total - v : 0; }

int ClampInt(uint64_t n) { return n > uint64_t(INT_MAX) ? INT_MAX : int(n); }

// The two views of the chain state that the consensus checks ask through: member hashes for the
// ring-member check and outputs by global index for rebuilding a compact reference.
class chainCommitmentResolver final : public xolunconsensus::CommitmentResolver,
                                      public wire::XolunOutputByGidxResolver {
 public:
  // Borrows the chain state; AddTx keeps its own pointer for the whole life of the resolver.
  explicit chainCommitmentResolver(ChainStateReader* cs) : cs_(cs) {}
  // A failed look-up is this node's failure, whatever check asked: it must not read as the
  // transaction's refusal.
  Result<bool> HasOutputCommitmentHash(const Hash32& hash) override {
    auto r = cs_->HasOutputCommitmentHash(hash);
    if (!r) return Fail(r.error().WithKind(RefusalKind::Internal));
    return r;
  }
  Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) override {
    auto r = cs_->GetOutputByGidx(gidx);
    if (!r) return Fail(r.error().WithKind(RefusalKind::Internal));
    return r;
  }

 private:
  ChainStateReader* cs_;
};

// a has a lower fee rate (Fee / max(VWeight, 1)) than b, exactly.
int CompareRate(const EntryV21& a, const EntryV21& b) {
  // Cross-multiplying avoids division and its rounding. Fee 3 at vweight 2000 against fee 2 at
  // vweight 1000 compares 3 x 1000 with 2 x 2000, so the first has the lower rate. The 128-bit
  // products keep large fees from wrapping.
  const u128 lhs = u128(a.Fee) * u128(std::max<uint64_t>(b.VWeight, 1));
  const u128 rhs = u128(b.Fee) * u128(std::max<uint64_t>(a.VWeight, 1));
  if (lhs < rhs) return -1;
  if (lhs > rhs) return 1;
  return 0;
}

}  // namespace

// ---- remembered rejections ----

void RejectMemory::Set(const Hash32& txid, std::string reason) {
  // A txid already remembered gets the new reason and becomes the newest. The splice moves its
  // list node without invalidating the iterator kept in the slot. With a capacity of 2, setting A,
  // B, A, C therefore drops B, not A.
  auto it = byTxID_.find(txid);
  if (it != byTxID_.end()) {
    it->second.reason = std::move(reason);
    order_.splice(order_.end(), order_, it->second.age);
    return;
  }
  // The list node has to exist first, since the slot stores an iterator to it.
  order_.push_back(txid);
  byTxID_.emplace(txid, Slot{std::move(reason), std::prev(order_.end())});
  Trim();
}

void RejectMemory::Erase(const Hash32& txid) {
  auto it = byTxID_.find(txid);
  if (it == byTxID_.end()) return;
  // The iterator lives in the slot, so the list node goes before the slot does.
  order_.erase(it->second.age);
  byTxID_.erase(it);
}

std::optional<std::string> RejectMemory::Get(const Hash32& txid) const {
  auto it = byTxID_.find(txid);
  if (it == byTxID_.end()) return std::nullopt;
  return it->second.reason;
}

void RejectMemory::SetCapacity(size_t capacity) {
  // Zero is raised to 1; otherwise Trim would discard each reason as soon as Set stored it.
  // Lowering the capacity drops the oldest reasons at once.
  capacity_ = capacity ? capacity : 1;
  Trim();
}

void RejectMemory::Trim() {
  while (byTxID_.size() > capacity_) {
    // The front of the list is the key to erase, so it is popped only afterwards.
    byTxID_.erase(order_.front());
    order_.pop_front();
  }
}

// ---- cost and rates ----

PolicyV21 DefaultPolicyV21() { return PolicyV21{.CostToWeight = 200, .MaxTxCost = 5'000'000, .MaxTxVWeight = 75'000'000}; }

Result<TxCost> ComputeTxCost(const wire::XolunNativeTxV1& tx, const xolunnative::Backend* backend) {
  return ComputeTxCost(tx, backend, *DefaultConsensusRules());
}

Result<TxCost> ComputeTxCost(const wire::XolunNativeTxV1& tx, const xolunnative::Backend* backend,
                             const ConsensusRules& rules) {
  // For the v3 family the rules give one figure for the whole transaction, reported as both Range
  // and Total, and the backend may be null. A cost of zero is an error, so such a transaction
  // can't pass as free to verify.
  if (wire::IsXolunV3Version(tx.Version)) {
    const uint64_t c = rules.Cost(tx);
    if (c == 0) return Fail(ErrBadXolunCost);
    return TxCost{.Range = c, .Total = c};
  }
  if (backend == nullptr || backend->Balance() == nullptr || backend->RangeProof() == nullptr ||
      backend->XolunMembershipProof() == nullptr) {
    return Fail(xolunnative::ErrBackendNotSupported);
  }
  TxCost c;
  // Each input adds the proof cost for its ring size, plus one unit of Resolve per ring member:
  // two inputs with rings of 16 give a Resolve of 32. Saturating sums keep an oversized cost from
  // wrapping to a small one.
  for (const auto& in : tx.Vin) {
    const int ring = ClampInt(in.RingRefsGIDX.size());
    c.XolunMembershipProof = SaturatingAdd<uint64_t>(c.XolunMembershipProof,
                                                     backend->XolunMembershipProof()->VerifyCost(ring));
    c.Resolve = SaturatingAdd<uint64_t>(c.Resolve, uint64_t(ring));
  }
  c.Range = backend->RangeProof()->VerifyCost(ClampInt(tx.Vout.size()));
  c.Balance = backend->Balance()->VerifyCost(ClampInt(tx.Vin.size()), ClampInt(tx.Vout.size()));
  c.Total = SaturatingAdd(SaturatingAdd(c.XolunMembershipProof, c.Resolve), SaturatingAdd(c.Range, c.Balance));
  return c;
}

Result<uint64_t> VirtualWeight(uint32_t weight, const TxCost& cost, const PolicyV21& policy) {
  if (policy.CostToWeight == 0) return Fail("CostToWeight=0");
  // A cost of 1,000 with CostToWeight 200 and a weight of 50,000 gives 250,000. A result beyond 64
  // bits becomes the maximum, which still fails an upper limit as it should.
  const u128 vw = u128(cost.Total) * policy.CostToWeight + weight;
  return vw > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(vw);
}

uint64_t EffectiveFeeRate(uint64_t fee, uint64_t vweight) {
  // A vweight of zero yields rate 0 instead of dividing by zero. Otherwise the result is fee per
  // 1,000 vweight, rounded down: fee 500 at vweight 2,000 gives 250.
  if (vweight == 0) return 0;
  const u128 r = u128(fee) * 1000 / vweight;
  return r > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(r);
}

// ---- the pool ----

std::unique_ptr<MempoolV21> NewMempoolV21(const params::ChainParams* p, std::shared_ptr<ChainStateReader> cs) {
  // The parameters are held by plain pointer and must outlive the pool, while the chain state is
  // shared. Rules is not set here, so rules() falls back to the default set until a caller
  // supplies one.
  auto mp = std::make_unique<MempoolV21>();
  mp->Params = p;
  mp->CS = std::move(cs);
  mp->Backend = std::make_shared<xolunnative::stubBackend>();
  mp->Consensus = xolunconsensus::DefaultConsensusLimits();
  mp->Policy = DefaultPolicyV21();
  return mp;
}

const ConsensusRules& MempoolV21::rules() const {
  if (Rules) return *Rules;
  static const std::shared_ptr<const ConsensusRules> def = DefaultConsensusRules();
  return *def;
}

// Turns the stage that refused into the category a caller acts on. A stage absent from these lists
// ends up as Internal, so a new stage has to be added here to be blamed on the transaction.
RefusalKind StageRefusalKind(std::string_view s) {
  using enum RefusalKind;
  if (s == stage::kDupMempool || s == stage::kKeyImageMempoolConflict) return ConflictPool;
  if (s == stage::kPrivacyMigration || s == stage::kXolunPrecheck || s == stage::kPrecheck ||
      s == stage::kReconstruct || s == stage::kRingMembers || s == stage::kArtifact) {
    return ConsensusInvalid;
  }
  if (s == stage::kWeight || s == stage::kRawTxSize || s == stage::kArtifactSize || s == stage::kCost) return Malformed;
  if (s == stage::kKeyImageChainConflict) return ConflictChain;
  if (s == stage::kPolicyCost || s == stage::kVWeight || s == stage::kPolicyVWeight || s == stage::kPolicyFeeRate) {
    return Policy;
  }
  return Internal;  // kKeyImageChainLookup: the chain state could not answer
}

// Remembers the reason under the txid, logs it, and returns the cause wrapped with its stage.
// Failures of this node's own look-ups are remembered too; the next attempt clears them.
Error MempoolV21::rejectTx(std::string_view stage, const Error& err, const Hash32& txid) {
  Rejects.Set(txid, Sprintf("%s: %v", stage, err));
  log::Printf("[XolunNative][MempoolReject] txid=%s stage=%s err=%v", HexEncode(txid), stage, err);
  const Error out = Errorf("%s: %w", stage, err);
  // A category the cause already carries is the more precise one (a chain-state read that failed
  // during verification is this node's failure, not the transaction's).
  if (HasKind(err)) return out;
  return out.WithKind(StageRefusalKind(stage));
}

// No entry, key image or total is touched until every check has passed, so a refusal needs no
// rollback. The refusals for a missing chain state or an inactive feature come before the txid is
// computed and are not remembered.
Status MempoolV21::AddTx(const wire::XolunNativeTxV1& tx, int64_t height) {
  if (!CS) return Fail(ErrNilXolunNativeChainState);
  const bool v3 = wire::IsXolunV3Version(tx.Version);
  if (Params != nullptr) {
    // Judged at the height this node is at, which the sender may already be past.
    if (v3 && !Params->IsFeatureActive(height, params::Feature::XolunV3)) {
      return Refuse(RefusalKind::Policy, ErrXolunV3NotActive);
    }
    if (!v3 && !Params->IsFeatureActive(height, params::Feature::Ring)) {
      return Refuse(RefusalKind::Policy, ErrXolunNativeNotActive);
    }
  }

  const Hash32 txid = tx.TxID();
  auto refuse = [&](std::string_view stage, const Error& err) { return Fail(rejectTx(stage, err, txid)); };
  if (TxMap.contains(txid)) return refuse(stage::kDupMempool, ErrAlreadyInMempool);
  // A retry starts clean: if it succeeds no old reason remains, and if it fails the new stage
  // writes its own.
  Rejects.Erase(txid);

  // Without parameters both families count as permitted by height, as both feature checks above
  // are skipped.
  xolunconsensus::MigrationPolicy pol{.Height = height, .XolunV3Active = true, .AllowXolunNativeV2 = true};
  if (Params != nullptr) {
    pol.XolunV3Active = Params->IsFeatureActive(height, params::Feature::XolunV3);
    pol.AllowXolunNativeV2 = Params->IsXolunNativeAllowed(height);
  }
  if (auto st = rules().EnforceMigrationPolicy(tx, pol, false); !st) return refuse(stage::kPrivacyMigration, st.error());

  wire::XolunArtifactSummary summary;
  if (v3) {
    auto s = rules().PrecheckTxV3(tx, xolunconsensus::DefaultConsensusLimits());
    if (!s) return refuse(stage::kXolunPrecheck, s.error());
    summary = std::move(*s);
  } else {
    if (!Backend) return Fail(xolunnative::ErrBackendNotSupported);
    if (auto st = rules().PrecheckTxV21(tx, Consensus); !st) return refuse(stage::kPrecheck, st.error());
    // Only the v3 family has a verification below; nothing else may be pooled unverified.
    return refuse(stage::kPrecheck, xolunnative::ErrDeprecatedTxVersion);
  }

  const uint64_t rawBytes = tx.SerializeFull().size();
  const uint32_t w = rawBytes > UINT32_MAX ? UINT32_MAX : uint32_t(rawBytes);
  if (w == 0) return refuse(stage::kWeight, Error("bad weight"));
  uint32_t cap = Params != nullptr ? Params->MaxTxWeight : 0;
  if (cap < kXolunV3MinTxWeightCap) cap = kXolunV3MinTxWeightCap;  // the v3 family's floor (also for 0)
  if (w > cap) {
    return refuse(stage::kWeight, Errorf("tx too large (weight=%d max=%d marker=%s)", w, cap, kMarkerWeightCap4M));
  }

  if (Params != nullptr && kwosolvane::IsR1ChainID(Params->ChainID)) {
    if (auto st = kwosolvane::EnforceRawTxBytes(int64_t(rawBytes)); !st) return refuse(stage::kRawTxSize, st.error());
    if (auto st = kwosolvane::EnforceArtifactBytes(int64_t(tx.RangeProof.size())); !st) {
      return refuse(stage::kArtifactSize, st.error());
    }
  }

  // The pool's own map is asked before the chain, so a clash with a pooled transaction is reported
  // as a pool conflict and costs no chain look-up.
  for (const auto& in : tx.Vin) {
    if (KeyImageSpend.contains(in.KeyImage)) {
      return refuse(stage::kKeyImageMempoolConflict, chainstate::ErrDuplicateKeyImage);
    }
  }
  for (const auto& in : tx.Vin) {
    auto spent = CS->HasKeyImage(in.KeyImage);
    // An unanswered look-up is kept apart from a spent image: the first is this node's failure,
    // the second a conflict with the chain.
    if (!spent) return refuse(stage::kKeyImageChainLookup, spent.error());
    if (*spent) return refuse(stage::kKeyImageChainConflict, chainstate::ErrDuplicateKeyImage);
  }

  auto cost = ComputeTxCost(tx, Backend.get(), rules());
  if (!cost) return refuse(stage::kCost, cost.error());
  if (cost->Total > Policy.MaxTxCost) return refuse(stage::kPolicyCost, Error("tx cost too high"));
  auto vw = VirtualWeight(w, *cost, Policy);
  if (!vw) return refuse(stage::kVWeight, vw.error());
  // Under the default policy this limit bites before MaxTxCost: a cost of 375,000 times 200
  // already makes 75,000,000, and the weight comes on top.
  if (*vw > Policy.MaxTxVWeight) return refuse(stage::kPolicyVWeight, Error("tx vweight too high"));
  // A minimum of 0 switches the check off. At a minimum of 250, a vweight of 4,000,000 needs a fee
  // of at least 1,000,000.
  if (Params != nullptr && Params->MinRelayFeeRate != 0 && EffectiveFeeRate(tx.Fee, *vw) < Params->MinRelayFeeRate) {
    return refuse(stage::kPolicyFeeRate, Error("insufficient effective feerate"));
  }

  // The expensive part, only after every cheap check has passed.
  chainCommitmentResolver resolver(CS.get());
  Bytes rebuilt;
  // The span only views bytes owned by tx or by rebuilt, so rebuilt is declared outside the branch
  // that fills it and lives until verification ends.
  ByteSpan artifact = tx.RangeProof;
  if (tx.Version == wire::kXolunTxVersionCompactRef) {
    auto r = rules().ReconstructCompactRef(tx, &resolver);
    if (!r) return refuse(stage::kReconstruct, r.error());
    rebuilt = std::move(r->Artifact);
    // The summary from the precheck is replaced together with the artifact, because both checks
    // below must judge the rebuilt form.
    summary = std::move(r->Summary);
    artifact = rebuilt;
  }
  if (auto st = rules().VerifyRingMembersExist(summary, &resolver); !st) return refuse(stage::kRingMembers, st.error());
  if (auto st = rules().VerifyArtifact(summary, artifact); !st) return refuse(stage::kArtifact, st.error());

  EntryV21 e;
  e.Tx = tx;
  e.TxID = txid;
  e.WTxID = tx.WTxID();
  e.Fee = tx.Fee;
  e.Weight = w;
  e.Cost = *cost;
  e.VWeight = *vw;
  e.RawBytes = rawBytes;
  TotalBytes = SaturatingAdd(TotalBytes, rawBytes);
  TotalWeight = SaturatingAdd<uint64_t>(TotalWeight, w);
  TotalVWeight = SaturatingAdd(TotalVWeight, *vw);
  // The conflict check above guarantees that no other pooled transaction's mapping is overwritten.
  for (const auto& in : tx.Vin) KeyImageSpend[in.KeyImage] = txid;
  TxMap.emplace(txid, std::move(e));

  // The newcomer is already counted, so it competes on fee rate with the rest and may itself be
  // the one to go.
  evictIfNeeded();
  // A transaction evicted the moment it was admitted is not pending: say so rather than claim it.
  if (!TxMap.contains(txid)) return Refuse(RefusalKind::Resource, ErrEvictedLowFeeRate);
  return Ok();
}

// An unknown txid changes nothing in the pool, but its remembered rejection is still dropped.
void MempoolV21::RemoveTx(const Hash32& txid) {
  Rejects.Erase(txid);
  auto it = TxMap.find(txid);
  if (it == TxMap.end()) return;
  const EntryV21& e = it->second;
  TotalBytes = SubFloor(TotalBytes, e.RawBytes);
  TotalWeight = SubFloor(TotalWeight, e.Weight);
  TotalVWeight = SubFloor(TotalVWeight, e.VWeight);
  for (const auto& in : e.Tx.Vin) {
    auto k = KeyImageSpend.find(in.KeyImage);
    if (k != KeyImageSpend.end() && k->second == txid) KeyImageSpend.erase(k);
  }
  // Erased last, because e refers into this map entry.
  TxMap.erase(it);
}

Result<bool> MempoolV21::spendsSpentKeyImage(const EntryV21& e) const {
  if (!CS) return false;
  for (const auto& in : e.Tx.Vin) {
    if (KWO_TRY(CS->HasKeyImage(in.KeyImage))) return true;
  }
  return false;
}

// Ids are collected first, as removing entries inside the loop would disturb the map being walked.
// An entry whose look-up fails stays pooled, the others are still handled, and the first error is
// returned at the end.
Status MempoolV21::RemoveSpentOnChain() {
  std::vector<Hash32> spent;
  std::optional<Error> firstErr;
  for (const auto& [id, e] : TxMap) {
    auto r = spendsSpentKeyImage(e);
    if (!r) {
      if (!firstErr) firstErr = r.error();
      continue;
    }
    if (*r) spent.push_back(id);
  }
  for (const Hash32& id : spent) RemoveTx(id);
  if (firstErr) return Fail(*firstErr);
  return Ok();
}

int MempoolV21::largeTxCount() const {
  int n = 0;
  for (const auto& [id, e] : TxMap) {
    if (e.RawBytes >= kLargeTxBytes) ++n;
  }
  return n;
}

// Equal rates are settled by the smaller absolute fee; if that is equal too, the entry met first
// in map order stays the victim.
std::optional<Hash32> MempoolV21::lowestFeeRateTxID() const {
  const EntryV21* low = nullptr;
  for (const auto& [id, e] : TxMap) {
    if (low == nullptr) {
      low = &e;
      continue;
    }
    const int c = CompareRate(e, *low);
    if (c < 0 || (c == 0 && e.Fee < low->Fee)) low = &e;
  }
  if (low == nullptr) return std::nullopt;
  return low->TxID;
}

void MempoolV21::evictIfNeeded() {
  const uint64_t txLimit = Params != nullptr ? Params->MaxMempoolTxs : 0;
  const uint64_t byteLimit =
      Params != nullptr && Params->MaxMempoolBytes != 0 ? Params->MaxMempoolBytes : kDefaultMaxMempoolBytes;
  // The limits are tested anew after each removal. The victim is the lowest payer of the whole
  // pool, even when the count of large transactions is what triggered the loop, so several smaller
  // ones may go first.
  while ((txLimit != 0 && TxMap.size() > txLimit) || TotalBytes > byteLimit || largeTxCount() > kMaxLargeTxs) {
    auto victim = lowestFeeRateTxID();
    if (!victim) return;
    RemoveTx(*victim);
    // Must follow RemoveTx, which erases the remembered reason for the same txid.
    Rejects.Set(*victim, ErrEvictedLowFeeRate.text);
    ++Evicted;
  }
}

// ---- readers ----

std::optional<wire::XolunNativeTxV1> MempoolV21::GetTx(const Hash32& txid) const {
  auto it = TxMap.find(txid);
  if (it == TxMap.end()) return std::nullopt;
  return it->second.Tx;
}

// Points into the pool's own map, so it must not be kept across a change to the pool; GetTx
// returns a copy instead.
const EntryV21* MempoolV21::Pooled(const Hash32& txid) const {
  auto it = TxMap.find(txid);
  return it == TxMap.end() ? nullptr : &it->second;
}

std::optional<json::Value> MempoolV21::Entry(const Hash32& txid) const {
  auto it = TxMap.find(txid);
  if (it == TxMap.end()) return std::nullopt;
  const EntryV21& e = it->second;
  // Keys in ascending order, as a JSON map.
  json::Value v = json::Value::object();
  v["fee"] = e.Fee;
  v["inputs"] = e.Tx.Vin.size();
  v["location"] = "mempool_v21";
  v["marker"] = std::string(kMarkerDiagnosticsR1S);
  v["outputs"] = e.Tx.Vout.size();
  v["raw_tx_bytes"] = e.RawBytes;
  v["txid"] = HexEncode(e.TxID);
  v["vweight"] = e.VWeight;
  v["weight"] = e.Weight;
  return v;
}

std::optional<std::string> MempoolV21::RejectReason(const Hash32& txid) const { return Rejects.Get(txid); }

std::vector<std::string> MempoolV21::TxIDs() const {
  std::vector<std::string> out;
  out.reserve(TxMap.size());
  for (const auto& [id, e] : TxMap) out.push_back(HexEncode(id));  // map order is byte order is hex order
  return out;
}

std::vector<Hash32> MempoolV21::TxIDBytes() const {
  std::vector<Hash32> out;
  out.reserve(TxMap.size());
  for (const auto& [id, e] : TxMap) out.push_back(id);
  return out;
}

InfoV21 MempoolV21::Info() const {
  InfoV21 info;
  info.Txs = ClampInt(TxMap.size());
  info.Bytes = TotalBytes;
  info.Weight = TotalWeight;
  info.VWeight = TotalVWeight;
  info.Evicted = Evicted;
  // The number of reasons remembered now, not a running count: it falls when a retry clears one
  // and stays within the capacity.
  info.Rejected = ClampInt(Rejects.size());
  info.LargeTxs = largeTxCount();
  return info;
}

// Reads stored counters only, whereas Info walks the pool to count large transactions.
StatsV21 MempoolV21::Stats() const {
  return StatsV21{.Txs = ClampInt(TxMap.size()), .Bytes = TotalBytes, .Evicted = Evicted};
}

// Greedy: a transaction that doesn't fit is skipped and the scan goes on. With maxWeight 100,000
// and ranked weights of 60,000, 50,000 and 40,000, the first and third are taken. Entries found
// spent are skipped but stay pooled until RemoveSpentOnChain.
SelectionV21 MempoolV21::SelectForBlockV21WithDiagnostics(uint32_t maxWeight, uint64_t maxCost) const {
  struct Ranked {
    const EntryV21* e;
    double rate;
  };
  std::vector<Ranked> order;
  order.reserve(TxMap.size());
  for (const auto& [id, e] : TxMap) {
    order.push_back({&e, double(e.Fee) / double(std::max<uint64_t>(e.VWeight, 1))});
  }
  // Highest rate first, then the higher fee; the txid only makes the order repeatable.
  std::sort(order.begin(), order.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rate != b.rate) return a.rate > b.rate;
    if (a.e->Fee != b.e->Fee) return a.e->Fee > b.e->Fee;
    return a.e->TxID < b.e->TxID;
  });

  SelectionV21 sel;
  sel.Diagnostics.reserve(order.size());
  uint32_t usedW = 0;
  uint64_t usedC = 0;
  for (const Ranked& r : order) {
    const EntryV21& e = *r.e;
    InclusionDiagnosticV21 d;
    d.TxID = HexEncode(e.TxID);
    d.Fee = e.Fee;
    d.Weight = e.Weight;
    d.VWeight = e.VWeight;
    d.CostTotal = e.Cost.Total;
    d.MaxWeight = maxWeight;
    d.MaxCost = maxCost;
    d.UsedWeightBefore = usedW;
    d.UsedCostBefore = usedC;
    // Has no value when the sum overflows, which the verify-cost branch treats as over the limit.
    const auto costAfter = CheckedAdd(usedC, e.Cost.Total);
    // Admission checked the key images against the chain as it was then; a conflicting spend may
    // have been confirmed since.
    const auto spent = spendsSpentKeyImage(e);
    // The first matching branch gives the reported reason, so a spent image hides a weight or cost
    // problem.
    if (!spent) {
      d.MinerSkippedReason = kSkipKeyImageLookup;
    } else if (*spent) {
      d.MinerSkippedReason = kSkipKeyImageSpent;
    } else if (e.VWeight > kPolicyHardVWeight) {
      d.MinerSkippedReason = kSkipHardVWeight;
    } else if (uint64_t(usedW) + e.Weight > maxWeight) {
      // The sum is taken in 64 bits, since in 32 bits it could wrap and seem to fit.
      d.MinerSkippedReason = kSkipBlockWeight;
    } else if (!costAfter || *costAfter > maxCost) {
      d.MinerSkippedReason = kSkipVerifyCost;
    } else {
      d.IncludedInCandidateBlock = true;
      sel.Txs.push_back(e.Tx);
      sel.TxIDs.push_back(e.TxID);
      usedW += e.Weight;  // stays within maxWeight
      usedC = *costAfter;
    }
    // Each pooled entry gets a diagnostic in rank order, whether taken or not.
    sel.Diagnostics.push_back(std::move(d));
  }
  return sel;
}

// ---- reports ----

json::Value InfoV21::ToJSON() const {
  json::Value v = json::Value::object();
  v["txs"] = Txs;
  v["bytes"] = Bytes;
  v["weight"] = Weight;
  v["vweight"] = VWeight;
  v["evicted_total"] = Evicted;
  v["rejected_total"] = Rejected;
  v["marker"] = MarkerR1S;
  v["diagnostics_marker"] = DiagMarkerR1S;
  v["r1c_marker"] = MarkerR1C;
  v["capacity_policy_marker"] = CapacityR1C;
  v["compact_storage_policy_marker"] = CompactR1C;
  v["large_xolun_txs"] = LargeTxs;
  v["max_large_xolun_txs"] = MaxLargeTxs;
  v["default_max_mempool_bytes_r1c"] = MaxBytesR1C;
  return v;
}

json::Value InclusionDiagnosticV21::ToJSON() const {
  json::Value v = json::Value::object();
  v["txid"] = TxID;
  v["mempool_v21_seen"] = MempoolV21Seen;
  v["miner_considered"] = MinerConsidered;
  v["miner_skipped_reason"] = MinerSkippedReason;
  v["skipped_by_soft_vweight"] = SkippedBySoftVWeight;
  v["included_in_candidate_block"] = IncludedInCandidateBlock;
  v["fee"] = Fee;
  v["weight"] = Weight;
  v["vweight"] = VWeight;
  v["cost_total"] = CostTotal;
  v["max_weight"] = MaxWeight;
  v["max_cost"] = MaxCost;
  // Totals before this entry was tried, so a block-weight skip can be read as used_weight_before
  // plus weight exceeding max_weight.
  v["used_weight_before"] = UsedWeightBefore;
  v["used_cost_before"] = UsedCostBefore;
  v["policy_soft_vweight"] = PolicySoftVWeight;
  v["policy_hard_vweight"] = PolicyHardVWeight;
  v["marker"] = Marker;
  v["soft_warning_only_marker"] = SoftWarningOnlyMarker;
  return v;
}

// ---- a pool that may be missing ----

InfoV21 Info(const MempoolV21* mp) { return mp != nullptr ? mp->Info() : InfoV21{}; }
std::vector<std::string> TxIDs(const MempoolV21* mp) { return mp != nullptr ? mp->TxIDs() : std::vector<std::string>{}; }
// A missing pool and an unknown txid give the same empty answer.
std::optional<json::Value> Entry(const MempoolV21* mp, const Hash32& txid) {
  return mp != nullptr ? mp->Entry(txid) : std::nullopt;
}

}  // namespace kwo::mempool
