/*
 * Computes a file's digest from the same open descriptor that supplied its cache key, so both
 * describe one file even if the path is replaced meanwhile. order_ holds the entries by last use
 * and index_ holds iterators into it, so the two must change together under mu_. Callers that miss
 * on one file at the same time each read it, and the first to finish stores the entry.
 */
#include "product/web/digest_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/gofmt.h"
#include "base/hex.h"

namespace kwo::product::web {

namespace {

std::string errnoText(std::string_view op, const std::string& path, int e) {
  return Sprintf("%s %s: %s", op, path, std::strerror(e));
}

int64_t nanosOf(const struct timespec& ts) { return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

// Closes the descriptor on every return path; a copy would close it twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::string> hashDescriptor(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail(Error("sha256 init failed"));
  std::vector<uint8_t> buf(size_t{256} << 10);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so the read is repeated.
      if (errno == EINTR) continue;
      return Fail(Error(errnoText("read", path, errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), d, &len) != 1) return Fail(Error("sha256 final failed"));
  return HexEncode(ByteSpan(d, len));
}

}  // namespace

Result<std::string> FileDigestCache::SHA256Hex(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(Error(errnoText("open", path, errno)));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return Fail(Error(errnoText("stat", path, errno)));
  Key key{path, st.st_dev, st.st_ino, int64_t(st.st_size), nanosOf(st.st_mtim), nanosOf(st.st_ctim)};
  {
    MutexLock lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      // splice moves the node without invalidating iterators, so index_ needs no update.
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
  }
  auto sum = hashDescriptor(f.fd, path);
  if (!sum) return sum;
  // A file written while it was read gets a new change time: keep nothing for the old stamp then,
  // so the next call reads it again.
  struct stat after{};
  const bool steady = ::fstat(f.fd, &after) == 0 && nanosOf(after.st_ctim) == key.ctimeNs &&
                      int64_t(after.st_size) == key.size;
  MutexLock lock(mu_);
  ++hashed_;
  // Another caller may have stored this key during the unlocked read; adding it again would leave
  // a list node that index_ does not point to.
  if (!steady || index_.contains(key)) return sum;
  order_.emplace_front(key, *sum);
  index_.emplace(std::move(key), order_.begin());
  while (order_.size() > capacity_) {
    // The index goes first, since its key is read from the node that pop_back destroys.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  return sum;
}

uint64_t FileDigestCache::Hashed() const {
  MutexLock lock(mu_);
  return hashed_;
}

FileDigestCache& SharedFileDigests() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static FileDigestCache* cache = new FileDigestCache();
  return *cache;
}

}  // namespace kwo::product::web
