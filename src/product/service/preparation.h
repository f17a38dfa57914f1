// The automatic preparation workflow of a transfer the node's weight policy blocks: the stored
// workflow record (kept in the transfer's preparation job rows, never only in memory), what one
// consolidation stage returns, and the plain helpers that the workflow, the quote and the wallet
// maintenance share. The Service methods that drive it are in preparation_stage.cpp,
// preparation_advance.cpp and wallet_maintenance.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "product/store/public_value.h"
#include "product/store/transfer.h"
#include "wallet/preparation.h"

namespace kwo::product::service {

inline const ErrorId ErrEmptyWorkflow{"empty workflow"};
inline const ErrorId ErrWorkflowNotObject{"workflow is not a JSON object"};
inline const ErrorId ErrWorkflowMember{"workflow member has the wrong type"};
inline const ErrorId ErrNilTransferOrWallet{"nil transfer or wallet"};
inline const ErrorId ErrNilWalletTransfer{"nil wallet/transfer"};
inline const ErrorId ErrPreparingWalletNotFound{"wallet not found for preparing transfer"};
inline const ErrorId ErrRepeatedKeyImageConflicts{
    "automatic wallet preparation hit repeated duplicate key image conflicts"};

inline constexpr std::string_view kPrepareSendVersion = "auto-prepare-send-v2";
inline constexpr std::string_view kMaintenanceVersion = "wallet-maintenance-v40";

// How long a stage may stay unconfirmed (or unanswerable) before it counts as trouble.
inline constexpr int64_t kPreparationGraceSeconds = 45;
// Consecutive trouble tolerated; the next one fails the transfer.
inline constexpr int64_t kPreparationMaxRetries = 3;

// The workflow of a preparing transfer (or of one maintenance stage). Members in JSON order.
struct autoPreparationWorkflow {
  std::string Version;
  std::string FinalToAddress;
  uint64_t FinalAmount = 0;  // 0: a maintenance workflow
  std::string FinalMemo;
  std::string FeeMode;
  uint64_t ManualFee = 0;
  double FeeSafety = 0;
  uint64_t MaxAutoFee = 0;
  int64_t Stage = 0;
  std::string LastPreparationTxID;
  uint64_t LastPreparationFee = 0;
  uint64_t LastPreparationVWeight = 0;
  int64_t LastPreparationInputs = 0;
  int64_t LastPreparationSentAt = 0;  // Unix seconds
  int64_t StageRetryCount = 0;
  int64_t SelectionSkip = 0;
  uint64_t MaxPreparationFee = 0;
  uint64_t MaxWorkflowFee = 0;  // shown only
  friend bool operator==(const autoPreparationWorkflow&, const autoPreparationWorkflow&) = default;
};

// The JSON text: members in field order, the optional ones left out when empty or 0.
std::string marshalPreparationWorkflow(const autoPreparationWorkflow& w);
// Trims and parses; unknown members are ignored, a null member leaves the field empty, a member
// of the wrong type (or a number its field cannot hold) is an error. "empty workflow" for blank
// text.
Result<autoPreparationWorkflow> unmarshalPreparationWorkflow(std::string_view text);

// Whether the trimmed, lower-cased state is "preparing".
bool isPreparationState(std::string_view state);
// The input cap of a stage for a build of inputs inputs at vweight against max: 8 without inputs;
// inputs (at most 8) without both weights; else floor(inputs x max / vweight x 0.85) within
// [2, min(inputs, 16)], clamped before it becomes an integer so that no figure overflows.
int suggestPreparationInputCap(int64_t inputs, uint64_t vweight, uint64_t max);
// The same from a build error's text ("vweight=N max=M inputs=K"); 8 when it names no numbers.
int preparationInputCapFromError(std::string_view buildError);
// The first 12 characters of the trimmed id (all of it when shorter).
std::string shortTxid(std::string_view txid);
// A count of the wallet status map: integers as they are (saturating into 64 signed bits), a
// double cut toward zero; a missing key or another type 0.
int64_t walletStatusCount(const json::Value& status, std::string_view key);
uint64_t defaultNonZeroUint64(uint64_t value, uint64_t fallback);
// The largest ladder amount (20 to 5,000 coins) at most both balance and target; when none is,
// the smaller of the two.
uint64_t bucketizeMaintenanceTarget(uint64_t balance, uint64_t target);
// The sum without wrapping (the largest value on overflow); times and fee caps use it.
int64_t saturatingAddInt64(int64_t a, int64_t b);

// What one stage returns. On failure Err is set and SelectionSkip is the skip reached so far; the
// rest is empty.
struct PreparationStageOutcome {
  Hash32 TxID{};
  std::string RawTxHex;
  wallet::PreparationPlan Plan;
  json::Value TxStatus;  // the broadcast status map
  int64_t SelectionSkip = 0;
  std::optional<Error> Err;
  bool ok() const { return !Err.has_value(); }
};

// The payload of "transfer.preparing": {"transfer", "preparation_plan", "tx_status"}.
store::PublicValue preparationEventPayload(const store::Transfer& t, const wallet::PreparationPlan& plan,
                                           const json::Value& txStatus);

}  // namespace kwo::product::service
