#include "syncmgr/best_chain.h"

#include <algorithm>

namespace kwo::syncmgr {

void BestChain::remember(proof& p, const std::vector<Wanted>& run) {
  for (const Wanted& w : run) {
    if (!p.hashes.insert(w.hash).second) continue;
    p.order.push_back(w.hash);
    if (p.order.size() > kProofKept) {
      p.hashes.erase(p.order.front());
      p.order.pop_front();
    }
  }
  p.stamp = ++stamp_;
}

int64_t BestChain::agreedOf(const proof& p) const {
  int64_t best = -1;
  for (const Hash32& h : p.hashes) {
    if (auto it = chain_.find(h); it != chain_.end()) best = std::max(best, it->second);
  }
  return best;
}

size_t BestChain::firstFailed(const std::vector<Wanted>& run) const {
  if (failed_.empty()) return run.size();
  for (size_t i = 0; i < run.size(); ++i) {
    if (failed_.count(run[i].hash) != 0) return i;
  }
  return run.size();
}

void BestChain::addFailed(const Hash32& h) {
  if (!failed_.insert(h).second) return;
  failedOrder_.push_back(h);
  if (failedOrder_.size() > kFailedKept) {
    failed_.erase(failedOrder_.front());
    failedOrder_.pop_front();
  }
}

const BestChain::proof* BestChain::choose(const hash::U256& tipWork) const {
  // Silent peers' runs count only while nobody else can be asked for anything: a node whose own
  // link was down finds every peer silent, and must not stand still for it.
  for (bool withSilent : {false, true}) {
    const proof* best = nullptr;
    for (const auto& [id, p] : proofs_) {
      if (!p.askable || p.best.empty() || (p.silent && !withSilent) || !(p.bestWork > tipWork)) continue;
      if (best == nullptr || p.bestWork > best->bestWork) {
        best = &p;
        continue;
      }
      if (p.bestWork != best->bestWork) continue;
      // Of equal runs the goal that stands stays, else the one that came first.
      const bool pGoal = goalTip_ && p.best.back().hash == *goalTip_;
      const bool bGoal = goalTip_ && best->best.back().hash == *goalTip_;
      if ((pGoal && !bGoal) || (pGoal == bGoal && p.bestSince < best->bestSince)) best = &p;
    }
    if (best != nullptr) return best;
  }
  return nullptr;
}

bool BestChain::settle(const proof* chosen, const hash::U256& tipWork) {
  if (chosen == nullptr) {
    // A goal fetched already may stay (nothing of it is wanted); one that nobody can serve goes.
    if (!goalTip_ || !(work_ > tipWork)) return false;
    chain_.clear();
    goalTip_.reset();
    work_ = hash::U256{};
    for (auto& [id, p] : proofs_) p.agreed = -1;
    return true;
  }
  if (goalTip_ && chosen->best.back().hash == *goalTip_) return false;
  chain_.clear();
  for (const Wanted& w : chosen->best) chain_.emplace(w.hash, w.height);
  goalTip_ = chosen->best.back().hash;
  work_ = chosen->bestWork;
  for (auto& [id, p] : proofs_) p.agreed = agreedOf(p);
  return true;
}

BestChain::Offer BestChain::OfferRun(std::string_view peer, bool askable, const std::vector<Wanted>& run,
                                     const hash::U256& work, const hash::U256& tipWork, bool tooDeep) {
  Offer out;
  if (run.empty()) return out;
  MutexLock lock(mu_);
  // Headers after a failed block build on it: failed too, whoever sends them.
  const size_t bad = firstFailed(run);
  for (size_t i = bad; i < run.size(); ++i) addFailed(run[i].hash);
  proof* p = nullptr;
  if (!peer.empty()) {
    auto it = proofs_.find(peer);
    if (it == proofs_.end()) {
      if (proofs_.size() >= kMaxProofPeers) {
        // A peer that is never asked gives way first, then the one updated longest ago.
        auto oldest = std::min_element(proofs_.begin(), proofs_.end(), [](const auto& a, const auto& b) {
          return std::pair(a.second.askable, a.second.stamp) < std::pair(b.second.askable, b.second.stamp);
        });
        proofs_.erase(oldest);
      }
      it = proofs_.emplace(std::string(peer), proof{}).first;
    }
    p = &it->second;
    p->askable = askable;
    remember(*p, run);
    // A peer's best run is its heaviest that may still be taken; once fetched, any newer one.
    if (bad == run.size() && !tooDeep && (p->best.empty() || work >= p->bestWork || !(p->bestWork > tipWork))) {
      if (p->best.empty() || p->best.back().hash != run.back().hash) p->bestSince = ++stamp_;
      p->best = run;
      p->bestWork = work;
    }
  }
  const proof* chosen = choose(tipWork);
  out.replaced = settle(chosen, tipWork);
  dirty_ = false;
  if (out.replaced) {
    if (chosen != nullptr) out.blocks = chosen->best;
    return out;
  }
  for (size_t i = 0; i < bad; ++i) {
    if (chain_.count(run[i].hash) != 0) out.blocks.push_back(run[i]);
  }
  // A run on the goal raises its peer's height.
  if (p != nullptr) p->agreed = agreedOf(*p);
  return out;
}

BestChain::Offer BestChain::Refresh(const hash::U256& tipWork) {
  MutexLock lock(mu_);
  Offer out;
  if (!dirty_) return out;
  dirty_ = false;
  const proof* chosen = choose(tipWork);
  out.replaced = settle(chosen, tipWork);
  if (out.replaced && chosen != nullptr) out.blocks = chosen->best;
  return out;
}

int64_t BestChain::AgreedHeight(std::string_view peer) const {
  MutexLock lock(mu_);
  auto it = proofs_.find(peer);
  return it == proofs_.end() ? -1 : it->second.agreed;
}

bool BestChain::OnChain(const Hash32& hash) const {
  MutexLock lock(mu_);
  return chain_.count(hash) != 0;
}

bool BestChain::Failed(const Hash32& hash) const {
  MutexLock lock(mu_);
  return failed_.count(hash) != 0;
}

void BestChain::Forget(std::string_view peer) {
  MutexLock lock(mu_);
  if (auto it = proofs_.find(peer); it != proofs_.end()) {
    proofs_.erase(it);
    dirty_ = true;
  }
}

void BestChain::MarkSilent(std::string_view peer) {
  MutexLock lock(mu_);
  if (auto it = proofs_.find(peer); it != proofs_.end() && !it->second.silent) {
    it->second.silent = true;
    dirty_ = true;
  }
}

void BestChain::MarkServing(std::string_view peer) {
  MutexLock lock(mu_);
  if (auto it = proofs_.find(peer); it != proofs_.end() && it->second.silent) {
    it->second.silent = false;
    dirty_ = true;
  }
}

void BestChain::MarkFailed(const Hash32& hash) {
  MutexLock lock(mu_);
  addFailed(hash);
  for (auto& [id, p] : proofs_) {
    auto at = std::find_if(p.best.begin(), p.best.end(), [&](const Wanted& w) { return w.hash == hash; });
    if (at == p.best.end()) continue;
    for (auto it = at; it != p.best.end(); ++it) addFailed(it->hash);
    p.best.clear();
    p.bestWork = hash::U256{};
  }
  dirty_ = true;
}

}  // namespace kwo::syncmgr
