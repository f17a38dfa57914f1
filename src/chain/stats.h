// In-memory chain statistics served by the RPC: the rolling adoption window over the last canonical
// blocks and the ring-verification telemetry. Nothing in the chain rules depends on them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/mutex.h"
#include "params/params.h"
#include "utxo/utxo.h"
#include "wire/tx.h"

namespace kwo::chain {

inline constexpr int64_t kRollingWindowDefault = 2016;
inline constexpr size_t kRingVerifyBuckets = 33;  // ring sizes 0 ... 32; 32 and above share the last
inline constexpr double kRingVerifyAnomalyMS = 50;

// One canonical block's counts.
struct RollingStatsItem {
  int64_t Height = 0;
  int64_t TxTotal = 0;
  int64_t TxHybrid = 0;
  int64_t InputsTotal = 0;
  int64_t InputsHybrid = 0;
  int64_t VerifyCost = 0;
  int64_t KwoCost = 0;
  int64_t RingTx = 0;
  int64_t RingInputs = 0;
  int64_t RingCost = 0;

  friend bool operator==(const RollingStatsItem&, const RollingStatsItem&) = default;
};

struct RollingStatsSnapshot {
  int64_t WindowSize = 0;
  int64_t BlocksCounted = 0;
  int64_t StartHeight = 0;
  int64_t EndHeight = 0;
  int64_t TxTotal = 0;
  int64_t TxHybrid = 0;
  double TxHybridRate = 0;
  int64_t InputsTotal = 0;
  int64_t InputsHybrid = 0;
  double InputsHybridRate = 0;
  int64_t VerifyCostTotal = 0;
  int64_t KwoCostTotal = 0;
  double KwoCostShare = 0;
  int64_t RingTxTotal = 0;
  double RingTxRate = 0;
  int64_t RingInputsTotal = 0;
  double RingInputsRate = 0;
  int64_t RingCostTotal = 0;
  double RingCostShare = 0;
  double VerifyCostPerBlock = 0;
  uint64_t VerifyBudgetMax = 0;
  double VerifyBudgetUsage = 0;

  json::Value ToJSON() const;
  friend bool operator==(const RollingStatsSnapshot&, const RollingStatsSnapshot&) = default;
};

// The rolling window: slot i holds the block whose height modulo the window size is i, with
// running sums over the occupied slots. Its mutex is a leaf lock held only for in-memory steps.
class rollingStats {
 public:
  rollingStats() { init(1); }
  // Sizes the window (at least 1 slot) and empties it.
  void init(int64_t window) EXCLUDES(mu_);
  // Empties every slot, keeping the size.
  void reset() EXCLUDES(mu_);
  int64_t window() const EXCLUDES(mu_);

  // Stores the item of a canonical block, replacing the slot's earlier item.
  void addItem(const RollingStatsItem& item, const Hash32& block) EXCLUDES(mu_);
  RollingStatsSnapshot snapshot(const params::ChainParams* p) const EXCLUDES(mu_);

  // The block whose item sits in the slot of height h, when that slot holds height h.
  std::optional<Hash32> blockAt(int64_t h) const EXCLUDES(mu_);
  // The heights in [lo, hi) whose slot holds no item of that height.
  std::vector<int64_t> heightsNotHeld(int64_t lo, int64_t hi) const EXCLUDES(mu_);
  // Installs the outcome of a rebuild for a tip height: each fill sets (or, without an item,
  // empties) the slot of its height; then every slot whose height lies outside [lo, tip] is
  // emptied and the sums and bounds are recomputed. When the fills cover every height whose slot
  // did not already hold its canonical block, the window equals one filled from empty in
  // ascending height order.
  struct Fill {
    int64_t height = 0;
    std::optional<RollingStatsItem> item;
    Hash32 block{};
  };
  void applyRebuild(int64_t lo, int64_t tip, const std::vector<Fill>& fills) EXCLUDES(mu_);

 private:
  static constexpr int64_t kEmpty = INT64_MIN;
  void resetLocked() REQUIRES(mu_);
  void addLocked(const RollingStatsItem& item, const Hash32& block) REQUIRES(mu_);
  void putLocked(size_t slot, const RollingStatsItem& item, const Hash32& block) REQUIRES(mu_);
  void removeLocked(size_t slot) REQUIRES(mu_);
  size_t slotOf(int64_t h) const REQUIRES(mu_) { return size_t((h < 0 ? -h : h) % window_); }

  mutable Mutex mu_;
  int64_t window_ GUARDED_BY(mu_) = 1;
  std::vector<RollingStatsItem> items_ GUARDED_BY(mu_);
  std::vector<Hash32> blocks_ GUARDED_BY(mu_);  // block hash of each occupied slot
  int64_t blocksCounted_ GUARDED_BY(mu_) = 0;
  int64_t startHeight_ GUARDED_BY(mu_) = 0;
  int64_t endHeight_ GUARDED_BY(mu_) = -1;
  int64_t txTotal_ GUARDED_BY(mu_) = 0, txHybrid_ GUARDED_BY(mu_) = 0, inputsTotal_ GUARDED_BY(mu_) = 0,
          inputsHybrid_ GUARDED_BY(mu_) = 0, verifyCost_ GUARDED_BY(mu_) = 0, kwoCost_ GUARDED_BY(mu_) = 0,
          ringTx_ GUARDED_BY(mu_) = 0, ringInputs_ GUARDED_BY(mu_) = 0, ringCost_ GUARDED_BY(mu_) = 0;
};

// The counts of a canonical block at height h.
RollingStatsItem buildRollingItem(const params::ChainParams* p, int64_t h, const wire::BlockV1& b);

struct VerifyCostApprox {
  uint32_t total = 0;
  uint32_t kwo = 0;
  uint32_t ring = 0;
  friend bool operator==(const VerifyCostApprox&, const VerifyCostApprox&) = default;
};
// Approximate verification cost of a transaction's inputs at height h, with the parts spent on
// KWO signatures and on ring records.
VerifyCostApprox estimateVerifyCostApprox(const params::ChainParams* p, const wire::TxV1* tx, int64_t h);

// --- ring-verification telemetry ------------------------------------------------------------

struct RingVerifyTelemetryBucket {
  uint32_t M = 0;
  uint64_t Samples = 0;
  uint64_t Ok = 0;
  uint64_t Fail = 0;
  double AvgMS = 0;
  double MaxMS = 0;
  double CostRatio = 0;
  json::Value ToJSON() const;
  friend bool operator==(const RingVerifyTelemetryBucket&, const RingVerifyTelemetryBucket&) = default;
};

struct RingVerifyTelemetryAnomaly {
  uint32_t M = 0;
  double MaxMS = 0;
  double ThresholdMS = kRingVerifyAnomalyMS;
  std::string Message;
  json::Value ToJSON() const;
  friend bool operator==(const RingVerifyTelemetryAnomaly&, const RingVerifyTelemetryAnomaly&) = default;
};

struct RingVerifyTelemetrySnapshot {
  uint64_t Samples = 0;
  uint64_t Ok = 0;
  uint64_t Fail = 0;
  double AvgMS = 0;
  std::vector<RingVerifyTelemetryBucket> Buckets;
  std::optional<RingVerifyTelemetryAnomaly> Anomaly;  // left out of the JSON when absent
  json::Value ToJSON() const;
};

// Counts and timings of ring-signature verifications by ring size. Fed by the transparent chain
// state while it connects blocks and by the transparent pool; its mutex is a leaf lock.
class RingVerifyTelemetry final : public utxo::ShadowRingRecorder {
 public:
  RingVerifyTelemetry() { init(kRingVerifyBuckets); }
  void init(size_t buckets) EXCLUDES(mu_);
  void RecordRingVerify(uint32_t members, uint64_t nanos, bool ok) override EXCLUDES(mu_);
  RingVerifyTelemetrySnapshot Snapshot() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  uint64_t samples_ GUARDED_BY(mu_) = 0, ok_ GUARDED_BY(mu_) = 0, fail_ GUARDED_BY(mu_) = 0;
  std::vector<uint64_t> count_ GUARDED_BY(mu_), okCount_ GUARDED_BY(mu_), failCnt_ GUARDED_BY(mu_),
      totalNS_ GUARDED_BY(mu_), maxNS_ GUARDED_BY(mu_);
};

}  // namespace kwo::chain
