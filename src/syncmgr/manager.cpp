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
  for (const Hash32& h : hashes) {
    const bool known = queued_.count(h) != 0 || inflight_.count(h) != 0;
    if (!known) {
      if (queue_.size() >= queueCap()) continue;  // asked again by a later page
      queue_.push_back(h);
      queued_.insert(h);
    }
    if (announcer.empty()) continue;
    wanted& w = wanted_[h];
    if (w.announcers.size() < kMaxAnnouncers &&
        std::find(w.announcers.begin(), w.announcers.end(), announcer) == w.announcers.end()) {
      w.announcers.emplace_back(announcer);
    }
  }
}

void Manager::OnBlock(const Hash32& hash) {
  MutexLock lock(mu_);
  if (inflight_.erase(hash) != 0 && queued_.count(hash) == 0) wanted_.erase(hash);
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

void Manager::Fill(const std::vector<Peer*>& peers) {
  if (peers.empty()) return;
  MutexLock lock(mu_);
  const auto now = clock_->Now();
  if (!inflight_.empty()) expire(peers, now);  // also the requests of peers no longer listed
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
    for (const Hash32& h : batches[i]) inflight_[h] = request{h, id, now, 1, {}};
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
