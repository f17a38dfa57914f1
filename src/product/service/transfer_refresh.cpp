// The follow-up of a sent transfer: the refresh from the node's view of its transaction, the
// bounded resend of a transaction the node no longer sees, the miner-inclusion diagnostics, and
// the merchant's cancel of a transfer not sent yet. None of these takes the wallet's lease: they
// may run beside a send or a preparation step, and the store's transition check decides which
// write wins. Every event follows the store write it reports.
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "product/service/service.h"
#include "product/store/transfer.h"

namespace kwo::product::service {
namespace {

using store::PublicValue;
using store::Time;
using store::Transfer;
using store::WorkflowOutcome;

constexpr std::string_view kDurableMarker = "KWO_R1C22G_DURABLE_PENDING_REBROADCAST=1";
constexpr std::string_view kLedgerMarker = "KWO_R1C22G_DURABLE_RAWTX_LEDGER=1";
constexpr std::string_view kTelemetryMarker = "KWO_R1C22G_REBROADCAST_TELEMETRY=1";
constexpr std::string_view kExpiredReason =
    "pending tx not found in mempool or chain after R1S TTL; funds released by wallet refresh; rebroadcast "
    "survival could not restore visibility; marker=KWO_R1C22E_PENDING_REBROADCAST_SURVIVAL=1";
constexpr std::string_view kRestoredReason =
    "pending tx restored by R1C22G durable ledger rebroadcast before TTL expiry; "
    "marker=KWO_R1C22G_DURABLE_PENDING_REBROADCAST=1";
constexpr std::string_view kInterruptedError = "interrupted before build";

bool inBlock(std::string_view location) { return location == "chain" || location == "chain_xolunnative"; }

bool isPreparing(std::string_view state) { return ToLowerASCII(TrimSpace(state)) == store::kTransferPreparing; }

bool isSet(Time t) { return store::toUnix(t) > 0; }

// t + d, held at the latest time instead of wrapping.
Time later(Time t, std::chrono::seconds d) {
  const auto room = Time::max() - t;
  if (room <= std::chrono::duration_cast<Time::duration>(d)) return Time::max();
  return t + d;
}

// The raw transaction to resend as hex: the stored hex without a "0x", else the stored Base64.
std::string durableRawTx(const Transfer& t) {
  std::string_view hex = TrimSpace(t.RawTxHex);
  if (hex.starts_with("0x")) hex = TrimSpace(hex.substr(2));
  if (!hex.empty() || TrimSpace(t.RawTxB64).empty()) return std::string(hex);
  auto raw = Base64Decode(t.RawTxB64);
  if (!raw || raw->empty()) return "";
  return HexEncode(*raw);
}

// The reservations of a transfer whose state a refresh changed follow it as the send's exit step
// would have moved them, so a send cut off before that step leaves none behind.
void settleReservations(store::Store& db, const std::string& id, std::string_view state) {
  if (state == store::kTransferFailed || state == store::kTransferCanceled) {
    db.UpdateReservationsForTransfer(id, "released");
  } else if (state == store::kTransferSending || state == store::kTransferPending ||
             state == store::kTransferConfirmed) {
    db.UpdateReservationsForTransfer(id, "broadcasted");
  }
}

}  // namespace

json::Value minerInclusionDiagnosticsR1C22G(const rpcclient::TxStatus& st) {
  const std::string_view loc = TrimSpace(st.Location);
  const bool seen = loc == "mempool_v21" || inBlock(loc);
  const bool included = inBlock(loc) || TrimSpace(st.State) == "confirmed";
  json::Value m = json::Value::object();
  m["mempool_v21_seen"] = seen;
  m["miner_considered"] = seen;
  m["miner_skipped_reason"] = !seen       ? "tx_not_visible_in_node_mempool_or_chain"
                              : included ? "included_or_confirmed"
                                         : "visible_in_mempool_waiting_for_candidate_block";
  m["skipped_by_soft_vweight"] = false;
  m["included_in_candidate_block"] = included;
  m["policy_soft_vweight"] = 8000000;
  m["policy_hard_vweight"] = 75000000;
  m["marker"] = "KWO_R1C22G_ACTIVITY_MINER_INCLUSION_TELEMETRY=1";
  return store::sortedMap(m);
}

bool Service::isUnbuiltClaim(const Transfer& t) {
  return store::canonicalTransferState(t.State) == store::kTransferQueued && TrimSpace(t.TxID).empty() &&
         TrimSpace(t.RawTxHex).empty() && TrimSpace(t.RawTxB64).empty();
}

WorkflowOutcome Service::failInterruptedClaim(const Transfer& t) {
  if (Status s = store_->UpdateTransferWorkflow(t.ID, store::kTransferFailed, t.LastStatus, kInterruptedError, "");
      !s) {
    return {std::nullopt, std::nullopt, s.error()};
  }
  store_->UpdateReservationsForTransfer(t.ID, "released");
  if (auto w = store_->GetWallet(t.WalletID); w && *w) {
    // A send cut off between its wallet record and its row's move to "sending" left a build that
    // was never broadcast: its inputs are given back.
    auto sentRec = ringWallet_->FindSentXolunNativeByIdempotencyKey((*w)->WalletDir, t.IdempotencyKey);
    if (sentRec && *sentRec) (void)ringWallet_->ClearRingWalletFrozenForTx((*w)->WalletDir, (*sentRec)->TxID);
  }
  std::optional<Transfer> after;
  if (auto again = store_->GetTransfer(t.ID); again && *again) after = std::move(**again);
  if (after) (void)EmitEvent(after->MerchantID, "transfer.failed", "transfer", after->ID, PublicValue::Of(*after));
  return {after, std::nullopt, std::nullopt};
}

WorkflowOutcome Service::settleUnbuiltClaim(std::string_view merchantID, const Transfer& t) {
  // A live sender (this host or another) holds the lease for the whole send; waiting for it here
  // would hold up the pass, and its claim settles when it finishes.
  if (store_->WalletLeaseHeld(t.WalletID)) return RefreshTransfer(merchantID, t.ID);
  return store_->WithWalletWorkflowLock(t.WalletID, "send", t.ID, [&](const store::WorkflowLease&) {
    // Read again under the lease: a sender that finished meanwhile has moved the row on.
    auto again = store_->GetTransfer(t.ID);
    if (!again) return WorkflowOutcome{std::nullopt, std::nullopt, again.error()};
    if (!*again || (*again)->MerchantID != merchantID) {
      return WorkflowOutcome{std::nullopt, std::nullopt, Error(ErrTransferNotFound)};
    }
    if (!isUnbuiltClaim(**again)) return WorkflowOutcome{**again, std::nullopt, std::nullopt};
    return failInterruptedClaim(**again);
  });
}

RebroadcastOutcome Service::rebroadcastPendingTransferR1C22G(const Transfer& t) {
  RebroadcastOutcome out;
  const std::string txid(TrimSpace(t.TxID));
  if (t.ID.empty() || txid.empty()) return out;

  const Time now = clock_->Now();
  const int64_t count = t.RebroadcastAttempts;
  // Stores one decision; the ledger object is both the result text and the diagnostics.
  auto record = [&](std::string_view result, std::string_view marker, int64_t attempts, Time at, json::Value extra) {
    json::Value obj = std::move(extra);
    obj["rebroadcast_result"] = result;
    obj["rebroadcast_attempts"] = attempts;
    obj["marker"] = marker;
    const std::string text = json::Marshal(store::sortedMap(obj));
    (void)store_->UpdateTransferRebroadcastR1C22G(t.ID, attempts, at, text, text);  // bookkeeping only
  };
  auto fields = [] { return json::Value::object(); };

  if (count >= kMaxRebroadcastAttempts) {
    record("max_attempts_reached", kDurableMarker, count, t.LastRebroadcastAt, fields());
    return out;
  }
  if (isSet(t.LastRebroadcastAt) && now < later(t.LastRebroadcastAt, kRebroadcastInterval)) {
    json::Value f = fields();
    f["last_rebroadcast_at"] = FormatRFC3339Nano(t.LastRebroadcastAt);
    record("rate_limited", kDurableMarker, count, t.LastRebroadcastAt, std::move(f));
    return out;
  }
  const std::string raw = durableRawTx(t);
  if (raw.empty()) {
    record("no_durable_raw_tx", kLedgerMarker, count, t.LastRebroadcastAt, fields());
    return out;
  }
  if (!rpcclient::ParseHex32(txid)) return out;

  const int64_t attempts = count + 1;
  const std::string at = FormatRFC3339Nano(now);
  auto sent = sendAndCheck(raw);
  if (!sent) {
    json::Value f = fields();
    f["last_rebroadcast_at"] = at;
    f["error"] = sent.error().message();
    record("send_failed", kDurableMarker, attempts, now, std::move(f));
    return out;
  }
  std::string accepted;
  if (auto it = sent->find("txid"); it != sent->end() && it->is_string()) accepted = TrimSpace(it->get<std::string>());
  if (accepted.empty()) accepted = txid;
  if (!EqualFoldASCII(accepted, txid)) {
    json::Value f = fields();
    f["last_rebroadcast_at"] = at;
    f["accepted_txid"] = accepted;
    f["expected_txid"] = txid;
    record("txid_mismatch", kDurableMarker, attempts, now, std::move(f));
    return out;
  }

  rpcclient::TxStatus st;
  const Context ctx = Context::WithTimeout(Context::Background(), kRebroadcastStatusTimeout);
  if (Status s = rpc_->GetTxStatus(ctx, rpcclient::ParseHex32(txid).value(), st); !s) {
    json::Value f = fields();
    f["last_rebroadcast_at"] = at;
    f["error"] = s.error().message();
    f["accepted_txid"] = accepted;
    record("status_check_failed_after_rebroadcast", kTelemetryMarker, attempts, now, std::move(f));
    return out;
  }
  out.visible = st.Location == "mempool_v21" || inBlock(st.Location) || st.State == "accepted" ||
                st.State == "confirmed";
  if (st.TxID.empty()) st.TxID = txid;
  if (out.visible && st.Reason.empty()) st.Reason = std::string(kRestoredReason);
  json::Value f = fields();
  f["last_rebroadcast_at"] = at;
  f["tx_status"] = txStatusToMap(st);
  record(out.visible ? st.Location : std::string("not_visible_after_rebroadcast"), kTelemetryMarker, attempts, now,
         std::move(f));
  out.reason = st.Reason;
  out.status = std::move(st);
  return out;
}

WorkflowOutcome Service::RefreshTransfer(std::string_view merchantID, std::string_view transferID) {
  auto got = store_->GetTransfer(transferID);
  if (!got || !*got) return {std::nullopt, std::nullopt, Error(ErrTransferNotFound)};
  const Transfer t = std::move(**got);
  if (t.MerchantID != merchantID) return {std::nullopt, std::nullopt, Error(ErrTransferNotOwned)};
  const std::string state = store::canonicalTransferState(t.State);
  const Time now = clock_->Now();
  auto reread = [&]() -> std::optional<Transfer> {
    auto again = store_->GetTransfer(t.ID);
    if (!again || !*again) return std::nullopt;
    return std::move(**again);
  };

  if (TrimSpace(t.TxID).empty()) {
    // A split parent: its children carry the transactions. A parent that failed after children
    // went out still has them followed until they settle.
    if (state == store::kTransferPending || (state == store::kTransferFailed && isSplitRunFailure(t.LastStatus))) {
      WorkflowOutcome split = RefreshSplitTransfer(t);
      if (!split.error && split.answer) return split;
    }
    // A claim left behind by a send cut off before its build: nothing was sent, so the transfer
    // fails and what it may hold in the wallet is given back.
    if (t.State == store::kTransferQueued && isSet(t.CreatedAt) && now >= later(t.CreatedAt, kInterruptedClaimAge)) {
      return failInterruptedClaim(t);
    }
    return {t, std::nullopt, std::nullopt};
  }

  auto txid = rpcclient::ParseHex32(TrimSpace(t.TxID));
  if (!txid) return {t, std::nullopt, txid.error()};
  rpcclient::TxStatus st;
  if (Status s = rpc_->GetTxStatus(nodeCallContext(Context::Background()), *txid, st); !s) {
    return {t, std::nullopt, s.error()};
  }

  // A transfer given up as dropped is asked about only to learn whether it was mined after all.
  const bool dropped = state == store::kTransferFailed && t.LastStatus == store::kDroppedTransferStatus;
  std::string next = state;
  bool sendingWithinItsMinute = false;
  const std::string& loc = st.Location;
  if (inBlock(loc)) {
    next = store::kTransferConfirmed;
  } else if (loc == "rejected") {
    next = store::kTransferFailed;
  } else if (loc == "mempool_v21") {
    next = store::kTransferPending;
  } else if (loc == "not_found" || loc.empty()) {
    // A "sending" row with a txid is a send cut off around its broadcast: the node may never have
    // had it, so it is resent and expired like a pending one once the send has had its minute.
    const bool followed = state == store::kTransferPending ||
                          (state == store::kTransferSending && now >= later(t.UpdatedAt, kRebroadcastInterval));
    sendingWithinItsMinute = state == store::kTransferSending && !followed;
    if (followed) {
      RebroadcastOutcome rb = rebroadcastPendingTransferR1C22G(t);
      if (rb.visible) {
        st = std::move(rb.status);
        next = inBlock(st.Location) ? store::kTransferConfirmed : store::kTransferPending;
        if (st.Reason.empty()) st.Reason = rb.reason;
      } else if (isSet(t.CreatedAt) && now >= later(t.CreatedAt, kPendingTransferTTL)) {
        st.State = store::kTransferFailed;
        st.Location = store::kDroppedTransferStatus;
        if (st.Reason.empty()) st.Reason = std::string(kExpiredReason);
        next = store::kTransferFailed;
      }
    }
  }
  const PublicValue statusValue = PublicValue::Record(txStatusFields(st));
  if (dropped && next != store::kTransferConfirmed) return {t, statusValue, std::nullopt};
  // A "sending" row inside its minute is left as its send wrote it: the minute counts from that
  // write, and recording the node's "not_found" would move the row's time on, so a row refreshed
  // more often than once a minute (as the runtime pass does) would never be resent.
  if (sendingWithinItsMinute) return {t, statusValue, std::nullopt};

  const Time confirmedAt = next == store::kTransferConfirmed && !isSet(t.ConfirmedAt) ? now : t.ConfirmedAt;
  const Status written =
      dropped ? store_->ConfirmDroppedTransfer(t.ID, st.Location, st.Reason, st.TxID, st.Fee, st.VWeight, confirmedAt)
              : store_->UpdateTransferStatus(t.ID, next, st.Location, st.Reason, st.TxID, st.Fee, st.VWeight,
                                             confirmedAt);
  if (!written) return {std::nullopt, std::nullopt, written.error()};
  if (next != state) settleReservations(*store_, t.ID, next);

  if (auto w = store_->GetWallet(t.WalletID); w && *w) {
    // Wallet bookkeeping: the wallet's own status refresh repairs what fails here.
    (void)ringWallet_->UpdateSentXolunNativeState((*w)->WalletDir, *txid, next, st.Location, st.Reason);
    if (next == store::kTransferFailed && (st.Location == store::kDroppedTransferStatus || st.Location == "not_found")) {
      (void)ringWallet_->ClearRingWalletFrozenForTx((*w)->WalletDir, *txid);
    }
  }

  std::optional<Transfer> after = reread();
  if (after && state != store::kTransferConfirmed && after->State == store::kTransferConfirmed) {
    (void)EmitEvent(merchantID, "transfer.confirmed", "transfer", after->ID, PublicValue::Of(*after));
  } else if (after && state != store::kTransferFailed && after->State == store::kTransferFailed) {
    (void)EmitEvent(merchantID, "transfer.failed", "transfer", after->ID, PublicValue::Of(*after));
  }
  return {after, statusValue, std::nullopt};
}

Result<Transfer> Service::CancelTransfer(std::string_view merchantID, std::string_view transferID) {
  auto got = store_->GetTransfer(transferID);
  if (!got || !*got) return Fail(ErrTransferNotFound);
  const Transfer t = std::move(**got);
  if (t.MerchantID != merchantID) return Fail(ErrTransferNotOwned);
  if (!isPreparing(t.State) && t.State != store::kTransferQueued) return Fail(ErrOnlyQueuedOrPreparingCancel);
  auto w = store_->GetWallet(t.WalletID);
  if (!w || !*w) return Fail(ErrWalletNotFoundForTransfer);
  const store::WalletRecord& wallet = **w;

  if (!TrimSpace(t.TxID).empty()) (void)cancelWalletTxLocks(wallet.WalletDir, t.TxID);  // best effort
  // The inputs of a preparing transfer's last stage are left to the wallet's own status refresh:
  // while that stage is in the mempool or mined, releasing them would count spent inputs again.
  (void)syncWalletRecord(&wallet, true);
  KWO_TRY(store_->UpdateTransferWorkflow(t.ID, store::kTransferCanceled, "user-canceled",
                                         "automatic preparation canceled by user; locked outputs released", ""));
  Transfer out = t;
  if (auto again = store_->GetTransfer(t.ID); again && *again) out = **again;
  (void)EmitEvent(t.MerchantID, "transfer.canceled", "transfer", out.ID, PublicValue::Of(out));
  return out;
}

Status Service::cancelWalletTxLocks(const std::string& walletDir, std::string_view txidHex) {
  if (TrimSpace(txidHex).empty()) return Ok();
  const Hash32 txid = KWO_TRY(rpcclient::ParseHex32(TrimSpace(txidHex)));
  // The first call opens the wallet's database; a wallet that does not open is the error.
  (void)KWO_TRY(ringWallet_->ClearTrackedInputsFrozen(walletDir, txid));
  (void)ringWallet_->UpdateSentXolunNativeState(walletDir, txid, "canceled", "user-canceled", "canceled from dashboard");
  (void)ringWallet_->DeleteTrackedInputs(walletDir, txid);
  return Ok();
}

}  // namespace kwo::product::service
