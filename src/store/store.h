// The node database: a byte-keyed store with atomic write batches over one of two backends, the
// single-file map ("filekv") or the RocksDB ordered store ("rocksdb"), guarded by a lock file in
// the data directory so that only one writer uses it at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::store {

// Key text to value bytes, ordered by unsigned bytes, looked up by string_view.
using KvMap = std::map<std::string, Bytes, std::less<>>;

inline const ErrorId ErrNilDB{"nil db"};
inline const ErrorId ErrUnsupportedBackend{"unsupported db backend"};  // message carries the %q name
inline const ErrorId ErrInvalidSyncMode{"invalid sync mode (safe|normal|fast)"};
inline const ErrorId ErrLocked{"datadir is locked (another process may be running)"};
inline const ErrorId ErrReadOnly{"filekv is read-only"};
inline const ErrorId ErrNilBatch{"nil batch"};
inline const ErrorId ErrNilFn{"nil fn"};
inline const ErrorId ErrEmptyRange{"empty range"};
inline const ErrorId ErrNotOpen{"rocksdb: store is not open"};
inline const ErrorId ErrFileKVClosed{"filekv is closed"};
inline const ErrorId ErrCorruptMapFile{"filekv: corrupt map file"};
// A backend asked for an ability it does not have (range deletion, compaction). The message
// names the operation; callers with a fallback test for this identity, never for the text.
inline const ErrorId ErrNotSupported{"not supported by this store backend"};
inline const ErrorId ErrStagingOpen{"store: staged writes already open"};
inline const ErrorId ErrNotStaging{"store: no staged writes open"};

// Selector word of the ordered store, also the name of its subdirectory under the database path.
inline constexpr std::string_view kRocksDBBackend = "rocksdb";
inline constexpr std::string_view kFileKVBackend = "filekv";

// A set of deletes and puts applied as one unit: all deletes first, then all puts, so a key the
// batch both deletes and puts ends up put.
class Batch {
 public:
  // Stores a private copy of value.
  void Put(std::string_view key, ByteSpan value) { puts_.insert_or_assign(std::string(key), Bytes(value.begin(), value.end())); }
  void Put(std::string_view key, Bytes&& value) { puts_.insert_or_assign(std::string(key), std::move(value)); }
  void Del(std::string_view key) { dels_.emplace(key); }

  const KvMap& puts() const { return puts_; }
  const std::set<std::string, std::less<>>& dels() const { return dels_; }
  bool empty() const { return puts_.empty() && dels_.empty(); }

 private:
  KvMap puts_;
  std::set<std::string, std::less<>> dels_;
};

inline Batch NewBatch() { return Batch{}; }

// Called per key in ascending unsigned byte order; returns true to continue. The key and value
// are the callback's own for the call (copy them to keep them). It runs outside every backend
// lock, so it may write to the store; the walk keeps showing the keys as they were when it began.
using IterFn = std::function<bool(const std::string& key, const Bytes& value)>;

// A storage backend. Safe for concurrent use from many threads.
class KvBackend {
 public:
  virtual ~KvBackend() = default;
  virtual Status Close() = 0;
  virtual Status Del(std::string_view key) = 0;
  // No value (and no error) for an absent key; a present key may hold an empty value.
  virtual Result<std::optional<Bytes>> Get(std::string_view key) = 0;
  virtual Status IterPrefix(std::string_view prefix, const IterFn& fn) = 0;
  virtual Status Put(std::string_view key, ByteSpan value) = 0;
  virtual Status WriteBatch(const Batch& batch) = 0;

  // Abilities only some backends have. A backend without one answers ErrNotSupported, so that a
  // missing ability is never mistaken for work done; DB decides what to do instead.
  // Deletes every key k with start <= k < end.
  virtual Status DeleteRange(std::string_view start, std::string_view end);
  // Whether DeleteRange is native (true) or answers ErrNotSupported; staged writes mirror what the
  // backend would delete, which differs between the two.
  virtual bool HasRangeDeletion() const { return false; }
  // Compacts the key range from start to end.
  virtual Status CompactRange(std::string_view start, std::string_view end);
  // Grouped syncs for a backend whose commits are synced: while deferred, the commits of threads
  // marked by DeferrableCommits skip their own sync (each still reaches the operating system whole
  // and in order, so a killed process loses none of them); SyncNow makes every commit finished so
  // far durable. Ending the deferral is a durable point for every commit that finished before the
  // end, and a marked commit that was running across the end syncs itself. A backend without
  // synced commits has nothing to defer.
  virtual Status DeferSyncs(bool) { return Ok(); }
  virtual Status SyncNow() { return Ok(); }
};

// Marks the commits the constructing thread makes while this lives as ones a grouped-sync deferral
// (KvBackend::DeferSyncs) may leave unsynced: the commits of a block download and of a reindex.
// Every other thread's commits stay synced while a deferral runs (a mined block, an RPC write, the
// address book), and a synced commit makes every commit before it durable as well. Nests.
class DeferrableCommits {
 public:
  DeferrableCommits();
  ~DeferrableCommits();
  DeferrableCommits(const DeferrableCommits&) = delete;
  DeferrableCommits& operator=(const DeferrableCommits&) = delete;
  // Whether the calling thread's commits are marked.
  static bool Here();

 private:
  bool outer_;
};

// Writes held back from the backend: every key staged is either put (a value) or deleted
// (nullopt). Reads through the DB see them over the backend's contents.
using StagedWrites = std::map<std::string, std::optional<Bytes>, std::less<>>;

// The store facade the node uses. It adds no lock of its own: consistency across several keys is
// the business of the caller's engine lock. A DB without a backend answers "nil db".
//
// Staging makes a run of changes by several components one atomic unit: between BeginStaging and
// CommitStaging every write (Put, Del, WriteBatch, DeleteRange) of the thread that began it is held
// in memory, every read (Get, IterPrefix) of that thread sees those writes over the backend, and
// the commit hands them to the backend as one batch, so a crash leaves either none or all of them.
// DropStaging forgets them. Other threads (the address book, the RPC server) keep using the backend
// directly and never see staged writes; keeping them away from the keys being staged is the
// business of the engine lock, as for any multi-key change.
class DB {
 public:
  DB() = default;
  explicit DB(std::unique_ptr<KvBackend> impl) : impl_(std::move(impl)) {}
  // Not while staging.
  DB(DB&& o) noexcept : impl_(std::move(o.impl_)), writes_(o.writes_.load()) {}
  DB& operator=(DB&& o) noexcept {
    impl_ = std::move(o.impl_);
    writes_.store(o.writes_.load() + writes_.load() + 1);
    return *this;
  }
  // A backend still open is closed with it (its error dropped; call Close to see it).
  ~DB() = default;

  // Starts holding this thread's writes back; "store: staged writes already open" when any
  // thread is staging.
  Status BeginStaging();
  // Writes everything staged as one backend batch and stops staging (also when the write fails,
  // in which case nothing staged reaches the store); "store: no staged writes open" unless this
  // thread is staging.
  Status CommitStaging();
  // Forgets everything staged and stops staging; nothing unless this thread is staging.
  void DropStaging();
  // Whether this thread is staging.
  bool Staging() const { return owner_.load() == std::this_thread::get_id(); }

  Result<std::optional<Bytes>> Get(std::string_view key) const;
  Status Put(std::string_view key, ByteSpan value);
  // Deleting an absent key is no error.
  Status Del(std::string_view key);
  Status WriteBatch(const Batch* batch);
  Status WriteBatch(const Batch& batch) { return WriteBatch(&batch); }
  Status IterPrefix(std::string_view prefix, const IterFn& fn) const;
  // Deletes every key k with start <= k < end; an empty end means no upper bound on a backend
  // without range deletion. That fallback stays inside the family of start: it scans the
  // family prefix of start and deletes the matching keys in one batch.
  Status DeleteRange(std::string_view start, std::string_view end);
  // A backend without compaction does nothing and reports no error; any other failure of
  // the backend is returned.
  Status CompactRange(std::string_view start, std::string_view end);
  // The backend's grouped syncs (KvBackend::DeferSyncs, SyncNow); they act on the backend at once,
  // staging or not.
  Status DeferSyncs(bool on);
  Status SyncNow();
  // Drops whatever is staged, then closes the backend.
  Status Close();

  KvBackend* backend() const { return impl_.get(); }

  // How many writes have reached the backend (a staged write counts when it is committed), counted
  // once each is done. A count read before a Get that is unchanged later means the value read is
  // still the stored one: a cache of a hot key (the chain's head) needs nothing more.
  uint64_t Writes() const { return writes_.load(std::memory_order_acquire); }

 private:
  Status stageBatch(const Batch& batch);
  Status stagedIterPrefix(std::string_view prefix, const IterFn& fn) const;
  Status stagedDeleteRange(std::string_view start, std::string_view end);

  // The staged writes, used only by the thread in owner_ (the empty id when nobody stages).
  const StagedWrites* stagedHere() const { return Staging() ? stage_.get() : nullptr; }
  StagedWrites* stagedHere() { return Staging() ? stage_.get() : nullptr; }

  // After a write to the backend, failed or not (a failure may have left part of it).
  Status counted(Status st) {
    writes_.fetch_add(1, std::memory_order_release);
    return st;
  }

  std::unique_ptr<KvBackend> impl_;
  std::atomic<std::thread::id> owner_{};
  std::unique_ptr<StagedWrites> stage_;
  std::atomic<uint64_t> writes_{0};
};

// How a store is opened. The defaults open the single-file map, without a block cache, with
// synced commits.
struct OpenOptions {
  // Trimmed and lowered: "" or "filekv" selects the single-file map in the database path,
  // "rocksdb" the ordered store in its subdirectory "rocksdb".
  std::string Backend{kFileKVBackend};
  // Block cache of the ordered store in MiB; none when 0 or below.
  int64_t CacheMB = 0;
  // Commits of the ordered store, trimmed and lowered: "safe" (or ""), "normal" or "fast".
  std::string SyncMode{"safe"};
};

// Opens the store at path for writing, taking the lock file of the data directory.
Result<DB> OpenWithBackend(std::string_view path, const OpenOptions& options);
// The same backend choice, read-only and without the lock file; SyncMode is ignored.
Result<DB> OpenReadOnlyWithBackend(std::string_view path, const OpenOptions& options);
// OpenWithBackend with the default options (the single-file map).
Result<DB> Open(std::string_view path);

// The prefix that a DeleteRange without range deletion scans for the given start key: the
// family prefix of start.
std::string FallbackRangePrefix(std::string_view start);

}  // namespace kwo::store
