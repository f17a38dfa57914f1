// One consolidation stage (plan, record in the wallet, broadcast) and the start of a preparation
// workflow for a send the weight policy blocks. The start runs inside the send's wallet lease and
// completes the transfer row the send already claimed.
#include <limits>
#include <utility>

#include "base/gofmt.h"
#include "base/hex.h"
#include "product/service/fee_policy.h"
#include "product/service/preparation.h"
#include "product/service/service.h"

namespace kwo::product::service {
namespace {

using store::PublicValue;

// The first plan plus up to three replans. Only a key image conflict uses up another attempt;
// every other failure returns at once.
constexpr int kPreparationAttempts = 4;

// Clamped because a bare cast would wrap: a skip of 4294967296 would become 0 with a 32-bit int,
// and the planner would start again from the inputs already passed over.
int asSelectionSkip(int64_t skip) {
  if (skip < 0) return 0;
  return skip > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(skip);
}

}  // namespace

// The transfer goes in as a typed value and not as finished JSON, so the public state name can
// still be applied when the payload is rendered.
PublicValue preparationEventPayload(const store::Transfer& t, const wallet::PreparationPlan& plan,
                                    const json::Value& txStatus) {
  PublicValue::Map m;
  m["transfer"] = PublicValue::Of(t);
  m["preparation_plan"] = PublicValue::Record(wallet::PreparationPlanJSON(plan));
  m["tx_status"] = PublicValue::FromJSON(txStatus);
  return PublicValue::Of(std::move(m));
}

// Returns its result wholly through the outcome: Err on failure, otherwise the txid, raw hex, plan
// and node status of the stage that was broadcast. SelectionSkip is filled in either way and
// includes the steps taken past conflicting inputs, so a caller can store where selection got to.
// A null wallet or transfer is refused before either is read.
PreparationStageOutcome Service::tryAutoPreparationStage(const store::WalletRecord* w, const store::Transfer* t,
                                                         uint64_t targetAmount, int inputCap, int64_t selectionSkip,
                                                         int64_t stage, uint64_t maxPreparationFee) {
  PreparationStageOutcome out;
  out.SelectionSkip = selectionSkip;
  if (w == nullptr || t == nullptr) {
    out.Err = Error(ErrNilWalletTransfer);
    return out;
  }
  // For transfer "abc" and stage 1 the key is "abc:prepare:1", and the replan after the first
  // conflict uses "abc:prepare:1:replan:1". Each attempt builds a different transaction, so each
  // needs a key of its own.
  const std::string stageKey = Sprintf("%s:prepare:%d", t->ID, stage);
  std::optional<json::Value> stats = buildRecentFeeStats(*this, t->MerchantID);

  for (int attempt = 0; attempt < kPreparationAttempts; ++attempt) {
    // Declared inside the loop, so each attempt takes its own hold, which also covers the
    // unfreezing and re-sync after a conflict.
    auto hold = holdWalletSends(w->WalletDir);  // through the plan's record and broadcast
    if (!hold) {
      out.Err = hold.error();
      return out;
    }
    auto prepared = ringWallet_->PlanAutoPreparationRPC(rpc_.get(), w->WalletDir, targetAmount, 1.0,
                                                        maxPreparationFee, inputCap,
                                                        asSelectionSkip(out.SelectionSkip), stats ? &*stats : nullptr);
    if (!prepared) {
      out.Err = prepared.error();
      return out;
    }
    const Hash32 txid = prepared->TxID;
    // Serialised once, so the recorded, broadcast and returned hex are the same text.
    const std::string rawHex = HexEncode(prepared->Tx.SerializeFull());

    // Recorded as "sending" before the broadcast, so the wallet already has an entry to update
    // with the outcome. The recipient is the wallet's own address because a consolidation pays
    // back to itself.
    wallet::store::SentTransaction rec;
    rec.TxID = txid;
    rec.RecipientAddress = w->Address;
    rec.SentAmount = prepared->Plan.EstimatedOutput;
    rec.Fee = prepared->Plan.EstimatedFee;
    rec.RawTxHex = rawHex;
    rec.IdempotencyKey = attempt == 0 ? stageKey : Sprintf("%s:replan:%d", stageKey, attempt);
    rec.State = "sending";
    rec.LastStatus = "auto-prepare-build";
    (void)ringWallet_->RecordSentXolunNative(w->WalletDir, rec);  // wallet bookkeeping only

    auto sent = sendAndCheck(rawHex);
    if (sent) {
      const json::Value& m = *sent;
      (void)ringWallet_->UpdateSentXolunNativeState(w->WalletDir, txid, deriveTransferState(m),
                                                    json::StringMember(m, "location"), json::StringMember(m, "reason"));
      out.TxID = txid;
      out.RawTxHex = rawHex;
      out.Plan = prepared->Plan;
      // Moved last: m refers to this same value and the state update above still reads from it.
      out.TxStatus = std::move(*sent);
      return out;
    }
    (void)ringWallet_->UpdateSentXolunNativeState(w->WalletDir, txid, "rejected", "broadcast-failed",
                                                  sent.error().message());
    // Replanning only helps when the inputs are the problem, so any other broadcast error goes
    // straight back to the caller.
    if (!isDuplicateKeyImageConflict(&sent.error())) {
      out.Err = sent.error();
      return out;
    }
    // Another spend already holds one of these inputs: step past them and plan again from a
    // re-synced wallet.
    (void)ringWallet_->ClearRingWalletFrozenForTx(w->WalletDir, txid);
    (void)syncWalletRecord(w, true);
    // Never less than 1, so each conflict moves the selection forward. With a skip of 0, a
    // conflicting plan of 16 inputs makes the next attempt start at 16, and another such plan
    // makes it 32.
    const int64_t used = prepared->Plan.SelectedInputCount < 2 ? 1 : prepared->Plan.SelectedInputCount;
    out.SelectionSkip = saturatingAddInt64(out.SelectionSkip, used);
    stats = buildRecentFeeStats(*this, t->MerchantID);
  }
  // Reached only when all four attempts ended in a conflict.
  out.Err = Error(ErrRepeatedKeyImageConflicts);
  return out;
}

// The order is broadcast, job record, transfer row, event. A failed stage returns before the store
// is touched, and the event goes out only once the row is complete.
Result<json::Value> Service::startAutoPreparation(const store::WalletRecord& w, store::Transfer& t, uint64_t manualFee,
                                                  const Error& buildErr) {
  if (w.ID.empty() || t.ID.empty()) return Fail(ErrNilTransferOrWallet);
  const int cap = preparationInputCapFromError(buildErr.message());
  PreparationStageOutcome stage = tryAutoPreparationStage(&w, &t, t.Amount, cap, 0, 1, t.MaxAutoFee);
  if (!stage.ok()) return Fail(*stage.Err);

  const int64_t now = clock_->UnixSeconds();
  // Copies the terms of the original send beside the facts of stage 1, so the final transfer can
  // be described from this record alone.
  autoPreparationWorkflow wf;
  wf.Version = std::string(kPrepareSendVersion);
  wf.FinalToAddress = t.ToAddress;
  wf.FinalAmount = t.Amount;
  wf.FinalMemo = t.Memo;
  wf.FeeMode = t.FeeMode;
  wf.ManualFee = manualFee;
  wf.FeeSafety = t.FeeSafety;
  wf.MaxAutoFee = t.MaxAutoFee;
  wf.Stage = 1;
  wf.LastPreparationTxID = HexEncode(stage.TxID);
  wf.LastPreparationFee = stage.Plan.EstimatedFee;
  wf.LastPreparationVWeight = stage.Plan.VWeight;
  wf.LastPreparationInputs = stage.Plan.SelectedInputCount;
  wf.LastPreparationSentAt = now;
  wf.SelectionSkip = stage.SelectionSkip;
  wf.MaxPreparationFee = t.MaxAutoFee;
  // The whole workflow may cost twice the final fee cap: a cap of 500 allows 1000 across the
  // preparation and the final send.
  wf.MaxWorkflowFee = saturatingMul(2, t.MaxAutoFee);
  const std::string workflowJSON = marshalPreparationWorkflow(wf);

  // Changes are made on a copy, so the caller's transfer keeps its old values if completing the
  // row fails.
  store::Transfer next = t;
  next.State = std::string(store::kTransferPreparing);
  next.LastStatus = "preparation-stage-sent";
  next.LastError = Sprintf(
      "automatic wallet preparation stage 1 sent: %d inputs -> %s, preparation fee %s; after confirmation the quote "
      "refreshes and the original transfer auto-sends; final fee cap %s, workflow fee cap %s",
      stage.Plan.SelectedInputCount, somValueString(stage.Plan.EstimatedOutput),
      somValueString(stage.Plan.EstimatedFee), somValueString(t.MaxAutoFee), somValueString(wf.MaxWorkflowFee));
  // The workflow text is stored with the preparation job below, not in the transfer row.
  next.WorkflowJSON.clear();
  next.UpdatedAt = clock_->Now();

  store_->RecordPreparationJob(next.MerchantID, w.ID, next.ID, store::kTransferPreparing, next.Amount,
                               stage.Plan.SelectedInputCount, stage.Plan.VWeight, wf.LastPreparationTxID,
                               workflowJSON);
  // The send claimed the row as "queued"; the start completes it rather than inserting another.
  KWO_TRY(store_->CompleteTransfer(next));
  t = next;

  json::Value result = json::Value::object();  // a map: keys in ascending order
  result["auto_preparation"] = true;
  result["preparation_plan"] = wallet::PreparationPlanJSON(stage.Plan);
  result["transfer"] = store::TransferJSON(t);
  result["tx_status"] = stage.TxStatus;
  (void)EmitEvent(t.MerchantID, "transfer.preparing", "transfer", t.ID,
                  preparationEventPayload(t, stage.Plan, stage.TxStatus));
  return result;
}

}  // namespace kwo::product::service
