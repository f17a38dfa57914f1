// File-system figures the node's operational loops act on.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kwo::ops {

// Bytes available to an unprivileged caller on the file system holding path (available blocks
// times block size), or the query's error.
Result<uint64_t> DiskFreeBytes(const std::string& path);

}  // namespace kwo::ops
