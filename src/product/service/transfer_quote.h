// The transfer quote: the preview of a server-side transfer before it is sent. It syncs the
// wallet, asks the node for its fee estimate, lets the ring wallet quote the transfer by trial
// builds (each released again), applies the fee sanity rule and the vweight policy, works out a
// split or a wallet preparation where one helps, and classifies the result for the console.
// Nothing is written but the wallet sync's status event and what the active-preparation check
// advances.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "product/store/transfer.h"
#include "product/store/workflow.h"
#include "rpcclient/client.h"
#include "wallet/preparation.h"

namespace kwo::product::service {

class Service;

inline const ErrorId ErrToAddressRequired{"to_address required"};
inline const ErrorId ErrTransferAmountRequired{"amount required"};

inline constexpr int kMemoMaxBytes = 240;
inline constexpr uint64_t kSoftVWeight = 8000000;
inline constexpr uint64_t kDefaultHardVWeight = 75000000;
inline constexpr uint64_t kSplitPartAmount = 300000000000;
inline constexpr std::string_view kVWeightPolicyText =
    "soft=8000000 warning only; hard=75000000 node rejection; miner must not reject by soft cap; fee charged by "
    "actual vweight relay floor";
inline constexpr std::string_view kPolicyVWeightError = "policy_vweight: tx vweight exceeds hard cap";

// The body of the quote and create routes.
struct CreateTransferRequest {
  std::string WalletID;        // "wallet_id"
  std::string ToAddress;       // "to_address"
  uint64_t Amount = 0;         // "amount"
  std::string FeeMode;         // "fee_mode"
  uint64_t ManualFee = 0;      // "manual_fee"
  double FeeSafety = 0;        // "fee_safety"
  uint64_t MaxAutoFee = 0;     // "max_auto_fee"
  std::string IdempotencyKey;  // "idempotency_key"
  std::string Memo;            // "memo"
};
// Lenient as the other request records: unknown members ignored, missing or null members empty,
// a member of the wrong type or a body that is no object "bad json".
Result<CreateTransferRequest> DecodeCreateTransferRequest(std::string_view body);

struct TransferQuote {
  std::string WalletID;
  std::optional<json::Value> WalletStatus;
  std::string ToAddress;
  uint64_t Amount = 0;
  std::string FeeMode;
  uint64_t ManualFee = 0;
  double FeeSafety = 0;
  uint64_t MaxAutoFee = 0;
  uint64_t BalanceAvailable = 0;
  int64_t SpendableOutputs = 0;
  int64_t PendingOutgoing = 0;
  int64_t FrozenOutputs = 0;
  std::string Memo;
  int64_t MemoBytes = 0;
  int64_t MemoMaxBytes = 0;
  uint64_t EstimatedFee = 0;
  uint64_t EstimatedTotal = 0;
  uint64_t VWeight = 0;
  uint64_t PolicySoftVWeight = 0;
  uint64_t PolicyMaxVWeight = 0;
  uint64_t PolicyHardVWeight = 0;
  std::string PolicyVWeightWarning;
  bool HighWeightTransfer = false;
  std::string VWeightPolicy;
  std::string PolicyVWeightError;
  uint64_t Need = 0;
  uint64_t Have = 0;
  bool CanSend = false;
  std::string BlockingReason;
  std::string RawError;
  std::optional<json::Value> EstimateFeeRaw;
  std::optional<json::Value> RecentNormalFee;
  std::string FeeWarning;
  uint64_t RawEstimatedFee = 0;
  uint64_t FeeFallbackFee = 0;
  bool FeeFallbackApplied = false;
  std::string StatusCode;
  std::string StatusTitle;
  std::string StatusDetail;
  int64_t InputCount = 0;
  int64_t OutputCount = 0;
  int64_t RingSize = 0;
  uint64_t BaseWeight = 0;
  uint64_t RingCost = 0;
  uint64_t CostToWeight = 0;
  std::string SelectionHint;
  std::string VWeightReason;
  bool AutoPreparationPossible = false;
  std::string AutoPreparationDetail;
  std::optional<wallet::PreparationPlan> AutoPreparationPlan;
  bool AutoPreparationAutoSend = false;
  uint64_t EstimatedPreparationFee = 0;
  uint64_t EstimatedWorkflowFee = 0;
  uint64_t EstimatedWorkflowTotal = 0;
  uint64_t MaxPreparationFee = 0;
  uint64_t MaxWorkflowFee = 0;
  bool HighFeeOverridePossible = false;
  bool FeeMayShrinkAfterPreparation = false;
  bool ReauthRequired = false;
  std::string ReauthReason;
  int64_t ReauthMaxAgeSec = 0;
  bool SplitPaymentPossible = false;
  std::vector<uint64_t> SplitPaymentPlan;
};
// Members in field order, the "omitted when empty" ones left out when empty, false or zero.
json::Value TransferQuoteJSON(const TransferQuote& q);

// Sets StatusCode, StatusTitle and StatusDetail: the first matching row of seven.
void applyQuoteStatus(TransferQuote* q);

// The parts of a split payment: full parts in order, the remainder last; empty when the amount
// needs no split, and empty (before anything is allocated) when it is above maxAmount, the most any
// send can carry, so a plan never holds more parts than that amount needs.
std::vector<uint64_t> splitPaymentParts(uint64_t amount, uint64_t maxAmount);
// The input cap of a preparation for a transfer of inputs inputs at vweight against max.
int preparationInputCap(int64_t inputs, uint64_t vweight, uint64_t max);
// Fills the preparation fields of q from plan.
void attachPreparationPlan(TransferQuote* q, const wallet::PreparationPlan& plan);

// The merchant's recent fee statistics from one query of the store; none without a sample or when
// the store fails.
std::optional<json::Value> buildRecentFeeStats(Service& svc, std::string_view merchantID);

// Progress of a preparation workflow, for the longer form of the active-preparation message.
struct PreparationProgress {
  int64_t Stage = 0;
  std::string LastPreparationTxID;
  int64_t LastPreparationSentAtUnix = 0;
};
struct ActivePreparation {
  store::Transfer Transfer;
  std::optional<PreparationProgress> Progress;
};
// The message that an active preparation gives a quote; now in Unix seconds.
std::string activePreparationMessage(const ActivePreparation& a, double nowUnix);

// Finds (and may advance) a transfer of the wallet in a preparation state; held is the caller's
// wallet lease when it has one, so that the check never waits on it.
using ActivePreparationFinder = std::function<std::optional<ActivePreparation>(
    std::string_view merchantID, std::string_view walletID, const store::WorkflowLease* held)>;

// The quote as Service::QuoteTransfer makes it, with the active-preparation check handed in.
Result<TransferQuote> quoteTransferWith(Service& svc, std::string_view merchantID, const CreateTransferRequest& req,
                                        const ActivePreparationFinder& findActive,
                                        const store::WorkflowLease* held = nullptr);

}  // namespace kwo::product::service
