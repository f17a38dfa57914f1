#include "http/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/mutex.h"

namespace kwo::http {

namespace {

thread_local Fiber* tCurrent = nullptr;
thread_local Fiber* tStarting = nullptr;

// Stacks of ended fibers, kept for the next ones: a request then costs no mapping of its own.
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
    void* p = ::mmap(nullptr, Fiber::kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                     -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // The lowest page stays unmapped for access, so running off the stack faults instead of
    // writing over another's.
    (void)::mprotect(p, size_t(::sysconf(_SC_PAGESIZE)), PROT_NONE);
    return p;
  }
  void Put(void* s) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (free_.size() < kKeep) {
        free_.push_back(s);
        return;
      }
    }
    ::munmap(s, Fiber::kStackBytes);
  }

 private:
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
  if (stack_ != nullptr) stacks().Put(stack_);
}

Fiber* Fiber::Current() { return tCurrent; }

void Fiber::entry() {
  Fiber* self = tStarting;
  tStarting = nullptr;
  try {
    self->body_();
  } catch (...) {
    // The body answers what it can; nothing may unwind past the fiber's first frame.
  }
  self->body_ = nullptr;
  self->done_ = true;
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
    tStarting = this;
  }
  outer_ = tCurrent;
  tCurrent = this;
  ::swapcontext(&caller_, &ctx_);
  tCurrent = outer_;
  return done_;
}

void Fiber::Suspend() {
  // A fiber with no stack of its own runs on the caller's: it cannot leave it.
  if (stack_ == nullptr) return;
  ::swapcontext(&ctx_, &caller_);
}

}  // namespace kwo::http
