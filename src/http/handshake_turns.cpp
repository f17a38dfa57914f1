#include "http/handshake_turns.h"

#include <utility>
#include <vector>

namespace kwo::http {

namespace {

int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

template <class D>
int64_t ticksOf(D d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
}

}  // namespace

void HandshakeTurns::Queue(const std::string& key, bool first, Turn turn) {
  std::vector<std::pair<Turn, bool>> go;
  {
    MutexLock lock(mu_);
    ++queued_;
    if (first) {
      auto it = keys_.try_emplace(key).first;
      it->second.first.emplace_back(nowTicks(), std::move(turn));
      settle(it);
    } else {
      later_.push_back(std::move(turn));
    }
    go = take();
  }
  run(std::move(go));
}

void HandshakeTurns::Done() {
  std::vector<std::pair<Turn, bool>> go;
  {
    MutexLock lock(mu_);
    if (running_ > 0) --running_;
    go = take();
  }
  run(std::move(go));
}

void HandshakeTurns::Ended(const std::string& key, End how) {
  std::vector<std::pair<Turn, bool>> go;
  {
    MutexLock lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    Key& k = it->second;
    if (k.inProgress > 0) --k.inProgress;
    if (how == End::Dropped && k.dropped < UINT32_MAX) ++k.dropped;
    // A step that found no room did not begin a handshake after all.
    if (how == End::NotBegun && k.begun > 0) --k.begun;
    settle(it);
    go = take();
  }
  run(std::move(go));
}

size_t HandshakeTurns::Queued() const {
  MutexLock lock(mu_);
  return queued_;
}

void HandshakeTurns::settle(std::unordered_map<std::string, Key>::iterator it) {
  Key& k = it->second;
  if (k.ranked) {
    ranks_.erase(k.rank);
    k.ranked = false;
  }
  if (eligible(k)) {
    k.rank = Rank{weight(k), k.lastBegun, arrivals_++};
    ranks_.emplace(k.rank, &it->first);
    k.ranked = true;
  } else if (k.first.empty() && k.inProgress == 0 && k.begun == 0 && k.dropped == 0) {
    keys_.erase(it);
  }
}

void HandshakeTurns::forget(int64_t now) {
  const bool crowded = keys_.size() > kRemembered;
  if (now - forgotAt_ < ticksOf(crowded ? std::chrono::nanoseconds(kForget) / 100 : std::chrono::nanoseconds(kForget))) return;
  forgotAt_ = now;
  for (auto it = keys_.begin(); it != keys_.end();) {
    auto next = std::next(it);
    it->second.begun /= 2;
    it->second.dropped /= 2;
    settle(it);
    it = next;
  }
}

std::vector<std::pair<HandshakeTurns::Turn, bool>> HandshakeTurns::take() {
  std::vector<std::pair<Turn, bool>> go;
  if (running_ >= concurrent_) return go;
  const int64_t now = nowTicks();
  forget(now);
  const int64_t staleBefore = now - ticksOf(firstWait_);
  while (running_ < concurrent_) {
    if (!later_.empty()) {
      go.emplace_back(std::move(later_.front()), true);
      later_.pop_front();
    } else if (!ranks_.empty()) {
      auto top = ranks_.begin();
      auto it = keys_.find(*top->second);
      Key& k = it->second;
      auto [at, turn] = std::move(k.first.front());
      k.first.pop_front();
      // Its client has stopped waiting: it ends unanswered, with nothing signed for it, and costs
      // its address nothing more than a step.
      const bool fresh = at >= staleBefore;
      if (fresh) {
        ++k.inProgress;
        if (k.begun < UINT32_MAX) ++k.begun;
        k.lastBegun = now;
      }
      settle(it);
      go.emplace_back(std::move(turn), fresh);
    } else {
      break;
    }
    --queued_;
    ++running_;
  }
  return go;
}

void HandshakeTurns::run(std::vector<std::pair<Turn, bool>> turns) {
  for (auto& [t, fresh] : turns) {
    try {
      t(fresh);
    } catch (...) {
      // The step could not even be handed on (no memory): its place goes to the next.
      MutexLock lock(mu_);
      if (running_ > 0) --running_;
    }
  }
}

}  // namespace kwo::http
