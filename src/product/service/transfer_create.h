// The server-side send of a merchant's transfer (Service::CreateTransfer, in transfer_create.cpp):
// its own refusals. The request and the split rule are the quote's (transfer_quote.h).
#pragma once

#include "base/error.h"

namespace kwo::product::service {

inline const ErrorId ErrAmountAboveMaxMoney{"amount exceeds maximum money"};
inline const ErrorId ErrAmountAboveBalance{"amount exceeds wallet balance"};
inline const ErrorId ErrSplitUnavailable{"split payments are not available yet"};
inline const ErrorId ErrAutoPreparationUnavailable{"automatic preparation is not available yet"};

}  // namespace kwo::product::service
