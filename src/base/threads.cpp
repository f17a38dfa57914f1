#include "base/threads.h"

namespace kwo {

ThreadGroup::ThreadGroup(const Context& parent) : stop_(Context::WithCancel(parent)) {}

ThreadGroup::~ThreadGroup() { Stop(); }

bool ThreadGroup::Start(std::string name, std::function<void(const Context& stop)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  Context stop = stop_;
  threads_.emplace_back(std::move(name), std::thread([stop, fn = std::move(fn)] { fn(stop); }));
  return true;
}

void ThreadGroup::Stop() {
  std::vector<std::pair<std::string, std::thread>> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  stop_.Cancel();
  // Joined outside the lock: a thread that is ending may still ask Running() or Start().
  for (auto& [name, t] : threads)
    if (t.joinable()) t.join();
}

size_t ThreadGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

}  // namespace kwo
