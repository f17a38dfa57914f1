// The wallet build of a send: one build at a manual fee, or the automatic convergence that builds
// at the node's suggested fee until a trial pays at least its own suggestion (at most five builds,
// four fee changes). Every trial that is not returned is released, so a failed build leaves none
// of the wallet's outputs frozen.
#include <optional>
#include <string>

#include "base/gofmt.h"
#include "base/hex.h"
#include "product/service/fee_policy.h"
#include "product/service/service.h"
#include "product/service/transfer_send.h"
#include "wallet/send.h"

namespace kwo::product::service {
namespace {

constexpr int kMaxFeeChanges = 4;

Error policyVWeightError(const wallet::AutoFeeDiagnostics& d) {
  return Error(ErrPolicyVWeight, Sprintf("policy_vweight: tx vweight too high (vweight=%d max=%d inputs=%d strategy=%s)",
                                         d.VWeight, d.PolicyMaxVWeight, d.InputCount, d.SelectionHint));
}

bool overPolicy(const wallet::AutoFeeDiagnostics& d) { return d.PolicyMaxVWeight > 0 && d.VWeight > d.PolicyMaxVWeight; }

}  // namespace

Result<WalletSendHold> Service::holdWalletSends(const std::string& walletDir) {
  return ringWallet_->HoldWalletSends(walletDir, Context::WithTimeout(Context::Background(), kWalletSendLockWait));
}

void Service::recordSending(const std::string& walletDir, const RingSendBuild& b, const std::string& to,
                            uint64_t amount, const std::string& memo, std::string idempotencyKey,
                            std::string_view lastStatus) {
  wallet::store::SentTransaction rec;
  rec.TxID = b.TxID;
  rec.RecipientAddress = to;
  rec.SentAmount = amount;
  rec.Fee = b.Fee;
  rec.RawTxHex = b.RawTxHex;
  rec.Memo = memo;
  rec.IdempotencyKey = std::move(idempotencyKey);
  rec.State = "sending";
  rec.LastStatus = std::string(lastStatus);
  (void)ringWallet_->RecordSentXolunNative(walletDir, rec);
}

Result<RingSendBuild> Service::buildRingSend(const std::string& walletDir, const std::string& to, uint64_t amount,
                                             uint64_t manualFee, double safety, uint64_t maxAutoFee,
                                             const std::string& memo, const json::Value* recentFeeStats) {
  RingWalletOps& w = *ringWallet_;
  rpcclient::Client* client = rpc_.get();
  auto release = [&](const Hash32& id) {
    (void)w.ClearRingWalletFrozenForTx(walletDir, id);  // bookkeeping: the next status refresh retries
  };
  auto build = [&](uint64_t fee) -> Result<wallet::BuiltSend> {
    wallet::BuiltSend b = w.BuildXolunNativeFromWalletRPCWithMemo(client, walletDir, to, amount, fee, memo);
    if (b.ok()) return b;
    if (b.TxID != Hash32{}) release(b.TxID);  // a txid that comes with an error is ours to release
    return Fail(*b.Err);
  };
  auto result = [](const wallet::BuiltSend& b, uint64_t fee, uint64_t vweight) {
    return RingSendBuild{b.TxID, HexEncode(b.Tx->SerializeFull()), fee, vweight};
  };
  // The last build is returned without comparing it with its own suggestion; only the policy
  // decides, and a diagnosis that fails reads as all zero.
  auto finalBuild = [&](uint64_t fee) -> Result<RingSendBuild> {
    wallet::BuiltSend b = KWO_TRY(build(fee));
    const wallet::AutoFeeDiagnostics d =
        w.EstimateAutoFeeForTxDetailed(client, &*b.Tx, safety).value_or(wallet::AutoFeeDiagnostics{});
    if (overPolicy(d)) {
      release(b.TxID);
      return Fail(policyVWeightError(d));
    }
    return result(b, fee, d.VWeight);
  };

  if (manualFee > 0) return finalBuild(manualFee);

  uint64_t fee = 0;
  std::optional<Hash32> previous;
  for (int changes = 0; changes < kMaxFeeChanges;) {
    if (previous) release(*previous);
    previous.reset();
    wallet::BuiltSend b = KWO_TRY(build(fee));
    auto d = w.EstimateAutoFeeForTxDetailed(client, &*b.Tx, safety);
    if (!d) {
      release(b.TxID);
      return Fail(d.error());
    }
    previous = b.TxID;
    if (overPolicy(*d)) {
      release(b.TxID);
      return Fail(policyVWeightError(*d));
    }
    uint64_t suggested = d->SuggestedFee;
    if (suggested == 0) {
      release(b.TxID);
      return Fail(ErrZeroAutoFeeSuggestion);
    }
    rpcclient::EstimateFeeResult est;
    if (rpc_->EstimateFee(nodeCallContext(Context::Background()), est)) {
      const SaneAutoFee sane = saneSuggestedAutoFee(est, suggested, d->VWeight, safety, recentFeeStats);
      if (sane.Applied) suggested = sane.Fee;
    }
    if (maxAutoFee > 0 && suggested > maxAutoFee) {
      release(b.TxID);
      return Fail(Error(wallet::ErrAutoFeeExceedsMax,
                        Sprintf("auto fee %d exceeds max-auto-fee %d", suggested, maxAutoFee)));
    }
    if (fee > 0 && fee >= suggested) return result(b, fee, d->VWeight);
    ++changes;
    fee = suggested;
  }
  if (previous) release(*previous);
  return finalBuild(fee);
}

}  // namespace kwo::product::service
