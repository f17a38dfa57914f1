#include "support/alloc_probe.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kwo::testing {
namespace {

// Plain zero-initialised, so reading it from operator new needs no thread-local set-up of its own.
thread_local size_t threadBytes = 0;
std::atomic<size_t> largest{0};
std::atomic<size_t> failSize{0};
std::atomic<int> failLeft{0};

void Note(size_t n) {
  threadBytes += n;
  size_t seen = largest.load(std::memory_order_relaxed);
  while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

bool InjectedFailure(size_t n) {
  if (n != failSize.load(std::memory_order_relaxed)) return false;
  int left = failLeft.load();
  while (left > 0) {
    if (failLeft.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

// A block of n bytes from malloc (posix_memalign past malloc's own alignment), or null.
void* Take(size_t n, size_t align) noexcept {
  Note(n);
  if (InjectedFailure(n)) return nullptr;
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  void* p = nullptr;
  return posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

void* TakeOrThrow(size_t n, size_t align) {
  if (void* p = Take(n, align)) return p;
  throw std::bad_alloc();
}

void Give(void* p) noexcept {
  if (p == nullptr) return;
  std::memset(p, kFreedByte, malloc_usable_size(p));
  // The fill must happen although the block is freed right after: the barrier keeps the compiler
  // from dropping it as a dead store.
  asm volatile("" : : "r"(p) : "memory");
  std::free(p);
}

}  // namespace

void ResetAllocatedBytes() { threadBytes = 0; }
size_t AllocatedBytes() { return threadBytes; }
void ResetLargestAllocation() { largest.store(0); }
size_t LargestAllocation() { return largest.load(); }
void FailAllocationsForTest(size_t n, int count) {
  failLeft.store(0);
  failSize.store(n);
  failLeft.store(count);
}

}  // namespace kwo::testing

using kwo::testing::Give;
using kwo::testing::Take;
using kwo::testing::TakeOrThrow;
using std::align_val_t;
using std::nothrow_t;
namespace {
constexpr size_t kPlain = alignof(std::max_align_t);
}  // namespace

// The replacements pair malloc with free; the compiler cannot see that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) { return TakeOrThrow(n, kPlain); }
void* operator new[](size_t n) { return TakeOrThrow(n, kPlain); }
void* operator new(size_t n, const nothrow_t&) noexcept { return Take(n, kPlain); }
void* operator new[](size_t n, const nothrow_t&) noexcept { return Take(n, kPlain); }
void* operator new(size_t n, align_val_t a) { return TakeOrThrow(n, size_t(a)); }
void* operator new[](size_t n, align_val_t a) { return TakeOrThrow(n, size_t(a)); }
void* operator new(size_t n, align_val_t a, const nothrow_t&) noexcept { return Take(n, size_t(a)); }
void* operator new[](size_t n, align_val_t a, const nothrow_t&) noexcept { return Take(n, size_t(a)); }

void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }
void operator delete(void* p, const nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const nothrow_t&) noexcept { Give(p); }
void operator delete(void* p, align_val_t) noexcept { Give(p); }
void operator delete[](void* p, align_val_t) noexcept { Give(p); }
void operator delete(void* p, size_t, align_val_t) noexcept { Give(p); }
void operator delete[](void* p, size_t, align_val_t) noexcept { Give(p); }
void operator delete(void* p, align_val_t, const nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, align_val_t, const nothrow_t&) noexcept { Give(p); }
#pragma GCC diagnostic pop
