// What the process asks the allocator for: a test program that links kwo_test_support_alloc replaces
// every form of the global operator new and delete with these, so a test sees whether a reader
// reserved what a peer only announced, and can make an allocation fail as if memory ran out.
//
// Every form is replaced, the no-throw and array ones that the standard library uses for scratch
// space (stable_sort, stable_partition) included: each block freed here came from malloc here,
// which a sanitizer's runtime checks (it would otherwise hand out blocks of its own and report
// their release through free as a mismatch).
//
// The replaced operator delete also fills every freed block with kFreedByte before handing it back:
// an object read after the container that owned it let it go then reads garbage (a pointer of
// 0xa5 bytes faults at once) instead of its old values, whatever the allocator does with the block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kwo::testing {

inline constexpr uint8_t kFreedByte = 0xa5;

// Bytes this thread has asked for since its last reset: a decoder run on the test's own thread.
void ResetAllocatedBytes();
size_t AllocatedBytes();

// The largest single allocation any thread made since the last reset: servers run their own threads.
void ResetLargestAllocation();
size_t LargestAllocation();

// The next count allocations of exactly n bytes (from any thread) fail, as if the process had run
// out of memory there.
void FailAllocationsForTest(size_t n, int count);

}  // namespace kwo::testing
