// The server-side send of a merchant's transfer (Service::CreateTransfer, in transfer_create.cpp):
// its own refusals. The request and the split rule are the quote's (transfer_quote.h).
#pragma once

#include <cstdint>

#include "base/error.h"
#include "params/params.h"

namespace kwo::product::service {

inline const ErrorId ErrAmountAboveMaxMoney{"amount exceeds maximum money"};
inline const ErrorId ErrAmountAboveBalance{"amount exceeds wallet balance"};
inline const ErrorId ErrSplitUnavailable{"split payments are not available yet"};
inline const ErrorId ErrAutoPreparationUnavailable{"automatic preparation is not available yet"};

// Refuses an amount above the chain's maximum money ("amount %d exceeds maximum money %d"): no
// send can carry it, so neither a send nor a quote makes a plan for it.
Status amountWithinMaxMoney(const params::ChainParams& p, uint64_t amount);

}  // namespace kwo::product::service
