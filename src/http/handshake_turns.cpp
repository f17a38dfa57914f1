#include "http/handshake_turns.h"

#include <utility>
#include <vector>

namespace kwo::http {

void HandshakeTurns::Queue(const std::string& key, bool first, Turn turn) {
  std::vector<Turn> go;
  {
    MutexLock lock(mu_);
    Key& k = keys_[key];
    (first ? k.first : k.later).push_back(std::move(turn));
    ++queued_;
    settle(key);
    go = take();
  }
  run(std::move(go));
}

void HandshakeTurns::Done() {
  std::vector<Turn> go;
  {
    MutexLock lock(mu_);
    if (running_ > 0) --running_;
    go = take();
  }
  run(std::move(go));
}

void HandshakeTurns::Ended(const std::string& key) {
  std::vector<Turn> go;
  {
    MutexLock lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    if (it->second.inProgress > 0) --it->second.inProgress;
    settle(key);
    go = take();
  }
  run(std::move(go));
}

size_t HandshakeTurns::Queued() const {
  MutexLock lock(mu_);
  return queued_;
}

void HandshakeTurns::settle(const std::string& key) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  Key& k = it->second;
  if (!k.inRing && eligible(k)) {
    k.inRing = true;
    ring_.push_back(key);
  } else if (!k.inRing && k.later.empty() && k.first.empty() && k.inProgress == 0) {
    keys_.erase(it);
  }
}

std::vector<HandshakeTurns::Turn> HandshakeTurns::take() {
  std::vector<Turn> go;
  while (running_ < concurrent_ && !ring_.empty()) {
    std::string key = std::move(ring_.front());
    ring_.pop_front();
    auto it = keys_.find(key);
    if (it == keys_.end()) continue;
    Key& k = it->second;
    k.inRing = false;
    if (!eligible(k)) {
      settle(key);
      continue;
    }
    auto& from = k.later.empty() ? k.first : k.later;
    if (&from == &k.first) ++k.inProgress;
    go.push_back(std::move(from.front()));
    from.pop_front();
    --queued_;
    ++running_;
    // Back at the end of the ring: every other address with work goes first.
    settle(key);
  }
  return go;
}

void HandshakeTurns::run(std::vector<Turn> turns) {
  for (auto& t : turns) {
    try {
      t();
    } catch (...) {
      // The step could not even be handed on (no memory): its place goes to the next.
      MutexLock lock(mu_);
      if (running_ > 0) --running_;
    }
  }
}

}  // namespace kwo::http
