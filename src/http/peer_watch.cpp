#include "http/peer_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kwo::http {

PeerWatcher::PeerWatcher() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { loop(); });
}

PeerWatcher::~PeerWatcher() {
  stop_ = true;
  wake();
  thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void PeerWatcher::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  // A full counter already means "wake up"; nothing is lost when the write is refused.
  (void)!::write(wakeFd_, &one, sizeof one);
}

uint64_t PeerWatcher::Watch(int fd, Context ctx) {
  const uint64_t id = next_.fetch_add(1, std::memory_order_relaxed);
  {
    Shard& sh = shardOf(id);
    MutexLock lock(sh.mu);
    sh.entries.emplace(id, Entry{fd, std::move(ctx)});
  }
  if (sleeping_.exchange(false)) wake();
  return id;
}

void PeerWatcher::Unwatch(uint64_t id) {
  // The loop may still hold the descriptor number in its poll set until its round ends; what it
  // sees is matched by id, so a number the kernel reuses is never mistaken for this request.
  Shard& sh = shardOf(id);
  MutexLock lock(sh.mu);
  sh.entries.erase(id);
}

void PeerWatcher::collect(std::vector<pollfd>& fds, std::vector<uint64_t>& ids) {
  fds.resize(1);
  ids.clear();
  for (Shard& sh : shards_) {
    MutexLock lock(sh.mu);
    for (const auto& [id, e] : sh.entries) {
      fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
      ids.push_back(id);
    }
  }
}

void PeerWatcher::loop() {
  std::vector<pollfd> fds{pollfd{wakeFd_, POLLIN, 0}};
  std::vector<uint64_t> ids;
  auto lastBusy = std::chrono::steady_clock::now();
  for (;;) {
    if (stop_) return;
    int timeout = int(kRound.count());
    collect(fds, ids);
    const auto now = std::chrono::steady_clock::now();
    if (!ids.empty()) {
      lastBusy = now;
    } else if (now - lastBusy >= kLinger) {
      sleeping_ = true;
      collect(fds, ids);
      if (ids.empty()) {
        timeout = -1;
      } else {
        sleeping_ = false;
      }
      if (stop_) return;
    }
    if (wakeFd_ < 0) return;
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      uint64_t v = 0;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
    std::vector<Context> gone;
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
      Shard& sh = shardOf(ids[i - 1]);
      MutexLock lock(sh.mu);
      auto it = sh.entries.find(ids[i - 1]);
      if (it == sh.entries.end()) continue;
      gone.push_back(std::move(it->second.ctx));
      sh.entries.erase(it);
    }
    for (const Context& c : gone) c.Cancel();
  }
}

}  // namespace kwo::http
