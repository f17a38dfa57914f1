// Preparation planning and the self-send of chosen outputs.
#include "wallet/preparation.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/checked.h"
#include "base/gofmt.h"
#include "wallet/ringwallet.h"
#include "wallet/sent.h"

namespace kwo::wallet {
namespace {

// Drops a trial nobody keeps. A failed release leaves its inputs frozen and tracked under the
// txid, where the sent-transaction refresh finds them; the preparation's own outcome stands.
void release(const PreparationOps& ops, const std::string& walletDir, const Hash32& txid) {
  // A zero txid means the build got no transaction to track, so there is nothing to free.
  if (txid == Hash32{}) return;
  (void)ops.Release(walletDir, txid);
}

Result<std::vector<store::OwnedOutput>> readSpendable(const std::string& walletDir) {
  auto w = KWO_TRY(OpenRingSQLite(walletDir));
  auto spendable = w.Store->ListSpendable();
  // The store is closed before the listing is returned, whether or not the listing succeeded.
  w.Store->Close();
  return spendable;
}

bool sharesInput(const std::vector<store::OwnedOutput>& a, const std::vector<store::OwnedOutput>& b) {
  std::unordered_set<uint64_t> in;
  for (const auto& o : a) in.insert(o.GIDX);
  return std::any_of(b.begin(), b.end(), [&](const store::OwnedOutput& o) { return in.count(o.GIDX) != 0; });
}

// A build tracks only the outputs it froze itself, so a winner that shares inputs with the plan it
// displaced had those tracked under the displaced txid alone, and releasing that txid unfroze them.
// Freezes all of the winner's inputs again and tracks them under its own txid, so the returned
// transaction holds its inputs and a release of its txid frees all of them.
Status reclaimInputs(const std::string& walletDir, const Hash32& txid, const std::vector<store::OwnedOutput>& inputs) {
  auto w = KWO_TRY(OpenRingSQLite(walletDir));
  Status st = [&]() -> Status {
    // A failure here returns from the lambda and not from the function, so the store is still
    // closed below.
    for (const auto& o : inputs) KWO_TRY(w.Store->MarkFrozen(o.GIDX));
    return w.Store->RecordSentInputs(txid, inputs);
  }();
  w.Store->Close();
  return st;
}

}  // namespace

// Ranks plans, lower being better. A shortfall counts in full, but only when the caller named a
// target; an excess counts an eighth, and each input adds 1000. With a wanted 1000000, a fee of
// 5000 and 3 inputs, an output of 900000 costs 108000 and one of 1080000 costs 18000.
uint64_t preparationPlanCost(const PreparationPlan& p, uint64_t want, bool targetGiven) {
  uint64_t cost = p.EstimatedFee;
  if (targetGiven && p.EstimatedOutput < want) cost += want - p.EstimatedOutput;
  cost += 1000 * uint64_t(p.SelectedInputCount);
  if (p.EstimatedOutput > want) cost += (p.EstimatedOutput - want) / 8;
  return cost;
}

json::Value PreparationPlanJSON(const PreparationPlan& p) {
  json::Value j = json::Value::object();
  if (p.SelectedInputCount != 0) j["selected_input_count"] = p.SelectedInputCount;
  if (p.SelectedAmount != 0) j["selected_amount"] = p.SelectedAmount;
  if (p.EstimatedFee != 0) j["estimated_fee"] = p.EstimatedFee;
  if (p.EstimatedOutput != 0) j["estimated_output"] = p.EstimatedOutput;
  if (p.VWeight != 0) j["vweight"] = p.VWeight;
  if (p.PolicyMaxVWeight != 0) j["policy_max_vweight"] = p.PolicyMaxVWeight;
  if (!p.SelectionHint.empty()) j["selection_hint"] = p.SelectionHint;
  if (!p.VWeightReason.empty()) j["vweight_reason"] = p.VWeightReason;
  return j;
}

// Sends the chosen outputs back to the wallet's own address as one output, raising the fee from 0
// until it covers the suggestion. A failure releases the current trial. On success the inputs stay
// frozen only when keepFrozen is set; otherwise the returned transaction no longer holds them.
Result<PreparedSelfSend> prepareSelectedSelfSendRPC(rpcclient::Client* client, const std::string& walletDir,
                                                    const std::vector<store::OwnedOutput>& outputs, double safety,
                                                    uint64_t maxAutoFee, bool keepFrozen,
                                                    const json::Value* recentFeeStats, const PreparationOps& ops) {
  if (client == nullptr) return Fail(rpcclient::ErrNilClient);
  if (outputs.size() < 2) return Fail(ErrPreparationNeedTwo);
  const RingWalletConfig cfg = KWO_TRY(LoadRingWallet(RingWalletPath(walletDir)));

  uint64_t total = 0;
  for (const auto& o : outputs) {
    auto sum = CheckedAdd(total, o.Amount);
    if (!sum) return Fail(ErrPreparationSumOverflow);
    total = *sum;
  }
  if (total == 0) return Fail(ErrPreparationSumZero);

  const std::string hint(kPreparationSelectionHint);
  uint64_t fee = 0;
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kPreparationMaxTrials) return Fail(ErrPreparationNoConverge);
    // Keeps total - fee above zero, since the unsigned difference would otherwise wrap into an
    // enormous amount.
    if (fee >= total) {
      return Fail(Error(ErrPreparationFeeTooLarge,
                        Sprintf("selected outputs total %d is too small for fee %d", total, fee)));
    }
    BuiltSend built = ops.Build(client, walletDir, cfg.Address, total - fee, fee, "", outputs, hint);
    if (!built.ok()) {
      release(ops, walletDir, built.TxID);
      return Fail(*built.Err);
    }
    auto figures = ops.Estimate(client, &*built.Tx, safety);
    if (!figures) {
      release(ops, walletDir, built.TxID);
      return Fail(std::move(figures).error());
    }

    // The plan describes the trial just built, with the fee it really pays and not the fee
    // suggested for the next one.
    PreparationPlan plan;
    plan.SelectedInputCount = int64_t(outputs.size());
    plan.SelectedAmount = total;
    plan.EstimatedFee = fee;
    plan.EstimatedOutput = total - fee;
    plan.VWeight = figures->VWeight;
    plan.PolicyMaxVWeight = figures->PolicyMaxVWeight;
    plan.VWeightReason = figures->VWeightReason;
    plan.SelectionHint = hint;

    if (plan.PolicyMaxVWeight != 0 && plan.PolicyMaxVWeight < plan.VWeight) {
      release(ops, walletDir, built.TxID);
      return Fail(Error(ErrPreparationVWeight,
                        Sprintf("policy_vweight: tx vweight too high (vweight=%d max=%d inputs=%d strategy=%s)",
                                plan.VWeight, plan.PolicyMaxVWeight, outputs.size(), hint)));
    }

    uint64_t suggestion = figures->SuggestedFee;
    // A second estimate is weighed together with the recent fee statistics, and it can only lower
    // the suggestion. If the node does not answer this time, the first suggestion stands.
    if (auto est = ops.Recheck(client)) {
      const SaneFee sane = saneSuggestedAutoFeeLocal(*est, suggestion, figures->VWeight, safety, recentFeeStats);
      if (sane.Lowered) suggestion = sane.Fee;
    }
    if (suggestion == 0) {
      release(ops, walletDir, built.TxID);
      return Fail(ErrZeroAutoFee);
    }
    if (maxAutoFee != 0 && maxAutoFee < suggestion) {
      release(ops, walletDir, built.TxID);
      return Fail(autoFeeExceeds(suggestion, maxAutoFee));
    }
    // The first trial pays 0 and is never kept. With a total of 1000000 and a suggestion of 4000,
    // the second trial pays 4000 and returns 996000; it is accepted if the new suggestion is 4000
    // or less.
    if (fee != 0 && fee >= suggestion) {
      if (!keepFrozen) release(ops, walletDir, built.TxID);
      return PreparedSelfSend{built.TxID, std::move(*built.Tx), std::move(plan)};
    }
    // The first trial only measured the transaction, or the node now asks for more.
    release(ops, walletDir, built.TxID);
    fee = suggestion;
  }
}

// Tries several target amounts and keeps the cheapest plan by preparationPlanCost. At most one
// winner is held at a time, and it is returned with its inputs frozen, so the caller has to send
// it or release its txid.
Result<PreparedSelfSend> PlanAutoPreparationRPC(rpcclient::Client* client, const std::string& walletDir,
                                                uint64_t targetAmount, double safety, uint64_t maxAutoFee,
                                                int inputCapHint, int selectionSkip,
                                                const json::Value* recentFeeStats, const PreparationOps& ops) {
  // The list is read once, before any trial freezes an output. Later selections can therefore pick
  // outputs the current best already holds, which is why overlaps are handled below.
  const std::vector<store::OwnedOutput> spendable = KWO_TRY(readSpendable(walletDir));
  if (spendable.size() < 2) return Fail(ErrPreparationNotEnoughOutputs);
  // A hint of 0 or less means the default number of inputs, and a larger hint is cut to the
  // maximum.
  const int cap = inputCapHint <= 0 ? kPreparationDefaultInputs : std::min(inputCapHint, kPreparationMaxInputs);

  std::vector<uint64_t> targets = preparationCandidateTargets(spendable, targetAmount, cap);
  // Without candidates there is still one target to try: the caller's amount, or the amount of the
  // first spendable output.
  if (targets.empty()) targets = {targetAmount != 0 ? targetAmount : spendable.front().Amount};

  std::optional<PreparedSelfSend> best;
  std::vector<store::OwnedOutput> bestInputs;
  uint64_t bestCost = std::numeric_limits<uint64_t>::max();
  std::unordered_set<uint64_t> tried;
  for (uint64_t want : targets) {
    // Zero and repeated targets are skipped, as a repeat would build the same trials again.
    if (want == 0 || !tried.insert(want).second) continue;
    for (int k = 2; k <= cap; ++k) {
      auto selection = chooseTargetedPreparationOutputs(spendable, want, k, selectionSkip);
      if (selection.size() < 2) continue;
      // A failed trial has released its own inputs; another k may still fit.
      auto trial = prepareSelectedSelfSendRPC(client, walletDir, selection, safety, maxAutoFee, true,
                                              recentFeeStats, ops);
      if (!trial) continue;
      const uint64_t cost = preparationPlanCost(trial->Plan, want, targetAmount != 0);
      // At equal cost the plan that returns the larger output wins.
      const bool wins = !best || cost < bestCost ||
                        (cost == bestCost && trial->Plan.EstimatedOutput > best->Plan.EstimatedOutput);
      if (wins) {
        const bool displaced = best.has_value();
        // The release must come before the reclaim. In the other order, releasing the old txid
        // would unfreeze shared inputs that the new winner had just taken over.
        if (displaced) release(ops, walletDir, best->TxID);
        if (displaced && sharesInput(bestInputs, selection)) {
          if (auto st = reclaimInputs(walletDir, trial->TxID, selection); !st) {
            // The displaced plan is already gone at this point, so releasing the new one as well
            // leaves no plan holding inputs when the error is returned.
            release(ops, walletDir, trial->TxID);
            return Fail(std::move(st).error());
          }
        }
        best = std::move(*trial);
        bestInputs = std::move(selection);
        bestCost = cost;
      } else {
        // The loser tracks just the outputs it froze itself, so releasing it does not free inputs
        // that the best plan was already holding.
        release(ops, walletDir, trial->TxID);
      }
      // The smallest input count that gives a valid trial settles this target, whether that trial
      // won or lost; larger counts are tried only after failures.
      break;
    }
  }
  if (!best) return Fail(ErrPreparationNoBatch);
  return std::move(*best);
}

// Answers whether a preparation is possible by really building one. A success therefore freezes
// outputs for a while, and the release below frees them before the plan is returned.
Result<PreparationPlan> CanPrepareWalletRPC(rpcclient::Client* client, const std::string& walletDir,
                                            uint64_t targetAmount, double safety, uint64_t maxAutoFee,
                                            int inputCapHint, const json::Value* recentFeeStats,
                                            const PreparationOps& ops) {
  auto planned = PlanAutoPreparationRPC(client, walletDir, targetAmount, safety, maxAutoFee, inputCapHint, 0,
                                        recentFeeStats, ops);
  if (!planned) return Fail(std::move(planned).error());
  release(ops, walletDir, planned->TxID);
  return std::move(planned->Plan);
}

}  // namespace kwo::wallet
