#include "http/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/mutex.h"

#if defined(__SANITIZE_ADDRESS__)
#define KWO_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KWO_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KWO_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KWO_FIBER_TSAN 1
#endif
#endif

#ifdef KWO_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef KWO_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace kwo::http {

namespace {

thread_local Fiber* tRunningFiber = nullptr;
thread_local Fiber* tStartingFiber = nullptr;

// Stacks of ended fibers, kept for the next ones: a request then costs no mapping of its own.
// Each stack is one mapping with inaccessible guard pages at its low end (two mappings once the
// guard's protection splits it).
class StackCache {
 public:
  void* Get() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!free_.empty()) {
        void* s = free_.back();
        free_.pop_back();
        return s;
      }
    }
    void* p = ::mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Running off the stack faults in the guard instead of writing over another mapping; a stack
    // whose guard cannot be set is not used.
    if (::mprotect(p, Fiber::kGuardBytes, PROT_NONE) != 0) {
      ::munmap(p, kMapped);
      return nullptr;
    }
    return static_cast<uint8_t*>(p) + Fiber::kGuardBytes;
  }
  void Put(void* s) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (free_.size() < kKeep) {
        free_.push_back(s);
        return;
      }
    }
    ::munmap(static_cast<uint8_t*>(s) - Fiber::kGuardBytes, kMapped);
  }

 private:
  static constexpr size_t kMapped = Fiber::kStackBytes + Fiber::kGuardBytes;
  static constexpr size_t kKeep = 64;
  Mutex mu_;
  std::vector<void*> free_ GUARDED_BY(mu_);
};

StackCache& stacks() {
  static StackCache* c = new StackCache();  // outlives every server, never destroyed
  return *c;
}

}  // namespace

Fiber::Fiber(std::function<void()> body) : body_(std::move(body)), stack_(stacks().Get()) {}

Fiber::~Fiber() {
#ifdef KWO_FIBER_TSAN
  if (tsanFiber_ != nullptr) __tsan_destroy_fiber(tsanFiber_);
#endif
  if (stack_ != nullptr) stacks().Put(stack_);
}

Fiber* Fiber::Current() { return tRunningFiber; }

// First thing on the fiber's stack after a switch: the sanitizers learn where they now are (and,
// for AddressSanitizer, the bounds of the stack that resumed it, which the switch back needs).
inline void Fiber::switchIn() {
#ifdef KWO_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fakeStack_, &callerBottom_, &callerSize_);
#endif
}

// Last thing on the fiber's stack before it goes back to the resuming side; an ending fiber gives
// its fake stack up.
inline void Fiber::switchOut(bool ending) {
#ifdef KWO_FIBER_ASAN
  __sanitizer_start_switch_fiber(ending ? nullptr : &fakeStack_, callerBottom_, callerSize_);
#endif
#ifdef KWO_FIBER_TSAN
  __tsan_switch_to_fiber(tsanCaller_, 0);
#endif
  (void)ending;
}

void Fiber::entry() {
  Fiber* self = tStartingFiber;
  tStartingFiber = nullptr;
  self->switchIn();
  try {
    self->body_();
  } catch (...) {
    // The body answers what it can; nothing may unwind past the fiber's first frame.
  }
  self->body_ = nullptr;
  self->done_ = true;
  self->switchOut(true);
  // Back to the last caller of Resume; this context is never resumed again.
  ::setcontext(&self->caller_);
  std::abort();
}

bool Fiber::Resume() {
  if (!started_) {
    started_ = true;
    if (stack_ == nullptr) {
      // No address space for a stack: the body runs on the caller's thread, to its end.
      done_ = true;
      try {
        body_();
      } catch (...) {
      }
      return true;
    }
    ::getcontext(&ctx_);
    ctx_.uc_stack.ss_sp = stack_;
    ctx_.uc_stack.ss_size = kStackBytes;
    ctx_.uc_link = nullptr;
    ::makecontext(&ctx_, &Fiber::entry, 0);
    tStartingFiber = this;
  }
  outer_ = tRunningFiber;
  tRunningFiber = this;
#ifdef KWO_FIBER_ASAN
  void* callerFake = nullptr;
  __sanitizer_start_switch_fiber(&callerFake, stack_, kStackBytes);
#endif
#ifdef KWO_FIBER_TSAN
  tsanCaller_ = __tsan_get_current_fiber();
  if (tsanFiber_ == nullptr) tsanFiber_ = __tsan_create_fiber(0);
  __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
  ::swapcontext(&caller_, &ctx_);
#ifdef KWO_FIBER_ASAN
  __sanitizer_finish_switch_fiber(callerFake, nullptr, nullptr);
#endif
  tRunningFiber = outer_;
  return done_;
}

void Fiber::Suspend() {
  // A fiber with no stack of its own runs on the caller's: it cannot leave it.
  if (stack_ == nullptr) return;
  switchOut(false);
  ::swapcontext(&ctx_, &caller_);
  switchIn();
}

}  // namespace kwo::http
