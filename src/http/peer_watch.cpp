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
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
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
  uint64_t id = 0;
  bool wasSleeping = false;
  {
    MutexLock lock(mu_);
    id = next_++;
    entries_.emplace(id, Entry{fd, std::move(ctx)});
    wasSleeping = std::exchange(sleeping_, false);
  }
  if (wasSleeping) wake();
  return id;
}

void PeerWatcher::Unwatch(uint64_t id) {
  // The loop may still hold the descriptor number in its poll set until its round ends; what it
  // sees is matched by id, so a number the kernel reuses is never mistaken for this request.
  MutexLock lock(mu_);
  entries_.erase(id);
}

void PeerWatcher::loop() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  auto lastBusy = std::chrono::steady_clock::now();
  for (;;) {
    fds.clear();
    ids.clear();
    fds.push_back(pollfd{wakeFd_, POLLIN, 0});
    int timeout = int(kRound.count());
    {
      MutexLock lock(mu_);
      if (stop_) return;
      for (const auto& [id, e] : entries_) {
        fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
        ids.push_back(id);
      }
      const auto now = std::chrono::steady_clock::now();
      if (!ids.empty()) {
        lastBusy = now;
      } else if (now - lastBusy >= kLinger) {
        sleeping_ = true;
        timeout = -1;
      }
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
    {
      MutexLock lock(mu_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        auto it = entries_.find(ids[i - 1]);
        if (it == entries_.end()) continue;
        gone.push_back(std::move(it->second.ctx));
        entries_.erase(it);
      }
    }
    for (const Context& c : gone) c.Cancel();
  }
}

}  // namespace kwo::http
