// Wallet maintenance: a wallet that collects customer payments consolidates its many small outputs
// ahead of a large payout, one preparation stage toward a round target at a time, recorded as a
// maintenance job. Started after receipts (a confirmed payment intent, the runtime pass), never by
// the merchant directly, and always under the wallet's workflow lease.
#include <array>
#include <utility>

#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "product/service/preparation.h"
#include "product/service/service.h"
#include "product/store/values.h"

namespace kwo::product::service {
namespace {

using store::PublicValue;

// Ascending order matters: the search in bucketizeMaintenanceTarget keeps the last step that fits.
// By the 25-coin figure of kMaintenanceFloor, the steps run from 20 to 5000 coins.
constexpr std::array<uint64_t, 8> kMaintenanceLadder = {
    2000000000ull, 5000000000ull, 10000000000ull, 20000000000ull,
    50000000000ull, 100000000000ull, 200000000000ull, 500000000000ull};
constexpr uint64_t kMaintenanceFloor = 2500000000ull;  // 25 coins
// Given to both the dry run and the real stage, so the two are planned under the same input limit.
constexpr int kMaintenanceInputCap = 4;
constexpr int64_t kMaintenanceMinSpendable = 6;

// Only trigger is quoted here. The key and valueJSON go in as they are, so the value must already
// be valid JSON: a bare number, or text passed through QuoteString. Trigger "manual", key "target"
// and value 5000000000 give {"trigger":"manual","target":5000000000}.
std::string jobMetadata(std::string_view trigger, const char* key, const std::string& valueJSON) {
  return "{\"trigger\":" + json::QuoteString(trigger) + ",\"" + key + "\":" + valueJSON + "}";
}

}  // namespace

// Picks the largest ladder step that exceeds neither argument. With balance 7000000000 and target
// 2500000000 the result is 2000000000. When even the lowest step is too big, the smaller argument
// is returned unrounded, so balance 1500000000 with the same target gives 1500000000.
uint64_t bucketizeMaintenanceTarget(uint64_t balance, uint64_t target) {
  uint64_t best = 0;
  for (uint64_t step : kMaintenanceLadder) {
    if (step <= balance && step <= target) best = step;
  }
  return best != 0 ? best : std::min(balance, target);
}

// Zero means there is nothing to prepare. A status that is no object or has no balance counts as a
// zero balance, and an explicit target is rounded down like a computed one.
uint64_t Service::defaultMaintenanceTarget(const json::Value& status, uint64_t explicitTarget) const {
  const uint64_t balance =
      status.is_object() && status.contains("balance") ? store::asUint64(status["balance"]) : uint64_t{0};
  if (balance == 0) return 0;
  if (explicitTarget > 0) return bucketizeMaintenanceTarget(balance, explicitTarget);
  // A quarter of the balance, but at least the floor. 300 coins give 75, rounded down to 50; 40
  // coins give 10, raised to 25 and then rounded down to 20.
  return bucketizeMaintenanceTarget(balance, std::max(balance / 4, kMaintenanceFloor));
}

void Service::maybeStartWalletMaintenancePreparation(const store::WalletRecord& w, const json::Value& status,
                                                     uint64_t target, std::string_view trigger) {
  (void)maybeStartWalletMaintenancePreparation(w.MerchantID, &w, &status, target, trigger);  // callers move on
}

// Ok covers both a stage that was sent and every case with nothing to do; a failure comes only
// from the error in the workflow outcome.
Status Service::maybeStartWalletMaintenancePreparation(std::string_view merchantID, const store::WalletRecord* w,
                                                       const json::Value* status, uint64_t explicitTarget,
                                                       std::string_view trigger) {
  if (w == nullptr || status == nullptr || TrimSpace(merchantID).empty()) return Ok();
  // The checks on the caller's status map need no lease: they read only what the caller saw, so
  // a wallet that is plainly not ready costs no lease row.
  if (walletStatusCount(*status, "pending_outgoing") >= 1 || walletStatusCount(*status, "frozen_outputs") >= 1 ||
      walletStatusCount(*status, "spendable_outputs") < kMaintenanceMinSpendable) {
    return Ok();
  }
  const uint64_t target = defaultMaintenanceTarget(*status, explicitTarget);
  if (target == 0) return Ok();

  store::WorkflowOutcome out = store_->WithWalletWorkflowLock(
      w->ID, "maintenance-prepare", "", [&](const store::WorkflowLease&) -> store::WorkflowOutcome {
        // The fee statistics are optional: without them the dry run gets a null pointer. The
        // optional has to outlive that call, since statsPtr points into it.
        const std::optional<json::Value> stats = buildRecentFeeStats(*this, merchantID);
        const json::Value* statsPtr = stats ? &*stats : nullptr;
        auto dry = ringWallet_->CanPrepareWalletRPC(rpc_.get(), w->WalletDir, target, 1.0, 0, kMaintenanceInputCap,
                                                    statsPtr);
        // One input cannot be merged with anything, so a stage needs at least two. Leaving before
        // the job is created means such an attempt records no job, and the empty outcome reads as
        // Ok.
        if (!dry || dry->SelectedInputCount < 2) return {};

        const std::string why = TrimSpace(trigger).empty() ? std::string("wallet-receive") : std::string(trigger);
        // Created before the stage runs, because the stage's work record takes the job's id and a
        // failure needs a row to be written to.
        const std::string jobID = store_->CreateMaintenanceJob(merchantID, w->ID, "wallet-optimization", "running",
                                                               jobMetadata(why, "target", std::to_string(target)));

        // The stage's source of ids only; never stored.
        const store::Time now = clock_->Now();
        store::Transfer work;
        work.ID = jobID;
        work.MerchantID = std::string(merchantID);
        work.WalletID = w->ID;
        // The coins go back to the wallet's own address; only the number of outputs holding them
        // is meant to change.
        work.ToAddress = w->Address;
        work.FeeMode = "auto";
        work.FeeSafety = 1.0;
        work.MaxAutoFee = cfg_.DefaultMaxAutoFee;
        work.IdempotencyKey = "maintenance:" + jobID;
        work.State = std::string(store::kTransferPreparing);
        work.CreatedAt = work.UpdatedAt = now;

        PreparationStageOutcome stage =
            tryAutoPreparationStage(w, &work, target, kMaintenanceInputCap, 0, 1, cfg_.DefaultMaxAutoFee);
        if (!stage.ok()) {
          // The error message is quoted because jobMetadata inserts its value raw.
          store_->UpdateMaintenanceJob(jobID, "failed",
                                       jobMetadata(why, "error", json::QuoteString(stage.Err->message())));
          return {std::nullopt, std::nullopt, *stage.Err};
        }

        autoPreparationWorkflow wf;
        wf.Version = std::string(kMaintenanceVersion);
        wf.FinalToAddress = w->Address;
        wf.FeeMode = "auto";
        wf.FeeSafety = 1.0;
        wf.MaxAutoFee = cfg_.DefaultMaxAutoFee;
        // One call runs one stage, so the record is written with stage 1 and the figures of the
        // plan just sent.
        wf.Stage = 1;
        wf.LastPreparationTxID = HexEncode(stage.TxID);
        wf.LastPreparationFee = stage.Plan.EstimatedFee;
        wf.LastPreparationVWeight = stage.Plan.VWeight;
        wf.LastPreparationInputs = stage.Plan.SelectedInputCount;
        wf.LastPreparationSentAt = clock_->UnixSeconds();
        wf.SelectionSkip = stage.SelectionSkip;
        const std::string workflowJSON = marshalPreparationWorkflow(wf);
        store_->UpdateMaintenanceJob(jobID, "sent", workflowJSON);
        store_->RecordPreparationJob(merchantID, w->ID, "", "sent", target, stage.Plan.SelectedInputCount,
                                     stage.Plan.VWeight, wf.LastPreparationTxID, workflowJSON);

        // The event comes after both job records, and its result is dropped, so a failure to store
        // it does not turn a sent stage into an error.
        PublicValue::Map payload;
        payload["wallet_id"] = PublicValue::Scalar(w->ID);
        payload["maintenance_job_id"] = PublicValue::Scalar(jobID);
        payload["preparation_plan"] = PublicValue::Record(wallet::PreparationPlanJSON(stage.Plan));
        payload["tx_status"] = PublicValue::FromJSON(stage.TxStatus);
        payload["trigger"] = PublicValue::Scalar(why);
        (void)EmitEvent(merchantID, "wallet.optimization.started", "wallet", w->ID, PublicValue::Of(std::move(payload)));
        return {std::nullopt, PublicValue::FromJSON(stage.TxStatus), std::nullopt};
      });
  if (out.error) return Fail(*out.error);
  return Ok();
}

}  // namespace kwo::product::service
