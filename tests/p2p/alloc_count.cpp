/*
 * Replaces the global operator new and delete with malloc and free, adding each requested size to
 * a per-thread counter that freeing never lowers.
 */
#include "alloc_count.h"

#include <cstdlib>
#include <new>

namespace {
thread_local size_t g_allocated = 0;
}  // namespace

size_t AllocatedBytes() { return g_allocated; }
void ResetAllocatedBytes() { g_allocated = 0; }

void* operator new(size_t n) {
  g_allocated += n;
  // malloc(0) may return null, which would be taken for exhausted memory here.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
