// A handler run that can wait without holding a thread. The server runs a request's handler on a
// fiber when the request's body has not all arrived: when the handler asks for the body, the fiber
// suspends, the event loop reads the body as the client sends it, and the fiber resumes (on any of
// the server's threads) once the body is there. A client that sends its body slowly then costs a
// fiber's stack (memory for the pages it touched, and two memory mappings) and never a thread; the
// server bounds how many handlers wait at once.
//
// A handler that waited may go on on another thread than the one it began on: nothing it keeps in
// a thread_local across a body read stays valid.
//
// Stack switches are announced to AddressSanitizer and ThreadSanitizer when the build has them, so
// both keep seeing the handler's frames and their own bookkeeping stays right.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <functional>

namespace kwo::http {

class Fiber {
 public:
  // body runs on the fiber; an exception leaving it is swallowed (the caller's body must catch
  // what it means to answer).
  explicit Fiber(std::function<void()> body);
  // A fiber destroyed while suspended would drop its frames without unwinding them: the owner
  // must resume it to its end first (the server resumes a waiting handler with a failed body).
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Whether the fiber has its stack (address space can run out); a fiber without one runs its
  // body on the caller's stack, to its end, and cannot suspend.
  bool ok() const { return stack_ != nullptr; }
  // Runs the fiber until it suspends or its body ends; true once it has ended. Never called on an
  // ended fiber, nor from two threads at once.
  bool Resume();
  // From inside the fiber: returns to the caller of Resume; comes back at the next Resume.
  void Suspend();
  // Started and not yet ended: its frames are alive on its stack.
  bool Suspended() const { return started_ && !done_; }
  // The fiber running on this thread, or null.
  static Fiber* Current();

  // The stack each fiber reserves (address space; only the pages touched take memory), and the
  // inaccessible pages below it: a frame larger than a page (the build also probes large frames
  // page by page) faults there instead of stepping over into another mapping.
  static constexpr size_t kStackBytes = size_t{2} << 20;
  static constexpr size_t kGuardBytes = size_t{64} << 10;

 private:
  static void entry();
  // Always inlined into the function that swaps contexts: ThreadSanitizer records each call's entry
  // and exit on the fiber current at that moment, so a switch announced from a call of its own would
  // have that call's exit recorded on the other side's call stack (one frame it never entered, at
  // every switch, until the tool reads past the start of its own record).
  [[gnu::always_inline]] inline void switchIn();
  [[gnu::always_inline]] inline void switchOut(bool ending);

  std::function<void()> body_;
  void* stack_ = nullptr;
  ucontext_t ctx_{};
  ucontext_t caller_{};
  Fiber* outer_ = nullptr;  // the fiber (if any) that was current on the resuming thread
  bool started_ = false;
  bool done_ = false;
  // Sanitizer bookkeeping: the resuming side's stack and fake stack (AddressSanitizer) and the
  // fibers of the thread and of this run (ThreadSanitizer). Unused in other builds.
  [[maybe_unused]] const void* callerBottom_ = nullptr;
  [[maybe_unused]] size_t callerSize_ = 0;
  [[maybe_unused]] void* fakeStack_ = nullptr;
  [[maybe_unused]] void* tsanCaller_ = nullptr;
  [[maybe_unused]] void* tsanFiber_ = nullptr;
};

}  // namespace kwo::http
