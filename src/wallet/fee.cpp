// The automatic fee of a built transaction, its sanity cap, and the fee quote of a send.
#include <cmath>

#include "base/gofmt.h"
#include "mempool/fee_unit.h"
#include "wire/varint.h"
#include "xolunconsensus/xolunconsensus.h"
#include "wallet/send.h"
#include "wallet/sent.h"

namespace kwo::wallet {

// The cost of the older formats is a plain count. An input adds its ring size plus the ring size
// again, with the second term at least 1, so an input with an empty ring still adds 1. The
// outputs, and then inputs plus outputs together, add their counts, at least 1 apiece. Two inputs
// with rings of 64 and two outputs give 2 * 128 + 2 + 4 = 262.
Result<uint64_t> computeRingCost(const wire::XolunNativeTxV1* tx) {
  if (tx == nullptr) return Fail(ErrNilTx);
  // A proved transfer is charged by the node's consensus cost of its artifact; pricing it by the
  // verification counts below would quote a fee every node refuses as too low.
  if (wire::IsXolunV3Version(tx->Version)) {
    // A consensus cost of 0 is taken as no answer and falls through to the counts, so the result
    // is at least 2 even for a transaction with no inputs and no outputs.
    if (const uint64_t c = xolunconsensus::Cost(*tx); c != 0) return c;
  }
  uint64_t cost = 0;
  for (const auto& in : tx->Vin) {
    const uint64_t ring = in.RingRefsGIDX.size();
    cost += ring + std::max<uint64_t>(ring, 1);
  }
  cost += std::max<uint64_t>(tx->Vout.size(), 1);
  cost += std::max<uint64_t>(tx->Vin.size() + tx->Vout.size(), 1);
  return cost;
}

// Turns the node's estimate into a fee for vweight, rounded up. The rate is FeePerKB, or the
// quote's FinalPerKB when that is below 1; with neither, the client library's own suggestion is
// returned.
uint64_t AutoFeeForVWeight(const rpcclient::EstimateFeeResult& est, uint64_t vweight, double safety) {
  if (safety <= 0) safety = 1.1;
  int64_t rate = est.FeePerKB;
  if (rate < 1) rate = est.Quote.FinalPerKB;
  if (rate < 1) return rpcclient::SuggestedFeeFromVWeight(est, vweight, safety);
  // A quote without a relay minimum falls back to the one converted from MinRelayFeerate. The
  // safety factor multiplies the relay minimum alone, not the rate: with a minimum of 4096 and
  // safety 1.1 the floor is 4505.6, so a rate of 5000 stands while a rate of 4200 is raised to
  // 4505.6.
  int64_t minRelay = est.Quote.MinRelayPerKB;
  if (minRelay < 1) minRelay = mempool::MinRelayPerUnit(est.MinRelayFeerate);
  const double perUnit = std::max(static_cast<double>(rate), static_cast<double>(std::max<int64_t>(minRelay, 0)) * safety);
  const double fee = std::ceil(perUnit * static_cast<double>(vweight) / static_cast<double>(mempool::kFeeRateUnitVWeight));
  // The literal rounds to 2^64 as a double, and casting a value that large to uint64_t is
  // undefined, so such a fee saturates instead.
  return fee >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(fee);
}

namespace {

// The ring references of a compact transfer are varints whose width follows the global indexes
// of the decoys drawn, so two builds of one send (the quote's and the send's) differ by a few
// bytes. Pricing every reference at the width of a 32-bit index makes them price alike; the
// surplus is at most 4 bytes a reference, a few hundred vweight against millions.
uint64_t ringReferenceSlack(const wire::XolunNativeTxV1& tx) {
  if (tx.Version != wire::kXolunTxVersionCompactRef) return 0;
  constexpr size_t kPricedWidth = wire::VarIntSize(0xffffffff);
  uint64_t slack = 0;
  auto add = [&](const std::vector<uint64_t>& refs) {
    // The min keeps the unsigned subtraction from wrapping: an index that needs more than the
    // priced width adds no slack rather than a huge one.
    for (uint64_t g : refs) slack += kPricedWidth - std::min(kPricedWidth, wire::VarIntSize(g));
  };
  if (tx.CompactRef) {
    for (const auto& refs : tx.CompactRef->RingGidxRefs) add(refs);
  } else {
    for (const auto& in : tx.Vin) add(in.RingRefsGIDX);
  }
  return slack;
}

}  // namespace

// Prices a built transaction from one node reply. The null check comes first because the weight is
// read through the pointer further down.
Result<AutoFeeDiagnostics> autoFeeFromEstimate(const rpcclient::EstimateFeeResult& est,
                                               const wire::XolunNativeTxV1* tx, double safety) {
  if (tx == nullptr) return Fail(ErrNilTx);
  const uint64_t ringCost = KWO_TRY(computeRingCost(tx));
  const uint64_t baseWeight = tx->Weight();
  const uint64_t costToWeight = est.Ring.CostToWeight;
  AutoFeeDiagnostics d;
  // The ring cost is converted to weight by the node's own factor. With a ring cost of 262, a
  // factor of 10 and a base weight of 5000, the vweight is 7620. This figure is what is reported
  // and held against the policy maximum; the slack below enters the fee alone.
  d.VWeight = ringCost * costToWeight + baseWeight;
  // The sanity cap belongs to the suggestion itself, so every caller (quote, send, preparation)
  // prices alike from one node reply.
  const uint64_t priced = d.VWeight + ringReferenceSlack(*tx);
  // No recent statistics are passed, so the median rules stay out of this cap. The Fee member is
  // right in both cases: it is the lowered fee or the raw one unchanged.
  d.SuggestedFee = saneSuggestedAutoFeeLocal(est, AutoFeeForVWeight(est, priced, safety), priced, safety, nullptr).Fee;
  d.PolicyMaxVWeight = est.Ring.MaxTxVWeight;
  d.BaseWeight = baseWeight;
  d.RingCost = ringCost;
  d.CostToWeight = costToWeight;
  d.InputCount = static_cast<int>(tx->Vin.size());
  d.OutputCount = static_cast<int>(tx->Vout.size());
  // The ring size is read from the first input and is meant for display; the cost above sums the
  // real ring of each input.
  d.RingSize = tx->Vin.empty() ? 0 : static_cast<int>(tx->Vin.front().RingRefsGIDX.size());
  d.SelectionHint = std::string(kDefaultSelectionHint);
  d.VWeightReason = Sprintf("base_weight=%d + ring_cost=%d * cost_to_weight=%d (inputs=%d outputs=%d ring_size=%d)",
                            d.BaseWeight, d.RingCost, d.CostToWeight, d.InputCount, d.OutputCount, d.RingSize);
  return d;
}

// Asks the node afresh on each call, within the client's own timeout, so two calls for one
// transaction can give different fees when the node's rates move.
Result<AutoFeeDiagnostics> EstimateAutoFeeForTxDetailed(rpcclient::Client* client, const wire::XolunNativeTxV1* tx,
                                                        double safety) {
  if (client == nullptr) return Fail(rpcclient::ErrNilClient);
  if (tx == nullptr) return Fail(ErrNilTx);
  rpcclient::EstimateFeeResult est;
  KWO_TRY(client->EstimateFee(Context::WithTimeout(Context::Background(), client->Timeout), est));
  return autoFeeFromEstimate(est, tx, safety);
}

namespace {

// The median fee of the recent statistics, or 0 when there is none to use: no object, no such
// field, a value that is not a number, or a negative one. The caller reads 0 as no median and
// skips its median rules.
uint64_t medianFee(const json::Value* stats) {
  if (stats == nullptr || !stats->is_object() || !stats->contains("median_fee")) return 0;
  const auto& v = stats->at("median_fee");
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    return i > 0 ? static_cast<uint64_t>(i) : 0;
  }
  if (v.is_number_float()) {
    const double f = v.get<double>();
    // The fraction is dropped, so 12.9 counts as 12 and 0.5 counts as no median.
    return f > 0 ? static_cast<uint64_t>(f) : 0;
  }
  return 0;
}

}  // namespace

// Lowers a suggestion that looks out of proportion. With raw 1000000, a median of 10000 and a
// floor of 30000, raw is above 20 * 10000 and so anomalous; twice the median is below the floor,
// so the cap is 20000 and the result is {20000, true}.
SaneFee saneSuggestedAutoFeeLocal(const rpcclient::EstimateFeeResult& est, uint64_t raw, uint64_t vweight,
                                  double safety, const json::Value* recentStats) {
  const uint64_t median = medianFee(recentStats);
  bool anomalous = raw == 0 || (median > 0 && raw > 20 * median);
  const int64_t base = est.Quote.MinRelayPerKB > 0 ? est.Quote.MinRelayPerKB : 4096;
  if (est.Quote.MempoolBytes == 0) {
    // An empty mempool gives no reason for a high rate. With a base of 4096 both terms are 204800;
    // a base of 10000 raises the threshold to 500000, and a smaller base leaves it at 204800.
    const int64_t threshold = std::max<int64_t>(50 * base, 204800);
    if (est.Quote.FinalPerKB > threshold || est.Quote.TargetP75PerKB > threshold) anomalous = true;
  }
  rpcclient::EstimateFeeResult floorEst = est;
  // The copy of the estimate is stripped of its current rate and given the relay base instead, so
  // the same fee formula yields the fee at the relay minimum.
  floorEst.FeePerKB = 0;
  floorEst.Quote.FinalPerKB = base;
  if (floorEst.Quote.MinRelayPerKB < 1) floorEst.Quote.MinRelayPerKB = base;
  if (floorEst.MinRelayFeerate == 0) floorEst.MinRelayFeerate = 1000;
  const uint64_t floor = rpcclient::SuggestedFeeFromVWeight(floorEst, vweight, safety);
  uint64_t cap = floor;
  if (median > 0 && 2 * median < floor) cap = 2 * median;
  // The cap never exceeds raw, so this function cannot raise a fee. A raw fee of 0 therefore comes
  // back as {0, false}, and the fee loops have to refuse it themselves.
  if (cap == 0 || raw < cap) cap = raw;
  if (anomalous && cap != raw) return {cap, true};
  return {raw, false};
}

// Figures of the estimate that are zero or empty are left out, while the amounts, the vweight and
// the memo sizes are always written: a send without a memo has no memo key but still a memo_bytes
// of 0.
json::Value RingSendQuote::ToJSON() const {
  json::Value v = json::Value::object();
  v["amount"] = Amount;
  v["estimated_fee"] = EstimatedFee;
  v["estimated_total"] = EstimatedTotal;
  v["vweight"] = VWeight;
  if (BaseWeight != 0) v["base_weight"] = BaseWeight;
  if (RingCost != 0) v["ring_cost"] = RingCost;
  if (CostToWeight != 0) v["cost_to_weight"] = CostToWeight;
  if (InputCount != 0) v["input_count"] = InputCount;
  if (OutputCount != 0) v["output_count"] = OutputCount;
  if (RingSize != 0) v["ring_size"] = RingSize;
  if (!SelectionHint.empty()) v["selection_hint"] = SelectionHint;
  if (!VWeightReason.empty()) v["vweight_reason"] = VWeightReason;
  if (!Memo.empty()) v["memo"] = Memo;
  v["memo_bytes"] = MemoBytes;
  v["memo_max_bytes"] = MemoMaxBytes;
  return v;
}

namespace {

// The suggested fee is not copied, because the fee loop may settle on a higher one; the quote
// takes its fee from the loop's result.
void copyDiagnostics(RingSendQuote& q, const AutoFeeDiagnostics& d) {
  q.VWeight = d.VWeight;
  q.BaseWeight = d.BaseWeight;
  q.RingCost = d.RingCost;
  q.CostToWeight = d.CostToWeight;
  q.InputCount = d.InputCount;
  q.OutputCount = d.OutputCount;
  q.RingSize = d.RingSize;
  q.SelectionHint = d.SelectionHint;
  q.VWeightReason = d.VWeightReason;
}

}  // namespace

Result<RingSendQuote> quoteWithSteps(const quoteSteps& s, uint64_t amount, uint64_t manualFee, double /*safety*/,
                                     uint64_t maxAutoFee, const std::string& memo) {
  RingSendQuote q;
  q.Amount = amount;
  q.Memo = memo;
  q.MemoBytes = static_cast<int>(memo.size());
  q.MemoMaxBytes = kMemoMaxBytes;
  // The send's own fee loop: the quoted fee is the fee the send then pays for the same wallet and
  // node state. The kept build is released like every trial.
  SendBuild got = KWO_TRY(sendFeeLoop(s, manualFee, maxAutoFee, CheckPolicyVWeight));
  s.Release(got.Built.TxID);
  copyDiagnostics(q, got.Figures);
  q.EstimatedFee = got.Fee;
  q.EstimatedTotal = amount + got.Fee;
  return q;
}

// Binds the three steps of the fee loop to one wallet and one payment. The strings are copied into
// the closures, but the client is held as a bare pointer and must outlive the returned steps.
quoteSteps RPCSendSteps(rpcclient::Client* client, const std::string& walletDir, const std::string& to, uint64_t amount,
                        double safety, const std::string& memo) {
  quoteSteps s;
  s.Build = [=](uint64_t fee) { return BuildXolunNativeFromWalletRPCWithMemo(client, walletDir, to, amount, fee, memo); };
  s.Estimate = [=](const wire::XolunNativeTxV1& tx) { return EstimateAutoFeeForTxDetailed(client, &tx, safety); };
  // A release that fails leaves the mark for the refresh of sent transactions; the caller's own
  // answer is what it asked for.
  s.Release = [=](const Hash32& txid) { (void)ClearRingWalletFrozenForTx(walletDir, txid); };
  return s;
}

Result<RingSendQuote> QuoteXolunNativeFromWalletRPC(rpcclient::Client* client, const std::string& walletDir,
                                                    const std::string& to, uint64_t amount, uint64_t manualFee,
                                                    double safety, uint64_t maxAutoFee, const std::string& memo) {
  if (client == nullptr) return Fail(rpcclient::ErrNilClient);
  return quoteWithSteps(RPCSendSteps(client, walletDir, to, amount, safety, memo), amount, manualFee, safety,
                        maxAutoFee, memo);
}

}  // namespace kwo::wallet

namespace kwo::wallet {

// A maximum of 0 means the node stated no limit. The limit itself is allowed: with a maximum of
// 100000, a vweight of 100000 passes and 100001 is refused.
Status CheckPolicyVWeight(const AutoFeeDiagnostics& d) {
  if (d.PolicyMaxVWeight > 0 && d.VWeight > d.PolicyMaxVWeight) {
    return Fail(Error(Sprintf("policy_vweight: tx vweight too high (vweight=%d max=%d inputs=%d strategy=%s)",
                              d.VWeight, d.PolicyMaxVWeight, d.InputCount, d.SelectionHint)));
  }
  return Ok();
}

// Finds the fee by building: the first trial pays 0 and measures, and later ones pay the last
// suggestion until it covers the new one. Suggestions of 500, 510 and 505 lead to trials at 0, 500
// and 510, and the last is kept. The returned build is still unreleased and belongs to the caller;
// on failure the trials have been released.
Result<SendBuild> sendFeeLoop(const quoteSteps& s, uint64_t manualFee, uint64_t maxAutoFee,
                              const std::function<Status(const AutoFeeDiagnostics&)>& check) {
  // One build with its estimate and policy check; the build is released when either fails.
  auto buildChecked = [&](uint64_t fee, AutoFeeDiagnostics& d) -> Result<BuiltSend> {
    BuiltSend b = s.Build(fee);
    if (!b.ok()) {
      // A failed build can still carry a txid, which means there may be inputs to free under it; a
      // zero txid has nothing to release.
      if (b.TxID != Hash32{}) s.Release(b.TxID);
      return Fail(*b.Err);
    }
    auto est = s.Estimate(*b.Tx);
    // A failed estimate is turned into a status so that it shares the release below with a failed
    // policy check.
    Status st = est ? check(*est) : Status(Fail(est.error()));
    if (!st) {
      s.Release(b.TxID);
      return Fail(st.error());
    }
    d = *est;
    return b;
  };

  AutoFeeDiagnostics d;
  // A manual fee is built once and kept as given. The automatic maximum and the suggestion are not
  // compared with it, but the estimate must succeed and the policy check must pass.
  if (manualFee > 0) {
    BuiltSend b = KWO_TRY(buildChecked(manualFee, d));
    return SendBuild{std::move(b), manualFee, d.VWeight, d};
  }
  uint64_t candidate = 0;
  std::optional<Hash32> previous;
  for (int attempt = 0; attempt < kMaxFeeBuilds - 1; ++attempt) {
    // The last trial has to let go of its inputs before the next build, or that build would find
    // them still frozen.
    if (previous) s.Release(*previous);
    previous.reset();
    BuiltSend b = KWO_TRY(buildChecked(candidate, d));
    auto refuse = [&](Error e) -> Result<SendBuild> {
      s.Release(b.TxID);
      return Fail(std::move(e));
    };
    if (d.SuggestedFee == 0) return refuse(Error(ErrZeroAutoFee));
    if (maxAutoFee > 0 && d.SuggestedFee > maxAutoFee) return refuse(autoFeeExceeds(d.SuggestedFee, maxAutoFee));
    // The test for a fee above 0 keeps the measuring trial from being accepted.
    if (candidate > 0 && candidate >= d.SuggestedFee) {
      if (maxAutoFee > 0 && candidate > maxAutoFee) return refuse(autoFeeExceeds(candidate, maxAutoFee));
      return SendBuild{std::move(b), candidate, d.VWeight, d};
    }
    candidate = d.SuggestedFee;
    previous = b.TxID;
  }
  if (previous) s.Release(*previous);
  if (maxAutoFee > 0 && candidate > maxAutoFee) return Fail(autoFeeExceeds(candidate, maxAutoFee));
  // The last permitted build is kept without comparing its fee with the new suggestion, so the
  // loop ends even when suggestions keep rising.
  BuiltSend b = KWO_TRY(buildChecked(candidate, d));
  return SendBuild{std::move(b), candidate, d.VWeight, d};
}

}  // namespace kwo::wallet
