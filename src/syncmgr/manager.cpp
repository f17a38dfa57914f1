#include "syncmgr/manager.h"

#include <algorithm>
#include <cstring>

namespace kwo::syncmgr {

size_t Manager::HashOf::operator()(const Hash32& h) const noexcept {
  // Block hashes are uniform already; their first bytes make a good bucket index.
  size_t v = 0;
  std::memcpy(&v, h.data(), sizeof(v));
  return v;
}

Manager::Manager(int maxInFlight, std::chrono::nanoseconds timeout, const Clock& clock)
    : maxInFlight_(maxInFlight <= 0 ? kDefaultMaxInFlight : maxInFlight),
      timeout_(timeout <= std::chrono::nanoseconds::zero() ? kDefaultTimeout : timeout),
      rng_(uint64_t(clock.Now().time_since_epoch().count())),
      clock_(&clock) {
  MutexLock lock(mu_);
  const size_t m = size_t(maxInFlight_);
  queued_.reserve(8 * m);
  inflight_.reserve(2 * m);
  wanted_.reserve(2 * m);
}

std::unique_ptr<Manager> New(int maxInFlight, std::chrono::nanoseconds timeout, const Clock& clock) {
  return std::make_unique<Manager>(maxInFlight, timeout, clock);
}

void Manager::AddToQueue(const std::vector<Hash32>& hashes, std::string_view announcer) {
  if (hashes.empty()) return;
  MutexLock lock(mu_);
  size_t firstKnown = hashes.size();
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (queued_.count(hashes[i]) != 0 || inflight_.count(hashes[i]) != 0) {
      firstKnown = i;
      break;
    }
  }
  // Those before the first known hash, front first: pushed to the front last to first.
  for (size_t i = std::min(firstKnown, queueCap()); i-- > 0;) {
    const Hash32& h = hashes[i];
    if (firstKnown == hashes.size() || queued_.count(h) != 0) break;
    pushFront(h);
    wanted& w = wanted_[h];
    w.seq = prevSeq_--;
  }
  for (const Hash32& h : hashes) {
    const bool known = queued_.count(h) != 0 || inflight_.count(h) != 0;
    if (!known) {
      if (queue_.size() >= queueCap()) continue;  // asked again by a later page
      queue_.push_back(h);
      queued_.insert(h);
    }
    wanted& w = wanted_[h];
    if (w.seq == 0) w.seq = nextSeq_++;
    if (announcer.empty()) continue;
    if (w.announcers.size() < kMaxAnnouncers &&
        std::find(w.announcers.begin(), w.announcers.end(), announcer) == w.announcers.end()) {
      w.announcers.emplace_back(announcer);
    }
  }
  maybeWake();
}

void Manager::OnBlock(const Hash32& hash) {
  MutexLock lock(mu_);
  auto it = inflight_.find(hash);
  if (it == inflight_.end()) return;
  const auto took = clock_->Now() - it->second.sentAt;
  if (took >= std::chrono::nanoseconds::zero()) {
    delivered_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(took));
    if (delivered_.size() > kDeliverySamples) delivered_.pop_front();
  }
  inflight_.erase(it);
  if (queued_.count(hash) == 0) wanted_.erase(hash);
  maybeWake();
}

void Manager::Requeue(const Hash32& hash) {
  MutexLock lock(mu_);
  inflight_.erase(hash);
  if (queued_.count(hash) != 0) return;
  pushFront(hash);
  // Its parent is missing, so it is not the block the chain waits for: a place among the last.
  wanted& w = wanted_[hash];
  if (w.seq == 0) w.seq = nextSeq_++;
  work_ = true;
  wake_.notify_all();
}

bool Manager::Wait(std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  if (!work_) lock.WaitFor(wake_, d);
  const bool was = work_;
  work_ = false;
  return was;
}

void Manager::maybeWake() {
  if (queue_.empty() || inflight_.size() > size_t(maxInFlight_) / 2) return;
  work_ = true;
  wake_.notify_all();
}

std::chrono::nanoseconds Manager::HurryAfter() const {
  MutexLock lock(mu_);
  return hurryAfterLocked();
}

std::chrono::nanoseconds Manager::hurryAfterLocked() const {
  if (delivered_.empty()) return std::min(kDefaultHurryAfter, timeout_);
  std::vector<std::chrono::nanoseconds> d(delivered_.begin(), delivered_.end());
  std::nth_element(d.begin(), d.begin() + std::ptrdiff_t(d.size() / 2), d.end());
  return std::clamp(2 * d[d.size() / 2], kMinHurryAfter, timeout_);
}

const Hash32* Manager::lowestWanted() const {
  const Hash32* lowest = nullptr;
  uint64_t lowestSeq = UINT64_MAX;
  for (const auto& [h, w] : wanted_) {
    if (w.seq < lowestSeq && (inflight_.count(h) != 0 || queued_.count(h) != 0)) {
      lowest = &h;
      lowestSeq = w.seq;
    }
  }
  return lowest;
}

void Manager::hurry(const std::vector<Peer*>& peers, std::chrono::system_clock::time_point now) {
  if (peers.size() < 2 || inflight_.empty()) return;
  // When the first wanted hash is queued rather than in flight, this pass sends it anyway.
  const Hash32* lowest = lowestWanted();
  if (lowest == nullptr) return;
  auto it = inflight_.find(*lowest);
  if (it == inflight_.end()) return;
  request& r = it->second;
  if (!r.hurriedTo.empty() || now - r.sentAt <= hurryAfterLocked()) return;
  std::vector<Peer*> others;
  for (Peer* p : peers) {
    if (p->ID() != r.peerID) others.push_back(p);
  }
  if (others.empty()) return;
  Peer* p = others[std::uniform_int_distribution<size_t>(0, others.size() - 1)(rng_)];
  // A failed send is tried again at the next pass; the first request stands meanwhile.
  if (Status st = p->SendGetDataBlocks({r.hash}); !st) return;
  r.hurriedTo = p->ID();
}

void Manager::pushFront(const Hash32& h) {
  queue_.push_front(h);
  queued_.insert(h);
}

void Manager::expire(const std::vector<Peer*>& peers, std::chrono::system_clock::time_point now) {
  std::map<std::string, Peer*> byID;
  for (Peer* p : peers) byID[p->ID()] = p;
  for (auto it = inflight_.begin(); it != inflight_.end();) {
    const bool gone = byID.count(it->second.peerID) == 0;
    if (!gone && now - it->second.sentAt <= timeout_) {
      ++it;
      continue;
    }
    const Hash32 h = it->first;
    const std::string peerID = std::move(it->second.peerID);
    const bool hurriedStays = gone && !it->second.hurriedTo.empty() && byID.count(it->second.hurriedTo) != 0;
    if (hurriedStays) {
      // The second peer asked is still there: its request stands in place of the first.
      it->second.peerID = it->second.hurriedTo;
      it->second.hurriedTo.clear();
      it->second.sentAt = now;
      ++it;
      continue;
    }
    it = inflight_.erase(it);
    if (gone) {
      // Its peer left: asked again at once, at no one's cost.
      if (queued_.count(h) == 0) pushFront(h);
      continue;
    }
    wanted& w = wanted_[h];
    const bool announced = std::find(w.announcers.begin(), w.announcers.end(), peerID) != w.announcers.end();
    if (++w.expiries >= kMaxExpiries) {
      // Nobody serves it: stop asking (a later page announces it again if it is real).
      wanted_.erase(h);
    } else if (queued_.count(h) == 0) {
      pushFront(h);
    }
    if (announced) {
      if (auto p = byID.find(peerID); p != byID.end()) p->second->PenalizeSlow();
    }
  }
}

bool Manager::Wants(const Hash32& hash) const {
  MutexLock lock(mu_);
  return queued_.count(hash) != 0 || inflight_.count(hash) != 0;
}

void Manager::Fill(const std::vector<Peer*>& peers, bool dispatch) {
  if (peers.empty()) return;
  MutexLock lock(mu_);
  const auto now = clock_->Now();
  if (!inflight_.empty()) expire(peers, now);  // also the requests of peers no longer listed
  hurry(peers, now);
  if (!dispatch) {
    // Only the block the chain waits for, when it waits at the front: it is what frees the room.
    const Hash32* lowest = lowestWanted();
    if (lowest == nullptr || queue_.empty() || queue_.front() != *lowest) return;
    const Hash32 h = queue_.front();
    Peer* p = peers[std::uniform_int_distribution<size_t>(0, peers.size() - 1)(rng_)];
    if (Status st = p->SendGetDataBlocks({h}); !st) return;
    queue_.pop_front();
    queued_.erase(h);
    inflight_[h] = request{h, p->ID(), now, 1, {}, {}};
    return;
  }
  // Each hash to a peer chosen at random, then one request per peer.
  std::vector<std::vector<Hash32>> batches(peers.size());
  for (size_t n = inflight_.size(); n < size_t(maxInFlight_) && !queue_.empty(); ++n) {
    const Hash32 h = queue_.front();
    queue_.pop_front();
    queued_.erase(h);
    batches[std::uniform_int_distribution<size_t>(0, peers.size() - 1)(rng_)].push_back(h);
  }
  for (size_t i = 0; i < peers.size(); ++i) {
    if (batches[i].empty()) continue;
    if (Status st = peers[i]->SendGetDataBlocks(batches[i]); !st) {
      // This batch and every later one go back to the front, in their order.
      for (size_t j = peers.size(); j-- > i;) {
        for (auto it = batches[j].rbegin(); it != batches[j].rend(); ++it) pushFront(*it);
      }
      return;
    }
    const std::string id = peers[i]->ID();
    for (const Hash32& h : batches[i]) inflight_[h] = request{h, id, now, 1, {}, {}};
  }
}

size_t Manager::QueueLen() const {
  MutexLock lock(mu_);
  return queue_.size();
}

size_t Manager::InFlightCount() const {
  MutexLock lock(mu_);
  return inflight_.size();
}

int Manager::MaxInFlight() const {
  MutexLock lock(mu_);
  return maxInFlight_;
}

void Manager::SetMaxInFlight(int n) {
  MutexLock lock(mu_);
  maxInFlight_ = n <= 0 ? kDefaultMaxInFlight : n;
}

}  // namespace kwo::syncmgr
