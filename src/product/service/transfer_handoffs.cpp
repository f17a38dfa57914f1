// The places where the send hands over to flows that are not built yet: the split run and the
// start of an automatic preparation. Each answers as its caller's fallback expects, so the send
// completes every claimed transfer row.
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

}  // namespace kwo::product::service
