// A bounded set of threads for work that may block (a store, a node call), fed by a queue. Work
// waits its turn in the queue for at most a limit; past it, its expiry runs instead (the server
// answers 503), so a queue that cannot drain never holds a client longer than that. A floor of
// threads waits from the start; more start as work arrives, up to the bound, and end after a
// while without any.
//
// A piece of work that will last as long as its client makes it (a stream, a connection taken
// over) calls Leave: its thread stops counting, and another may start in its place. A stream is
// away among at most as many as the pool's bound, so streams never take the threads past twice the
// bound whatever clients do. A connection taken over is away without that limit: it belongs to
// its new owner, whose own caps (a gateway's sessions and hello waits) bound how many there are;
// counted against the pool, a few hundred of them would leave no thread for any other request.
// No exception leaves a thread of the pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace kwo::http {

class WorkPool {
 public:
  struct Task {
    std::function<void()> run;
    // Runs (on the thread that finds it stale) in place of run once the task waited past the
    // queue limit; empty for work that never expires.
    std::function<void()> expire;
  };

  WorkPool(size_t threads, size_t floor, std::chrono::nanoseconds queueLimit);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues a task; urgent ones (the rest of work already begun) go first.
  void Submit(Task t, bool urgent) EXCLUDES(mu_);
  // Expires every task that waited past the limit (a thread that frees itself does it too; this
  // is for when none does), and joins threads that ended.
  void ExpireStale() EXCLUDES(mu_);
  // Runs what is queued, then ends and joins every thread. Submit must not be called beside it.
  void Stop() EXCLUDES(mu_);

  // From inside a task: the calling thread stops counting against the bound (for a stream, while
  // fewer than the bound are away; for a connection taken over, always).
  static void Leave(bool takenOver = false);
  // Threads of the pool now, counting those away.
  size_t Threads() EXCLUDES(mu_);

  static constexpr std::chrono::seconds kLinger{10};

 private:
  struct Queued {
    Task task;
    std::chrono::steady_clock::time_point at;
  };
  void spawn() REQUIRES(mu_);
  void run(uint64_t id) EXCLUDES(mu_);
  std::vector<std::function<void()>> takeStale(std::chrono::steady_clock::time_point now) REQUIRES(mu_);

  const size_t max_;
  const size_t floor_;
  const std::chrono::nanoseconds limit_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t counted_ GUARDED_BY(mu_) = 0;  // threads counting against the bound
  size_t away_ GUARDED_BY(mu_) = 0;     // threads that left the bound, still at work
  size_t takenOver_ GUARDED_BY(mu_) = 0;  // of those, serving connections taken over (not capped)
  size_t idle_ GUARDED_BY(mu_) = 0;
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread> done_ GUARDED_BY(mu_);
};

}  // namespace kwo::http
