// The single-file backend: the whole map lives in memory and every change rewrites the map file
// atomically (temporary file, fsync, rename over the old file, fsync of the directory), so the
// file always holds a complete state in which each batch is wholly present or wholly absent.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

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

  Status Close() override;
  Status Del(std::string_view key) override;
  Result<std::optional<Bytes>> Get(std::string_view key) override;
  Status IterPrefix(std::string_view prefix, const IterFn& fn) override;
  Status Put(std::string_view key, ByteSpan value) override;
  Status WriteBatch(const Batch& batch) override;

  const std::string& path() const { return path_; }

 private:
  FileKV(std::string dir, bool read_only);
  Status CheckWritable() const;
  Status Flush();
  Status FlushLocked();  // flush_mu_ held

  std::string dir_;
  std::string path_;
  bool read_only_;
  std::mutex flush_mu_;  // one flush at a time; guards lock_
  LockFile lock_;
  mutable std::shared_mutex mu_;  // guards kv_ and closed_
  bool closed_ = false;
  KvMap kv_;
};

// Creates dir and its missing parents with permissions 0755.
Status MkdirAll(const std::string& dir);

}  // namespace kwo::store
