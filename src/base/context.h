// Cancellable contexts: a value handed to work that may have to stop early, either because its
// caller cancels it or because a deadline passes. Children end with their parent; a child's deadline
// is never later than its parent's. Contexts are cheap handles to shared state and safe to use from
// any thread.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "base/timefmt.h"

namespace kwo {

inline const ErrorId ErrContextCanceled{"context canceled"};
inline const ErrorId ErrContextDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The root: never cancelled, no deadline.
  static Context Background();

  // A child that ends when Cancel() is called on it or when parent ends.
  static Context WithCancel(const Context& parent);
  // As WithCancel, and also ends once clock reaches now + timeout (or the parent's earlier deadline).
  // The clock must outlive the context and every context made from it.
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                             const Clock& clock = SystemClock::Instance());
  static Context WithDeadline(const Context& parent, TimePoint deadline,
                              const Clock& clock = SystemClock::Instance());

  // Ends this context and every child made from it. Cancelling the background or a context that
  // has already ended does nothing.
  void Cancel() const;

  // Ok while running; ErrContextCanceled or ErrContextDeadlineExceeded once it has ended (the first
  // reason stays).
  Status Err() const;
  bool Done() const { return !Err(); }
  // The deadline, when there is one.
  bool HasDeadline() const;
  TimePoint Deadline() const;

  // Blocks until the context ends. Never returns for the background.
  void Wait() const;
  // Blocks until the context ends or d has passed on the real clock; true when it ended. This is
  // the wait of a periodic loop: `while (!ctx.WaitFor(2s)) tick();`.
  bool WaitFor(std::chrono::nanoseconds d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace kwo
