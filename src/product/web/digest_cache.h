// SHA-256 digests of served files, kept per state of the file. Public download routes and
// documents name a file's digest on every request; hashing a large program each time would let
// any caller make the server read it whole again and again. A digest is kept under the file's
// path together with what the file system says of its content without reading it (device, inode,
// size, modification and change times, taken from the descriptor that is then hashed), so an
// unchanged file is hashed once and a replaced or rewritten one is hashed anew.
//
// Threads: any number of callers. mu_ is held only to look up or store an entry, never while a
// file is read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kwo::product::web {

class FileDigestCache {
 public:
  explicit FileDigestCache(size_t capacity = 64) : capacity_(capacity == 0 ? 1 : capacity) {}
  FileDigestCache(const FileDigestCache&) = delete;
  FileDigestCache& operator=(const FileDigestCache&) = delete;

  // Lower-case hex SHA-256 of the file's content; open and read errors are passed back (and
  // nothing is kept for them).
  Result<std::string> SHA256Hex(const std::string& path) EXCLUDES(mu_);
  // How many times a file was actually read for hashing (for benchmarks and tests of the reuse).
  uint64_t Hashed() const EXCLUDES(mu_);

 private:
  struct Key {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
    auto operator<=>(const Key&) const = default;
  };

  mutable Mutex mu_;
  size_t capacity_;
  // Newest use at the front; the oldest entry goes when the capacity is reached.
  std::list<std::pair<Key, std::string>> order_ GUARDED_BY(mu_);
  std::map<Key, std::list<std::pair<Key, std::string>>::iterator> index_ GUARDED_BY(mu_);
  uint64_t hashed_ GUARDED_BY(mu_) = 0;
};

// The one cache of the process, used by fileSHA256Hex and so by every download route.
FileDigestCache& SharedFileDigests();

}  // namespace kwo::product::web
