// The single-file backend: the whole map lives in memory and every change rewrites the map file
// atomically (temporary file, fsync, rename over the old file, fsync of the directory), so the
// file always holds a complete state in which each batch is wholly present or wholly absent.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "store/lock.h"
#include "store/store.h"

namespace kwo::store {

// Map file name inside the store directory, and the name of its lock file.
inline constexpr std::string_view kFileKVMapName = "filekv.kvmap";
inline constexpr std::string_view kFileKVLockName = "LOCK";

// Map file format "kvmap", version 1 (all integers little-endian):
//   magic "KWOKVMAP" | u32 version = 1 | u64 entry count |
//   per entry, keys strictly ascending: u32 key length, key, u32 value length, value |
//   SHA-256 of every byte before it (32 bytes).
// A torn, truncated or altered file fails the checksum and is refused, never loaded in part.
Bytes EncodeMapFile(const KvMap& kv);
Result<KvMap> DecodeMapFile(ByteSpan data);

class FileKV final : public KvBackend {
 public:
  static Result<std::unique_ptr<FileKV>> Open(const std::string& dir, bool read_only);
  ~FileKV() override;

  Status Close() override EXCLUDES(flush_mu_, mu_);
  Status Del(std::string_view key) override EXCLUDES(flush_mu_, mu_);
  Result<std::optional<Bytes>> Get(std::string_view key) override EXCLUDES(mu_);
  Status IterPrefix(std::string_view prefix, const IterFn& fn) override EXCLUDES(mu_);
  Status Put(std::string_view key, ByteSpan value) override EXCLUDES(flush_mu_, mu_);
  Status WriteBatch(const Batch& batch) override EXCLUDES(flush_mu_, mu_);

  const std::string& path() const { return path_; }

 private:
  FileKV(std::string dir, bool read_only);
  Status CheckWritable() const;
  Status Flush() EXCLUDES(flush_mu_, mu_);
  Status FlushLocked() REQUIRES(flush_mu_) EXCLUDES(mu_);

  std::string dir_;
  std::string path_;
  bool read_only_;
  // Order: flush_mu_ before mu_. One flush at a time.
  Mutex flush_mu_;
  LockFile lock_ GUARDED_BY(flush_mu_);
  mutable SharedMutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  KvMap kv_ GUARDED_BY(mu_);
};

// Creates dir and its missing parents with permissions 0755.
Status MkdirAll(const std::string& dir);

}  // namespace kwo::store
