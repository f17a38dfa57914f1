// The background runtime pass: clean-up, then for every merchant a sweep of its wallets, its open
// payment intents and its open transfers. Every object is visited once per pass whatever failed
// before it; only the first error's text is kept. Once an hour the pass also prunes the rows that
// would otherwise grow without bound.
#include <chrono>
#include <string>

#include "base/strings.h"
#include "product/service/preparation.h"
#include "product/service/service.h"

namespace kwo::product::service {

namespace {

using namespace std::chrono_literals;

// Rate-limit buckets are kept an hour past their window; usage counters and reconciliation rows
// a week.
constexpr auto kPruneEvery = 1h;
constexpr auto kBucketSlack = 1h;
constexpr auto kUsageRetention = 7 * 24h;
constexpr auto kReconciliationRetention = 7 * 24h;
// A transfer that failed because its transaction dropped out of sight is still followed this long
// after its creation: the transaction may yet be mined, and the ledger must then say so.
constexpr auto kExpiredDroppedFollow = 7 * 24h;

class PassOutcome {
 public:
  void fail(const Error& e) {
    if (firstError_.empty()) firstError_ = e.message();
  }
  RuntimeState state(store::Time at) const {
    RuntimeState rt;
    rt.LastPassAt = at;
    rt.LastError = firstError_;
    rt.WalletsSynced = wallets;
    rt.IntentsRefreshed = intents;
    rt.TransfersRefreshed = transfers;
    rt.EventsEmitted = 0;
    return rt;
  }

  int64_t wallets = 0;
  int64_t intents = 0;
  int64_t transfers = 0;

 private:
  std::string firstError_;
};

bool isFinalState(std::string_view state) {
  const std::string s = store::canonicalTransferState(state);
  return s == store::kTransferConfirmed || s == store::kTransferFailed || s == store::kTransferCanceled;
}

}  // namespace

bool Service::runtimeFollowsTransfer(const store::Transfer& t, store::Time now) {
  const std::string state = store::canonicalTransferState(t.State);
  if (state == store::kTransferConfirmed || state == store::kTransferCanceled) return false;
  if (state != store::kTransferFailed) return true;
  if (t.LastStatus == store::kDroppedTransferStatus) {
    return t.CreatedAt != store::Time{} && now - t.CreatedAt <= kExpiredDroppedFollow;
  }
  // A split parent has no transaction of its own; its state is derived from its children, so a
  // failed parent stays followed while a broadcast child can still settle.
  if (!TrimSpace(t.TxID).empty()) return false;
  auto group = store_->SplitGroupByParent(t.ID);
  if (!group) return false;
  auto children = store_->ListSplitChildren(*group);
  if (!children) return false;
  for (const store::SplitPaymentChild& c : *children) {
    if (!TrimSpace(c.ChildTxID).empty() && !isFinalState(c.State)) return true;
  }
  return false;
}

void Service::pruneIfDue(store::Time now) {
  {
    MutexLock l(mu_);
    if (lastPruneAt_ != store::Time{} && now - lastPruneAt_ < kPruneEvery) return;
  }
  bool ok = store_->PruneRateLimitBuckets(now - kBucketSlack).has_value();
  ok = store_->PruneAPIKeyUsageCounters(now - kUsageRetention).has_value() && ok;
  ok = store_->PrunePaymentReconciliations(now - kReconciliationRetention).has_value() && ok;
  // A failed prune is tried again on the next pass rather than an hour later.
  if (!ok) return;
  MutexLock l(mu_);
  lastPruneAt_ = now;
}

void Service::processCommercialRuntimePass(const Context&) {
  (void)store_->ReleaseExpiredReservations();  // the count is not used
  (void)store_->ExpireAPIKeyRotations();
  pruneIfDue(clock_->Now());
  const store::Time passAt = clock_->Now();

  PassOutcome out;
  auto merchants = store_->ListMerchants();
  if (!merchants) {
    out.fail(merchants.error());
    setRuntime(out.state(passAt));
    return;
  }

  for (const store::Merchant& m : *merchants) {
    // Wallets.
    if (auto wallets = store_->ListWallets(m.ID)) {
      for (const store::WalletRecord& w : *wallets) {
        WalletSync sync = syncWalletRecord(&w, true);
        if (!sync.ok()) {
          out.fail(*sync.Err);
          continue;
        }
        ++out.wallets;
        if (w.Kind == "payment_intent")
          maybeStartWalletMaintenancePreparation(w, sync.Status, 0, "runtime-receive-maintenance");
      }
    }

    // Payment intents.
    if (auto intents = store_->ListPaymentIntents(m.ID)) {
      for (const store::PaymentIntent& pi : *intents) {
        if (pi.State == "confirmed" || pi.State == "expired") continue;
        if (auto r = RefreshPaymentIntent(m.ID, pi.ID); r) {
          ++out.intents;
        } else {
          out.fail(r.error());
        }
      }
    }

    // Transfers.
    auto transfers = store_->ListTransfers(m.ID);
    if (!transfers) continue;
    for (const store::Transfer& t : *transfers) {
      if (!runtimeFollowsTransfer(t, passAt)) continue;
      if (isPreparationState(t.State)) {
        const store::Transfer current = t;
        store::WorkflowOutcome adv = store_->WithWalletWorkflowLock(
            t.WalletID, "runtime-prepare-advance", t.ID, [this, &current](const store::WorkflowLease&) {
              store::WorkflowOutcome o;
              if (Status s = advancePreparingTransfer(current); !s) o.error = s.error();
              return o;
            });
        if (adv.error) {
          out.fail(*adv.error);
        } else {
          ++out.transfers;
        }
        continue;
      }
      // A claim whose sender was cut off before its build is settled once no sender holds its
      // wallet, instead of staying "queued" until it is old.
      store::WorkflowOutcome r = isUnbuiltClaim(t) ? settleUnbuiltClaim(m.ID, t) : RefreshTransfer(m.ID, t.ID);
      if (r.error) {
        out.fail(*r.error);
        continue;
      }
      ++out.transfers;
      if (!r.transfer || store::canonicalTransferState(r.transfer->State) != store::kTransferConfirmed) continue;
      // The wallet that paid has a new spend on chain: its balance is rescanned in this pass.
      auto w = store_->GetWallet(r.transfer->WalletID);
      if (!w || !*w) continue;
      WalletSync sync = syncWalletRecord(&**w, true);
      if (!sync.ok()) out.fail(*sync.Err);
    }
  }

  setRuntime(out.state(passAt));
}

}  // namespace kwo::product::service
