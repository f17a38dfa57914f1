/*
 * Turns one statvfs call into a byte count; f_bavail counts units of f_frsize, both widened before
 * they are multiplied.
 */
#include "ops/disk.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace kwo::ops {

Result<uint64_t> DiskFreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return std::unexpected(Error("statvfs " + path + ": " + std::strerror(errno)));
  }
  return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

}  // namespace kwo::ops
