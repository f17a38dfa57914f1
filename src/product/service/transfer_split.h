// Split payments and the follow-up of sent transfers (transfer_split.cpp, transfer_refresh.cpp):
// their refusals and the last-status words a split parent carries.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace kwo::product::service {

inline const ErrorId ErrInvalidSplitPayment{"invalid split payment request"};
inline const ErrorId ErrNilSplitParent{"nil split parent"};
inline const ErrorId ErrTransferNotFound{"transfer not found"};
inline const ErrorId ErrTransferNotOwned{"transfer not owned by merchant"};
inline const ErrorId ErrOnlyQueuedOrPreparingCancel{"only queued/preparing transfers can be canceled"};
inline const ErrorId ErrWalletNotFoundForTransfer{"wallet not found for transfer"};

// The last status of a split parent whose run or refresh failed.
inline constexpr std::string_view kSplitChildBuildFailed = "split-child-build-failed";
inline constexpr std::string_view kSplitChildReservationFailed = "split-child-reservation-failed";
inline constexpr std::string_view kSplitChildBroadcastFailed = "split-child-broadcast-failed";
inline constexpr std::string_view kSplitChildFailed = "split-child-failed";
// Whether a failed parent's last status says children may have gone out before it failed.
bool isSplitRunFailure(std::string_view lastStatus);

// A pending transfer the node does not see is resent at most this often and this many times, and
// given up this long after its creation.
inline constexpr std::chrono::seconds kRebroadcastInterval{60};
inline constexpr int64_t kMaxRebroadcastAttempts = 24;
inline constexpr std::chrono::seconds kPendingTransferTTL{7200};
// How long the status read after a resend may take.
inline constexpr std::chrono::seconds kRebroadcastStatusTimeout{20};
// A transfer still "queued" without a transaction this long after creation was cut off before its
// build (the send finishes its claim within seconds).
inline constexpr std::chrono::seconds kInterruptedClaimAge{1800};

}  // namespace kwo::product::service
