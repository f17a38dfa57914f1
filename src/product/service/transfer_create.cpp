// The server-side send of a merchant transfer. The transfer row is claimed ("queued", with its
// idempotency key) before anything is quoted, built or broadcast, so the store's unique index, not
// memory, decides which of two requests with one key sends: the other answers the first transfer.
// The row moves to "sending" with its txid and raw hex before the broadcast, so a crash after the
// broadcast leaves a row the refresh can follow, and a crash before it leaves a "queued" row with
// nothing sent.
#include <string>
#include <utility>

#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "consensus/consensus.h"
#include "product/service/send_steps.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "sqlite/sqlite.h"

namespace kwo::product::service {
namespace {

using store::PublicValue;
using store::Transfer;
using store::WorkflowOutcome;

WorkflowOutcome answer(const Transfer& t, std::optional<PublicValue> map, std::optional<Error> err) {
  return WorkflowOutcome{t, std::move(map), std::move(err)};
}

std::string normalizedFeeMode(std::string_view mode) {
  std::string m = ToLowerASCII(TrimSpace(mode));
  return m.empty() ? "auto" : m;
}

}  // namespace

Status amountWithinMaxMoney(const params::ChainParams& p, uint64_t amount) {
  const int64_t maxMoney = consensus::MaxMoney(p);
  if (maxMoney >= 0 && amount <= static_cast<uint64_t>(maxMoney)) return Ok();
  return Fail(Error(ErrAmountAboveMaxMoney, Sprintf("amount %d exceeds maximum money %d", amount, maxMoney)));
}

WorkflowOutcome Service::CreateTransfer(std::string_view merchantID, const CreateTransferRequest& req) {
  auto w = mustMerchantWallet(merchantID, req.WalletID);
  if (!w) return {std::nullopt, std::nullopt, w.error()};
  if (TrimSpace(req.ToAddress).empty()) return {std::nullopt, std::nullopt, Error(ErrToAddressRequired)};
  if (req.Amount == 0) return {std::nullopt, std::nullopt, Error(ErrTransferAmountRequired)};
  return store_->WithWalletWorkflowLock(
      w->ID, "send", TrimSpace(req.IdempotencyKey),
      [&](const store::WorkflowLease& lease) { return createTransferUnlocked(merchantID, req, &lease); });
}

WorkflowOutcome Service::createTransferUnlocked(std::string_view merchantID, const CreateTransferRequest& req,
                                                const store::WorkflowLease* lease) {
  auto wr = mustMerchantWallet(merchantID, req.WalletID);
  if (!wr) return {std::nullopt, std::nullopt, wr.error()};
  const store::WalletRecord& w = *wr;
  if (TrimSpace(req.ToAddress).empty()) return {std::nullopt, std::nullopt, Error(ErrToAddressRequired)};
  if (req.Amount == 0) return {std::nullopt, std::nullopt, Error(ErrTransferAmountRequired)};

  // The answer for a key already used: the first transfer, whatever this request says.
  auto reuse = [&](const Transfer& first) {
    PublicValue::Map m;
    m["idempotent_reuse"] = PublicValue::Scalar(true);
    m["transfer"] = PublicValue::Of(first);
    if (auto id = rpcclient::ParseHex32(first.TxID)) {
      rpcclient::TxStatus st;
      if (rpc_->GetTxStatus(nodeCallContext(Context::Background()), *id, st)) {
        m["tx_status"] = PublicValue::Record(txStatusFields(st));
      }
    }
    return answer(first, PublicValue::Of(std::move(m)), std::nullopt);
  };
  if (auto found = store_->FindTransferByIdempotency(merchantID, req.IdempotencyKey); found && *found) {
    // Under this wallet's lease a claim of this wallet that was never built has no live sender:
    // it was cut off, and the retry answers it failed rather than queued for ever.
    if (lease != nullptr && !lease->lockID.empty() && (*found)->WalletID == lease->walletID &&
        isUnbuiltClaim(**found)) {
      WorkflowOutcome failed = failInterruptedClaim(**found);
      if (failed.error) return failed;
      if (failed.transfer) return reuse(*failed.transfer);
    }
    return reuse(**found);
  }

  // Amounts no send can carry are refused before anything is stored; a split plan is only made
  // for what the wallet holds.
  if (Status within = amountWithinMaxMoney(params_, req.Amount); !within) {
    return {std::nullopt, std::nullopt, within.error()};
  }
  if (req.Amount > kSplitPartAmount) {
    auto status = ringWallet_->RingWalletStatus(w.WalletDir);
    if (!status) return {std::nullopt, std::nullopt, status.error()};
    const uint64_t balance = store::asUint64(status->value("balance", json::Value()));
    if (req.Amount > balance) {
      return {std::nullopt, std::nullopt,
              Error(ErrAmountAboveBalance, Sprintf("amount %d exceeds wallet balance %d", req.Amount, balance))};
    }
  }

  const store::Time now = clock_->Now();
  Transfer t;
  t.ID = store::newID("tr");
  t.MerchantID = std::string(merchantID);
  t.WalletID = w.ID;
  t.ToAddress = req.ToAddress;
  t.Amount = req.Amount;
  t.FeeMode = normalizedFeeMode(req.FeeMode);
  t.FeeSafety = req.FeeSafety > 0 ? req.FeeSafety : cfg_.DefaultFeeSafety;
  t.MaxAutoFee = req.MaxAutoFee != 0 ? req.MaxAutoFee : cfg_.DefaultMaxAutoFee;
  t.IdempotencyKey = std::string(TrimSpace(req.IdempotencyKey));
  t.Memo = req.Memo;
  t.State = std::string(store::kTransferQueued);
  t.CreatedAt = now;
  t.UpdatedAt = now;

  // The claim: a refusal by the key's unique index means another request holds the key.
  if (Status s = store_->CreateTransfer(t); !s) {
    if (Is(s.error(), sqlite::ErrUniqueConstraint)) {
      if (auto found = store_->FindTransferByIdempotency(merchantID, t.IdempotencyKey); found && *found) {
        return reuse(**found);
      }
    }
    return answer(t, std::nullopt, s.error());
  }
  const std::string attemptID = store_->CreateTransferAttempt(t.ID, w.ID, store::kTransferQueued);
  reachedSendStep("claimed");

  if (std::vector<uint64_t> parts = splitPaymentParts(t.Amount, static_cast<uint64_t>(consensus::MaxMoney(params_)));
      !parts.empty()) {
    const std::string groupID = store_->RecordTransferSplitPlan(merchantID, t.ID, t.Amount, parts);
    const uint64_t buildFee = t.FeeMode == "manual" ? req.ManualFee : 0;
    const std::optional<json::Value> stats = buildRecentFeeStats(*this, merchantID);
    return executeSplitPaymentUnlocked(w, t, req, attemptID, groupID, parts, buildFee, t.FeeSafety, t.MaxAutoFee,
                                       stats ? &*stats : nullptr);
  }

  WorkflowOutcome out = sendClaimedTransfer(w, t, req, attemptID, lease);

  // The exit step: the attempt row and the reservations follow the transfer's outcome.
  store_->UpdateTransferAttempt(attemptID, t.State, t.TxID, t.LastError);
  const std::string state = store::canonicalTransferState(t.State);
  if (state == store::kTransferFailed || state == store::kTransferCanceled) {
    store_->UpdateReservationsForTransfer(t.ID, "released");
  } else if (state == store::kTransferSending || state == store::kTransferPending ||
             state == store::kTransferConfirmed) {
    store_->UpdateReservationsForTransfer(t.ID, "broadcasted");
  }
  return out;
}

WorkflowOutcome Service::sendClaimedTransfer(const store::WalletRecord& w, Transfer& t,
                                             const CreateTransferRequest& req, std::string_view attemptID,
                                             const store::WorkflowLease* lease) {
  // A stored failure: "transfer.failed", and the error; a store error answers instead, no event.
  auto fail = [&](std::string_view lastStatus, const Error& err, std::string_view lastError) {
    t.State = std::string(store::kTransferFailed);
    if (!lastStatus.empty()) t.LastStatus = std::string(lastStatus);
    t.LastError = std::string(lastError);
    t.UpdatedAt = clock_->Now();
    if (Status s = store_->CompleteTransfer(t); !s) return answer(t, std::nullopt, s.error());
    (void)EmitEvent(t.MerchantID, "transfer.failed", "transfer", t.ID, PublicValue::Of(t));
    return answer(t, std::nullopt, err);
  };
  // The preparation start stores the transfer itself; a failed start is dropped by the caller.
  auto prepare = [&](uint64_t fee, const Error& why) -> std::optional<WorkflowOutcome> {
    auto started = startAutoPreparation(w, t, fee, why);
    if (!started) return std::nullopt;
    return answer(t, PublicValue::FromJSON(*started), std::nullopt);
  };

  const bool preparing = recoverPreparationIfNeeded(t.MerchantID, w.ID, "", lease).has_value();

  uint64_t buildFee = t.FeeMode == "manual" ? req.ManualFee : 0;
  if (auto q = QuoteTransfer(t.MerchantID, req, lease)) {
    if (!q->CanSend) {
      const Error blocked(q->BlockingReason);
      if (q->AutoPreparationPossible && !preparing) {
        if (auto started = prepare(buildFee, blocked)) return *started;
      }
      return fail("", blocked, q->BlockingReason);
    }
    if (t.FeeMode == "auto" && q->EstimatedFee > 0) buildFee = q->EstimatedFee;
  }

  const std::optional<json::Value> stats = buildRecentFeeStats(*this, t.MerchantID);
  const json::Value* statsPtr = stats ? &*stats : nullptr;
  auto build = [&] {
    return buildRingSend(w.WalletDir, req.ToAddress, req.Amount, buildFee, t.FeeSafety, t.MaxAutoFee, req.Memo,
                         statsPtr);
  };
  // Held to the end of the send, the rebuild after a conflict included.
  auto hold = holdWalletSends(w.WalletDir);
  if (!hold) return fail("", hold.error(), hold.error().message());
  auto built = build();
  if (!built) {
    hold->reset();  // a preparation takes the lock for its own build
    if (ToLowerASCII(built.error().message()).find("policy_vweight") != std::string::npos) {
      if (auto started = prepare(buildFee, built.error())) return *started;
    }
    return fail("", built.error(), built.error().message());
  }

  // Takes a build: the sent record, the row moved to "sending" (the txid stored before any
  // broadcast), the input reservations. An error means the transfer has failed; its last status
  // says which step refused.
  struct Refusal {
    std::string lastStatus;
    Error err;
  };
  auto takeBuild = [&](const RingSendBuild& b, std::string_view lastStatus) -> std::optional<Refusal> {
    t.TxID = HexEncode(b.TxID);
    t.RawTxHex = b.RawTxHex;
    t.Fee = b.Fee;
    t.VWeight = b.VWeight;
    t.State = std::string(store::kTransferSending);
    t.LastStatus = std::string(lastStatus);
    t.LastError.clear();
    t.UpdatedAt = clock_->Now();
    recordSending(w.WalletDir, b, req.ToAddress, req.Amount, req.Memo, t.IdempotencyKey, lastStatus);
    if (Status s = store_->CompleteTransfer(t); !s) {
      (void)ringWallet_->ClearRingWalletFrozenForTx(w.WalletDir, b.TxID);
      return Refusal{std::string(lastStatus), s.error()};
    }
    InputReservation r = reserveTransferInputs(&w, t.ID, attemptID, b.TxID, kTransferReservationTTL);
    if (r.Err) {
      (void)ringWallet_->ClearRingWalletFrozenForTx(w.WalletDir, b.TxID);
      return Refusal{"reservation-failed", *r.Err};
    }
    return std::nullopt;
  };
  auto rejectSent = [&](const Hash32& txid, const Error& err) {
    (void)ringWallet_->UpdateSentXolunNativeState(w.WalletDir, txid, "rejected", "broadcast-failed", err.message());
  };

  Hash32 txid = built->TxID;
  if (auto refused = takeBuild(*built, "local-build")) {
    return fail(refused->lastStatus, refused->err, refused->err.message());
  }
  reachedSendStep("built");
  auto sent = sendAndCheck(t.RawTxHex);
  if (!sent && !isDuplicateKeyImageConflict(&sent.error())) {
    rejectSent(txid, sent.error());
    return fail("broadcast-failed", sent.error(), sent.error().message());
  }
  if (!sent) {
    // One rebuild from a re-synced wallet; a second conflict is a plain broadcast failure.
    const Error first = sent.error();
    rejectSent(txid, first);
    store_->UpdateReservationsForTransfer(t.ID, "released");
    (void)syncWalletRecord(&w, true);
    auto rebuilt = build();
    if (!rebuilt) return fail("broadcast-failed", first, first.message());
    txid = rebuilt->TxID;
    std::optional<Error> err;
    if (auto refused = takeBuild(*rebuilt, "local-build-retry-after-conflict")) err = refused->err;
    if (!err) {
      sent = sendAndCheck(t.RawTxHex);
      if (!sent) err = sent.error();
    }
    if (err) {
      rejectSent(txid, *err);
      (void)syncWalletRecord(&w, true);
      return fail("broadcast-failed", *err, err->message());
    }
  }

  reachedSendStep("broadcast");
  const json::Value& m = *sent;
  t.State = deriveTransferState(m);
  const auto loc = m.find("location");
  const auto st = m.find("state");
  const auto reason = m.find("reason");
  if (loc != m.end() && loc->is_string() && !loc->get_ref<const std::string&>().empty()) {
    t.LastStatus = loc->get<std::string>();
  } else {
    t.LastStatus = st != m.end() && st->is_string() ? st->get<std::string>() : "";
  }
  t.LastError = reason != m.end() && reason->is_string() ? reason->get<std::string>() : "";
  t.UpdatedAt = clock_->Now();
  if (t.State == store::kTransferConfirmed) t.ConfirmedAt = t.UpdatedAt;
  (void)ringWallet_->UpdateSentXolunNativeState(w.WalletDir, txid, t.State, t.LastStatus, t.LastError);
  const PublicValue map = PublicValue::FromJSON(m);
  if (Status s = store_->CompleteTransfer(t); !s) return answer(t, map, s.error());
  (void)EmitEvent(t.MerchantID, "transfer.created", "transfer", t.ID, PublicValue::Of(t));
  if (t.State == store::kTransferConfirmed) {
    (void)EmitEvent(t.MerchantID, "transfer.confirmed", "transfer", t.ID, PublicValue::Of(t));
  }
  return answer(t, map, std::nullopt);
}

}  // namespace kwo::product::service
