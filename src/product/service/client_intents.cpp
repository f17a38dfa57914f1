/*
 * Issues short-lived pre-approvals for transfers that the client signs, checks submissions against
 * them, and writes the ledger row for a reported transaction. A pre-approval is stored with a
 * digest of its terms; a submission has to quote its ID and digest and repeat the terms.
 * Verification only reads, so the later claim in the store decides which of several matching
 * submissions may go on. Recording copies the intent reference without checking it, so a caller
 * that relies on the approval must verify and claim first.
 */
#include "product/service/client_intents.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "product/service/service.h"
#include "product/store/ids.h"

namespace kwo::product::service {

namespace {

using store::PublicValue;

// Floors rather than truncates, so half a second before the epoch gives -1, not 0. Fractions of a
// second never reach the digest.
int64_t unixSeconds(store::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Only a JSON boolean true counts; the string "true", the number 1 or a missing member reads as
// false.
bool acceptedMember(const json::Value& m) {
  if (!m.is_object()) return false;
  auto it = m.find("accepted");
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string transferIntentHash(std::string_view merchantID, std::string_view walletID, std::string_view toAddress,
                               uint64_t amount, std::string_view memo, uint64_t feeCap, store::Time expiresAt,
                               std::string_view nonce) {
  const std::string line =
      Sprintf("kwo-transfer-intent-v1|%s|%s|%s|%d|%s|%d|%d|%s", TrimSpace(merchantID), TrimSpace(walletID),
              TrimSpace(toAddress), amount, TrimSpace(memo), feeCap, unixSeconds(expiresAt), TrimSpace(nonce));
  std::array<uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(line.data()), line.size(), d.data());
  return HexEncode(d);
}

Result<store::TransferIntent> Service::CreateClientTransferIntent(std::string_view merchantID,
                                                                  const CreateClientTransferIntentRequest& req) {
  const std::string walletID(TrimSpace(req.WalletID));
  const std::string to(TrimSpace(req.ToAddress));
  if (walletID.empty() || to.empty() || req.Amount == 0) return Fail(ErrIntentFieldsRequired);
  const store::WalletRecord w = KWO_TRY(mustMerchantWallet(merchantID, walletID));
  const store::MerchantPolicy policy = KWO_TRY(getOrCreatePolicy(merchantID));
  // Fails closed: a lookup error, an unknown address and an entry in a state other than active all
  // give the same refusal. The order of the tests also guards the dereferences.
  if (policy.RequireBeneficiaryAllowlist) {
    auto b = store_->GetBeneficiaryByAddress(merchantID, to);
    if (!b || !*b || (*b)->State != "active") return Fail(ErrRecipientNotAllowlisted);
  }

  const store::Time now = clock_->Now();
  store::TransferIntent t;
  t.ID = store::newID("txint");
  t.MerchantID = std::string(merchantID);
  t.WalletID = w.ID;
  t.ToAddress = to;
  t.Amount = req.Amount;
  t.Memo = std::string(TrimSpace(req.Memo));
  // Zero means the request named no cap. If the configured default is zero too, the stored cap is
  // zero and verification skips both fee comparisons.
  t.FeeCap = req.MaxAutoFee != 0 ? req.MaxAutoFee : cfg_.DefaultMaxAutoFee;
  // The intent ID is not part of the digest, so this value is what separates two otherwise equal
  // requests made within the same second.
  t.Nonce = store::newSecret();
  t.State = "approved";
  t.ExpiresAt = now + std::chrono::seconds(kTransferIntentLifetimeSec);
  t.CreatedAt = now;
  t.UpdatedAt = now;
  // Has to follow the assignments above, since it digests the stored, already trimmed values.
  // Verification compares against this stored digest and does not compute it again.
  t.IntentHash = transferIntentHash(t.MerchantID, t.WalletID, t.ToAddress, t.Amount, t.Memo, t.FeeCap, t.ExpiresAt,
                                    t.Nonce);
  KWO_TRY(store_->CreateTransferIntent(t));
  return t;
}

// Changes nothing in the store, so two requests can both pass here with the same intent;
// claimClientTransferIntent settles which one proceeds.
Result<store::TransferIntent> Service::verifyClientTransferIntent(std::string_view merchantID,
                                                                  const ClientSignedTransferRecordRequest& req) {
  const std::string_view id = TrimSpace(req.IntentID);
  const std::string_view hash = TrimSpace(req.IntentHash);
  if (id.empty() || hash.empty()) return Fail(ErrIntentRefRequired);
  auto read = KWO_TRY(store_->GetTransferIntent(id));
  // Another merchant's intent is answered like an unknown ID, so the reply does not reveal that it
  // exists.
  if (!read || read->MerchantID != merchantID) return Fail(ErrTransferIntentNotFound);
  const store::TransferIntent& t = *read;
  if (t.State != "approved") return Fail(ErrTransferIntentNotApproved);
  // The expiry instant itself is still accepted; only a later time is refused.
  if (clock_->Now() > t.ExpiresAt) return Fail(ErrTransferIntentExpired);
  // CRYPTO_memcmp reads the same length from both sides, so sizes are compared first. Its running
  // time does not depend on where the bytes differ. The match is case-sensitive: upper-case hex is
  // refused.
  if (hash.size() != t.IntentHash.size() || CRYPTO_memcmp(hash.data(), t.IntentHash.data(), hash.size()) != 0)
    return Fail(ErrTransferIntentHashMismatch);
  if (TrimSpace(req.WalletID) != t.WalletID || TrimSpace(req.ToAddress) != t.ToAddress || req.Amount != t.Amount ||
      TrimSpace(req.Memo) != TrimSpace(t.Memo))
    return Fail(ErrTransferIntentPayload);
  // Uses the same fallback as creation, so leaving the cap out both times matches while the
  // default is unchanged. With an approved cap of 500, a request for 600 fails, and so does an
  // omitted cap once the default has risen to 600.
  const uint64_t cap = req.MaxAutoFee != 0 ? req.MaxAutoFee : cfg_.DefaultMaxAutoFee;
  if (t.FeeCap != 0) {
    if (t.FeeCap < cap) return Fail(ErrTransferIntentFeeCap);
    if (t.FeeCap < req.BuiltFee) return Fail(ErrTransferIntentBuiltFee);
  }
  return t;
}

Status Service::claimClientTransferIntent(const store::TransferIntent& intent) {
  const bool won = KWO_TRY(store_->ClaimTransferIntent(intent.ID, clock_->Now()));
  // A false answer is a lost claim, not a store failure; store errors have already returned
  // through KWO_TRY.
  if (!won) return Fail(ErrTransferIntentNotApproved);
  return Ok();
}

// Verification comes first so that a mismatched submission does not use up the intent. The
// returned copy was read before the claim, so its State still says approved.
Result<store::TransferIntent> Service::verifyAndClaimClientTransferIntent(
    std::string_view merchantID, const ClientSignedTransferRecordRequest& req) {
  store::TransferIntent t = KWO_TRY(verifyClientTransferIntent(merchantID, req));
  KWO_TRY(claimClientTransferIntent(t));
  return t;
}

Status Service::releaseClientTransferIntentClaim(const store::TransferIntent& intent) {
  return store_->ReleaseTransferIntentClaim(intent.ID);
}

// Safe to repeat: a transaction or key already on record returns the existing row unchanged and
// emits no events.
Result<store::Transfer> Service::recordClientSignedTransferSubmit(std::string_view merchantID,
                                                                 const ClientSignedTransferRecordRequest& req,
                                                                 const json::Value& status) {
  const std::string_view walletID = TrimSpace(req.WalletID);
  if (walletID.empty()) return Fail(ErrClientRecordWalletRequired);
  const store::WalletRecord w = KWO_TRY(mustMerchantWallet(merchantID, walletID));

  std::string txid = json::StringMember(status, "txid");
  if (TrimSpace(txid).empty()) txid = std::string(TrimSpace(req.BuiltTxID));
  if (txid.empty()) return Fail(ErrClientRecordNoTxID);

  // Lookup errors count as no match: the insert below is what finally decides.
  auto existing = [&](const std::string& key) -> std::optional<store::Transfer> {
    // The transaction ID takes precedence over the key. A key reused with a different transaction
    // returns the row first recorded under that key.
    if (auto byTx = store_->FindTransferByTxID(merchantID, txid); byTx && *byTx) return **byTx;
    if (auto byKey = store_->FindTransferByIdempotency(merchantID, key); byKey && *byKey) return **byKey;
    return std::nullopt;
  };
  std::string key(TrimSpace(req.IdempotencyKey));
  // Derived from the transaction, so repeated reports without a key share one: txid "ab12" gives
  // "client-submit:ab12".
  if (key.empty()) key = "client-submit:" + txid;
  if (auto found = existing(key)) return *found;

  const store::Time now = clock_->Now();
  store::Transfer t;
  t.ID = store::newID("tr");
  t.MerchantID = std::string(merchantID);
  t.WalletID = w.ID;
  t.ToAddress = std::string(TrimSpace(req.ToAddress));
  t.Amount = req.Amount;
  // A fee of zero from the node is treated as not reported, and the client's built fee is stored
  // instead; the weight below follows the same rule.
  const uint64_t fee = status.is_object() ? store::asUint64(status.value("fee", json::Value())) : 0;
  t.Fee = fee != 0 ? fee : req.BuiltFee;
  t.FeeMode = std::string(TrimSpace(req.FeeMode));
  if (t.FeeMode.empty()) t.FeeMode = "auto";
  t.FeeSafety = req.FeeSafety > 0 ? req.FeeSafety : cfg_.DefaultFeeSafety;
  t.MaxAutoFee = req.MaxAutoFee != 0 ? req.MaxAutoFee : cfg_.DefaultMaxAutoFee;
  t.IdempotencyKey = key;
  t.TxID = txid;
  t.RawTxHex = std::string(TrimSpace(req.RawTxHex));
  t.RawTxB64 = std::string(TrimSpace(req.RawTxB64));
  t.WTxID = std::string(TrimSpace(req.BuiltWTxID));
  t.Memo = req.Memo;
  const uint64_t vw = status.is_object() ? store::asUint64(status.value("vweight", json::Value())) : 0;
  t.VWeight = vw != 0 ? vw : req.BuiltVWeight;
  t.State = deriveTransferState(status);
  // The most specific text wins: location, then state, then the bare accepted flag. A status with
  // state "mempool" and accepted true is stored as "mempool"; with none of them the field stays
  // empty.
  if (std::string loc = json::StringMember(status, "location"); !loc.empty()) {
    t.LastStatus = loc;
  } else if (std::string st = json::StringMember(status, "state"); !st.empty()) {
    t.LastStatus = st;
  } else if (acceptedMember(status)) {
    t.LastStatus = "accepted";
  }
  t.LastError = json::StringMember(status, "reason");
  t.ClientAssertedToAddress = t.ToAddress;
  t.ClientAssertedAmount = req.Amount;
  t.ChainVerifiedRecipientAmount = false;
  t.TransferIntentID = std::string(TrimSpace(req.IntentID));
  t.TransferIntentHash = std::string(TrimSpace(req.IntentHash));
  t.PrivacyTxIntentBinding = "server_preapproved_intent_only";
  t.CreatedAt = now;
  t.UpdatedAt = now;
  // This is the time of recording, not the time of the confirming block.
  if (t.State == store::kTransferConfirmed) t.ConfirmedAt = now;

  if (Status s = store_->CreateTransfer(t); !s) {
    // Another request may have recorded the same transaction meanwhile: answer the row that won.
    if (auto found = existing(key)) return *found;
    return Fail(s.error());
  }

  (void)EmitEvent(t.MerchantID, "transfer.created", "transfer", t.ID, PublicValue::Of(t));
  // Pending and sending share one follow-up event; a state outside the four tested here gets only
  // transfer.created. Event results are dropped because the row is already stored and a failed
  // event must not turn the record into an error.
  const std::string canonical = store::canonicalTransferState(t.State);
  const char* follow = nullptr;
  if (canonical == store::kTransferPending || canonical == store::kTransferSending) follow = "transfer.pending";
  if (canonical == store::kTransferConfirmed) follow = "transfer.confirmed";
  if (canonical == store::kTransferFailed) follow = "transfer.failed";
  if (follow != nullptr) (void)EmitEvent(t.MerchantID, follow, "transfer", t.ID, PublicValue::Of(t));
  return t;
}

// Failures are returned in the outcome's error. When only the recording fails, the status stays
// filled in, so the caller can still see what the node reported.
ClientRecordOutcome Service::RecordClientSignedTransferByTxID(std::string_view merchantID,
                                                              const ClientSignedTransferRecordRequest& req) {
  ClientRecordOutcome out;
  const std::string txidText(TrimSpace(req.BuiltTxID));
  if (txidText.empty()) {
    out.error = Error(ErrTxIDRequired);
    return out;
  }
  auto txid = rpcclient::ParseHex32(txidText);
  if (!txid) {
    out.error = txid.error();
    return out;
  }
  rpcclient::TxStatus st;
  if (Status s = rpc_->GetTxStatus(nodeCallContext(Context::Background()), *txid, st); !s) {
    out.error = s.error();
    return out;
  }
  out.status = txStatusToMap(st);
  // Gives the returned status a transaction ID as well, not just the recorded row; a blank one
  // counts as missing.
  if (TrimSpace(json::StringMember(out.status, "txid")).empty()) out.status["txid"] = txidText;
  auto t = recordClientSignedTransferSubmit(merchantID, req, out.status);
  if (!t) {
    out.error = t.error();
    return out;
  }
  out.transfer = std::move(*t);
  return out;
}

}  // namespace kwo::product::service
