/*
 * Keeps an ordered key-value map in memory and mirrors it to one checksummed file. Open takes the
 * lock file unless read-only, reads and decodes the map file, and fills the object. Reads are
 * served from memory under a shared lock. A write changes the map under the exclusive lock, drops
 * that lock, then flushes: the map is encoded, written to a temporary file and renamed into place.
 * Close bars further writes, flushes once more and only then releases the lock file, because a
 * flush without it does nothing.
 */
#include "store/filekv.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/gofmt.h"

namespace kwo::store {
namespace {

constexpr std::string_view kMagic = "KWOKVMAP";
constexpr uint32_t kVersion = 1;
// Magic, version and entry count: 20 bytes. With the 32-byte sum, an empty map encodes to 52
// bytes, the least DecodeMapFile accepts.
constexpr size_t kHeaderLen = 8 + 4 + 8;
constexpr size_t kSumLen = 32;

std::array<uint8_t, 32> Sha256(ByteSpan data) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("filekv: %s %s: %s", op, path, std::strerror(err));
}

Error Corrupt(std::string_view why) { return Error(ErrCorruptMapFile, Sprintf("filekv: corrupt map file: %s", why)); }

Status WriteAll(int fd, ByteSpan data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    // A write may take only part of the data, so the loop goes on with what is left.
    data = data.subspan(size_t(n));
  }
  return Ok();
}

Result<Bytes> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file gives empty bytes, for which Open skips decoding.
    if (errno == ENOENT) return Bytes{};
    return Fail(SysError("read", path, errno));
  }
  Bytes out;
  struct stat st {};
  // The size is only a hint for reserving memory; the loop below reads until end of file whatever
  // fstat said.
  if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  return out;
}

// Makes a rename inside dir durable: syncing the file alone does not cover its directory entry.
Status SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open directory", dir, errno));
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0) return Fail(SysError("sync directory", dir, err));
  return Ok();
}

}  // namespace

Status MkdirAll(const std::string& dir) {
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    // A trailing slash yields an empty last part, which names no new directory.
    if (part.empty()) continue;
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return Fail(Errorf("mkdir %s: %s", cur.string(), std::strerror(errno)));
  }
  struct stat st {};
  // EEXIST above also covers a plain file of that name, so the final path is checked to be a
  // directory.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(Errorf("mkdir %s: not a directory", dir));
  return Ok();
}

Bytes EncodeMapFile(const KvMap& kv) {
  // Exact size: one entry with a 2-byte key and a 3-byte value gives 20 + 32 + 8 + 2 + 3 = 65
  // bytes.
  size_t total = kHeaderLen + kSumLen;
  for (const auto& [k, v] : kv) total += 8 + k.size() + v.size();
  Bytes out;
  out.reserve(total);
  Append(out, AsBytes(kMagic));
  PutU32LE(out, kVersion);
  PutU64LE(out, kv.size());
  for (const auto& [k, v] : kv) {
    PutU32LE(out, uint32_t(k.size()));
    Append(out, AsBytes(k));
    PutU32LE(out, uint32_t(v.size()));
    Append(out, v);
  }
  auto sum = Sha256(out);
  Append(out, sum);
  return out;
}

Result<KvMap> DecodeMapFile(ByteSpan data) {
  if (data.size() < kHeaderLen + kSumLen) return Fail(Corrupt("truncated"));
  ByteSpan body = data.first(data.size() - kSumLen);
  auto sum = Sha256(body);
  // Checked before any field is read, so a damaged header is reported as a checksum mismatch, not
  // as a bad magic or version.
  if (std::memcmp(sum.data(), data.data() + body.size(), kSumLen) != 0) return Fail(Corrupt("checksum mismatch"));
  if (AsString(body.first(8)) != kMagic) return Fail(Corrupt("bad magic"));
  uint32_t version = GetU32LE(body.data() + 8);
  if (version != kVersion) return Fail(Corrupt(Sprintf("unsupported version %d", version)));
  uint64_t count = GetU64LE(body.data() + 12);
  size_t pos = kHeaderLen;
  // Every entry takes at least its two length words.
  if (count > (body.size() - pos) / 8) return Fail(Corrupt("entry count exceeds file size"));
  KvMap kv;
  // Reads one length word and the bytes it announces. pos never passes body.size(), so the
  // subtractions cannot wrap.
  auto take = [&](std::string_view what) -> Result<ByteSpan> {
    if (body.size() - pos < 4) return Fail(Corrupt(Sprintf("truncated %s length", what)));
    uint32_t n = GetU32LE(body.data() + pos);
    pos += 4;
    if (body.size() - pos < n) return Fail(Corrupt(Sprintf("%s length exceeds file size", what)));
    ByteSpan s = body.subspan(pos, n);
    pos += n;
    return s;
  };
  const std::string* prev = nullptr;
  for (uint64_t i = 0; i < count; ++i) {
    ByteSpan k = KWO_TRY(take("key"));
    ByteSpan v = KWO_TRY(take("value"));
    std::string key(AsString(k));
    // Strict order also refuses duplicate keys, and it makes the end of the map the right
    // insertion hint.
    if (prev && !(*prev < key)) return Fail(Corrupt("keys out of order"));
    auto it = kv.emplace_hint(kv.end(), std::move(key), Bytes(v.begin(), v.end()));
    // Points at the key inside the map, since the local one has been moved from.
    prev = &it->first;
  }
  if (pos != body.size()) return Fail(Corrupt("trailing bytes"));
  return kv;
}

FileKV::FileKV(std::string dir, bool read_only)
    : dir_(std::move(dir)), path_((std::filesystem::path(dir_) / kFileKVMapName).string()), read_only_(read_only) {}

FileKV::~FileKV() {
  if (lock_.held()) (void)Close();
}

Result<std::unique_ptr<FileKV>> FileKV::Open(const std::string& dir, bool read_only) {
  // A reader creates nothing: a missing map reads as an empty one.
  if (!read_only) KWO_TRY(MkdirAll(dir));
  LockFile lock;
  if (!read_only) lock = KWO_TRY(AcquireLock((std::filesystem::path(dir) / kFileKVLockName).string()));
  // On a read or decode error the lock file is removed with `lock`, and nothing has been built
  // that could flush over the damaged file.
  std::unique_ptr<FileKV> kv(new FileKV(dir, read_only));
  Bytes data = KWO_TRY(ReadFile(kv->path_));
  KvMap map;
  if (!data.empty()) {
    auto m = DecodeMapFile(data);
    if (!m) return Fail(Errorf("%w (%s)", m.error(), kv->path_));
    map = std::move(*m);
  }
  // Not shared yet; the locks are taken so that the members are only ever touched under them.
  MutexLock fl(kv->flush_mu_);
  WriterLock lk(kv->mu_);
  kv->kv_ = std::move(map);
  kv->lock_ = std::move(lock);
  return kv;
}

Status FileKV::CheckWritable() const {
  if (read_only_) return Fail(ErrReadOnly);
  return Ok();
}

Result<std::optional<Bytes>> FileKV::Get(std::string_view key) {
  // closed_ is not consulted, so reads still answer from memory after Close.
  ReaderLock lk(mu_);
  auto it = kv_.find(key);
  if (it == kv_.end()) return std::optional<Bytes>{};
  return std::optional<Bytes>(it->second);
}

Status FileKV::IterPrefix(std::string_view prefix, const IterFn& fn) {
  if (!fn) return Fail(ErrNilFn);
  std::vector<std::pair<std::string, Bytes>> snap;
  {
    ReaderLock lk(mu_);
    // Keys sharing a prefix are adjacent, so the first mismatch ends the scan: prefix "b" over a1,
    // b1, b2, c1 copies b1 and b2.
    for (auto it = kv_.lower_bound(prefix); it != kv_.end() && std::string_view(it->first).starts_with(prefix); ++it) {
      snap.emplace_back(it->first, it->second);
    }
  }
  // The map is ordered by unsigned bytes already; fn runs with no lock held.
  for (const auto& [k, v] : snap) {
    if (!fn(k, v)) break;
  }
  return Ok();
}

Status FileKV::Put(std::string_view key, ByteSpan value) {
  KWO_TRY(CheckWritable());
  {
    WriterLock lk(mu_);
    // Tested under the same lock as the change, so any write let through is in the map before
    // Close makes its final flush.
    if (closed_) return Fail(ErrFileKVClosed);
    kv_.insert_or_assign(std::string(key), Bytes(value.begin(), value.end()));
  }
  // Called after the block has dropped mu_, which FlushLocked takes itself.
  return Flush();
}

Status FileKV::Del(std::string_view key) {
  KWO_TRY(CheckWritable());
  {
    WriterLock lk(mu_);
    if (closed_) return Fail(ErrFileKVClosed);
    if (auto it = kv_.find(key); it != kv_.end()) kv_.erase(it);
  }
  return Flush();
}

Status FileKV::WriteBatch(const Batch& batch) {
  KWO_TRY(CheckWritable());
  {
    WriterLock lk(mu_);
    if (closed_) return Fail(ErrFileKVClosed);
    // Deletes go first, so a key in both lists ends with its put value. One lock spans both loops,
    // so readers never see half a batch.
    for (const auto& k : batch.dels()) kv_.erase(k);
    for (const auto& [k, v] : batch.puts()) kv_.insert_or_assign(k, v);
  }
  return Flush();
}

Status FileKV::Flush() {
  MutexLock fl(flush_mu_);
  return FlushLocked();
}

Status FileKV::FlushLocked() {
  // After Close released the lock, the final flush already holds every change.
  if (!lock_.held()) return Ok();
  // mu_ is held only while encoding, leaving the map usable during disk work. flush_mu_ stays held
  // throughout, so an older snapshot cannot replace a newer one.
  Bytes data;
  {
    ReaderLock lk(mu_);
    data = EncodeMapFile(kv_);
  }
  std::string tmp = path_ + ".tmp";
  // A leftover from an interrupted flush would make the O_EXCL open fail.
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", tmp, errno));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SysError("create", tmp, errno));
  Status st = WriteAll(fd, data, tmp);
  // Synced before the rename, so the real name never refers to data not yet on disk.
  if (st && fsync(fd) != 0) st = Fail(SysError("sync", tmp, errno));
  // The descriptor is closed even after a failure, and the first error is the one kept.
  if (close(fd) != 0 && st) st = Fail(SysError("close", tmp, errno));
  if (!st) {
    unlink(tmp.c_str());
    return st;
  }
  if (rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(SysError("rename", tmp, err));
  }
  return SyncDir(dir_);
}

Status FileKV::Close() {
  if (read_only_) return Ok();
  MutexLock fl(flush_mu_);
  {
    WriterLock lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  // Runs after mu_ is dropped but with flush_mu_ still held. The lock file is released even if
  // this flush fails, and a second Close returns Ok without flushing.
  Status st = FlushLocked();
  lock_.Release();
  return st;
}

}  // namespace kwo::store
