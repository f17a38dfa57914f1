// The node's long-running threads and the one stop signal they all watch. Every connection handler
// and periodic loop is started through a ThreadGroup; Stop() raises the signal and joins them all,
// so a stopped node has no thread left touching its state.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace kwo {

class ThreadGroup {
 public:
  // Threads started here see `StopSignal()` end when Stop() is called (or when parent ends).
  explicit ThreadGroup(const Context& parent = Context::Background());
  ~ThreadGroup();  // stops and joins
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // The stop signal: loops wait on it (`while (!stop.WaitFor(period)) ...`) and end when it ends.
  const Context& StopSignal() const { return stop_; }

  // Starts fn on a new thread with the stop signal. After Stop() nothing is started and false is
  // returned, so a late start cannot escape the join. Threads that have already ended are joined
  // here, so a node that serves connections for months holds only the threads still running.
  bool Start(std::string name, std::function<void(const Context& stop)> fn);

  // Raises the stop signal and joins every thread started so far. Safe to call more than once; from
  // one of the group's own threads it joins all the others and leaves the caller to end by itself.
  void Stop();

  // Threads started and not yet ended.
  size_t Running() const;
  // Threads the group still holds (running, or ended and not yet joined).
  size_t Held() const;

 private:
  struct Entry {
    std::string name;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  Context stop_;
  mutable std::mutex mu_;
  bool stopped_ = false;        // guarded by mu_
  std::vector<Entry> threads_;  // guarded by mu_
};

}  // namespace kwo
