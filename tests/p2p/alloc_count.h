// Bytes this thread has asked the allocator for since the last reset: the test binary replaces the
// global operator new so tests can bound what a decoder allocates for a hostile payload.
#pragma once

#include <cstddef>

size_t AllocatedBytes();
void ResetAllocatedBytes();
