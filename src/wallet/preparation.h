// Consolidation self-sends ("preparations"). A transfer spends one input, so a payment larger than
// every single output needs several outputs combined first into one new output at the wallet's own
// ring address, worth their sum less the fee. This module chooses which outputs to combine for a
// target amount, builds trial self-sends with the automatic fee, scores them and keeps the best.
//
// Whether a chosen set can be spent is the transfer builder's decision: it takes exactly one
// proof-spendable input, so a set of two or more such outputs is refused and the planner reports
// that no batch fits. That rule belongs to the builder and is not bent here.
//
// Trials freeze their inputs in the wallet database while they exist; every trial the planner does
// not keep is released again by its txid, so after a plan only the returned transaction's inputs
// stay frozen, and after a dry run none do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "rpcclient/client.h"
#include "wallet/send.h"
#include "wallet/store/store.h"
#include "wire/xolun/native_tx.h"

namespace kwo::wallet {

inline const ErrorId ErrPreparationNotEnoughOutputs{"not enough spendable outputs for preparation"};
inline const ErrorId ErrPreparationNoBatch{"no preparation batch fits current policy"};
inline const ErrorId ErrPreparationNeedTwo{"need at least two outputs for preparation"};
inline const ErrorId ErrPreparationSumZero{"selected outputs sum to zero"};
inline const ErrorId ErrPreparationSumOverflow{"selected outputs total overflows"};
// Carries "selected outputs total %d is too small for fee %d".
inline const ErrorId ErrPreparationFeeTooLarge{"selected outputs total is too small for fee"};
inline const ErrorId ErrPreparationNoConverge{"unable to converge auto-fee for preparation"};
// Carries "policy_vweight: tx vweight too high (vweight=%d max=%d inputs=%d strategy=%s)".
inline const ErrorId ErrPreparationVWeight{"policy_vweight: tx vweight too high"};

// The selection hint every preparation build records.
inline constexpr std::string_view kPreparationSelectionHint = "auto-prepare-largest-first";
// The search looks at no more than this many of the largest outputs, and combines no more than
// kPreparationMaxInputs of them.
inline constexpr size_t kPreparationSearchWindow = 24;
inline constexpr int kPreparationMaxInputs = 8;
inline constexpr int kPreparationDefaultInputs = 4;
// A self-send builds at most this many trials before its fee must have settled.
inline constexpr int kPreparationMaxTrials = 4;

// The summary of one preparation. Its JSON leaves out every member that is zero or empty.
struct PreparationPlan {
  int64_t SelectedInputCount = 0;  // "selected_input_count"
  uint64_t SelectedAmount = 0;     // "selected_amount"
  uint64_t EstimatedFee = 0;       // "estimated_fee"
  uint64_t EstimatedOutput = 0;    // "estimated_output": SelectedAmount - EstimatedFee
  uint64_t VWeight = 0;            // "vweight"
  uint64_t PolicyMaxVWeight = 0;   // "policy_max_vweight": 0 when the node gives none
  std::string SelectionHint;       // "selection_hint"
  std::string VWeightReason;       // "vweight_reason"
  friend bool operator==(const PreparationPlan&, const PreparationPlan&) = default;
};
json::Value PreparationPlanJSON(const PreparationPlan& p);

// A prepared self-send: its inputs are frozen and tracked under TxID until it is submitted or the
// caller releases the txid.
struct PreparedSelfSend {
  Hash32 TxID{};
  wire::XolunNativeTxV1 Tx;
  PreparationPlan Plan;
};

// The wallet operations a preparation is made of, handed in so that the planning can be exercised
// without proofs. DefaultPreparationOps binds them to the wallet's send builder.
struct PreparationOps {
  // A build of exactly these outputs: (client, wallet directory, recipient, amount, fee, memo,
  // outputs, selection hint); as BuildXolunNativeFromWalletRPCWithMemoSelected.
  std::function<BuiltSend(rpcclient::Client*, const std::string&, const std::string&, uint64_t, uint64_t,
                          const std::string&, const std::vector<store::OwnedOutput>&, const std::string&)>
      Build;
  // The automatic fee of a built transaction; as EstimateAutoFeeForTxDetailed.
  std::function<Result<AutoFeeDiagnostics>(rpcclient::Client*, const wire::XolunNativeTxV1*, double)> Estimate;
  // A fresh "estimatefee" reply for the sanity cap of a suggestion; none when the node does not
  // answer (the suggestion then stands).
  std::function<std::optional<rpcclient::EstimateFeeResult>(rpcclient::Client*)> Recheck;
  // Releases the inputs a txid froze; as ClearRingWalletFrozenForTx.
  std::function<Status(const std::string&, const Hash32&)> Release;
};
PreparationOps DefaultPreparationOps();

// Plans a preparation for targetAmount (0 = none) and returns the best trial with its inputs still
// frozen. inputCapHint <= 0 means 4; more than 8 means 8. selectionSkip rotates the candidate order
// so a retry after a failed preparation gets another combination. recentFeeStats may be null; only
// its "median_fee" is read.
Result<PreparedSelfSend> PlanAutoPreparationRPC(rpcclient::Client* client, const std::string& walletDir,
                                                uint64_t targetAmount, double safety, uint64_t maxAutoFee,
                                                int inputCapHint, int selectionSkip,
                                                const json::Value* recentFeeStats,
                                                const PreparationOps& ops = DefaultPreparationOps());

// The same planning as a dry run: the plan of the best trial, with every trial released.
Result<PreparationPlan> CanPrepareWalletRPC(rpcclient::Client* client, const std::string& walletDir,
                                            uint64_t targetAmount, double safety, uint64_t maxAutoFee,
                                            int inputCapHint, const json::Value* recentFeeStats,
                                            const PreparationOps& ops = DefaultPreparationOps());

// A self-send of exactly these outputs with the automatic fee: a first trial at fee 0 measures the
// transaction, later trials use the node's suggestion until it settles (at most four trials).
// Discarded trials are released; the final one too unless keepFrozen.
Result<PreparedSelfSend> prepareSelectedSelfSendRPC(rpcclient::Client* client, const std::string& walletDir,
                                                    const std::vector<store::OwnedOutput>& outputs, double safety,
                                                    uint64_t maxAutoFee, bool keepFrozen,
                                                    const json::Value* recentFeeStats,
                                                    const PreparationOps& ops = DefaultPreparationOps());

// The score of a plan for the amount it aimed at (lower is better): its fee, what it falls short of
// want when a target was given, 1000 per input and an eighth of any overshoot, in unsigned 64-bit
// integers.
uint64_t preparationPlanCost(const PreparationPlan& p, uint64_t want, bool targetGiven);

// Amounts worth trying to gather for a target, largest first, without zeros or repeats; empty for
// a target of 0.
std::vector<uint64_t> preparationCandidateTargets(const std::vector<store::OwnedOutput>& spendable,
                                                  uint64_t targetAmount, int maxInputs);

// The fewest of the 24 largest outputs (then the smallest sum among those) that reach need, with
// no more than maxInputs of them; when none reaches it, the list's first outputs up to maxInputs,
// if there are at least two. Empty without outputs or with maxInputs <= 1. selectionSkip > 0
// rotates the sorted list left by that many places (modulo its length) first.
std::vector<store::OwnedOutput> chooseTargetedPreparationOutputs(const std::vector<store::OwnedOutput>& outputs,
                                                                 uint64_t need, int maxInputs, int selectionSkip);

}  // namespace kwo::wallet
