// The places where the send hands over to flows that are not built yet: the split run, the start
// of an automatic preparation, and the quote. Each answers as its caller's fallback expects, so
// the send completes every claimed transfer row.
#include "product/service/service.h"

namespace kwo::product::service {

using store::PublicValue;

store::WorkflowOutcome Service::executeSplitPaymentUnlocked(const store::WalletRecord& /*w*/, store::Transfer parent,
                                                            const CreateTransferRequest& /*req*/,
                                                            std::string_view /*attemptID*/,
                                                            std::string_view /*groupID*/,
                                                            const std::vector<uint64_t>& /*parts*/,
                                                            uint64_t /*buildFee*/, double /*feeSafety*/,
                                                            uint64_t /*maxAutoFee*/,
                                                            const json::Value* /*recentFeeStats*/) {
  parent.State = std::string(store::kTransferFailed);
  parent.LastError = std::string(ErrSplitUnavailable.text);
  parent.UpdatedAt = clock_->Now();
  if (Status s = store_->CompleteTransfer(parent); !s) return {parent, std::nullopt, s.error()};
  (void)EmitEvent(parent.MerchantID, "transfer.failed", "transfer", parent.ID, PublicValue::Of(parent));
  return {parent, std::nullopt, Error(ErrSplitUnavailable)};
}

Result<json::Value> Service::startAutoPreparation(const store::WalletRecord& /*w*/, store::Transfer& /*t*/,
                                                  uint64_t /*manualFee*/, const Error& /*buildErr*/) {
  return Fail(ErrAutoPreparationUnavailable);
}

// Looks the preparing transfer up without advancing it: under the caller's lease an advance could
// only run nested in that lease, and nothing advances a preparation yet.
Result<std::optional<store::Transfer>> Service::recoverPreparationIfNeeded(std::string_view merchantID,
                                                                           std::string_view walletID,
                                                                           std::string_view excludeID,
                                                                           const store::WorkflowLease* /*held*/) {
  const std::vector<store::Transfer> all = KWO_TRY(store_->ListTransfers(merchantID));
  for (const store::Transfer& t : all) {
    if (t.WalletID == walletID && t.ID != excludeID &&
        store::canonicalTransferState(t.State) == store::kTransferPreparing) {
      return std::optional<store::Transfer>(t);
    }
  }
  return std::optional<store::Transfer>();
}

std::optional<json::Value> Service::buildRecentFeeStats(std::string_view /*merchantID*/) { return std::nullopt; }

Result<SendQuoteView> Service::quoteForSend(std::string_view /*merchantID*/, const CreateTransferRequest& /*req*/,
                                            const store::WorkflowLease* /*lease*/) {
  return Fail(ErrQuoteUnavailable);
}

}  // namespace kwo::product::service
