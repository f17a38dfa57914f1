// The largest single allocation the process made since the last reset: the test program replaces
// the global operator new to keep it, so a test sees whether a reader reserved what a peer only
// announced.
//
// The replaced operator delete also fills every freed block with kFreedByte before handing it back:
// an object read after the container that owned it let it go then reads garbage (a pointer of
// 0xa5 bytes faults at once) instead of its old values, whatever the allocator does with the block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kwo::relay::testing {

inline constexpr uint8_t kFreedByte = 0xa5;

void ResetLargestAllocation();
size_t LargestAllocation();
// The next count allocations of exactly n bytes (from any thread) throw std::bad_alloc, as if the
// process had run out of memory there.
void FailAllocationsForTest(size_t n, int count);

}  // namespace kwo::relay::testing
