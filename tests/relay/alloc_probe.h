// The largest single allocation the process made since the last reset: the test program replaces
// the global operator new to keep it, so a test sees whether a reader reserved what a peer only
// announced.
#pragma once

#include <cstddef>

namespace kwo::relay::testing {

void ResetLargestAllocation();
size_t LargestAllocation();

}  // namespace kwo::relay::testing
