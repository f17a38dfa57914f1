#include "store/store.h"

#include <filesystem>

#include "base/gofmt.h"
#include "dbkeys/dbkeys.h"
#include "store/filekv.h"
#include "store/rocksdb_kv.h"
#include "store/text.h"

namespace kwo::store {

Result<std::optional<Bytes>> DB::Get(std::string_view key) const {
  if (!impl_) return Fail(ErrNilDB);
  return impl_->Get(key);
}

Status DB::Put(std::string_view key, ByteSpan value) {
  if (!impl_) return Fail(ErrNilDB);
  return impl_->Put(key, value);
}

Status DB::Del(std::string_view key) {
  if (!impl_) return Fail(ErrNilDB);
  return impl_->Del(key);
}

Status DB::WriteBatch(const Batch* batch) {
  if (!impl_) return Fail(ErrNilDB);
  if (!batch) return Fail(ErrNilBatch);
  return impl_->WriteBatch(*batch);
}

Status DB::IterPrefix(std::string_view prefix, const IterFn& fn) const {
  if (!impl_) return Fail(ErrNilDB);
  if (!fn) return Fail(ErrNilFn);
  return impl_->IterPrefix(prefix, fn);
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
  Status native = impl_->DeleteRange(start, end);
  if (native || !Is(native.error(), ErrNotSupported)) return native;
  // No range deletion: scan the family of start and delete the matching keys in one batch.
  Batch b;
  KWO_TRY(impl_->IterPrefix(FallbackRangePrefix(start), [&](const std::string& key, const Bytes&) {
    if (key < start) return true;
    if (!end.empty() && key >= end) return false;  // ascending: nothing further can match
    b.Del(key);
    return true;
  }));
  if (b.empty()) return Ok();
  return impl_->WriteBatch(b);
}

Status DB::CompactRange(std::string_view start, std::string_view end) {
  if (!impl_) return Fail(ErrNilDB);
  Status st = impl_->CompactRange(start, end);
  // Compaction only reclaims space; a backend that cannot do it has nothing to reclaim.
  if (!st && Is(st.error(), ErrNotSupported)) return Ok();
  return st;
}

Status DB::Close() {
  if (!impl_) return Ok();
  return impl_->Close();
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
