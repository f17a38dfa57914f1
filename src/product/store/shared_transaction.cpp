// Group commit of small writes: the calls of WithSharedTransaction that arrive while a batch is
// being written queue up, and the next writer runs them all in one transaction.
//
// Every request of the merchant front writes a little (a rate-limit token, a session's sliding
// expiry; a key's usage count rides along with the next batch). Each in a transaction of its own,
// the one connection is handed from thread to thread and every commit locks the files and appends
// to the WAL, so the requests queue on the connection while the cores idle. Batched, a burst of
// requests pays that once; the rows and their values are the same as when each ran alone.
#include <exception>
#include <utility>

#include "product/store/store.h"

namespace kwo::product::store {
namespace {

// fn's own outcome; an exception (an allocation failure) becomes its error instead of leaving the
// other callers of the batch waiting for a writer that is gone.
Status runOne(const std::function<Status()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Fail(Error(std::string("shared transaction: ") + e.what()));
  }
}

}  // namespace

Status Store::WithSharedTransaction(const std::function<Status()>& fn) {
  if (txThread_.load(std::memory_order_acquire) == std::this_thread::get_id()) return fn();
  SharedWrite mine;
  mine.fn = &fn;
  std::vector<SharedWrite*> batch;
  {
    MutexLock l(batchMu_);
    batchQueue_.push_back(&mine);
    while (!mine.done && batchWriting_) l.Wait(batchDone_);
    if (mine.done) return std::move(mine.result);
    // No batch is being written and this call is still queued: this thread writes the queue.
    batchWriting_ = true;
    batch.swap(batchQueue_);
  }
  writeBatch(batch);
  {
    MutexLock l(batchMu_);
    for (SharedWrite* w : batch) w->done = true;
    batchWriting_ = false;
  }
  batchDone_.notify_all();
  return std::move(mine.result);
}

void Store::writeBatch(std::span<SharedWrite* const> batch) {
  auto failAll = [&](const Error& e) {
    for (SharedWrite* w : batch) w->result = Fail(e);
  };
  sqlite::Conn c = db_->Lock();
  Result<sqlite::Transaction> tx = sqlite::Transaction::Begin(c);
  if (!tx) return failAll(tx.error());
  // The usage counts of requests answered since the last write ride in this commit: counting a
  // request then costs no transaction of its own. A failure to write them fails nothing of the
  // batch, and whenever they are not committed they are pending again.
  struct PendingUsage {
    Store* s;
    UsageCounts counts;
    bool committed = false;
    ~PendingUsage() {
      if (!committed) s->restorePendingUsage(std::move(counts));
    }
  } usage{this, takePendingUsage()};
  if (!usage.counts.empty()) {
    if (Status sp = c.ExecCached("SAVEPOINT pending_usage"); !sp) {
      restorePendingUsage(std::exchange(usage.counts, {}));
    } else if (Status w = writeUsage(c, usage.counts); !w) {
      (void)c.ExecCached("ROLLBACK TO pending_usage");  // a failure here surfaces at COMMIT
      (void)c.ExecCached("RELEASE pending_usage");
      restorePendingUsage(std::exchange(usage.counts, {}));
    } else {
      (void)c.ExecCached("RELEASE pending_usage");
    }
  }
  txConn_ = &tx->conn();
  txThread_.store(std::this_thread::get_id(), std::memory_order_release);
  struct Leave {
    Store* s;
    ~Leave() {
      s->txThread_.store(std::thread::id(), std::memory_order_release);
      s->txConn_ = nullptr;
    }
  };
  {
    Leave leave{this};
    if (batch.size() == 1) {
      batch[0]->result = runOne(*batch[0]->fn);
      if (!batch[0]->result) return;  // tx rolls back as it ends
    } else {
      for (SharedWrite* w : batch) {
        if (Status sp = c.ExecCached("SAVEPOINT shared_write"); !sp) return failAll(sp.error());
        w->result = runOne(*w->fn);
        // A failed fn leaves nothing of its own; when even that cannot be undone, nothing of
        // the batch is kept.
        if (!w->result) {
          if (Status undo = c.ExecCached("ROLLBACK TO shared_write"); !undo) return failAll(undo.error());
        }
        if (Status rel = c.ExecCached("RELEASE shared_write"); !rel) return failAll(rel.error());
      }
    }
  }
  if (Status committed = tx->Commit(); !committed) {
    for (SharedWrite* w : batch)
      if (w->result) w->result = Fail(committed.error());
    return;
  }
  usage.committed = true;
}

}  // namespace kwo::product::store
