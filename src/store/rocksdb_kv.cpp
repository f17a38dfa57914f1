#include "store/rocksdb_kv.h"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>

#include "base/checked.h"
#include "base/gofmt.h"
#include "base/mutex.h"
#include "store/filekv.h"
#include "store/lock.h"
#include "store/text.h"

namespace kwo::store {
namespace {

Error FromStatus(const rocksdb::Status& s) { return Error(s.ToString()); }

rocksdb::Slice ToSlice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }
rocksdb::Slice ToSlice(ByteSpan b) { return rocksdb::Slice(reinterpret_cast<const char*>(b.data()), b.size()); }

// The smallest key above every key that starts with prefix; nullopt when there is none (an
// empty prefix or one made only of 0xFF bytes).
std::optional<std::string> PrefixSuccessor(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty() && uint8_t(s.back()) == 0xFF) s.pop_back();
  if (s.empty()) return std::nullopt;
  s.back() = char(uint8_t(s.back()) + 1);
  return s;
}

class RocksKV final : public KvBackend {
 public:
  RocksKV(LockFile lock, rocksdb::DB* db, rocksdb::WriteOptions wo, std::shared_ptr<rocksdb::Cache> cache)
      : lock_(std::move(lock)), db_(db), wo_(wo), cache_(std::move(cache)) {}
  ~RocksKV() override { (void)Close(); }

  Status Close() override EXCLUDES(mu_) {
    rocksdb::DB* db;
    {
      MutexLock lk(mu_);
      if (!db_) return Fail(ErrNotOpen);
      db = db_;
      db_ = nullptr;  // new operations see the store closed from here on
      while (active_ != 0) lk.Wait(idle_);
    }
    rocksdb::Status s = db->Close();
    delete db;
    cache_.reset();
    lock_.Release();
    if (!s.ok()) return Fail(FromStatus(s));
    return Ok();
  }

  Result<std::optional<Bytes>> Get(std::string_view key) override {
    Use u = KWO_TRY(Acquire());
    rocksdb::PinnableSlice v;
    rocksdb::Status s = u.db->Get(rocksdb::ReadOptions(), u.db->DefaultColumnFamily(), ToSlice(key), &v);
    if (s.IsNotFound()) return std::optional<Bytes>{};
    if (!s.ok()) return Fail(FromStatus(s));
    return std::optional<Bytes>(Bytes(v.data(), v.data() + v.size()));
  }

  Status Put(std::string_view key, ByteSpan value) override {
    return commit([&](rocksdb::DB* db, const rocksdb::WriteOptions& wo) {
      return db->Put(wo, ToSlice(key), ToSlice(value));
    });
  }

  Status Del(std::string_view key) override {
    return commit([&](rocksdb::DB* db, const rocksdb::WriteOptions& wo) { return db->Delete(wo, ToSlice(key)); });
  }

  Status WriteBatch(const Batch& batch) override {
    rocksdb::WriteBatch wb;
    for (const auto& k : batch.dels()) KWO_TRY(Check(wb.Delete(ToSlice(k))));
    for (const auto& [k, v] : batch.puts()) KWO_TRY(Check(wb.Put(ToSlice(k), ToSlice(ByteSpan(v)))));
    return commit([&](rocksdb::DB* db, const rocksdb::WriteOptions& wo) { return db->Write(wo, &wb); });
  }

  Status IterPrefix(std::string_view prefix, const IterFn& fn) override {
    if (!fn) return Fail(ErrNilFn);
    // The iterator reads from the point-in-time view taken when it is made; our mutex is not
    // held while fn runs (Close waits for the walk to end instead), so fn may write here.
    Use u = KWO_TRY(Acquire());
    std::string lower(prefix);
    std::optional<std::string> upper = PrefixSuccessor(prefix);
    rocksdb::Slice lower_s(lower);
    rocksdb::Slice upper_s;
    rocksdb::ReadOptions ro;
    ro.iterate_lower_bound = &lower_s;
    if (upper) {
      upper_s = rocksdb::Slice(*upper);
      ro.iterate_upper_bound = &upper_s;
    }
    std::unique_ptr<rocksdb::Iterator> it(u.db->NewIterator(ro));
    for (it->Seek(lower_s); it->Valid(); it->Next()) {
      rocksdb::Slice k = it->key();
      rocksdb::Slice v = it->value();
      const std::string key(k.data(), k.size());
      const Bytes value(v.data(), v.data() + v.size());
      if (!fn(key, value)) break;
    }
    return Check(it->status());
  }

  bool HasRangeDeletion() const override { return true; }
  Status DeleteRange(std::string_view start, std::string_view end) override {
    if (start.empty() || end.empty()) return Fail(ErrEmptyRange);
    return commit([&](rocksdb::DB* db, const rocksdb::WriteOptions& wo) {
      return db->DeleteRange(wo, db->DefaultColumnFamily(), ToSlice(start), ToSlice(end));
    });
  }

  Status CompactRange(std::string_view start, std::string_view end) override {
    if (start.empty() || end.empty()) return Fail(ErrEmptyRange);
    Use u = KWO_TRY(Acquire());
    rocksdb::CompactRangeOptions co;
    co.exclusive_manual_compaction = false;  // other compactions may run alongside
    rocksdb::Slice b = ToSlice(start), e = ToSlice(end);
    return Check(u.db->CompactRange(co, &b, &e));
  }

  Status DeferSyncs(bool on) override {
    if (!wo_.sync) return Ok();
    if (on) {
      deferred_.store(true);
      return Ok();
    }
    // Ended first, then synced: every commit that finished before the end is in the log the sync
    // makes durable, and one still running sees the end when it finishes and syncs itself (commit).
    deferred_.store(false);
    return SyncNow();
  }

  Status SyncNow() override {
    if (!wo_.sync) return Ok();
    Use u = KWO_TRY(Acquire());
    // Every live log file synced. The commits in it are whole records in order, so recovery after
    // a crash ends at a commit boundary.
    return Check(u.db->SyncWAL());
  }

 private:
  // One commit through op: unsynced while a deferral runs and the calling thread's commits are
  // deferrable, synced otherwise. The deferral's flag is read again after an unsynced commit: when
  // the deferral ended meanwhile, its ending sync may have come before this commit reached the log,
  // so the commit syncs itself. (Read before the end, the flag shows the commit finished before the
  // ending sync began, which then covers it.)
  template <class Op>
  Status commit(const Op& op) {
    Use u = KWO_TRY(Acquire());
    rocksdb::WriteOptions wo = wo_;
    const bool unsynced = wo.sync && deferred_.load() && DeferrableCommits::Here();
    if (unsynced) wo.sync = false;
    KWO_TRY(Check(op(u.db, wo)));
    if (unsynced && !deferred_.load()) return Check(u.db->SyncWAL());
    return Ok();
  }

  // One operation in flight: Close waits until none is left before it closes the store.
  struct Use {
    RocksKV* kv = nullptr;
    rocksdb::DB* db = nullptr;
    Use(RocksKV* k, rocksdb::DB* d) : kv(k), db(d) {}
    Use(Use&& o) noexcept : kv(o.kv), db(o.db) { o.kv = nullptr; }
    Use(const Use&) = delete;
    ~Use() {
      if (!kv) return;
      MutexLock lk(kv->mu_);
      if (--kv->active_ == 0) kv->idle_.notify_all();
    }
  };

  Result<Use> Acquire() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    if (!db_) return Fail(ErrNotOpen);
    ++active_;
    return Use(this, db_);
  }

  static Status Check(const rocksdb::Status& s) {
    if (!s.ok()) return Fail(FromStatus(s));
    return Ok();
  }

  LockFile lock_;  // not held when read-only
  Mutex mu_;  // never held across a store call
  std::condition_variable idle_;
  size_t active_ GUARDED_BY(mu_) = 0;
  rocksdb::DB* db_ GUARDED_BY(mu_);
  rocksdb::WriteOptions wo_;
  std::atomic<bool> deferred_{false};
  std::shared_ptr<rocksdb::Cache> cache_;
};

}  // namespace

Result<std::unique_ptr<KvBackend>> OpenRocksDB(const std::string& dir, const OpenOptions& options, bool read_only) {
  const int64_t cache_mb = options.CacheMB;
  // A reader creates nothing: a missing store is the open's error, not a new empty directory.
  if (!read_only) KWO_TRY(MkdirAll(dir));
  LockFile lock;
  if (!read_only) lock = KWO_TRY(AcquireLock((std::filesystem::path(dir) / kRocksDBLockName).string()));

  std::shared_ptr<rocksdb::Cache> cache;
  if (cache_mb > 0) {
    auto bytes = CheckedMul<int64_t>(cache_mb, 1048576);
    if (!bytes) return Fail(Errorf("rocksdb: cache size %d MiB is too large", cache_mb));
    cache = rocksdb::NewLRUCache(size_t(*bytes));
  }

  rocksdb::WriteOptions wo;
  if (!read_only) {
    std::string mode = detail::LowerASCII(detail::TrimSpace(options.SyncMode));
    if (mode.empty() || mode == "safe") {
      wo.sync = true;
    } else if (mode == "normal") {
      wo.sync = false;
    } else if (mode == "fast") {
      wo.sync = false;
      wo.disableWAL = true;
    } else {
      return Fail(ErrInvalidSyncMode);  // the lock file goes with `lock`
    }
  }

  rocksdb::Options opts;
  opts.create_if_missing = !read_only;
  if (cache) {
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = cache;
    opts.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  }
  rocksdb::DB* db = nullptr;
  rocksdb::Status s = read_only ? rocksdb::DB::OpenForReadOnly(opts, dir, &db) : rocksdb::DB::Open(opts, dir, &db);
  if (!s.ok()) return Fail(FromStatus(s));
  return std::unique_ptr<KvBackend>(new RocksKV(std::move(lock), db, wo, std::move(cache)));
}

}  // namespace kwo::store
