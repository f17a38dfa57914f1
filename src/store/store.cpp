#include "store/store.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/gofmt.h"
#include "dbkeys/dbkeys.h"
#include "store/filekv.h"
#include "store/rocksdb_kv.h"
#include "store/text.h"

namespace kwo::store {

Result<std::optional<Bytes>> DB::Get(std::string_view key) const {
  if (!impl_) return Fail(ErrNilDB);
  if (const StagedWrites* st = stagedHere()) {
    if (auto it = st->find(key); it != st->end()) return it->second;
  }
  return impl_->Get(key);
}

Status DB::Put(std::string_view key, ByteSpan value) {
  if (!impl_) return Fail(ErrNilDB);
  if (StagedWrites* st = stagedHere()) {
    st->insert_or_assign(std::string(key), Bytes(value.begin(), value.end()));
    return Ok();
  }
  return counted(impl_->Put(key, value));
}

Status DB::Del(std::string_view key) {
  if (!impl_) return Fail(ErrNilDB);
  if (StagedWrites* st = stagedHere()) {
    st->insert_or_assign(std::string(key), std::nullopt);
    return Ok();
  }
  return counted(impl_->Del(key));
}

Status DB::WriteBatch(const Batch* batch) {
  if (!impl_) return Fail(ErrNilDB);
  if (!batch) return Fail(ErrNilBatch);
  if (Staging()) return stageBatch(*batch);
  return counted(impl_->WriteBatch(*batch));
}

Status DB::IterPrefix(std::string_view prefix, const IterFn& fn) const {
  if (!impl_) return Fail(ErrNilDB);
  if (!fn) return Fail(ErrNilFn);
  if (Staging()) return stagedIterPrefix(prefix, fn);
  return impl_->IterPrefix(prefix, fn);
}

// --- staging ---------------------------------------------------------------------------------

Status DB::BeginStaging() {
  if (!impl_) return Fail(ErrNilDB);
  std::thread::id nobody;
  const std::thread::id me = std::this_thread::get_id();
  // Only the thread that wins the owner slot touches stage_ from here on.
  if (!owner_.compare_exchange_strong(nobody, me)) return Fail(ErrStagingOpen);
  stage_ = std::make_unique<StagedWrites>();
  return Ok();
}

Status DB::CommitStaging() {
  if (!Staging()) return Fail(ErrNotStaging);
  std::unique_ptr<StagedWrites> staged = std::move(stage_);
  owner_.store(std::thread::id{});
  if (!impl_) return Fail(ErrNilDB);
  Batch b;
  for (auto& [k, v] : *staged) {
    if (v) {
      b.Put(k, std::move(*v));
    } else {
      b.Del(k);
    }
  }
  if (b.empty()) return Ok();
  return counted(impl_->WriteBatch(b));
}

void DB::DropStaging() {
  if (!Staging()) return;
  stage_.reset();
  owner_.store(std::thread::id{});
}

Status DB::stageBatch(const Batch& batch) {
  // The batch's own order: deletes first, then puts.
  for (const auto& k : batch.dels()) stage_->insert_or_assign(k, std::nullopt);
  for (const auto& [k, v] : batch.puts()) stage_->insert_or_assign(k, v);
  return Ok();
}

Status DB::stagedIterPrefix(std::string_view prefix, const IterFn& fn) const {
  // The staged entries of the prefix as they are now: fn may write, and the walk keeps showing
  // the keys as they were when it began, as the backends' walks do.
  std::vector<std::pair<std::string, std::optional<Bytes>>> staged;
  for (auto it = stage_->lower_bound(prefix); it != stage_->end() && it->first.starts_with(prefix); ++it) {
    staged.emplace_back(*it);
  }
  size_t next = 0;
  bool stopped = false;
  auto visit = [&](const std::string& key, const Bytes& value) {
    if (!fn(key, value)) stopped = true;
    return !stopped;
  };
  // Shows the staged puts ordered before key (all that are left without a key).
  auto emitBefore = [&](const std::string* key) {
    for (; next < staged.size() && (key == nullptr || staged[next].first < *key); ++next) {
      if (staged[next].second && !visit(staged[next].first, *staged[next].second)) {
        ++next;
        return false;
      }
    }
    return true;
  };
  KWO_TRY(impl_->IterPrefix(prefix, [&](const std::string& key, const Bytes& value) {
    if (!emitBefore(&key)) return false;
    if (next < staged.size() && staged[next].first == key) {
      const auto& [k, v] = staged[next++];
      return v ? visit(k, *v) : true;  // staged over the stored value, or deleted
    }
    return visit(key, value);
  }));
  if (!stopped) emitBefore(nullptr);
  return Ok();
}

Status DB::stagedDeleteRange(std::string_view start, std::string_view end) {
  const bool rangeDeleter = impl_->HasRangeDeletion();
  if (rangeDeleter && (start.empty() || end.empty())) return Fail(ErrEmptyRange);
  // The keys the backend itself would delete: with range deletion every key of the range, which
  // shares the common prefix of start and end; without it the family of start, as DeleteRange's
  // fallback does.
  std::string prefix;
  if (!rangeDeleter) {
    prefix = FallbackRangePrefix(start);
  } else {
    const size_t n = std::min(start.size(), end.size());
    size_t i = 0;
    while (i < n && start[i] == end[i]) ++i;
    prefix = std::string(start.substr(0, i));
  }
  std::vector<std::string> doomed;
  KWO_TRY(stagedIterPrefix(prefix, [&](const std::string& key, const Bytes&) {
    if (key < start) return true;
    if (!end.empty() && key >= end) return false;
    doomed.push_back(key);
    return true;
  }));
  for (auto& k : doomed) stage_->insert_or_assign(std::move(k), std::nullopt);
  return Ok();
}

std::string FallbackRangePrefix(std::string_view start) {
  // Families with binary suffixes are known by name: a height or hash may hold the byte ':'
  // (height 58 is 00..00 3a), so searching start for its last ':' could cut inside it.
  if (size_t n = dbkeys::BinaryFamilyPrefixLen(start)) return std::string(start.substr(0, n));
  // Otherwise: the last ':' of the leading printable ASCII text.
  size_t run = 0;
  while (run < start.size() && uint8_t(start[run]) >= 0x20 && uint8_t(start[run]) < 0x7F) ++run;
  size_t colon = start.substr(0, run).rfind(':');
  if (colon == std::string_view::npos) return std::string(start);
  return std::string(start.substr(0, colon + 1));
}

Status KvBackend::DeleteRange(std::string_view, std::string_view) {
  return Fail(Error(ErrNotSupported, "range deletion not supported by this store backend"));
}

Status KvBackend::CompactRange(std::string_view, std::string_view) {
  return Fail(Error(ErrNotSupported, "range compaction not supported by this store backend"));
}

Status DB::DeleteRange(std::string_view start, std::string_view end) {
  if (!impl_) return Fail(ErrNilDB);
  if (Staging()) return stagedDeleteRange(start, end);
  Status native = impl_->DeleteRange(start, end);
  if (native || !Is(native.error(), ErrNotSupported)) return counted(std::move(native));
  // No range deletion: scan the family of start and delete the matching keys in one batch.
  Batch b;
  KWO_TRY(impl_->IterPrefix(FallbackRangePrefix(start), [&](const std::string& key, const Bytes&) {
    if (key < start) return true;
    if (!end.empty() && key >= end) return false;  // ascending: nothing further can match
    b.Del(key);
    return true;
  }));
  if (b.empty()) return Ok();
  return counted(impl_->WriteBatch(b));
}

Status DB::CompactRange(std::string_view start, std::string_view end) {
  if (!impl_) return Fail(ErrNilDB);
  Status st = impl_->CompactRange(start, end);
  // Compaction only reclaims space; a backend that cannot do it has nothing to reclaim.
  if (!st && Is(st.error(), ErrNotSupported)) return Ok();
  return st;
}

namespace {
thread_local bool tDeferrableCommits = false;
}  // namespace

DeferrableCommits::DeferrableCommits() : outer_(tDeferrableCommits) { tDeferrableCommits = true; }
DeferrableCommits::~DeferrableCommits() { tDeferrableCommits = outer_; }
bool DeferrableCommits::Here() { return tDeferrableCommits; }

Status DB::DeferSyncs(bool on) {
  if (!impl_) return Fail(ErrNilDB);
  return impl_->DeferSyncs(on);
}

Status DB::SyncNow() {
  if (!impl_) return Fail(ErrNilDB);
  return impl_->SyncNow();
}

Status DB::Close() {
  DropStaging();
  if (!impl_) return Ok();
  return counted(impl_->Close());
}

namespace {

Result<DB> OpenBackend(std::string_view path, const OpenOptions& options, bool read_only) {
  std::string name = detail::LowerASCII(detail::TrimSpace(options.Backend));
  if (name.empty() || name == kFileKVBackend) {
    std::unique_ptr<FileKV> kv = KWO_TRY(FileKV::Open(std::string(path), read_only));
    return DB(std::move(kv));
  }
  if (name == kRocksDBBackend) {
    std::string dir = (std::filesystem::path(path) / kRocksDBBackend).string();
    std::unique_ptr<KvBackend> kv = KWO_TRY(OpenRocksDB(dir, options, read_only));
    return DB(std::move(kv));
  }
  return Fail(Error(ErrUnsupportedBackend, Sprintf("unsupported db backend: %q", options.Backend)));
}

}  // namespace

Result<DB> OpenWithBackend(std::string_view path, const OpenOptions& options) {
  return OpenBackend(path, options, false);
}

Result<DB> OpenReadOnlyWithBackend(std::string_view path, const OpenOptions& options) {
  return OpenBackend(path, options, true);
}

Result<DB> Open(std::string_view path) { return OpenWithBackend(path, OpenOptions{}); }

}  // namespace kwo::store
