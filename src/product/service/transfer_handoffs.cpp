// The place where the send hands over to a flow that is not built yet: the start of an automatic
// preparation. It answers as its caller's fallback expects, so the send completes every claimed
// transfer row.
#include "product/service/service.h"

namespace kwo::product::service {

Result<json::Value> Service::startAutoPreparation(const store::WalletRecord& /*w*/, store::Transfer& /*t*/,
                                                  uint64_t /*manualFee*/, const Error& /*buildErr*/) {
  return Fail(ErrAutoPreparationUnavailable);
}

}  // namespace kwo::product::service
