#include "http/work_pool.h"

#include <algorithm>

namespace kwo::http {

namespace {

// The pool the calling thread belongs to, and whether its task has left the bound.
thread_local WorkPool* tPool = nullptr;
thread_local bool tAway = false;
thread_local bool tTakenOver = false;  // away serving a connection taken over

void runQuietly(const std::function<void()>& f) {
  try {
    if (f) f();
  } catch (...) {
    // A task answers its own failures; one that throws still leaves the thread serving.
  }
}

}  // namespace

WorkPool::WorkPool(size_t threads, size_t floor, std::chrono::nanoseconds queueLimit)
    : max_(std::max<size_t>(1, threads)), floor_(std::min(floor, max_)), limit_(queueLimit) {
  MutexLock lock(mu_);
  for (size_t i = 0; i < floor_; ++i) spawn();
}

WorkPool::~WorkPool() { Stop(); }

void WorkPool::Submit(Task t, bool urgent) {
  MutexLock lock(mu_);
  Queued q{std::move(t), std::chrono::steady_clock::now()};
  if (urgent) {
    queue_.push_front(std::move(q));
  } else {
    queue_.push_back(std::move(q));
  }
  // Each idle thread takes one task; a task beyond them starts a thread while the bound allows.
  if (queue_.size() <= idle_) {
    cv_.notify_one();
  } else if (counted_ < max_) {
    spawn();
  }
}

std::vector<std::function<void()>> WorkPool::takeStale(std::chrono::steady_clock::time_point now) {
  std::vector<std::function<void()>> out;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->task.expire && now - it->at > limit_) {
      out.push_back(std::move(it->task.expire));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void WorkPool::ExpireStale() {
  std::vector<std::function<void()>> stale;
  std::vector<std::thread> ended;
  {
    MutexLock lock(mu_);
    stale = takeStale(std::chrono::steady_clock::now());
    ended.swap(done_);
  }
  for (auto& t : ended) t.join();
  for (auto& f : stale) runQuietly(f);
}

void WorkPool::spawn() {
  // A thread that cannot be started throws before anything counts it. The new thread cannot reach
  // its own entry before it is in place: it needs mu_, held here.
  const uint64_t id = nextId_;
  std::thread t([this, id] { run(id); });
  ++nextId_;
  ++counted_;
  threads_.emplace(id, std::move(t));
}

void WorkPool::Leave(bool takenOver) {
  if (tPool == nullptr || tAway) return;
  WorkPool& p = *tPool;
  MutexLock lock(p.mu_);
  // As many streams away as the bound: this one keeps counting.
  if (!takenOver && p.away_ - p.takenOver_ >= p.max_) return;
  tAway = true;
  tTakenOver = takenOver;
  ++p.away_;
  if (takenOver) ++p.takenOver_;
  --p.counted_;
  // The pool keeps its floor, and a thread for waiting work, without waiting for this one.
  if (!p.stopping_ && (p.counted_ < p.floor_ || p.queue_.size() > p.idle_)) p.spawn();
}

size_t WorkPool::Threads() {
  MutexLock lock(mu_);
  return counted_ + away_;
}

void WorkPool::run(uint64_t id) {
  tPool = this;
  for (;;) {
    Task task;
    std::vector<std::function<void()>> stale;
    {
      MutexLock lock(mu_);
      if (tAway) {
        // Back from work that did not count: rejoin while the pool is short, else end.
        tAway = false;
        --away_;
        if (tTakenOver) --takenOver_;
        tTakenOver = false;
        if (!stopping_ && (counted_ < floor_ || (queue_.size() > idle_ && counted_ < max_))) {
          ++counted_;
        } else {
          auto it = threads_.find(id);
          done_.push_back(std::move(it->second));
          threads_.erase(it);
          cv_.notify_all();
          return;
        }
      }
      auto until = std::chrono::steady_clock::now() + kLinger;
      while (queue_.empty() && !stopping_) {
        if (std::chrono::steady_clock::now() >= until) {
          if (counted_ > floor_) break;
          until = std::chrono::steady_clock::now() + kLinger;
        }
        ++idle_;
        lock.WaitUntil(cv_, until);
        --idle_;
      }
      if (queue_.empty()) {
        --counted_;
        auto it = threads_.find(id);
        done_.push_back(std::move(it->second));
        threads_.erase(it);
        cv_.notify_all();
        return;
      }
      stale = takeStale(std::chrono::steady_clock::now());
      if (!queue_.empty()) {
        task = std::move(queue_.front().task);
        queue_.pop_front();
      }
    }
    for (auto& f : stale) runQuietly(f);
    runQuietly(task.run);
  }
}

void WorkPool::Stop() {
  std::map<uint64_t, std::thread> running;
  std::vector<std::thread> done;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // Threads end once the queue is empty; each moves itself to done_.
    while (!threads_.empty()) lock.Wait(cv_);
    done.swap(done_);
  }
  for (auto& t : done) t.join();
}

}  // namespace kwo::http
