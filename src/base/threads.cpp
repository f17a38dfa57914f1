#include "base/threads.h"

#include <algorithm>

namespace kwo {

ThreadGroup::ThreadGroup(const Context& parent) : stop_(Context::WithCancel(parent)) {}

ThreadGroup::~ThreadGroup() { Stop(); }

bool ThreadGroup::Start(std::string name, std::function<void(const Context& stop)> fn) {
  std::vector<Entry> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    auto split = std::stable_partition(threads_.begin(), threads_.end(), [](const Entry& e) { return !e.ended->load(); });
    std::move(split, threads_.end(), std::back_inserter(finished));
    threads_.erase(split, threads_.end());
    auto ended = std::make_shared<std::atomic<bool>>(false);
    Context stop = stop_;
    threads_.push_back(Entry{std::move(name), std::thread([stop, ended, fn = std::move(fn)] {
                                                fn(stop);
                                                ended->store(true);
                                              }),
                             ended});
  }
  // These have run their function to the end; the join only waits for the thread's exit.
  for (auto& e : finished) e.thread.join();
  return true;
}

void ThreadGroup::Stop() {
  std::vector<Entry> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  stop_.Cancel();
  // Joined outside the lock: a thread that is ending may still ask Running() or Start().
  for (auto& e : threads) {
    if (!e.thread.joinable()) continue;
    if (e.thread.get_id() == std::this_thread::get_id()) {
      e.thread.detach();  // a thread cannot join itself; it is already on its way out
    } else {
      e.thread.join();
    }
  }
}

size_t ThreadGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_t(std::count_if(threads_.begin(), threads_.end(), [](const Entry& e) { return !e.ended->load(); }));
}

size_t ThreadGroup::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

}  // namespace kwo
