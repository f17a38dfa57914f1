// Loading and saving the pool file, and the lock that serialises load-change-save cycles.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "kwopool/pool.h"

namespace kwo::kwopool {
namespace {

// A bare file name has no parent part, so "." stands for the current directory.
std::string parentDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

// Values that Normalize fills in, such as a missing token, exist only in the returned Config until
// Save writes them.
Result<Config> Load(const std::string& path, const Clock& clock) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("open " + path + ": " + std::string(std::strerror(errno)));
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Fail("read " + path + ": read failed");
  Config c = KWO_TRY(DecodeConfig(ss.str()));
  KWO_TRY(c.Normalize(clock));
  KWO_TRY(c.Validate());
  return c;
}

kwo::Status Save(const std::string& path, const Config& cfg, const Clock& clock) {
  const std::string p = std::string(TrimSpace(path));
  if (p.empty()) return Fail(ErrPathEmpty);
  // The caller's cfg does not receive the ids, tokens and times filled in here. An invalid copy
  // stops before the disk is touched.
  Config copy = cfg;
  KWO_TRY(copy.Normalize(clock));
  KWO_TRY(copy.Validate());
  KWO_TRY(MkdirAll(parentDir(p), 0700));
  return WriteFileAtomic(p, EncodeConfig(copy), 0600);
}

std::string LockPathFor(const std::string& path) { return path + ".lock"; }

Result<ExclusiveFileLock> LockPoolFile(const std::string& path) {
  // The directory must exist before the lock file can be created in it.
  KWO_TRY(MkdirAll(parentDir(path), 0700));
  return ExclusiveFileLock::Acquire(LockPathFor(path));
}

}  // namespace kwo::kwopool
