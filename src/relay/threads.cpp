#include "relay/threads.h"

#include <exception>
#include <new>
#include <string>

#include "base/console.h"
#include "base/mutex.h"

namespace kwo::relay {
namespace {

Mutex injectMu;
int passStarts GUARDED_BY(injectMu) = 0;
int failStarts GUARDED_BY(injectMu) = 0;

bool InjectedFailure() {
  MutexLock lock(injectMu);
  if (failStarts == 0) return false;
  if (passStarts > 0) {
    --passStarts;
    return false;
  }
  --failStarts;
  return true;
}

void* ThreadMain(void* p) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
  try {
    (*fn)();
  } catch (...) {
    // An exception leaving a thread would end the process: it ends this thread alone.
    LogCaught("relay thread");
  }
  return nullptr;
}

}  // namespace

void LogCaught(std::string_view what) noexcept {
  try {
    std::string why = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    console::Linef("%s failed err=%s", what, why);
  } catch (...) {
    // No memory even for the line: what failed ends all the same.
  }
}

void FailThreadStartsForTest(int n, int after) {
  MutexLock lock(injectMu);
  failStarts = n;
  passStarts = after;
}

Result<std::unique_ptr<SmallThread>> SmallThread::Start(size_t stack, std::function<void()> fn) {
  if (InjectedFailure()) return Fail(ErrNoThread);
  std::unique_ptr<SmallThread> t(new (std::nothrow) SmallThread());
  auto* heapFn = new (std::nothrow) std::function<void()>(std::move(fn));
  if (!t || !heapFn) {
    delete heapFn;
    return Fail(ErrNoThread);
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete heapFn;
    return Fail(ErrNoThread);
  }
  int rc = pthread_attr_setstacksize(&attr, stack);
  if (rc == 0) rc = pthread_create(&t->t_, &attr, &ThreadMain, heapFn);
  // No small stack to be had: a thread with the default stack, or none.
  if (rc != 0) rc = pthread_create(&t->t_, nullptr, &ThreadMain, heapFn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heapFn;
    return Fail(ErrNoThread);
  }
  t->joinable_ = true;
  return t;
}

void SmallThread::Join() {
  if (joinable_) pthread_join(t_, nullptr);
  joinable_ = false;
}

void SmallThread::Detach() {
  if (joinable_) pthread_detach(t_);
  joinable_ = false;
}

}  // namespace kwo::relay
