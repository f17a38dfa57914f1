#include "alloc_probe.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kwo::relay::testing {
namespace {

std::atomic<size_t> largest{0};
std::atomic<size_t> failSize{0};
std::atomic<int> failLeft{0};

void Note(size_t n) {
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

void PoisonAndFree(void* p, size_t n) {
  if (p == nullptr) return;
  std::memset(p, kFreedByte, n);
  // The fill must happen although the block is freed right after: the barrier keeps the compiler
  // from dropping it as a dead store.
  asm volatile("" : : "r"(p) : "memory");
  std::free(p);
}

}  // namespace

void ResetLargestAllocation() { largest.store(0); }
void FailAllocationsForTest(size_t n, int count) {
  failLeft.store(0);
  failSize.store(n);
  failLeft.store(count);
}
size_t LargestAllocation() { return largest.load(); }

}  // namespace kwo::relay::testing

// The replacements pair malloc with free; the compiler cannot see that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  kwo::relay::testing::Note(n);
  if (kwo::relay::testing::InjectedFailure(n)) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The no-throw form too, so every block the code frees through operator delete came from malloc here
// (a sanitizer's runtime would otherwise hand out its own).
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  kwo::relay::testing::Note(n);
  if (kwo::relay::testing::InjectedFailure(n)) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  kwo::relay::testing::PoisonAndFree(p, p ? malloc_usable_size(p) : 0);
}
void operator delete(void* p) noexcept { kwo::relay::testing::PoisonAndFree(p, p ? malloc_usable_size(p) : 0); }
void operator delete(void* p, size_t n) noexcept { kwo::relay::testing::PoisonAndFree(p, n); }
#pragma GCC diagnostic pop
