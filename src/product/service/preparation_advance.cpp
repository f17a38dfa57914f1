// The advance step of a preparing transfer and the recovery hook that quotes and sends run before
// they look at a wallet. Every step reads the workflow from the transfer's newest preparation job
// row and writes it back there, so a restarted service resumes where the last one stood; the
// wallet's workflow lease (held by the caller) keeps two steps off one wallet, across processes.
#include <algorithm>
#include <chrono>
#include <utility>

#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "product/service/fee_policy.h"
#include "product/service/preparation.h"
#include "product/service/service.h"

namespace kwo::product::service {
namespace {

using store::PublicValue;
using store::Transfer;

}  // namespace

Status Service::advancePreparingTransfer(const Transfer& given) {
  if (!isPreparationState(given.State)) return Ok();
  Transfer t = given;

  // 1. Load.
  const std::optional<store::WalletRecord> found = KWO_TRY(store_->GetWallet(t.WalletID));
  if (!found) return Fail(ErrPreparingWalletNotFound);
  const store::WalletRecord& w = *found;
  std::string workflowText = t.WorkflowJSON;
  if (TrimSpace(workflowText).empty()) {
    if (auto latest = store_->LatestPreparationWorkflow(t.ID)) workflowText = std::move(*latest);
  }
  autoPreparationWorkflow wf = KWO_TRY(unmarshalPreparationWorkflow(workflowText));
  t.WorkflowJSON.clear();  // set again once this step changes the workflow

  const int64_t now = clock_->UnixSeconds();
  auto write = [&](std::string_view state, std::string lastStatus, std::string lastError) -> Status {
    t.State = std::string(state);
    t.LastStatus = std::move(lastStatus);
    t.LastError = std::move(lastError);
    t.UpdatedAt = clock_->Now();
    return store_->UpdateTransferWorkflow(t.ID, t.State, t.LastStatus, t.LastError, t.WorkflowJSON);
  };
  // A waiting message is written only when it differs from the stored one, so passes within one
  // rounded second (or with an unchanged wallet) leave the row alone.
  auto wait = [&](const char* lastStatus, std::string message) -> Status {
    if (t.LastError == message) return Ok();
    return write(store::kTransferPreparing, lastStatus, std::move(message));
  };
  auto failed = [&](std::string lastStatus, std::string message, Error returned) -> Status {
    KWO_TRY(write(store::kTransferFailed, std::move(lastStatus), std::move(message)));
    (void)EmitEvent(t.MerchantID, "transfer.failed", "transfer", t.ID, PublicValue::Of(t));
    return Fail(std::move(returned));
  };

  // 2. Stage check.
  bool retryMark = false;
  const std::string tx = shortTxid(wf.LastPreparationTxID);
  const std::string stageTxid(TrimSpace(wf.LastPreparationTxID));
  std::optional<Hash32> stageID;
  if (stageTxid.size() == 64) {
    if (auto id = rpcclient::ParseHex32(stageTxid)) stageID = *id;
  }
  if (stageID) {
    rpcclient::TxStatus st;
    const Status lookup = rpc_->GetTxStatus(nodeCallContext(Context::Background()), *stageID, st);
    // The clock's fraction counts: the grace ends strictly after 45 s and messages round the age.
    const double nowExact = std::chrono::duration<double>(clock_->Now().time_since_epoch()).count();
    const double age =
        wf.LastPreparationSentAt > 0 ? std::max(0.0, nowExact - static_cast<double>(wf.LastPreparationSentAt)) : 0.0;
    const bool graceOver = age > static_cast<double>(kPreparationGraceSeconds);
    const std::string ageText = durationText(age);

    // Trouble after the grace: the stage's inputs go back to the wallet and the final build is
    // tried at once; the fourth consecutive trouble ends the workflow.
    struct Retry {
      const char* failStatus;
      std::string failMessage;
      const char* retryStatus;
      std::string retryMessage;
      bool skipPastInputs = false;
    };
    auto retry = [&](Retry r) -> std::optional<Status> {
      (void)ringWallet_->ClearRingWalletFrozenForTx(w.WalletDir, *stageID);
      (void)syncWalletRecord(&w, true);
      if (r.skipPastInputs) {
        wf.SelectionSkip = saturatingAddInt64(wf.SelectionSkip, wf.LastPreparationInputs < 2 ? 1 : wf.LastPreparationInputs);
      }
      wf.StageRetryCount = saturatingAddInt64(wf.StageRetryCount, 1);
      if (wf.StageRetryCount > kPreparationMaxRetries) {
        // The stored workflow keeps its previous count: no workflow text with the failure.
        t.WorkflowJSON.clear();
        return failed(r.failStatus, r.failMessage, Error(r.failMessage));
      }
      wf.LastPreparationSentAt = now;
      t.WorkflowJSON = marshalPreparationWorkflow(wf);
      if (Status s = write(store::kTransferPreparing, r.retryStatus, r.retryMessage); !s) return s;
      retryMark = true;
      return std::nullopt;
    };

    std::optional<Status> ended;
    if (!lookup) {
      const std::string why = lookup.error().message();
      if (!graceOver) {
        return wait("waiting-preparation-status",
                    Sprintf("waiting for preparation status (tx=%s, age=%s)", tx, ageText));
      }
      ended = retry({"preparation-status-timeout",
                     Sprintf("automatic preparation tx %s could not be queried for %s (%s)", tx, ageText, why),
                     "preparation-status-retrying",
                     Sprintf("automatic preparation tx %s status lookup failed (%s); wallet refreshed and stage will "
                             "be replanned",
                             tx, why)});
    } else {
      const std::string location = ToLowerASCII(TrimSpace(st.Location));
      if (location == "rejected") {
        ended = retry({"preparation-stage-rejected",
                       Sprintf("automatic preparation tx %s was rejected repeatedly (%s)", tx, st.Reason),
                       "preparation-stage-retrying",
                       Sprintf("automatic preparation tx %s was rejected (%s); wallet refreshed and stage will be "
                               "replanned",
                               tx, st.Reason),
                       true});
      } else if (location == "not_found" || location.empty()) {
        if (graceOver) {
          ended = retry({"preparation-stage-missing",
                         Sprintf("automatic preparation tx %s disappeared and hit retry limit", tx),
                         "preparation-stage-missing-retrying",
                         Sprintf("automatic preparation tx %s is no longer visible; wallet refreshed and stage will "
                                 "be replanned",
                                 tx)});
        }
      } else if (location == "mempool_v21") {
        if (!graceOver) {
          return wait("waiting-preparation-confirmation",
                      Sprintf("waiting for preparation confirmation (tx=%s, age=%s, confirmations=%d)", tx, ageText,
                              st.Confirmations));
        }
        ended = retry({"preparation-timeout",
                       Sprintf("automatic preparation tx %s stayed pending for %s and hit retry limit", tx, ageText),
                       "preparation-timeout-retrying",
                       Sprintf("automatic preparation tx %s stayed pending for %s; wallet refreshed and stage will be "
                               "replanned",
                               tx, ageText)});
      }
    }
    if (ended) return *ended;
  }

  // 3. Settle.
  WalletSync sync = syncWalletRecord(&w, true);
  if (!sync.ok()) return Fail(*sync.Err);
  const std::optional<json::Value> stats = buildRecentFeeStats(*this, t.MerchantID);
  const json::Value* statsPtr = stats ? &*stats : nullptr;
  const int64_t pending = walletStatusCount(sync.Status, "pending_outgoing");
  const int64_t frozen = walletStatusCount(sync.Status, "frozen_outputs");

  // 6. A maintenance workflow has no final send: it completes once the wallet is settled.
  if (wf.FinalAmount == 0) {
    if (pending > 0 || frozen > 0) {
      return wait("waiting-maintenance-preparation",
                  Sprintf("waiting for wallet optimization / wallet refresh (pending=%d frozen=%d)", pending, frozen));
    }
    t.TxID = wf.LastPreparationTxID;
    t.RawTxHex.clear();
    t.Fee = wf.LastPreparationFee;
    t.VWeight = wf.LastPreparationVWeight;
    t.State = std::string(store::kTransferConfirmed);
    t.LastStatus = "wallet-optimization-complete";
    t.LastError.clear();
    t.UpdatedAt = t.ConfirmedAt = clock_->Now();
    KWO_TRY(store_->UpdateTransferExecution(t.ID, t.TxID, t.RawTxHex, t.Fee, t.VWeight, t.State, t.LastStatus,
                                            t.LastError, t.WorkflowJSON, t.ConfirmedAt));
    (void)EmitEvent(t.MerchantID, "transfer.confirmed", "transfer", t.ID, PublicValue::Of(t));
    return Ok();
  }

  auto buildFinal = [&] {
    return buildRingSend(w.WalletDir, wf.FinalToAddress, wf.FinalAmount, wf.ManualFee, wf.FeeSafety, wf.MaxAutoFee,
                         wf.FinalMemo, statsPtr);
  };
  // The final send is recorded in the wallet like every other send, under the wallet's send lock
  // (held by the caller from the build on), so that a sync of the wallet meanwhile releases none of
  // its inputs and a later one finds the record that keeps them frozen until the send settles.
  auto broadcastFinal = [&](const RingSendBuild& b) -> Result<json::Value> {
    recordSending(w.WalletDir, b, wf.FinalToAddress, wf.FinalAmount, wf.FinalMemo, t.IdempotencyKey, "local-build");
    auto sent = sendAndCheck(b.RawTxHex);
    if (!sent) {
      (void)ringWallet_->UpdateSentXolunNativeState(w.WalletDir, b.TxID, "rejected", "broadcast-failed",
                                                    sent.error().message());
      // The refused send's inputs go back now rather than at the wallet's next status refresh,
      // or a busy wallet would wait on them.
      (void)ringWallet_->ClearRingWalletFrozenForTx(w.WalletDir, b.TxID);
    }
    return sent;
  };
  // The final send went out: the transfer (and the wallet's record) follow what the node says of it.
  auto recordSent = [&](const RingSendBuild& b, const json::Value& m) -> Status {
    t.TxID = HexEncode(b.TxID);
    t.RawTxHex = b.RawTxHex;
    t.Fee = b.Fee;
    t.VWeight = b.VWeight;
    t.State = deriveTransferState(m);
    t.LastStatus = json::StringMember(m, "location");
    if (t.LastStatus.empty()) t.LastStatus = json::StringMember(m, "state");
    t.LastError = json::StringMember(m, "reason");
    t.UpdatedAt = clock_->Now();
    if (t.State == store::kTransferConfirmed) t.ConfirmedAt = t.UpdatedAt;
    (void)ringWallet_->UpdateSentXolunNativeState(w.WalletDir, b.TxID, t.State, t.LastStatus, t.LastError);
    KWO_TRY(store_->UpdateTransferExecution(t.ID, t.TxID, t.RawTxHex, t.Fee, t.VWeight, t.State, t.LastStatus,
                                            t.LastError, t.WorkflowJSON, t.ConfirmedAt));
    (void)EmitEvent(t.MerchantID, "transfer.created", "transfer", t.ID, PublicValue::Of(t));
    if (t.State == store::kTransferConfirmed) {
      (void)EmitEvent(t.MerchantID, "transfer.confirmed", "transfer", t.ID, PublicValue::Of(t));
    }
    return Ok();
  };

  // 4. A busy wallet: the final send is tried, and a failure only waits.
  if (!retryMark && (pending >= 1 || frozen >= 1)) {
    WalletSendHold hold = KWO_TRY(holdWalletSends(w.WalletDir));
    if (auto built = buildFinal()) {
      if (auto sent = broadcastFinal(*built)) return recordSent(*built, *sent);
    }
    hold.reset();
    return wait("waiting-preparation-confirmation",
                Sprintf("waiting for preparation confirmation / wallet refresh (pending=%d frozen=%d)", pending,
                        frozen));
  }

  // 5. Final send, or the next stage while the final build is still too heavy.
  WalletSendHold hold = KWO_TRY(holdWalletSends(w.WalletDir));
  auto built = buildFinal();
  if (!built) {
    hold.reset();  // a stage takes the lock for its own plan
    const Error buildErr = built.error();
    const std::string text = buildErr.message();
    if (ToLowerASCII(text).find("policy_vweight") == std::string::npos) {
      return failed("final-send-failed", text, buildErr);
    }
    const int cap = preparationInputCapFromError(text);
    const int64_t stageNo = saturatingAddInt64(wf.Stage, 1);
    PreparationStageOutcome stage =
        tryAutoPreparationStage(&w, &t, wf.FinalAmount, cap, wf.SelectionSkip, stageNo,
                                defaultNonZeroUint64(wf.MaxPreparationFee, wf.MaxAutoFee));
    if (!stage.ok()) {
      wf.StageRetryCount = saturatingAddInt64(wf.StageRetryCount, 1);
      wf.SelectionSkip = stage.SelectionSkip;
      t.WorkflowJSON = marshalPreparationWorkflow(wf);
      const std::string why = stage.Err->message();
      if (wf.StageRetryCount > kPreparationMaxRetries) return failed("automatic-preparation-failed", why, *stage.Err);
      return write(store::kTransferPreparing, "preparation-replan-pending", why);
    }
    wf.Stage = stageNo;
    wf.LastPreparationTxID = HexEncode(stage.TxID);
    wf.LastPreparationFee = stage.Plan.EstimatedFee;
    wf.LastPreparationVWeight = stage.Plan.VWeight;
    wf.LastPreparationInputs = stage.Plan.SelectedInputCount;
    wf.LastPreparationSentAt = now;
    wf.StageRetryCount = 0;
    wf.SelectionSkip = stage.SelectionSkip;
    t.WorkflowJSON = marshalPreparationWorkflow(wf);
    KWO_TRY(write(store::kTransferPreparing, "preparation-stage-sent",
                  Sprintf("automatic wallet preparation stage %d sent: %d inputs -> %s, preparation fee %s; final "
                          "transfer will auto-send after confirmation",
                          wf.Stage, stage.Plan.SelectedInputCount, somValueString(stage.Plan.EstimatedOutput),
                          somValueString(stage.Plan.EstimatedFee))));
    (void)EmitEvent(t.MerchantID, "transfer.preparing", "transfer", t.ID,
                    preparationEventPayload(t, stage.Plan, stage.TxStatus));
    return Ok();
  }

  auto sent = broadcastFinal(*built);
  if (sent) return recordSent(*built, *sent);
  if (isDuplicateKeyImageConflict(&sent.error())) {
    // Another spend holds an input: the wallet learns of it now and the next pass builds again.
    (void)syncWalletRecord(&w, true);
    return Ok();
  }
  const Error sendErr = sent.error();
  t.State = std::string(store::kTransferFailed);
  t.LastStatus = "broadcast-failed";
  t.LastError = sendErr.message();
  t.UpdatedAt = clock_->Now();
  KWO_TRY(store_->UpdateTransferExecution(t.ID, HexEncode(built->TxID), built->RawTxHex, built->Fee, built->VWeight,
                                          t.State, t.LastStatus, t.LastError, t.WorkflowJSON, store::Time{}));
  (void)EmitEvent(t.MerchantID, "transfer.failed", "transfer", t.ID, PublicValue::Of(t));
  return Fail(sendErr);
}

Result<std::optional<Transfer>> Service::activePreparingTransferForWallet(std::string_view merchantID,
                                                                         std::string_view walletID,
                                                                         std::string_view excludeTransferID) {
  const std::vector<Transfer> all = KWO_TRY(store_->ListPreparationCandidates(merchantID, walletID));
  for (const Transfer& t : all) {
    if (t.MerchantID != merchantID || t.WalletID != walletID || !isPreparationState(t.State)) continue;
    if (!excludeTransferID.empty() && t.ID == excludeTransferID) continue;
    return std::optional<Transfer>(t);
  }
  return std::optional<Transfer>();
}

std::optional<ActivePreparation> Service::recoverPreparationIfNeeded(std::string_view merchantID,
                                                                     std::string_view walletID,
                                                                     std::string_view excludeTransferID,
                                                                     const store::WorkflowLease* held) {
  auto active = activePreparingTransferForWallet(merchantID, walletID, excludeTransferID);
  if (!active || !*active) return std::nullopt;
  const Transfer t = **active;

  // A caller inside the wallet's lease (a send, or the quote it runs) lends it: the lease does
  // not nest, and waiting for it from inside would only end at its wait limit.
  (void)store_->WithWalletWorkflowLock(
      walletID, "prepare-advance", t.ID,
      [&](const store::WorkflowLease&) {
        store::WorkflowOutcome out;
        out.transfer = t;
        if (Status s = advancePreparingTransfer(t); !s) out.error = s.error();
        return out;
      },
      held);  // the outcome is not looked at: the read below tells where the workflow stands

  ActivePreparation a;
  auto again = store_->GetTransfer(t.ID);
  if (!again) {
    // Unreadable: the workflow counts as still running, so no send starts beside it.
    a.Transfer = t;
    return a;
  }
  if (!*again || !isPreparationState((*again)->State)) return std::nullopt;
  a.Transfer = **again;
  if (auto text = store_->LatestPreparationWorkflow(t.ID)) {
    if (auto wf = unmarshalPreparationWorkflow(*text)) {
      a.Progress = PreparationProgress{wf->Stage, wf->LastPreparationTxID, wf->LastPreparationSentAt};
    }
  }
  return a;
}

}  // namespace kwo::product::service
