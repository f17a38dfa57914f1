// Threads of the gateway's bridges on small stacks, started without ever throwing: when the system
// has no thread to give (a task limit reached, no memory for a stack) the start fails as a value and
// the caller refuses the one stream it was for, so the gateway goes on serving.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace kwo::relay {

inline const ErrorId ErrNoThread{"relay: no thread available"};

// Bridges run on small stacks: a gateway holds many of them, and none recurses or keeps large
// buffers on the stack (pump buffers live on the heap).
inline constexpr size_t kSmallStack = 256u << 10;

// One started thread, joined by Join or on destruction unless detached.
class SmallThread {
 public:
  // Starts fn on a thread with the given stack; ErrNoThread when none can be made (fn is then
  // dropped unrun). An exception out of fn is logged and ends the thread, never the process; fn
  // owns what it must undo on the way out.
  static Result<std::unique_ptr<SmallThread>> Start(size_t stack, std::function<void()> fn);
  ~SmallThread() { Join(); }
  SmallThread(const SmallThread&) = delete;
  SmallThread& operator=(const SmallThread&) = delete;
  void Join();
  void Detach();

 private:
  SmallThread() = default;
  pthread_t t_{};
  bool joinable_ = false;
};

// Logs the exception being handled as one console line naming what failed ("relay bridge pump
// failed err=std::bad_alloc"). Call it only inside a catch block. It never throws: a thread short of
// memory still goes on to end what it was doing, with or without its line.
void LogCaught(std::string_view what) noexcept;

// Tests: after the next `after` thread starts, n starts fail as if the system had none to give.
void FailThreadStartsForTest(int n, int after = 0);

}  // namespace kwo::relay
