// The size from which the allocator maps a buffer of its own and gives it back to the system when
// it is freed. glibc raises that size each time a mapped buffer is freed, and from then on carves
// such buffers from per-thread pools that keep what their thread once held: a process whose large,
// short-lived buffers are made on many threads would hold its peak for good. Servers fix the size.
#pragma once

#include <malloc.h>

#include <cstddef>

namespace kwo {

inline void ReturnBuffersToTheSystemFrom(size_t bytes) { (void)mallopt(M_MMAP_THRESHOLD, int(bytes)); }

}  // namespace kwo
