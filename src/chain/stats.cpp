/*
 * Turns canonical blocks into per-block counts, holds them in a circular window with running sums,
 * and separately gathers timings of ring verifications by ring size. buildRollingItem works on a
 * block without touching the window or its lock; the result enters through addItem or, in bulk,
 * applyRebuild. A caller can ask heightsNotHeld or blockAt beforehand which slots need filling.
 * snapshot then reads the sums without visiting the slots, so the sums must change together with
 * the slots, which putLocked and removeLocked see to. Methods ending in Locked rely on the calling
 * method holding mu_.
 */
#include "chain/stats.h"

#include <algorithm>
#include <climits>

#include "chain/scheme_cost.h"
#include "wire/tlv.h"
#include "wire/varint.h"

namespace kwo::chain {
namespace {

inline constexpr int kMaxRollingTLVs = 64;

// A zero denominator gives 0, so an empty window reports rates of 0 instead of NaN.
double Ratio(int64_t num, int64_t den) { return den > 0 ? double(num) / double(den) : 0; }

// Clamped before the cast, since a 64-bit limit above INT_MAX would not fit the int. p must not be
// null.
int MaxBytesLimit(const params::ChainParams* p) {
  return int(std::min<uint64_t>(p->MaxWitnessExtBytes, uint64_t(INT_MAX)));
}

// The value of the first record of type 64, walking records from the start; nothing when a
// record cannot be read before it.
std::optional<ByteSpan> FirstRingRecord(ByteSpan blob) {
  // A record is a two-byte little-endian type, a varint length and then the value. The span
  // returned points into blob and lives no longer than its bytes.
  size_t off = 0;
  while (off < blob.size()) {
    if (blob.size() - off < 2) return std::nullopt;
    const uint16_t type = GetU16LE(blob.data() + off);
    off += 2;
    auto len = wire::ReadVarInt(blob.subspan(off));
    if (!len) return std::nullopt;
    off += len->used;
    // Compared with the bytes left rather than by adding to off, where a huge length could wrap
    // around and pass.
    if (len->value > blob.size() - off) return std::nullopt;
    const ByteSpan value = blob.subspan(off, size_t(len->value));
    off += size_t(len->value);
    if (type == wire::TLVTypeRing) return value;
  }
  return std::nullopt;
}

// A negative activation height means never active. With activation 100, height 99 is inactive and
// height 100 is active.
bool ActiveAt(int64_t activation, int64_t h) { return activation >= 0 && h >= activation; }

}  // namespace

// --- rolling window -------------------------------------------------------------------------

void rollingStats::init(int64_t window) {
  MutexLock lk(mu_);
  // slotOf divides by window_, so it must not be zero.
  window_ = std::max<int64_t>(window, 1);
  resetLocked();
}

void rollingStats::reset() {
  MutexLock lk(mu_);
  resetLocked();
}

int64_t rollingStats::window() const {
  MutexLock lk(mu_);
  return window_;
}

void rollingStats::resetLocked() {
  RollingStatsItem empty;
  // A default item has height 0 and would pass for a held block 0, hence the explicit marker.
  empty.Height = kEmpty;
  items_.assign(size_t(window_), empty);
  blocks_.assign(size_t(window_), Hash32{});
  blocksCounted_ = 0;
  startHeight_ = 0;
  // An end of -1 lies below every real height, so the first item added sets it through max.
  endHeight_ = -1;
  txTotal_ = txHybrid_ = inputsTotal_ = inputsHybrid_ = verifyCost_ = kwoCost_ = ringTx_ = ringInputs_ = ringCost_ = 0;
}

void rollingStats::addItem(const RollingStatsItem& item, const Hash32& block) {
  MutexLock lk(mu_);
  addLocked(item, block);
}

void rollingStats::removeLocked(size_t slot) {
  RollingStatsItem& old = items_[slot];
  // Leaving early on a free slot keeps blocksCounted_ from being lowered twice for one block.
  if (old.Height == kEmpty) return;
  txTotal_ -= old.TxTotal;
  txHybrid_ -= old.TxHybrid;
  inputsTotal_ -= old.InputsTotal;
  inputsHybrid_ -= old.InputsHybrid;
  verifyCost_ -= old.VerifyCost;
  kwoCost_ -= old.KwoCost;
  ringTx_ -= old.RingTx;
  ringInputs_ -= old.RingInputs;
  ringCost_ -= old.RingCost;
  --blocksCounted_;
  // The height alone marks the slot free; the old counts stay in it until the next put overwrites
  // them.
  old.Height = kEmpty;
  blocks_[slot] = Hash32{};
}

void rollingStats::putLocked(size_t slot, const RollingStatsItem& it, const Hash32& block) {
  // The occupant must leave the sums before it is overwritten. With 2016 slots, height 2016 falls
  // in slot 0 and pushes out height 0; storing the same height again replaces its counts instead
  // of doubling them.
  removeLocked(slot);
  items_[slot] = it;
  blocks_[slot] = block;
  txTotal_ += it.TxTotal;
  txHybrid_ += it.TxHybrid;
  inputsTotal_ += it.InputsTotal;
  inputsHybrid_ += it.InputsHybrid;
  verifyCost_ += it.VerifyCost;
  kwoCost_ += it.KwoCost;
  ringTx_ += it.RingTx;
  ringInputs_ += it.RingInputs;
  ringCost_ += it.RingCost;
  ++blocksCounted_;
}

void rollingStats::addLocked(const RollingStatsItem& it, const Hash32& block) {
  putLocked(slotOf(it.Height), it, block);
  endHeight_ = std::max(endHeight_, it.Height);
  // With a window of 10, height 25 gives a start of 16, and heights up to 9 give 0.
  startHeight_ = std::max<int64_t>(0, it.Height + 1 - window_);
}

std::optional<Hash32> rollingStats::blockAt(int64_t h) const {
  MutexLock lk(mu_);
  const size_t slot = slotOf(h);
  // Heights a whole window apart share a slot, so the stored height must match before the hash is
  // an answer for h.
  if (items_[slot].Height != h) return std::nullopt;
  return blocks_[slot];
}

std::vector<int64_t> rollingStats::heightsNotHeld(int64_t lo, int64_t hi) const {
  // The lock is held for the whole scan, so the list describes one state of the window. It comes
  // out in ascending order, and is empty when lo is not below hi.
  MutexLock lk(mu_);
  std::vector<int64_t> out;
  for (int64_t h = lo; h < hi; ++h) {
    if (items_[slotOf(h)].Height != h) out.push_back(h);
  }
  return out;
}

void rollingStats::applyRebuild(int64_t lo, int64_t tip, const std::vector<Fill>& fills) {
  MutexLock lk(mu_);
  bool cleared = false;
  // Starts from the old end, so that a tip below it is noticed even when the fills already
  // replaced the higher items.
  int64_t top = endHeight_;
  for (const Fill& f : fills) {
    const size_t slot = slotOf(f.height);
    if (f.item) {
      // Both branches adjust the sums as they go, so slots without a fill need no recount.
      putLocked(slot, *f.item, f.block);
      top = std::max(top, f.height);
    } else {
      removeLocked(slot);
      cleared = true;
    }
  }
  // Heights above a lowered tip (or a cleared top slot) call for one pass over the slots; a slot
  // outside [lo, tip] can only be one whose height lies above the tip.
  if (cleared || top > tip) {
    // The old maximum may be gone, so it is found again from what remains. With a window of 10 and
    // the tip lowered from 25 to 22, fills for 13 to 15 take the slots of 23 to 25; the pass then
    // finds 22 as the top and the start becomes 13.
    top = -1;
    for (size_t i = 0; i < items_.size(); ++i) {
      const int64_t h = items_[i].Height;
      if (h == kEmpty) continue;
      if (h < lo || h > tip) {
        removeLocked(i);
      } else {
        top = std::max(top, h);
      }
    }
  }
  // As a fill from empty in ascending order leaves them: the bounds follow the highest item.
  endHeight_ = top;
  // With nothing left the bounds are 0 and -1, the same as after resetLocked.
  startHeight_ = top >= 0 ? std::max<int64_t>(0, top + 1 - window_) : 0;
}

RollingStatsSnapshot rollingStats::snapshot(const params::ChainParams* p) const {
  // One lock covers the whole copy, so the totals and the rates derived from them belong to the
  // same set of blocks.
  MutexLock lk(mu_);
  RollingStatsSnapshot s;
  s.WindowSize = window_;
  s.BlocksCounted = blocksCounted_;
  s.StartHeight = startHeight_;
  s.EndHeight = endHeight_;
  s.TxTotal = txTotal_;
  s.TxHybrid = txHybrid_;
  s.TxHybridRate = Ratio(txHybrid_, txTotal_);
  s.InputsTotal = inputsTotal_;
  s.InputsHybrid = inputsHybrid_;
  s.InputsHybridRate = Ratio(inputsHybrid_, inputsTotal_);
  s.VerifyCostTotal = verifyCost_;
  s.KwoCostTotal = kwoCost_;
  s.KwoCostShare = Ratio(kwoCost_, verifyCost_);
  s.RingTxTotal = ringTx_;
  s.RingTxRate = Ratio(ringTx_, txTotal_);
  s.RingInputsTotal = ringInputs_;
  s.RingInputsRate = Ratio(ringInputs_, inputsTotal_);
  s.RingCostTotal = ringCost_;
  s.RingCostShare = Ratio(ringCost_, verifyCost_);
  s.VerifyCostPerBlock = Ratio(verifyCost_, blocksCounted_);
  // Without parameters the budget stays 0, and the usage below stays 0 too.
  s.VerifyBudgetMax = p ? p->VerifyBudgetMax : 0;
  if (blocksCounted_ > 0 && s.VerifyBudgetMax > 0) {
    // The product of block count and a 64-bit budget can exceed 64 bits, so it is formed in 128.
    // For 2016 blocks with a budget of 1000 and a total cost of 504000, the usage is 0.25.
    const unsigned __int128 den = (unsigned __int128)uint64_t(blocksCounted_) * s.VerifyBudgetMax;
    s.VerifyBudgetUsage = double(verifyCost_) / double(den);
  }
  return s;
}

json::Value RollingStatsSnapshot::ToJSON() const {
  json::Value v = json::Value::object();
  v["window_size"] = WindowSize;
  v["blocks_counted"] = BlocksCounted;
  v["start_height"] = StartHeight;
  v["end_height"] = EndHeight;
  v["tx_total"] = TxTotal;
  v["tx_hybrid"] = TxHybrid;
  v["tx_hybrid_rate"] = TxHybridRate;
  v["inputs_total"] = InputsTotal;
  v["inputs_hybrid"] = InputsHybrid;
  v["inputs_hybrid_rate"] = InputsHybridRate;
  v["verify_cost_total"] = VerifyCostTotal;
  v["kwo_cost_total"] = KwoCostTotal;
  v["kwo_cost_share"] = KwoCostShare;
  v["ring_tx_total"] = RingTxTotal;
  v["ring_tx_rate"] = RingTxRate;
  v["ring_inputs_total"] = RingInputsTotal;
  v["ring_inputs_rate"] = RingInputsRate;
  v["ring_cost_total"] = RingCostTotal;
  v["ring_cost_share"] = RingCostShare;
  v["verify_cost_per_block"] = VerifyCostPerBlock;
  v["verify_budget_max"] = VerifyBudgetMax;
  v["verify_budget_usage"] = VerifyBudgetUsage;
  return v;
}

// Charges by the record types an input carries and verifies no signature. Each input starts at the
// default cost, which its records can raise but not lower. A null p or tx gives all zeros.
VerifyCostApprox estimateVerifyCostApprox(const params::ChainParams* p, const wire::TxV1* tx, int64_t h) {
  VerifyCostApprox out;
  if (!p || !tx) return out;
  const std::optional<uint32_t> kwoCost = RegisteredVerifyCost(wire::TLVTypeDilithium2);
  // Falls back to 1 when the scheme is unregistered or costs nothing, so no input is free.
  const uint32_t defaultCost = kwoCost && *kwoCost != 0 ? *kwoCost : 1;
  const uint32_t ringBase = p->RingVerifyCostBase != 0 ? p->RingVerifyCostBase : 1;
  uint32_t ringUnit = p->RingVerifyCostPerMember;
  // An unset member price is a quarter of the base, and at least 1 for bases below 4. With a base
  // of 100 it is 25, so a ring of 8 costs 100 + 25 * 8 = 300.
  if (ringUnit == 0) ringUnit = ringBase / 4;
  if (ringUnit == 0) ringUnit = 1;
  const bool ringActive = ActiveAt(p->Deploy.Ring, h);
  const bool kwoActive = ActiveAt(p->Deploy.KWO, h);

  for (const wire::TxIn& in : tx->TxIn) {
    uint32_t cost = defaultCost;
    bool kwo = false;
    uint32_t ringCost = 0;
    if (!in.WitnessExt.empty()) {
      auto types = wire::CheapCheckTLVTypes(in.WitnessExt, MaxBytesLimit(p), kMaxRollingTLVs);
      // An input whose records fail the check is still charged the default cost.
      if (types) {
        for (uint16_t t : *types) {
          if (t == wire::TLVTypeRing) {
            // Before activation a ring record adds nothing, and the input keeps the cost it had.
            if (!ringActive) continue;
            auto rec = FirstRingRecord(in.WitnessExt);
            if (!rec) continue;
            auto m = wire::RingMemberCount(*rec);
            if (!m) continue;
            // Unsigned 32-bit as the totals are; ring sizes are at most 32, far from wrapping.
            ringCost = ringBase + ringUnit * uint32_t(*m);
            // The dearer of the two is charged, not their sum, while ringCost keeps the full ring
            // price for the separate ring total.
            cost = std::max(cost, ringCost);
          } else if (t == wire::TLVTypeDilithium2) {
            if (kwoActive && kwoCost && *kwoCost > cost) {
              cost = *kwoCost;
              kwo = true;
            }
          } else if (t == wire::TLVTypeRefused) {
            ringCost = 0;
          }
        }
      }
    }
    const uint32_t add = cost != 0 ? cost : 1;
    out.total += add;
    if (kwo) out.kwo += add;
    out.ring += ringCost;
  }
  return out;
}

RollingStatsItem buildRollingItem(const params::ChainParams* p, int64_t h, const wire::BlockV1& b) {
  RollingStatsItem it;
  it.Height = h;
  it.TxTotal = int64_t(b.Txns.size());
  for (const wire::TxV1& tx : b.Txns) {
    // The coinbase counts in TxTotal but adds no inputs or costs: a coinbase plus one transaction
    // with two inputs gives TxTotal 2 and InputsTotal 2.
    if (tx.IsCoinbase()) continue;
    it.InputsTotal += int64_t(tx.TxIn.size());
    bool hybrid = false, ring = false;
    for (const wire::TxIn& in : tx.TxIn) {
      // Without parameters there is no size limit to check against, so record types go uncounted
      // while the transaction and input totals are still filled.
      if (in.WitnessExt.empty() || !p) continue;
      auto types = wire::CheapCheckTLVTypes(in.WitnessExt, MaxBytesLimit(p), kMaxRollingTLVs);
      if (!types) continue;
      // Records count here whatever the height; activation matters only to the cost estimate
      // below.
      for (uint16_t t : *types) {
        if (t == wire::TLVTypeHybridSig) {
          ++it.InputsHybrid;
          hybrid = true;
        } else if (t == wire::TLVTypeRing || t == wire::TLVTypeRefused) {
          ++it.RingInputs;
          ring = true;
        }
      }
    }
    // The flags count a transaction once, however many of its inputs carry such a record.
    if (hybrid) ++it.TxHybrid;
    if (ring) ++it.RingTx;
    const VerifyCostApprox c = estimateVerifyCostApprox(p, &tx, h);
    it.VerifyCost += c.total;
    it.KwoCost += c.kwo;
    it.RingCost += c.ring;
  }
  return it;
}

// --- ring-verification telemetry ------------------------------------------------------------

void RingVerifyTelemetry::init(size_t buckets) {
  MutexLock lk(mu_);
  // RecordRingVerify uses size() - 1 as its last index, which would wrap with no buckets.
  buckets = std::max<size_t>(buckets, 1);
  samples_ = ok_ = fail_ = 0;
  count_.assign(buckets, 0);
  okCount_.assign(buckets, 0);
  failCnt_.assign(buckets, 0);
  totalNS_.assign(buckets, 0);
  maxNS_.assign(buckets, 0);
}

void RingVerifyTelemetry::RecordRingVerify(uint32_t members, uint64_t nanos, bool ok) {
  MutexLock lk(mu_);
  // Larger rings share the last bucket: with 33 buckets, a ring of 40 is counted at index 32.
  const size_t b = members < count_.size() ? size_t(members) : count_.size() - 1;
  ++samples_;
  ++count_[b];
  totalNS_[b] += nanos;
  maxNS_[b] = std::max(maxNS_[b], nanos);
  if (ok) {
    ++ok_;
    ++okCount_[b];
  } else {
    ++fail_;
    ++failCnt_[b];
  }
}

RingVerifyTelemetrySnapshot RingVerifyTelemetry::Snapshot() const {
  MutexLock lk(mu_);
  RingVerifyTelemetrySnapshot s;
  s.Samples = samples_;
  s.Ok = ok_;
  s.Fail = fail_;
  double totalNS = 0, totalCount = 0;
  uint64_t baseAvg = 0;
  bool haveBase = false;
  for (size_t b = 0; b < count_.size(); ++b) {
    if (count_[b] == 0) continue;
    totalNS += double(totalNS_[b]);
    totalCount += double(count_[b]);
    if (!haveBase) {
      // The smallest ring size with samples is the yardstick for CostRatio. If it averages 2 ms
      // and a larger size 6 ms, their ratios are 1 and 3.
      baseAvg = totalNS_[b] / count_[b];
      haveBase = true;
    }
  }
  // Weighted by samples, so a busy ring size counts for more than a rare one; the division by 1e6
  // turns nanoseconds into milliseconds.
  if (totalCount > 0) s.AvgMS = totalNS / totalCount / 1e6;
  // Integer division gives 0 for averages below one nanosecond, and this keeps the ratio's divisor
  // from being zero.
  if (baseAvg == 0) baseAvg = 1;
  for (size_t b = 0; b < count_.size(); ++b) {
    if (count_[b] == 0) continue;
    RingVerifyTelemetryBucket e;
    e.M = uint32_t(b);
    e.Samples = count_[b];
    e.Ok = okCount_[b];
    e.Fail = failCnt_[b];
    const uint64_t avg = totalNS_[b] / count_[b];
    e.AvgMS = double(avg) / 1e6;
    e.MaxMS = double(maxNS_[b]) / 1e6;
    e.CostRatio = double(avg) / double(baseAvg);
    // Only the worst bucket strictly above the threshold is reported; on equal maxima the smaller
    // ring size stays.
    if (e.MaxMS > kRingVerifyAnomalyMS && (!s.Anomaly || e.MaxMS > s.Anomaly->MaxMS)) {
      s.Anomaly = RingVerifyTelemetryAnomaly{e.M, e.MaxMS, kRingVerifyAnomalyMS, "max latency exceeded safety budget"};
    }
    s.Buckets.push_back(e);
  }
  return s;
}

json::Value RingVerifyTelemetryBucket::ToJSON() const {
  json::Value v = json::Value::object();
  v["m"] = M;
  v["samples"] = Samples;
  v["ok"] = Ok;
  v["fail"] = Fail;
  v["avg_ms"] = AvgMS;
  v["max_ms"] = MaxMS;
  v["cost_ratio"] = CostRatio;
  return v;
}

json::Value RingVerifyTelemetryAnomaly::ToJSON() const {
  json::Value v = json::Value::object();
  v["m"] = M;
  v["max_ms"] = MaxMS;
  v["threshold_ms"] = ThresholdMS;
  v["message"] = Message;
  return v;
}

json::Value RingVerifyTelemetrySnapshot::ToJSON() const {
  json::Value v = json::Value::object();
  v["samples"] = Samples;
  v["ok"] = Ok;
  v["fail"] = Fail;
  v["avg_ms"] = AvgMS;
  // With no samples the buckets key is still written, as an empty array.
  json::Value buckets = json::Value::array();
  for (const auto& b : Buckets) buckets.push_back(b.ToJSON());
  v["buckets"] = std::move(buckets);
  if (Anomaly) v["anomaly"] = Anomaly->ToJSON();
  return v;
}

}  // namespace kwo::chain
