/*
 * Decodes a transfer request, builds a preview of that transfer and renders the preview as JSON.
 * quoteTransferWith does the main work: it checks the request, syncs the wallet, gathers the
 * node's fee estimate and recent fee samples, then has the ring wallet quote the transfer. One
 * TransferQuote is filled along the way, and later steps read fields that earlier ones set, so the
 * order of assignments matters. applyQuoteStatus runs last on a returned quote, because it
 * classifies from the finished fields and from the wording of the messages. A request that can't
 * be quoted gives an error, while a transfer that can be quoted but not sent gives a quote with
 * CanSend false and a reason.
 */
#include "product/service/transfer_quote.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/gofmt.h"
#include "base/strings.h"
#include "consensus/consensus.h"
#include "product/service/fee_policy.h"
#include "product/service/request_body.h"
#include "product/service/service.h"
#include "product/service/transfer_create.h"
#include "product/store/values.h"

namespace kwo::product::service {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Clamps at the largest uint64 instead of wrapping, so a huge fee or amount can't turn into a
// small total that the balance would seem to cover. The test subtracts first because a + b could
// already have wrapped.
uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

void set(json::Value& m, const char* key, const std::string& v, bool omitEmpty) {
  if (!omitEmpty || !v.empty()) m[key] = v;
}
template <class T>
void setNum(json::Value& m, const char* key, T v, bool omitEmpty) {
  if (!omitEmpty || v != 0) m[key] = v;
}
void setBool(json::Value& m, const char* key, bool v, bool omitEmpty) {
  if (!omitEmpty || v) m[key] = v;
}

}  // namespace

// Checks only the JSON shape. A missing wallet, address or amount comes through as an empty string
// or 0, and it is left to quoteTransferWith to refuse it.
Result<CreateTransferRequest> DecodeCreateTransferRequest(std::string_view body) {
  nlohmann::json o = KWO_TRY(DecodeRequestBody(body));
  // A null body counts as an empty object, so it decodes to a request of defaults; an array,
  // string or number fails below.
  if (o.is_null()) o = nlohmann::json::object();
  if (!o.is_object()) return Fail(ErrBadJSON);
  CreateTransferRequest r;
  r.WalletID = KWO_TRY(StringMember(o, "wallet_id"));
  r.ToAddress = KWO_TRY(StringMember(o, "to_address"));
  r.Amount = KWO_TRY(UintMember(o, "amount"));
  r.FeeMode = KWO_TRY(StringMember(o, "fee_mode"));
  r.ManualFee = KWO_TRY(UintMember(o, "manual_fee"));
  // Missing and null both leave FeeSafety at 0, which quoteTransferWith later replaces with the
  // configured default. Integers are accepted as well as fractions, so 2 becomes 2.0.
  if (auto it = o.find("fee_safety"); it != o.end() && !it->is_null()) {
    if (!it->is_number()) return Fail(Error(ErrBadJSON, "bad json: fee_safety"));
    r.FeeSafety = it->get<double>();
  }
  r.MaxAutoFee = KWO_TRY(UintMember(o, "max_auto_fee"));
  r.IdempotencyKey = KWO_TRY(StringMember(o, "idempotency_key"));
  r.Memo = KWO_TRY(StringMember(o, "memo"));
  return r;
}

json::Value TransferQuoteJSON(const TransferQuote& q) {
  json::Value m = json::Value::object();
  m["wallet_id"] = q.WalletID;
  // An empty status object is dropped like an absent one, so a reader sees either a status with
  // members or no wallet_status at all.
  if (q.WalletStatus && !q.WalletStatus->is_null() && !q.WalletStatus->empty()) m["wallet_status"] = *q.WalletStatus;
  m["to_address"] = q.ToAddress;
  m["amount"] = q.Amount;
  m["fee_mode"] = q.FeeMode;
  setNum(m, "manual_fee", q.ManualFee, true);
  m["fee_safety"] = q.FeeSafety;
  m["max_auto_fee"] = q.MaxAutoFee;
  m["balance_available"] = q.BalanceAvailable;
  m["spendable_outputs"] = q.SpendableOutputs;
  m["pending_outgoing"] = q.PendingOutgoing;
  m["frozen_outputs"] = q.FrozenOutputs;
  set(m, "memo", q.Memo, true);
  m["memo_bytes"] = q.MemoBytes;
  m["memo_max_bytes"] = q.MemoMaxBytes;
  setNum(m, "estimated_fee", q.EstimatedFee, true);
  setNum(m, "estimated_total", q.EstimatedTotal, true);
  setNum(m, "vweight", q.VWeight, true);
  setNum(m, "policy_soft_vweight", q.PolicySoftVWeight, true);
  setNum(m, "policy_max_vweight", q.PolicyMaxVWeight, true);
  setNum(m, "policy_hard_vweight", q.PolicyHardVWeight, true);
  set(m, "policy_vweight_warning", q.PolicyVWeightWarning, true);
  setBool(m, "high_weight_transfer", q.HighWeightTransfer, true);
  set(m, "vweight_policy", q.VWeightPolicy, true);
  set(m, "policy_vweight_error", q.PolicyVWeightError, true);
  setNum(m, "need", q.Need, true);
  setNum(m, "have", q.Have, true);
  // Written even when false, unlike the other flags, so a reader need not take a missing member
  // for a refusal.
  m["can_send"] = q.CanSend;
  set(m, "blocking_reason", q.BlockingReason, true);
  set(m, "raw_error", q.RawError, true);
  if (q.EstimateFeeRaw && !q.EstimateFeeRaw->empty()) m["estimatefee_raw"] = *q.EstimateFeeRaw;
  if (q.RecentNormalFee && !q.RecentNormalFee->empty()) m["recent_normal_fee"] = *q.RecentNormalFee;
  set(m, "fee_warning", q.FeeWarning, true);
  setNum(m, "raw_estimated_fee", q.RawEstimatedFee, true);
  setNum(m, "fee_fallback_fee", q.FeeFallbackFee, true);
  setBool(m, "fee_fallback_applied", q.FeeFallbackApplied, true);
  set(m, "status_code", q.StatusCode, true);
  set(m, "status_title", q.StatusTitle, true);
  set(m, "status_detail", q.StatusDetail, true);
  setNum(m, "input_count", q.InputCount, true);
  setNum(m, "output_count", q.OutputCount, true);
  setNum(m, "ring_size", q.RingSize, true);
  setNum(m, "base_weight", q.BaseWeight, true);
  setNum(m, "ring_cost", q.RingCost, true);
  setNum(m, "cost_to_weight", q.CostToWeight, true);
  set(m, "selection_hint", q.SelectionHint, true);
  set(m, "vweight_reason", q.VWeightReason, true);
  setBool(m, "auto_preparation_possible", q.AutoPreparationPossible, true);
  set(m, "auto_preparation_detail", q.AutoPreparationDetail, true);
  if (q.AutoPreparationPlan) m["auto_preparation_plan"] = wallet::PreparationPlanJSON(*q.AutoPreparationPlan);
  setBool(m, "auto_preparation_auto_send", q.AutoPreparationAutoSend, true);
  setNum(m, "estimated_preparation_fee", q.EstimatedPreparationFee, true);
  setNum(m, "estimated_workflow_fee", q.EstimatedWorkflowFee, true);
  setNum(m, "estimated_workflow_total", q.EstimatedWorkflowTotal, true);
  setNum(m, "max_preparation_fee", q.MaxPreparationFee, true);
  setNum(m, "max_workflow_fee", q.MaxWorkflowFee, true);
  setBool(m, "high_fee_override_possible", q.HighFeeOverridePossible, true);
  setBool(m, "fee_may_shrink_after_preparation", q.FeeMayShrinkAfterPreparation, true);
  setBool(m, "reauth_required", q.ReauthRequired, true);
  set(m, "reauth_reason", q.ReauthReason, true);
  setNum(m, "reauth_max_age_sec", q.ReauthMaxAgeSec, true);
  setBool(m, "split_payment_possible", q.SplitPaymentPossible, true);
  if (!q.SplitPaymentPlan.empty()) m["split_payment_plan"] = q.SplitPaymentPlan;
  return m;
}

// The rows overlap, so their order decides the result: a quote that matches several gets the
// first. Call it after the other fields are final, since it reads the reasons, counts, fees and
// preparation fields and doesn't follow later changes.
void applyQuoteStatus(TransferQuote* q) {
  if (q == nullptr) return;
  // Only the matching uses lowercase copies; firstOf returns the stored text with its own casing.
  const std::string b = ToLowerASCII(q->BlockingReason);
  const std::string r = ToLowerASCII(q->RawError);
  auto either = [&](std::string_view part) { return contains(b, part) || contains(r, part); };
  auto firstOf = [&](std::string_view fallback) {
    if (!q->BlockingReason.empty()) return q->BlockingReason;
    if (!q->RawError.empty()) return q->RawError;
    return std::string(fallback);
  };
  // This row relies on the words that activePreparationMessage puts in both reasons. Rewording
  // that message without changing this test would send such quotes to one of the rows below.
  if (either("active automatic preparation") || either("active auto-preparation")) {
    q->StatusCode = "preparing";
    q->StatusTitle = "準備中";
    q->StatusDetail = firstOf("系統正在自動準備這筆轉賬；請等待背景流程確認，頁面會定時重算。");
  } else if (q->CanSend) {
    // Standing before the fee row, this keeps a quote sendable even when FeeWarning is set, as
    // happens when a fallback fee was applied and the balance covers it.
    q->StatusCode = "sendable";
    q->StatusTitle = "可發送";
    q->StatusDetail = q->InputCount > 0 ? Sprintf("目前 quote 通過，可用 %d 個 inputs 組出這筆交易。", q->InputCount)
                                        : "目前 quote 通過，可以送出。";
  } else if (q->PendingOutgoing > 0 || q->FrozenOutputs > 0) {
    // Pending or frozen outputs explain a blocked quote before weight, fee or balance do, so a
    // shortfall of funds is also reported this way while an earlier transfer is outstanding.
    q->StatusCode = "frozen_outputs";
    q->StatusTitle = "frozen outputs";
    q->StatusDetail = "這顆 wallet 還有 pending 或 frozen inputs；等上一筆收斂並 refresh 後再送。";
  } else if (!q->PolicyVWeightError.empty() || either("policy_vweight")) {
    q->StatusCode = "policy_blocked";
    q->StatusTitle = q->AutoPreparationPossible ? "可發送（自動準備）" : "policy 擋下";
    std::string d = q->InputCount > 0
                        ? Sprintf("這不是餘額不足，而是這筆交易用了 %d 個 inputs，導致 vweight=%d 超過上限 %d。",
                                  q->InputCount, q->VWeight, q->PolicyMaxVWeight)
                        : Sprintf("這不是餘額不足，而是交易 vweight=%d 超過上限 %d。", q->VWeight, q->PolicyMaxVWeight);
    d += " 提高手續費不能繞過 max vweight policy；要先把 inputs / vweight 降下來。";
    if (q->AutoPreparationPossible && !q->AutoPreparationDetail.empty())
      d += " 系統會先自動準備錢包結構，然後自動重試正式轉賬；完成後 final fee 通常也會下降。";
    q->StatusDetail = std::move(d);
  } else if (!q->FeeWarning.empty() || (q->MaxAutoFee > 0 && q->EstimatedFee > q->MaxAutoFee)) {
    // A MaxAutoFee of 0 means no cap here. With a cap of 10, a fee of 10 doesn't match and 11
    // does; a warning alone is enough whatever the cap.
    q->StatusCode = "fee_anomaly";
    q->StatusTitle = "手續費異常";
    std::string d = !q->FeeWarning.empty()
                        ? q->FeeWarning
                        : Sprintf("目前 auto-fee=%d 已超過 max-auto-fee=%d。", q->EstimatedFee, q->MaxAutoFee);
    if (q->FeeMayShrinkAfterPreparation)
      d += " 你可以接受目前費用立即送出，或等待錢包結構自動優化後再送，以爭取更低 fee。";
    q->StatusDetail = std::move(d);
  } else if ((q->BalanceAvailable > 0 && q->SpendableOutputs == 0) || contains(r, "no spendable outputs")) {
    q->StatusCode = "syncing";
    q->StatusTitle = "同步中";
    q->StatusDetail = "wallet 有餘額，但可花 outputs 尚未收斂完成；請等待 autosync / refresh。";
  } else {
    // A plain lack of funds normally ends up here, with its need and have figures shown through
    // firstOf.
    q->StatusCode = "review_required";
    q->StatusTitle = "暫不可發送";
    q->StatusDetail = firstOf("請先查看 quote / fee diagnostics。");
  }
}

std::vector<uint64_t> splitPaymentParts(uint64_t amount, uint64_t maxAmount) {
  std::vector<uint64_t> parts;
  // An amount of exactly one full part needs no split and gives an empty list, the same answer as
  // an amount above the limit.
  if (amount <= kSplitPartAmount || amount > maxAmount) return parts;
  parts.reserve(static_cast<size_t>(amount / kSplitPartAmount + 1));
  // Each round takes at least 1 while anything is left, so the loop ends and the parts add up to
  // the amount. For example, 700000000000 gives 300000000000, 300000000000 and 100000000000.
  for (uint64_t left = amount; left > 0;) {
    const uint64_t part = std::min(left, kSplitPartAmount);
    parts.push_back(part);
    left -= part;
  }
  return parts;
}

int preparationInputCap(int64_t inputs, uint64_t vweight, uint64_t max) {
  return suggestPreparationInputCap(inputs, vweight, max);
}

// Reads EstimatedFee, Amount and MaxAutoFee from q, so set those first. With a transfer fee of 5,
// a plan fee of 3, an amount of 100 and a cap of 10, the workflow fee is 8, the workflow total 108
// and the workflow limit 20.
void attachPreparationPlan(TransferQuote* q, const wallet::PreparationPlan& plan) {
  q->AutoPreparationPossible = true;
  q->AutoPreparationPlan = plan;
  q->AutoPreparationAutoSend = true;
  q->EstimatedPreparationFee = plan.EstimatedFee;
  q->EstimatedWorkflowFee = saturatingAdd(q->EstimatedFee, plan.EstimatedFee);
  q->EstimatedWorkflowTotal = saturatingAdd(q->EstimatedWorkflowFee, q->Amount);
  q->MaxPreparationFee = q->MaxAutoFee;
  q->MaxWorkflowFee = saturatingMul(2, q->MaxAutoFee);
  // Overrides the value quoteTransferWith set earlier from the fee: paying more doesn't get a
  // transfer past the weight limit, so no override is offered beside a preparation.
  q->HighFeeOverridePossible = false;
  q->FeeMayShrinkAfterPreparation = true;
  q->AutoPreparationDetail = Sprintf(
      "用戶確認後，系統會先提交整理交易（整理費預估 %s，上限 %s），整理確認後自動刷新 quote 並自動重試/發送原始轉賬；"
      "正式轉賬 fee 仍受 max-auto-fee=%s 限制，兩筆費用預估合計 %s。",
      somValueString(plan.EstimatedFee), somValueString(q->MaxAutoFee), somValueString(q->MaxAutoFee),
      somValueString(q->EstimatedWorkflowFee));
}

std::optional<json::Value> buildRecentFeeStats(Service& svc, std::string_view merchantID) {
  auto fees = svc.Store().ListTransferFeeSamples(merchantID);
  // A store failure is swallowed because the statistics only assist the fee rules; the quote goes
  // on without them.
  if (!fees) return std::nullopt;
  return feeStatsFromFees(std::move(*fees));
}

std::string activePreparationMessage(const ActivePreparation& a, double nowUnix) {
  if (!a.Progress)
    return Sprintf(
        "wallet has an active automatic preparation in progress (%s); quote will refresh automatically and the "
        "original transfer will continue after preparation confirms",
        a.Transfer.ID);
  const PreparationProgress& p = *a.Progress;
  // Without a recorded send time the age is 0, rather than the whole time since the Unix epoch.
  const double age = p.LastPreparationSentAtUnix > 0 ? nowUnix - static_cast<double>(p.LastPreparationSentAtUnix) : 0;
  return Sprintf(
      "wallet has an active automatic preparation in progress (%s, stage=%d, last_tx=%s, age=%s); quote refresh and "
      "original transfer retry are automatic",
      a.Transfer.ID, p.Stage, shortTxid(p.LastPreparationTxID), durationText(age));
}

namespace {

// Attaches a preparation plan for a vweight-blocked transfer when the wallet can make one.
void tryAttachPreparation(Service& svc, const store::WalletRecord& w, TransferQuote* q) {
  // InputCount, VWeight and PolicyMaxVWeight must already be in q, as the input cap is derived
  // from them.
  const int cap = preparationInputCap(q->InputCount, q->VWeight, q->PolicyMaxVWeight);
  // Points into q, so RecentNormalFee must stay unchanged until the wallet call returns.
  const json::Value* stats = q->RecentNormalFee ? &*q->RecentNormalFee : nullptr;
  auto plan = svc.ringWallet().CanPrepareWalletRPC(&svc.rpc(), w.WalletDir, q->Amount, 1.0, q->MaxAutoFee, cap, stats);
  // Failing to find a plan isn't an error for the quote: q keeps its blocked state and simply
  // offers no preparation.
  if (plan) attachPreparationPlan(q, *plan);
}

// The quote blocked by a message: the memo's length or an active preparation.
TransferQuote blockedByMessage(TransferQuote q, const std::string& message, bool activePreparation) {
  // A preparation that is already running withdraws the offer to start another one.
  if (activePreparation) {
    q.AutoPreparationPossible = false;
    q.AutoPreparationDetail.clear();
  }
  // Both fields get the same text, which replaces reasons found earlier, and the status must be
  // computed after that because it matches on them.
  q.BlockingReason = message;
  q.RawError = message;
  applyQuoteStatus(&q);
  return q;
}

}  // namespace

// Bad input, an unknown wallet or a failed sync returns an error before a quote exists. From there
// on, problems are recorded in the quote itself, so the caller can show the balance and fees
// beside the reason.
Result<TransferQuote> quoteTransferWith(Service& svc, std::string_view merchantID, const CreateTransferRequest& req,
                                        const ActivePreparationFinder& findActive, const store::WorkflowLease* held) {
  const store::WalletRecord w = KWO_TRY(svc.mustMerchantWallet(merchantID, req.WalletID));
  if (TrimSpace(req.ToAddress).empty()) return Fail(ErrToAddressRequired);
  if (req.Amount == 0) return Fail(ErrTransferAmountRequired);
  // Before the wallet sync and any plan: an amount no send can carry gets no quote either.
  KWO_TRY(amountWithinMaxMoney(svc.chainParams(), req.Amount));

  // " Auto " and "auto" are the same mode, and an empty mode means auto. Other words pass through
  // unchecked and are treated as neither auto nor manual.
  std::string feeMode = ToLowerASCII(TrimSpace(req.FeeMode));
  if (feeMode.empty()) feeMode = "auto";
  const double feeSafety = req.FeeSafety > 0 ? req.FeeSafety : svc.config().DefaultFeeSafety;
  // A 0 in the request selects the configured default and so can't switch the cap off; the cap is
  // off only when the default is 0 too.
  const uint64_t maxAutoFee = req.MaxAutoFee != 0 ? req.MaxAutoFee : svc.config().DefaultMaxAutoFee;

  // Must come before the balance and output counts are read, since they are taken from the status
  // this sync returns.
  WalletSync sync = svc.syncWalletRecord(&w, true);
  if (!sync.ok()) return Fail(*sync.Err);

  TransferQuote q;
  q.WalletID = w.ID;
  q.WalletStatus = sync.Status;
  q.ToAddress = req.ToAddress;
  q.Amount = req.Amount;
  q.FeeMode = feeMode;
  q.ManualFee = req.ManualFee;
  q.FeeSafety = feeSafety;
  q.MaxAutoFee = maxAutoFee;
  // If the status isn't an object or has no balance, BalanceAvailable stays 0 and the quote can't
  // become sendable.
  if (sync.Status.is_object() && sync.Status.contains("balance"))
    q.BalanceAvailable = store::asUint64(sync.Status["balance"]);
  q.SpendableOutputs = walletStatusCount(sync.Status, "spendable_outputs");
  q.PendingOutgoing = walletStatusCount(sync.Status, "pending_outgoing");
  q.FrozenOutputs = walletStatusCount(sync.Status, "frozen_outputs");
  q.Memo = req.Memo;
  // Counts bytes, not characters: 100 Chinese characters of three UTF-8 bytes each are 300 bytes
  // and exceed the limit of 240.
  q.MemoBytes = static_cast<int64_t>(req.Memo.size());
  q.MemoMaxBytes = kMemoMaxBytes;
  q.Have = q.BalanceAvailable;

  // Worked out before the trial build, so a quote that is blocked later still carries the split
  // plan.
  q.SplitPaymentPlan = splitPaymentParts(req.Amount, static_cast<uint64_t>(consensus::MaxMoney(svc.chainParams())));
  q.SplitPaymentPossible = !q.SplitPaymentPlan.empty();

  // Stays empty when the node call fails. The quote then continues without the anomaly check, the
  // fallback fee or the node's own weight limit.
  std::optional<rpcclient::EstimateFeeResult> est;
  {
    rpcclient::EstimateFeeResult e;
    if (svc.rpc().EstimateFee(svc.nodeCallContext(Context::Background()), e)) {
      q.EstimateFeeRaw = estimateFeeRawJSON(e);
      est = e;
    }
  }

  q.RecentNormalFee = buildRecentFeeStats(svc, merchantID);

  // Exactly 240 bytes pass and 241 are blocked. Stopping here spares the preparation check and the
  // trial build for a memo that is refused anyway.
  if (req.Memo.size() > static_cast<size_t>(kMemoMaxBytes))
    return blockedByMessage(std::move(q),
                            Sprintf("memo too long: %d bytes exceeds max %d", req.Memo.size(), kMemoMaxBytes), false);

  // Only noted at this point. It replaces the result at the end if the transfer can't be sent; a
  // sendable quote ignores it.
  std::string activeMessage;
  if (findActive) {
    if (auto active = findActive(merchantID, w.ID, held)) {
      const double now = std::chrono::duration<double>(svc.clock().Now().time_since_epoch()).count();
      activeMessage = activePreparationMessage(*active, now);
    }
  }

  const bool autoMode = feeMode == "auto";
  // In auto mode the cap is passed as 0 and checked further down, once the fallback rule has had
  // its chance to replace the fee. Passing it here would judge the raw fee instead. ManualFee is
  // handed over only in manual mode.
  auto quoted = svc.ringWallet().QuoteXolunNativeFromWalletRPC(&svc.rpc(), w.WalletDir, req.ToAddress, req.Amount,
                                                              feeMode == "manual" ? req.ManualFee : 0, feeSafety,
                                                              autoMode ? 0 : maxAutoFee, req.Memo);
  if (!quoted) {
    // The failure is known only by its text, so the parsers below recover the figures from it.
    // They aren't exclusive: one text may match several, and all of them read the original text
    // even after the reasons are replaced.
    const std::string text = quoted.error().message();
    q.RawError = q.BlockingReason = text;
    if (const NeedHave nh = parseNeedHave(text); nh.Found) {
      // Tells a passing fee spike from a real lack of funds. For an amount of 100 the need must
      // exceed 1000, with less than that available and an estimate that looks like an
      // empty-mempool spike.
      const bool anomaly = est && emptyMempoolFeeSpike(*est) && nh.Have < nh.Need &&
                           nh.Need > saturatingMul(10, req.Amount);
      if (anomaly) {
        q.FeeWarning = "auto-fee anomaly: raw estimatefee is temporarily unrealistic; fallback quote will be retried";
        q.BlockingReason = q.RawError =
            "fee quote anomaly: raw estimatefee is temporarily unrealistic; please retry preview";
      } else {
        q.Need = nh.Need;
        q.Have = nh.Have;
      }
    }
    if (const AutoFeeExceeded af = parseAutoFeeExceeded(text); af.Found) {
      // There is no finished quote to take the fee from, so the fee named in the message serves as
      // both the raw and the estimated fee.
      q.RawEstimatedFee = q.EstimatedFee = af.Fee;
      q.EstimatedTotal = q.Need = saturatingAdd(req.Amount, af.Fee);
    }
    if (const PolicyVWeight pv = parsePolicyVWeight(text); pv.Found) {
      // These fields are set before the plan is attempted because its input cap is computed from
      // them.
      q.VWeight = pv.VWeight;
      q.PolicyMaxVWeight = pv.Max;
      q.InputCount = pv.Inputs;
      q.PolicyVWeightError = std::string(kPolicyVWeightError);
      tryAttachPreparation(svc, w, &q);
    }
    if (activeMessage.empty()) {
      applyQuoteStatus(&q);
      return q;
    }
    return blockedByMessage(std::move(q), activeMessage, true);
  }

  const wallet::RingSendQuote& wq = *quoted;
  // Keeps the wallet's own figure; EstimatedFee may differ from it once the fallback below
  // applies.
  q.RawEstimatedFee = wq.EstimatedFee;
  q.InputCount = wq.InputCount;
  q.OutputCount = wq.OutputCount;
  q.RingSize = wq.RingSize;
  q.BaseWeight = wq.BaseWeight;
  q.RingCost = wq.RingCost;
  q.CostToWeight = wq.CostToWeight;
  q.SelectionHint = wq.SelectionHint;
  q.VWeightReason = wq.VWeightReason;

  uint64_t fee = wq.EstimatedFee;
  if (autoMode && est) {
    const SaneAutoFee sane = saneSuggestedAutoFee(*est, wq.EstimatedFee, wq.VWeight, feeSafety,
                                                  q.RecentNormalFee ? &*q.RecentNormalFee : nullptr);
    if (sane.Applied) {
      q.FeeFallbackApplied = true;
      q.FeeFallbackFee = sane.Fee;
      q.FeeWarning = sane.Warning;
      fee = sane.Fee;
    }
  }
  q.EstimatedFee = fee;
  q.EstimatedTotal = saturatingAdd(req.Amount, fee);
  q.VWeight = wq.VWeight;

  // Default limit, in force unless the node's estimate replaces it below.
  q.PolicyMaxVWeight = q.PolicyHardVWeight = kDefaultHardVWeight;
  // Uses the default limit, not the node's: more than 5 inputs, or a vweight above 37500000,
  // suggests that a preparation could lower the fee.
  q.FeeMayShrinkAfterPreparation = q.InputCount > 5 || q.VWeight > q.PolicyMaxVWeight / 2;
  q.PolicySoftVWeight = kSoftVWeight;
  q.VWeightPolicy = std::string(kVWeightPolicyText);
  // The soft cap only warns and plays no part in CanSend. A vweight of exactly 8000000 gives no
  // warning.
  if (q.VWeight > kSoftVWeight) {
    q.HighWeightTransfer = true;
    q.PolicyVWeightWarning = Sprintf(
        "high-weight transfer: vweight=%d exceeds soft cap %d; allowed below hard cap %d; fee is charged by actual "
        "vweight",
        q.VWeight, kSoftVWeight, kDefaultHardVWeight);
  }
  q.HighFeeOverridePossible = q.EstimatedFee > 0;
  if (est) {
    // The node's own limit is the one in force, also when it reports none (0).
    q.PolicyMaxVWeight = q.PolicyHardVWeight = est->Ring.MaxTxVWeight;
    // A vweight equal to the limit passes, and a reported limit of 0 blocks nothing.
    if (est->Ring.MaxTxVWeight > 0 && est->Ring.MaxTxVWeight < q.VWeight)
      q.PolicyVWeightError = std::string(kPolicyVWeightError);
  }

  // The fee counts towards the need: an amount of 100 with a fee of 5 isn't covered by a balance
  // of 104.
  q.Need = q.EstimatedTotal;
  q.Have = q.BalanceAvailable;
  // Applies in every fee mode, to the fee after any fallback. A fee equal to the cap is still
  // allowed.
  const bool feeAboveCap = maxAutoFee > 0 && fee > maxAutoFee;
  q.CanSend = q.Have >= q.Need && !feeAboveCap && q.PolicyVWeightError.empty();

  // Weight is reported before the fee cap, and the cap before missing funds, so a quote with
  // several problems names only the first.
  if (!q.PolicyVWeightError.empty()) {
    q.BlockingReason = Sprintf("%s (vweight=%d max=%d)", q.PolicyVWeightError, q.VWeight, q.PolicyMaxVWeight);
    q.RawError = q.PolicyVWeightError;
    tryAttachPreparation(svc, w, &q);
  } else if (feeAboveCap) {
    q.BlockingReason = q.RawError = Sprintf("auto fee %d exceeds max-auto-fee %d", fee, maxAutoFee);
  } else if (!q.CanSend) {
    // RawError stays empty here, since this shortfall was computed from the figures above and not
    // reported by the wallet.
    q.BlockingReason = Sprintf("insufficient funds: need=%d have=%d", q.Need, q.Have);
  }

  if (activeMessage.empty() || q.CanSend) {
    applyQuoteStatus(&q);
    return q;
  }
  return blockedByMessage(std::move(q), activeMessage, true);
}

// Supplies the real preparation check. The lambda captures this, which is fine because the finder
// is called only while quoteTransferWith runs and isn't kept.
Result<TransferQuote> Service::QuoteTransfer(std::string_view merchantID, const CreateTransferRequest& req,
                                             const store::WorkflowLease* held) {
  return quoteTransferWith(
      *this, merchantID, req,
      [this](std::string_view m, std::string_view wid, const store::WorkflowLease* lease) {
        return recoverPreparationIfNeeded(m, wid, "", lease);
      },
      held);
}

}  // namespace kwo::product::service
