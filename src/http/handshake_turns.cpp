#include "http/handshake_turns.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace kwo::http {

namespace {

template <class D>
int64_t ticksOf(D d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

int64_t HandshakeTurns::now() const {
  const auto t = clock_ != nullptr ? clock_->Now().time_since_epoch() : std::chrono::steady_clock::now().time_since_epoch();
  return ticksOf(t);
}

uint64_t HandshakeTurns::Queue(const std::string& key, bool first, Turn turn) {
  std::vector<std::pair<Turn, bool>> go;
  uint64_t ticket = 0;
  {
    MutexLock lock(mu_);
    if (first) {
      auto it = keys_.try_emplace(key).first;
      const uint64_t seq = ++seq_;
      it->second.first.push_back(Waiting{.seq = seq, .turn = std::move(turn)});
      arrivals_.emplace(seq, std::pair{now(), &it->first});
      settle(it);
      ticket = seq;
    } else {
      later_.push_back(std::move(turn));
    }
    go = take();
  }
  run(std::move(go));
  return ticket;
}

bool HandshakeTurns::removeFirst(Key& k, uint64_t seq, Turn* into) {
  // An address's steps are in arrival order.
  auto at = std::lower_bound(k.first.begin(), k.first.end(), seq,
                             [](const Waiting& w, uint64_t s) { return w.seq < s; });
  if (at == k.first.end() || at->seq != seq) return false;
  if (into != nullptr) *into = std::move(at->turn);
  k.first.erase(at);
  return true;
}

void HandshakeTurns::Withdraw(uint64_t ticket) {
  Turn gone;  // let go outside the lock: it may hold the last reference to its connection
  std::vector<std::pair<Turn, bool>> go;
  {
    MutexLock lock(mu_);
    auto at = arrivals_.find(ticket);
    if (at == arrivals_.end()) return;
    auto it = keys_.find(*at->second.second);
    arrivals_.erase(at);
    if (it == keys_.end()) return;
    (void)removeFirst(it->second, ticket, &gone);
    settle(it);
    go = take();
  }
  run(std::move(go));
}

void HandshakeTurns::Begun() {
  MutexLock lock(mu_);
  measure(now());
  ++begunNow_;
}

bool HandshakeTurns::Full() const {
  MutexLock lock(mu_);
  return arrivals_.size() >= queueBound(now());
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
    settle(it);
    go = take();
  }
  run(std::move(go));
}

size_t HandshakeTurns::Queued() const {
  MutexLock lock(mu_);
  return arrivals_.size() + later_.size();
}

void HandshakeTurns::settle(Keys::iterator it) {
  Key& k = it->second;
  if (k.ranked) {
    byOldest_.erase(k.oldest);
    byNewest_.erase(k.newest);
    byAge_.erase(k.since);
    k.ranked = false;
  }
  if (eligible(k)) {
    const uint64_t w = weight(k);
    k.oldest = Rank{w, k.first.front().seq};
    k.newest = Rank{w, k.first.back().seq};
    k.since = k.first.front().seq;
    byOldest_.emplace(k.oldest, &it->first);
    byNewest_.emplace(k.newest, &it->first);
    byAge_.emplace(k.since, &it->first);
    k.ranked = true;
  } else if (k.first.empty() && k.inProgress == 0 && k.dropped == 0) {
    keys_.erase(it);
  }
}

void HandshakeTurns::forget(int64_t t) {
  const bool crowded = keys_.size() > kRemembered;
  if (t - forgotAt_ < ticksOf(crowded ? std::chrono::nanoseconds(kForget) / 100 : std::chrono::nanoseconds(kForget))) return;
  forgotAt_ = t;
  for (auto it = keys_.begin(); it != keys_.end();) {
    auto next = std::next(it);
    if (it->second.dropped > 0) {
      it->second.dropped /= 2;
      settle(it);
    }
    it = next;
  }
}

void HandshakeTurns::dropOldest(std::vector<std::pair<Turn, bool>>& go) {
  auto oldest = arrivals_.begin();
  auto it = keys_.find(*oldest->second.second);
  arrivals_.erase(oldest);
  // An address's steps are in arrival order, so the oldest of all is its first.
  Key& k = it->second;
  go.emplace_back(std::move(k.first.front().turn), false);
  k.first.pop_front();
  settle(it);
}

void HandshakeTurns::measure(int64_t t) {
  const int64_t window = ticksOf(std::chrono::seconds(1));
  if (t - windowAt_ >= window) {
    begunBefore_ = t - windowAt_ < 2 * window ? begunNow_ : 0;
    begunNow_ = 0;
    windowAt_ = t;
  }
}

size_t HandshakeTurns::queueBound(int64_t t) const {
  // Handshakes begun a second, over the last whole second (or this one so far, when more); a
  // window long past says nothing of the rate now.
  const int64_t window = ticksOf(std::chrono::seconds(1));
  const size_t rate = t - windowAt_ >= 2 * window ? 0 : std::max(begunBefore_, begunNow_);
  const auto seconds = uint64_t(std::max<int64_t>(1, ticksOf(firstWait_) / window));
  return size_t(std::max<uint64_t>(kQueueFloor, rate * seconds / kOldestShare));
}

std::vector<std::pair<HandshakeTurns::Turn, bool>> HandshakeTurns::take() {
  std::vector<std::pair<Turn, bool>> go;
  const int64_t t = now();
  forget(t);
  // Clients that have stopped waiting, and those the loop could not answer in time anyway, end
  // unanswered with nothing signed for them, the oldest first: each costs its address a step.
  const int64_t staleBefore = t - ticksOf(firstWait_);
  measure(t);
  const size_t bound = queueBound(t);
  while (!arrivals_.empty() && (arrivals_.size() > bound || arrivals_.begin()->second.first < staleBefore)) dropOldest(go);
  // The queue is deep once its oldest step has waited kDeep.
  const bool deep = !arrivals_.empty() && arrivals_.begin()->second.first < t - ticksOf(kDeep);
  // Steps passed over are owed a share of the turns once the oldest has waited a kOverdueOf-th of a
  // client's wait (10 s of 60 s): clients
  // that give up sooner (a flood that opens again at once) leave on their own, and the newest keep
  // every turn.
  const bool overdue = deep && arrivals_.begin()->second.first < t - ticksOf(firstWait_) / kOverdueOf;
  while (running_ < concurrent_) {
    if (!later_.empty()) {
      go.emplace_back(std::move(later_.front()), true);
      later_.pop_front();
    } else if (!byOldest_.empty()) {
      // The lightest weight; among those, the oldest step, or the newest when the queue is deep;
      // but a deep queue's share of turns for steps held back goes to the oldest step of all once
      // it is overdue, and before that to the oldest of the next weight up (an address with a few
      // handshakes in progress behind a flood of lighter ones).
      const uint64_t lightest = byOldest_.begin()->first.first;
      const bool shareTurn = deep && ++deepTurns_ % kOldestShare == 0;
      const auto heavier = byOldest_.lower_bound(Rank{lightest + 1, 0});
      const std::string* key = byOldest_.begin()->second;
      bool newest = deep;
      if (shareTurn && overdue) {
        key = byAge_.begin()->second;
        newest = false;
      } else if (shareTurn && heavier != byOldest_.end()) {
        key = heavier->second;
        newest = false;
      } else if (newest) {
        key = std::prev(byNewest_.lower_bound(Rank{lightest + 1, 0}))->second;
      }
      auto it = keys_.find(*key);
      Key& k = it->second;
      Waiting w;
      if (newest) {
        w = std::move(k.first.back());
        k.first.pop_back();
      } else {
        w = std::move(k.first.front());
        k.first.pop_front();
      }
      arrivals_.erase(w.seq);
      ++k.inProgress;
      settle(it);
      go.emplace_back(std::move(w.turn), true);
    } else {
      break;
    }
    ++running_;
  }
  return go;
}

void HandshakeTurns::run(std::vector<std::pair<Turn, bool>> turns) {
  for (auto& [t, go] : turns) {
    try {
      t(go);
    } catch (...) {
      // The step could not even be handed on (no memory): its place goes to the next.
      if (!go) continue;
      std::vector<std::pair<Turn, bool>> next;
      {
        MutexLock lock(mu_);
        if (running_ > 0) --running_;
        next = take();
      }
      run(std::move(next));
    }
  }
}

}  // namespace kwo::http
