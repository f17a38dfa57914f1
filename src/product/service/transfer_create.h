// The server-side send of a merchant's transfer: the request, the split rule, and the pieces of
// the quote that the send acts on. The flow itself (Service::CreateTransfer) is in
// transfer_create.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kwo::product::service {

inline const ErrorId ErrToAddressRequired{"to_address required"};
inline const ErrorId ErrTransferAmountRequired{"amount required"};
inline const ErrorId ErrAmountAboveMaxMoney{"amount exceeds maximum money"};
inline const ErrorId ErrAmountAboveBalance{"amount exceeds wallet balance"};
inline const ErrorId ErrSplitUnavailable{"split payments are not available yet"};
inline const ErrorId ErrAutoPreparationUnavailable{"automatic preparation is not available yet"};
inline const ErrorId ErrQuoteUnavailable{"transfer quote is not available yet"};

struct CreateTransferRequest {
  std::string WalletID{};        // "wallet_id"
  std::string ToAddress{};       // "to_address"
  uint64_t Amount = 0;           // "amount"
  std::string FeeMode{};         // "fee_mode"
  uint64_t ManualFee = 0;        // "manual_fee"
  double FeeSafety = 0;          // "fee_safety"
  uint64_t MaxAutoFee = 0;       // "max_auto_fee"
  std::string IdempotencyKey{};  // "idempotency_key"
  std::string Memo{};            // "memo"
};

// Amounts above this go out as several transactions.
inline constexpr uint64_t kSplitPartAmount = 300000000000;

// The parts of a split amount: whole parts first, the remainder last; empty at or below one part.
std::vector<uint64_t> splitTransferParts(uint64_t amount);

// What the send takes from the quote.
struct SendQuoteView {
  bool CanSend = false;
  bool AutoPreparationPossible = false;
  std::string BlockingReason;
  uint64_t EstimatedFee = 0;
};

}  // namespace kwo::product::service
