// The wallet workflow lease: one row of wallet_locks per wallet, shared by every process that
// opens the database file, so it excludes workflows across processes as well as threads. A row is
// never waited on inside a transaction: each attempt is one short transaction, and the sleeps
// between attempts hold nothing. A holder keeps its row alive with a heartbeat thread; a holder
// that dies leaves the row to expire and be taken over.
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>

#include "base/gofmt.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "product/store/ids.h"
#include "product/store/lease_holder.h"
#include "product/store/store.h"

namespace kwo::product::store {
namespace {

Error busy(std::string_view walletID, std::string_view lockID) {
  return Error(ErrWalletWorkflowBusy, Sprintf("wallet %s is busy with active workflow lock %s", walletID, lockID));
}

// Renews the lease row on its own thread while the workflow runs. Stopped (and joined) by its
// destructor, so it never outlives the run, whatever way the run ends.
class Heartbeat {
 public:
  Heartbeat(std::chrono::milliseconds every, std::function<void()> renew)
      : thread_([this, every, renew = std::move(renew)] { loop(every, renew); }) {}
  ~Heartbeat() { Stop(); }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  void Stop() EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop(std::chrono::milliseconds every, const std::function<void()>& renew) EXCLUDES(mu_) {
    // Counted from the acquisition, so a slow renewal does not push the later ones back.
    auto next = std::chrono::steady_clock::now() + every;
    for (;;) {
      {
        MutexLock lk(mu_);
        while (!stop_ && std::chrono::steady_clock::now() < next) lk.WaitUntil(cv_, next);
        if (stop_) return;
      }
      renew();
      next += every;
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: started once the members above exist
};

// Runs fn, turning anything it throws into the panic outcome.
WorkflowOutcome callAbsorbing(const Store::WorkflowFn& fn, const WorkflowLease& lease, bool& panicked) {
  panicked = false;
  std::string what;
  try {
    return fn(lease);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  panicked = true;
  WorkflowOutcome out;
  out.error = Error(ErrWalletWorkflowPanic, Sprintf("wallet workflow panic: %v", what));
  return out;
}

}  // namespace

// Insert unless present, take over only an expired row, read back whose it is: one transaction,
// so two acquirers never both see their own id. The three statements' failures are not reported;
// they leave a lock id that is not ours. Only BEGIN and COMMIT failures are errors.
Result<std::string> Store::tryTakeLease(std::string_view walletID, std::string_view lockID, std::string_view owner) {
  std::string stored;
  Status st = WithTransaction([&]() -> Status {
    ConnRef c = conn();
    const int64_t now = clock_->UnixSeconds();
    const int64_t expires = now + opts_.leaseTTL.count();
    if (auto ins = c->Cached(
            "INSERT INTO wallet_locks (wallet_id, lock_id, owner, expires_at, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(wallet_id) DO NOTHING")) {
      ins->Bind(1, walletID);
      ins->Bind(2, lockID);
      ins->Bind(3, owner);
      ins->Bind(4, expires);
      ins->Bind(5, now);
      (void)ins->Run();  // a failure shows up as a lock id that is not ours
    }
    if (auto up = c->Cached(
            "UPDATE wallet_locks SET lock_id = ?2, owner = ?3, expires_at = ?4, updated_at = ?5 "
            "WHERE wallet_id = ?1 AND expires_at < ?5")) {
      up->Bind(1, walletID);
      up->Bind(2, lockID);
      up->Bind(3, owner);
      up->Bind(4, expires);
      up->Bind(5, now);
      (void)up->Run();  // as above
    }
    std::string holderOwner;
    if (auto sel = c->Cached("SELECT lock_id, owner FROM wallet_locks WHERE wallet_id = ?1")) {
      sel->Bind(1, walletID);
      auto row = sel->Step();
      if (row && *row) {
        stored = sel->ColumnText(0);
        holderOwner = sel->ColumnText(1);
      }
    }
    // A holder that was a process of this host and is gone will never renew or release its row:
    // it is taken over at once, still only while the row names that same holder.
    if (!stored.empty() && stored != lockID && LeaseHolderGoneFromThisHost(holderOwner)) {
      if (auto up = c->Cached(
              "UPDATE wallet_locks SET lock_id = ?2, owner = ?3, expires_at = ?4, updated_at = ?5 "
              "WHERE wallet_id = ?1 AND lock_id = ?6")) {
        up->Bind(1, walletID);
        up->Bind(2, lockID);
        up->Bind(3, owner);
        up->Bind(4, expires);
        up->Bind(5, now);
        up->Bind(6, stored);
        if (up->Run()) stored = std::string(lockID);
      }
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return stored;
}

bool Store::WalletLeaseHeld(std::string_view walletIDIn) {
  const std::string walletID(TrimSpace(walletIDIn));
  if (walletID.empty()) return false;
  ConnRef c = conn();
  auto sel = c->Cached("SELECT owner, expires_at FROM wallet_locks WHERE wallet_id = ?1");
  if (!sel) return true;  // unknown: the caller waits for the lease as usual
  sel->Bind(1, walletID);
  auto row = sel->Step();
  if (!row) return true;
  if (!*row) return false;
  const std::string holder = sel->ColumnText(0);
  const int64_t expiresAt = sel->ColumnInt(1);
  return expiresAt >= clock_->UnixSeconds() && !LeaseHolderGoneFromThisHost(holder);
}

std::string Store::storedLockID(std::string_view walletID) {
  ConnRef c = conn();
  auto sel = c->Cached("SELECT lock_id FROM wallet_locks WHERE wallet_id = ?1");
  if (!sel) return "";
  sel->Bind(1, walletID);
  auto row = sel->Step();
  return row && *row ? sel->ColumnText(0) : "";
}

void Store::renewLease(std::string_view walletID, std::string_view lockID) {
  ConnRef c = conn();
  auto up = c->Cached("UPDATE wallet_locks SET expires_at = ?3, updated_at = ?4 WHERE wallet_id = ?1 AND lock_id = ?2");
  if (!up) return;
  const int64_t now = clock_->UnixSeconds();
  up->Bind(1, walletID);
  up->Bind(2, lockID);
  up->Bind(3, now + opts_.leaseTTL.count());
  up->Bind(4, now);
  (void)up->Run();  // a missed renewal is retried by the next beat
}

void Store::releaseLease(std::string_view walletID, std::string_view lockID) {
  ConnRef c = conn();
  auto del = c->Cached("DELETE FROM wallet_locks WHERE wallet_id = ?1 AND lock_id = ?2");
  if (!del) return;
  del->Bind(1, walletID);
  del->Bind(2, lockID);
  (void)del->Run();  // a row left behind expires and is taken over
}

void Store::insertJob(std::string_view jobID, std::string_view walletID, std::string_view transferID,
                      std::string_view kind) {
  ConnRef c = conn();
  auto ins = c->Cached(
      "INSERT INTO wallet_jobs (id, wallet_id, transfer_id, kind, state, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, 'running', ?5, ?5)");
  if (!ins) return;
  ins->Bind(1, jobID);
  ins->Bind(2, walletID);
  ins->Bind(3, transferID);
  ins->Bind(4, TrimSpace(kind).empty() ? std::string_view("send") : kind);
  ins->Bind(5, clock_->UnixSeconds());
  (void)ins->Run();  // bookkeeping only: the workflow runs without its job row
}

void Store::finishJob(std::string_view jobID, std::string_view state) {
  ConnRef c = conn();
  auto up = c->Cached("UPDATE wallet_jobs SET state = ?2, updated_at = ?3 WHERE id = ?1");
  if (!up) return;
  up->Bind(1, jobID);
  up->Bind(2, state);
  up->Bind(3, clock_->UnixSeconds());
  (void)up->Run();  // bookkeeping only
}

// The job row around one run of fn under a lease already held, by this call or by its caller.
WorkflowOutcome Store::runUnderLease(const WorkflowLease& lease, std::string_view transferID, std::string_view kind,
                                     const WorkflowFn& fn) {
  insertJob(lease.jobID, lease.walletID, transferID, kind);
  bool panicked = false;
  WorkflowOutcome out = callAbsorbing(fn, lease, panicked);
  finishJob(lease.jobID, panicked ? "panic" : out.error ? "failed" : "done");
  return out;
}

WorkflowOutcome Store::WithWalletWorkflowLock(std::string_view walletIDIn, std::string_view kind,
                                              std::string_view transferID, const WorkflowFn& fn,
                                              const WorkflowLease* held) {
  const std::string walletID(TrimSpace(walletIDIn));
  if (walletID.empty()) {
    bool panicked = false;
    return callAbsorbing(fn, WorkflowLease{}, panicked);
  }

  WorkflowLease lease{newID("wjob"), walletID, ""};
  // An empty lease (from a workflow without a wallet) holds nothing: acquire as usual.
  if (held != nullptr && !held->lockID.empty()) {
    // A nested workflow of the lease's holder: waiting would be waiting for itself.
    const std::string stored = storedLockID(walletID);
    if (held->walletID != walletID || stored != held->lockID) {
      WorkflowOutcome out;
      out.error = busy(walletID, stored);
      return out;
    }
    lease.lockID = held->lockID;
    return runUnderLease(lease, transferID, kind, fn);
  }

  lease.lockID = newID("wlock");
  const std::string owner = LocalLeaseOwner(lease.jobID);
  const auto deadline = std::chrono::steady_clock::now() + opts_.leaseWait;
  for (;;) {
    Result<std::string> stored = tryTakeLease(walletID, lease.lockID, owner);
    if (!stored) {
      WorkflowOutcome out;
      out.error = stored.error();
      return out;
    }
    if (*stored == lease.lockID) break;
    if (std::chrono::steady_clock::now() > deadline) {
      WorkflowOutcome out;
      out.error = busy(walletID, *stored);
      return out;
    }
    std::this_thread::sleep_for(opts_.leasePoll);
  }

  insertJob(lease.jobID, walletID, transferID, kind);
  bool panicked = false;
  WorkflowOutcome out;
  {
    Heartbeat beat(opts_.leaseHeartbeat, [this, &lease] { renewLease(lease.walletID, lease.lockID); });
    out = callAbsorbing(fn, lease, panicked);
    beat.Stop();  // before the row is finished: no renewal after the release
  }
  finishJob(lease.jobID, panicked ? "panic" : out.error ? "failed" : "done");
  releaseLease(walletID, lease.lockID);
  return out;
}

}  // namespace kwo::product::store
