#include "syncmgr/manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kwo::syncmgr {

namespace {

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

size_t HashOf::operator()(const Hash32& h) const noexcept {
  // Only hashes of proven headers get here, and those are uniform already.
  size_t v = 0;
  std::memcpy(&v, h.data(), sizeof(v));
  return v;
}

Manager::Manager(int maxInFlight, std::chrono::nanoseconds timeout, const Clock& clock)
    : maxInFlight_(maxInFlight <= 0 ? kDefaultMaxInFlight : maxInFlight),
      timeout_(timeout <= std::chrono::nanoseconds::zero() ? kDefaultTimeout : timeout),
      clock_(&clock) {
  MutexLock lock(mu_);
  const size_t m = size_t(maxInFlight_);
  queued_.reserve(kQueueFactor * m);
  inflight_.reserve(2 * m);
}

std::unique_ptr<Manager> New(int maxInFlight, std::chrono::nanoseconds timeout, const Clock& clock) {
  return std::make_unique<Manager>(maxInFlight, timeout, clock);
}

// ---- the queue ----

void Manager::pushBack(const Hash32& h, int64_t height) {
  queue_.push_back(h);
  queued_.emplace(h, height);
  byHeight_.emplace(height, h);
}

void Manager::pushFront(const Hash32& h, int64_t height) {
  if (queue_.size() >= queueCap() && !queue_.empty()) {
    // The newest queued block gives way; the headers that named it name it again later.
    const Hash32 last = queue_.back();
    queue_.pop_back();
    if (auto it = queued_.find(last); it != queued_.end()) {
      byHeight_.erase({it->second, last});
      queued_.erase(it);
    }
  }
  queue_.push_front(h);
  queued_.emplace(h, height);
  byHeight_.emplace(height, h);
}

bool Manager::unqueue(const Hash32& h) {
  auto it = queued_.find(h);
  if (it == queued_.end()) return false;
  byHeight_.erase({it->second, h});
  queued_.erase(it);
  queue_.erase(std::find(queue_.begin(), queue_.end(), h));
  return true;
}

void Manager::AddToQueue(const std::vector<Wanted>& blocks) {
  if (blocks.empty()) return;
  MutexLock lock(mu_);
  for (const Wanted& w : blocks) {
    if (queue_.size() >= queueCap()) break;  // named again by a later headers answer
    if (queued_.count(w.hash) != 0 || inflight_.count(w.hash) != 0) continue;
    pushBack(w.hash, w.height);
  }
  maybeWake();
}

// ---- peers ----

void Manager::fade(peerState& s, TimePoint now) {
  if (s.last == TimePoint{} || now <= s.last) {
    if (s.last == TimePoint{}) s.last = now;
    return;
  }
  const double dt = seconds(now - s.last);
  const double keep = std::exp(-dt / kRateFade);
  s.delivered *= keep;
  s.busy *= keep;
  if (s.inflight > 0) {
    s.busy += dt;
    s.servedBusy += dt;
  }
  s.last = now;
}

Manager::peerState& Manager::stateOf(const std::string& id, TimePoint now) {
  peerState& s = peers_[id];
  fade(s, now);
  return s;
}

void Manager::releaseOne(const std::string& id, TimePoint now) {
  if (id.empty()) return;
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  fade(it->second, now);
  if (it->second.inflight > 0) --it->second.inflight;
}

void Manager::recordRequest(const Hash32& h, int64_t height, const std::string& id, TimePoint now) {
  peerState& s = stateOf(id, now);
  ++s.inflight;
  if (s.owesSince == TimePoint{}) s.owesSince = now;
  inflight_[h] = request{height, id, now, {}, {}};
  byHeight_.emplace(height, h);
}

void Manager::endRequest(const Hash32& h) {
  auto it = inflight_.find(h);
  if (it == inflight_.end()) return;
  const TimePoint now = clock_->Now();
  releaseOne(it->second.peerID, now);
  releaseOne(it->second.hurriedTo, now);
  byHeight_.erase({it->second.height, h});
  inflight_.erase(it);
}

void Manager::OnBlock(const Hash32& hash, std::string_view from, bool requested) {
  MutexLock lock(mu_);
  const TimePoint now = clock_->Now();
  auto it = inflight_.find(hash);
  if (it == inflight_.end()) {
    // Delivered before it was asked of anyone (a peer answered an earlier ask): no longer queued.
    if (auto q = queued_.find(hash); q != queued_.end()) {
      const int64_t height = q->second;
      unqueue(hash);
      noteDelivered(hash, height);
    }
    return;
  }
  const request& r = it->second;
  // Only the answer of a peer this block stands asked of counts as its delivery: a block whose
  // request ended already, or one never asked of its sender, settles nothing the sender owes.
  const bool own = requested && !from.empty() && (r.peerID == from || r.hurriedTo == from);
  auto p = own ? peers_.find(from) : peers_.end();
  if (p != peers_.end()) {
    fade(p->second, now);
    p->second.delivered += 1;
    p->second.served += 1;
    p->second.lastDelivered = now;
  }
  const TimePoint askedAt = !r.hurriedTo.empty() && r.hurriedTo == from ? r.hurriedAt : r.sentAt;
  if (now >= askedAt) {
    times_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now - askedAt));
    if (times_.size() > kDeliverySamples) times_.pop_front();
  }
  const int64_t height = r.height;
  endRequest(hash);
  expiries_.erase(hash);
  // A peer still holding requests owes them from now on; one that delivered all it was asked owes
  // nothing.
  if (p != peers_.end()) p->second.owesSince = p->second.inflight > 0 ? now : TimePoint{};
  noteDelivered(hash, height);
  maybeWake();
}

void Manager::noteDelivered(const Hash32& hash, int64_t height) {
  if (!delivered_.emplace(hash, height).second) return;
  deliveredOrder_.push_back(hash);
  while (deliveredOrder_.size() > kDeliveredKept) {
    refused_.erase(deliveredOrder_.front());
    delivered_.erase(deliveredOrder_.front());
    deliveredOrder_.pop_front();
  }
}

void Manager::Requeue(const Hash32& hash) {
  MutexLock lock(mu_);
  auto d = delivered_.find(hash);
  if (d == delivered_.end()) return;  // not a block this node asked for
  if (queued_.count(hash) != 0 || inflight_.count(hash) != 0) return;
  // A block refused each time it comes is not asked for ever.
  if (++refused_[hash] >= kMaxExpiries) {
    refused_.erase(hash);
    return;
  }
  pushFront(hash, d->second);
  work_ = true;
  wake_.notify_all();
}

void Manager::OnWrongBlock(const Hash32& hash, std::string_view from) {
  MutexLock lock(mu_);
  auto it = inflight_.find(hash);
  if (it == inflight_.end()) return;
  request& r = it->second;
  const TimePoint now = clock_->Now();
  if (r.hurriedTo == from) {
    // The first peer asked still holds it.
    r.hurriedTo.clear();
    releaseOne(std::string(from), now);
    return;
  }
  if (r.peerID != from) return;
  if (!r.hurriedTo.empty()) {
    // The second peer asked stands in for the one that lied.
    releaseOne(r.peerID, now);
    r.peerID = std::move(r.hurriedTo);
    r.hurriedTo.clear();
    r.sentAt = r.hurriedAt;
    return;
  }
  const int64_t height = r.height;
  endRequest(hash);
  pushFront(hash, height);
  work_ = true;
  wake_.notify_all();
}

void Manager::OnAnswerBegun(std::string_view from, TimePoint askedAt) {
  MutexLock lock(mu_);
  auto p = peers_.find(from);
  if (p == peers_.end()) return;
  for (const auto& [h, r] : inflight_) {
    // A block asked before the answer is owed first: answering ahead of it is no service.
    if ((r.peerID == from && r.sentAt < askedAt) || (r.hurriedTo == from && r.hurriedAt < askedAt)) return;
  }
  p->second.answering = clock_->Now();
}

void Manager::OnAnswerEnded(std::string_view from) {
  MutexLock lock(mu_);
  auto p = peers_.find(from);
  if (p == peers_.end() || p->second.answering == TimePoint{}) return;
  const TimePoint now = clock_->Now();
  p->second.answering = TimePoint{};
  p->second.answered = now;
  if (p->second.owesSince != TimePoint{}) p->second.owesSince = std::max(p->second.owesSince, now);
}

void Manager::Replace(const std::vector<Wanted>& blocks) {
  {
    MutexLock lock(mu_);
    std::unordered_set<Hash32, HashOf> keep;
    for (const Wanted& w : blocks) keep.insert(w.hash);
    std::deque<Hash32> q;
    for (const Hash32& h : queue_) {
      if (keep.count(h) != 0) {
        q.push_back(h);
        continue;
      }
      byHeight_.erase({queued_.at(h), h});
      queued_.erase(h);
    }
    queue_ = std::move(q);
    std::vector<Hash32> gone;
    for (const auto& [h, r] : inflight_) {
      if (keep.count(h) == 0) gone.push_back(h);
    }
    std::set<std::string> holding;
    for (const auto& [id, st] : peers_) {
      if (st.inflight > 0) holding.insert(id);
    }
    for (const Hash32& h : gone) endRequest(h);
    std::erase_if(expiries_, [&](const auto& e) { return keep.count(e.first) == 0; });
    std::erase_if(delivered_, [&](const auto& e) { return keep.count(e.first) == 0; });
    // The record of delivered blocks keeps one order entry per block it holds: a stale entry
    // would later push out the same block delivered again.
    std::erase_if(deliveredOrder_, [&](const Hash32& h) { return keep.count(h) == 0; });
    std::erase_if(refused_, [&](const auto& e) { return keep.count(e.first) == 0; });
    // A peer this change left with no request owes nothing: it is not late for blocks nobody
    // wants. One that held none before keeps what it owed (its requests went to others). Only the
    // runs a peer proved itself leave when it changes them, so it clears no debt of another's.
    for (auto& [id, st] : peers_) {
      if (st.inflight == 0 && holding.count(id) != 0) st.owesSince = TimePoint{};
    }
  }
  AddToQueue(blocks);
}

bool Manager::Wait(std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  if (!work_) lock.WaitFor(wake_, d);
  const bool was = work_;
  work_ = false;
  return was;
}

bool Manager::hasTurn(peerState& s, TimePoint now) {
  if (s.getdataRefill == TimePoint{}) s.getdataRefill = now;
  if (now > s.getdataRefill) {
    s.getdataTokens = std::min<double>(kGetdataBurst, s.getdataTokens + seconds(now - s.getdataRefill) * kGetdataPerS);
    s.getdataRefill = now;
  }
  while (!s.getdataSent.empty() && now - s.getdataSent.front() >= std::chrono::minutes(1)) s.getdataSent.pop_front();
  return s.getdataTokens >= 1 && s.getdataSent.size() < kGetdataPerMinute;
}

void Manager::takeTurn(peerState& s, TimePoint now) {
  s.getdataTokens -= 1;
  s.getdataSent.push_back(now);
}

void Manager::returnTurn(peerState& s) {
  s.getdataTokens += 1;
  if (!s.getdataSent.empty()) s.getdataSent.pop_back();
}

bool Manager::lost(const std::string& id, TimePoint sentAt, TimePoint now) const {
  if (now - sentAt <= timeout_) return false;
  auto p = peers_.find(id);
  if (p == peers_.end()) return true;
  // A link that delivered or carried a frame within the time-out is sending at its rate: the
  // request waits behind what it sends.
  const TimePoint heard = std::max(p->second.lastDelivered, p->second.streamed);
  return heard == TimePoint{} || now - heard > timeout_;
}

void Manager::maybeWake() {
  if (queue_.empty() || inflight_.size() > size_t(maxInFlight_) / 2) return;
  work_ = true;
  wake_.notify_all();
}

std::chrono::nanoseconds Manager::LateAfter() const {
  MutexLock lock(mu_);
  return lateAfterLocked();
}

std::chrono::nanoseconds Manager::lateAfterLocked() const {
  if (times_.empty()) return std::min(kDefaultLateAfter, timeout_);
  std::vector<std::chrono::nanoseconds> d(times_.begin(), times_.end());
  std::nth_element(d.begin(), d.begin() + std::ptrdiff_t(d.size() / 2), d.end());
  return std::clamp(3 * d[d.size() / 2], std::min(kMinLateAfter, timeout_), timeout_);
}

bool Manager::starved(const std::string& id, TimePoint now) const {
  auto it = peers_.find(id);
  return it != peers_.end() && it->second.owesSince != TimePoint{} && now - it->second.owesSince > lateAfterLocked();
}

// ---- a pass ----

void Manager::pushFrontLowestFirst(std::vector<std::pair<int64_t, Hash32>>& lost) {
  std::sort(lost.begin(), lost.end());
  for (auto it = lost.rbegin(); it != lost.rend(); ++it) pushFront(it->second, it->first);
}

void Manager::forgetGone(const std::map<std::string, Peer*>& byID, TimePoint now) {
  std::vector<std::pair<int64_t, Hash32>> lost;
  for (auto it = inflight_.begin(); it != inflight_.end();) {
    request& r = it->second;
    if (!r.hurriedTo.empty() && byID.count(r.hurriedTo) == 0) r.hurriedTo.clear();
    if (byID.count(r.peerID) != 0) {
      ++it;
      continue;
    }
    if (!r.hurriedTo.empty()) {
      // The second peer asked is still there: its request stands in place of the first.
      r.peerID = std::move(r.hurriedTo);
      r.hurriedTo.clear();
      r.sentAt = r.hurriedAt;
      ++it;
      continue;
    }
    // Its peer left: asked again at once, at no one's cost.
    lost.emplace_back(r.height, it->first);
    byHeight_.erase({r.height, it->first});
    it = inflight_.erase(it);
  }
  pushFrontLowestFirst(lost);
  for (auto it = peers_.begin(); it != peers_.end();) {
    it = byID.count(it->first) == 0 ? peers_.erase(it) : std::next(it);
  }
  // What a second peer took over is counted again from the requests that remain.
  for (auto& [id, s] : peers_) {
    fade(s, now);
    s.inflight = 0;
  }
  for (const auto& [h, r] : inflight_) {
    ++peers_[r.peerID].inflight;
    if (!r.hurriedTo.empty()) ++peers_[r.hurriedTo].inflight;
  }
}

void Manager::expire(const std::map<std::string, Peer*>& byID, TimePoint now) {
  std::vector<std::pair<Hash32, request>> gone;
  for (auto& [h, r] : inflight_) {
    if (!lost(r.peerID, r.sentAt, now)) continue;
    if (!r.hurriedTo.empty() && !lost(r.hurriedTo, r.hurriedAt, now)) continue;  // the second ask stands
    gone.emplace_back(h, r);
  }
  std::vector<std::pair<int64_t, Hash32>> again;
  for (auto& [h, r] : gone) {
    endRequest(h);
    // Only a peer that proved it holds the block is charged for not sending it.
    if (auto p = byID.find(r.peerID); p != byID.end() && p->second->Proves(h, r.height)) p->second->PenalizeSlow();
    if (++expiries_[h] >= kMaxExpiries) {
      expiries_.erase(h);  // nobody serves it: a later headers answer names it again if it is real
      continue;
    }
    again.emplace_back(r.height, h);
  }
  pushFrontLowestFirst(again);
}

std::chrono::nanoseconds Manager::dropAfterLocked() const {
  return std::clamp(4 * lateAfterLocked(), std::min(kMinDropAfter, timeout_), timeout_);
}

std::chrono::nanoseconds Manager::dropAfterFor(const std::string& id) const {
  const auto base = dropAfterLocked();
  auto it = peers_.find(id);
  if (it == peers_.end() || it->second.served < 1) return base;
  // A slow link is silent for a while whenever the asked block waits behind another answer of its
  // own (a headers answer takes many blocks' time): the time it takes per block, over the whole
  // connection, counts those waits in.
  const double perBlock = it->second.servedBusy / it->second.served;
  const auto own = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kDropAnswers * perBlock));
  return std::clamp(own, base, std::max(base, kServingDropCap * timeout_));
}

std::chrono::nanoseconds Manager::soleCapFor(const std::string& id) const {
  return std::max<std::chrono::nanoseconds>(kServingDropCap * timeout_, dropAfterFor(id));
}

void Manager::noteStreaming(const std::map<std::string, Peer*>& byID, TimePoint now) {
  for (const auto& [id, p] : byID) {
    const auto since = p->StreamingSince();
    if (!since || now - *since < kStreamingMin) continue;
    peerState& s = peers_[id];
    s.streamed = now;
  }
}

void Manager::dropUnserving(std::map<std::string, Peer*>& byID, TimePoint now) {
  const auto dropAfter = dropAfterLocked();
  std::set<std::string> drop;
  if (byID.size() < 2) return;  // nobody to judge a peer against
  // A peer holding a block only it proved past the drop time from its ask: the chain that block is
  // on waits on it alone, and its deliveries of other blocks do not stop that block's timer. Its
  // wait starts once the answers it waited behind are in, and stands still while its link carries
  // a frame (a slow link sending at its rate), up to a cap sized to its own pace.
  for (const auto& [h, r] : inflight_) {
    if (!r.hurriedTo.empty() || drop.count(r.peerID) != 0 || byID.count(r.peerID) == 0) continue;
    const peerState& st = peers_.at(r.peerID);
    const bool overdue = now - r.sentAt >= soleCapFor(r.peerID);
    const TimePoint quietFrom = std::max({r.sentAt, st.answered, st.streamed});
    if (!overdue && (st.answering != TimePoint{} || now - quietFrom < dropAfter)) continue;
    if (!othersDeliveredSince(r.peerID, r.sentAt)) continue;
    bool sole = true;
    for (const auto& [id, p] : byID) {
      if (id != r.peerID && p->Proves(h, r.height)) {
        sole = false;
        break;
      }
    }
    if (sole) drop.insert(r.peerID);
  }
  // A peer that delivered nothing of what it was asked for its drop time (its requests go to the
  // others that proved them), the longest silent first, while others are left to ask: never the
  // last listed peer, whose blocks would then have no one to go to.
  std::vector<std::pair<TimePoint, std::string>> silent;
  for (const auto& [id, s] : peers_) {
    if (s.owesSince == TimePoint{} || s.answering != TimePoint{} || byID.count(id) == 0 || drop.count(id) != 0) continue;
    // Its link busy with a frame lately: it sends at its rate, and what it owes waits behind.
    if (now - std::max(s.owesSince, s.streamed) < dropAfterFor(id)) continue;
    if (othersDeliveredSince(id, s.owesSince)) silent.emplace_back(s.owesSince, id);
  }
  std::sort(silent.begin(), silent.end());
  for (const auto& [since, id] : silent) {
    if (drop.size() + 1 < byID.size()) drop.insert(id);
  }
  for (const std::string& id : drop) {
    if (auto p = byID.find(id); p != byID.end()) {
      p->second->DropUnserving();
      byID.erase(p);
    }
  }
  if (!drop.empty()) forgetGone(byID, now);
}

bool Manager::othersDeliveredSince(const std::string& id, TimePoint since) const {
  for (const auto& [other, o] : peers_) {
    if (other != id && o.lastDelivered != TimePoint{} && o.lastDelivered >= since) return true;
  }
  return false;
}

std::map<std::string, size_t> Manager::shares(const std::map<std::string, Peer*>& byID, TimePoint now) {
  // Rates of the peers that may be asked; -1 for one not measured yet.
  std::map<std::string, double> rate;
  double known = 0;
  size_t measured = 0;
  bool anyFed = false;
  for (const auto& [id, p] : byID) anyFed = anyFed || !starved(id, now);
  for (const auto& [id, p] : byID) {
    // A peer that owes for longer than the late time gets nothing new, unless all of them do.
    if (anyFed && starved(id, now)) continue;
    const peerState& s = stateOf(id, now);
    double r = -1;
    // Measured once it was open long enough, or has delivered its first few: a fast peer delivers
    // those in less time than a measure would need.
    if (s.busy >= kMinBusy || s.delivered >= double(kNewPeerShare)) r = s.delivered / std::max(s.busy, kMinBusy / 50);
    rate[id] = r;
    if (r >= 0) {
      known += r;
      ++measured;
    }
  }
  const double mean = measured > 0 ? std::max(known / double(measured), 1e-3) : 1.0;
  double total = 0;
  std::set<std::string> fresh;
  for (auto& [id, r] : rate) {
    if (r < 0) {
      fresh.insert(id);
      r = mean;
    }
    r = std::max(r, mean / 64);  // a measured trickle still gets its smallest share
    total += r;
  }
  const double horizon = seconds(timeout_) / 4;
  std::map<std::string, size_t> out;
  for (const auto& [id, r] : rate) {
    size_t sh = size_t(double(maxInFlight_) * r / total);
    // Never more than the peer delivers well within the time-out, and a few until it is measured.
    if (fresh.count(id) != 0) {
      sh = std::min(sh, kNewPeerShare);
    } else {
      sh = std::min(sh, size_t(std::ceil(r * horizon)));
    }
    out[id] = std::max(kMinShare, sh);
  }
  return out;
}

Peer* Manager::pick(const std::map<std::string, Peer*>& byID, const std::map<std::string, size_t>& share,
                    const Hash32& h, int64_t height, std::string_view skip, bool anyRoom) {
  Peer* best = nullptr;
  double bestFree = -1e300;
  for (const auto& [id, sh] : share) {
    if (id == skip) continue;
    Peer* p = byID.at(id);
    if (!p->Proves(h, height)) continue;
    auto st = peers_.find(id);
    const size_t open = st == peers_.end() ? 0 : st->second.inflight;
    if (!anyRoom && open >= sh) continue;
    const double free = (double(sh) - double(open)) / double(sh);
    if (free > bestFree) {
      best = p;
      bestFree = free;
    }
  }
  return best;
}

void Manager::hurry(const std::map<std::string, Peer*>& byID, const std::map<std::string, size_t>& share,
                    TimePoint now, std::map<std::string, std::vector<Hash32>>& batches) {
  if (byID.size() < 2 || inflight_.empty()) return;
  const auto late = lateAfterLocked();
  bool lowest = true;  // the first wanted block may go beyond a peer's share
  size_t seen = 0;
  for (const auto& [height, h] : byHeight_) {
    if (seen == inflight_.size()) break;
    auto it = inflight_.find(h);
    if (it == inflight_.end()) {
      lowest = false;
      continue;
    }
    ++seen;
    request& r = it->second;
    const bool first = lowest;
    lowest = false;
    if (!r.hurriedTo.empty() || now - r.sentAt <= late) continue;
    // A block deep in a delivering peer's pipeline waits its turn; the block the chain waits for,
    // and every block of a peer late against the others, do not.
    if (!first && !starved(r.peerID, now)) continue;
    Peer* p = pick(byID, share, h, height, r.peerID, first);
    if (p == nullptr) continue;
    const std::string id = p->ID();
    r.hurriedTo = id;
    r.hurriedAt = now;
    peerState& s = stateOf(id, now);
    ++s.inflight;
    if (s.owesSince == TimePoint{}) s.owesSince = now;
    batches[id].push_back(h);
  }
}

bool Manager::anyRoom(const std::map<std::string, size_t>& share) {
  for (const auto& [id, sh] : share) {
    if (peers_[id].inflight < sh) return true;
  }
  return false;
}

bool Manager::ask(const Hash32& h, int64_t height, bool beyondShare, const std::map<std::string, Peer*>& byID,
                  const std::map<std::string, size_t>& share, TimePoint now,
                  std::map<std::string, std::vector<Hash32>>& batches) {
  Peer* p = pick(byID, share, h, height, {}, beyondShare);
  if (p == nullptr) return false;
  const std::string id = p->ID();
  byHeight_.erase({height, h});  // recordRequest enters it again
  queued_.erase(h);
  recordRequest(h, height, id, now);
  batches[id].push_back(h);
  return true;
}

void Manager::askLowest(const std::map<std::string, Peer*>& byID, const std::map<std::string, size_t>& share,
                        TimePoint now, std::map<std::string, std::vector<Hash32>>& batches) {
  // The block each chain waits for, when it is still queued, goes out whoever has room: it is what
  // frees the room (and, with no room for blocks ahead of their parents, the only one asked). Each
  // peer's lowest proven block is looked for, so that a chain nobody delivers, lying lower, never
  // keeps the others' from being asked. The walk is bounded: past it, the next pass goes on.
  constexpr size_t kWalk = 4'096;
  std::map<std::string, size_t> left = share;
  size_t walked = 0;
  for (auto it = byHeight_.begin(); it != byHeight_.end() && !left.empty() && walked < kWalk; ++walked) {
    const auto [height, h] = *it;
    ++it;  // ask() moves h within byHeight_
    std::vector<std::string> provers;
    for (const auto& [id, sh] : left) {
      if (byID.at(id)->Proves(h, height)) provers.push_back(id);
    }
    if (provers.empty()) continue;
    // Whoever proved it waits for it first: nothing lower is theirs to ask.
    for (const std::string& id : provers) left.erase(id);
    if (queued_.count(h) == 0) continue;
    std::map<std::string, size_t> candidates;
    for (const std::string& id : provers) candidates.emplace(id, share.at(id));
    queue_.erase(std::find(queue_.begin(), queue_.end(), h));
    if (!ask(h, height, true, byID, candidates, now, batches)) queue_.push_front(h);
  }
}

bool Manager::Wants(const Hash32& hash) const {
  MutexLock lock(mu_);
  return queued_.count(hash) != 0 || inflight_.count(hash) != 0;
}

void Manager::Fill(const std::vector<Peer*>& peers, bool dispatch) {
  if (peers.empty()) return;
  MutexLock lock(mu_);
  const TimePoint now = clock_->Now();
  std::map<std::string, Peer*> byID;
  for (Peer* p : peers) byID[p->ID()] = p;
  for (const auto& [id, p] : byID) (void)stateOf(id, now);
  forgetGone(byID, now);
  noteStreaming(byID, now);
  if (!inflight_.empty()) expire(byID, now);
  dropUnserving(byID, now);
  if (byID.empty()) return;
  const std::map<std::string, size_t> all = shares(byID, now);
  // Only peers with a getdata turn are asked anything this pass; new blocks go only to those with
  // half their share free (or none open), so that each getdata carries a batch.
  std::map<std::string, size_t> share, roomy;
  for (const auto& [id, sh] : all) {
    peerState& st = peers_[id];
    if (!hasTurn(st, now)) continue;
    share.emplace(id, sh);
    if (st.inflight == 0 || (st.inflight < sh && sh - st.inflight >= (sh + 1) / 2)) roomy.emplace(id, sh);
  }
  std::map<std::string, std::vector<Hash32>> batches;
  hurry(byID, share, now, batches);

  // New requests, front of the queue first. A block no listed peer has proven stays queued.
  if (dispatch && !roomy.empty()) {
    std::deque<Hash32> keep;
    while (!queue_.empty() && inflight_.size() < size_t(maxInFlight_)) {
      const Hash32 h = queue_.front();
      queue_.pop_front();
      if (ask(h, queued_.at(h), false, byID, roomy, now, batches)) continue;
      keep.push_back(h);
      if (!anyRoom(roomy)) break;
    }
    for (auto it = keep.rbegin(); it != keep.rend(); ++it) queue_.push_front(*it);
  }
  askLowest(byID, share, now, batches);

  for (auto& [id, hs] : batches) {
    peerState& st = peers_[id];
    takeTurn(st, now);
    if (Status sent = byID.at(id)->SendGetDataBlocks(hs); sent) continue;
    returnTurn(st);
    // Refused (a full queue): the new requests go back to the front, second asks are undone.
    for (auto it = hs.rbegin(); it != hs.rend(); ++it) {
      auto r = inflight_.find(*it);
      if (r == inflight_.end()) continue;
      if (r->second.hurriedTo == id) {
        r->second.hurriedTo.clear();
        releaseOne(id, now);
        continue;
      }
      const int64_t height = r->second.height;
      endRequest(*it);
      pushFront(*it, height);
    }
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

bool Manager::Answering(std::string_view id) const {
  MutexLock lock(mu_);
  auto p = peers_.find(id);
  return p != peers_.end() && p->second.answering != TimePoint{};
}

size_t Manager::InFlightOf(std::string_view id) const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [h, r] : inflight_) n += (r.peerID == id) + (r.hurriedTo == id);
  return n;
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
