#include "syncmgr/best_chain.h"

#include <algorithm>

namespace kwo::syncmgr {

void BestChain::remember(proof& p, const std::vector<Wanted>& run) {
  // A header proven again counts as proven now: the headers just above the tip, asked of a peer at
  // every poll, are the ones the download asks for next and must not be the first to go. The order
  // keeps each proof with its number; an entry a later proof of the same header outdates is passed
  // over when it reaches the front, and the order never holds more than twice the bound.
  for (const Wanted& w : run) {
    const uint64_t n = ++p.proofs;
    p.hashes[w.hash] = n;
    p.order.emplace_back(w.hash, n);
    while (p.hashes.size() > kProofKept || p.order.size() > 2 * kProofKept) {
      const auto [h, at] = p.order.front();
      p.order.pop_front();
      if (auto it = p.hashes.find(h); it != p.hashes.end() && it->second == at) p.hashes.erase(it);
    }
  }
  p.stamp = ++stamp_;
}

int64_t BestChain::agreedOf(const proof& p) const {
  int64_t best = -1;
  if (chain_.empty()) return best;
  for (const auto& [h, n] : p.hashes) {
    if (auto it = chain_.find(h); it != chain_.end()) best = std::max(best, it->second);
  }
  return best;
}

size_t BestChain::firstFailed(const std::vector<Wanted>& run) const {
  if (refused_.empty()) return run.size();
  for (size_t i = 0; i < run.size(); ++i) {
    if (refused_.count(run[i].hash) != 0) return i;
  }
  return run.size();
}

void BestChain::addBuiltOnFailed(const Hash32& h) {
  if (refused_.count(h) != 0 || !builtOnFailed_.insert(h).second) return;
  builtOnFailedOrder_.push_back(h);
  if (builtOnFailedOrder_.size() > kFailedKept) {
    builtOnFailed_.erase(builtOnFailedOrder_.front());
    builtOnFailedOrder_.pop_front();
  }
}

bool BestChain::fetched(const proof& p, const hash::U256& tipWork) const {
  return p.askable && !p.deep && !p.best.empty() && p.bestWork > tipWork;
}

bool BestChain::settle(const hash::U256& tipWork) {
  std::unordered_map<Hash32, int64_t, HashOf> next;
  for (const auto& [id, p] : proofs_) {
    if (!fetched(p, tipWork)) continue;
    for (const Wanted& w : p.best) next.emplace(w.hash, w.height);
  }
  bool left = false;
  for (const auto& [h, height] : chain_) {
    if (next.count(h) == 0) {
      left = true;
      break;
    }
  }
  chain_ = std::move(next);
  return left;
}

std::vector<Wanted> BestChain::allFetched() const {
  std::vector<Wanted> out;
  out.reserve(chain_.size());
  for (const auto& [h, height] : chain_) out.push_back({h, height});
  // Lowest first, so that a bound on the queue leaves out the blocks furthest from the tip.
  std::sort(out.begin(), out.end(), [](const Wanted& a, const Wanted& b) {
    return a.height != b.height ? a.height < b.height : a.hash < b.hash;
  });
  return out;
}

BestChain::Offer BestChain::OfferRun(std::string_view peer, bool askable, const std::vector<Wanted>& run,
                                     const hash::U256& work, const hash::U256& tipWork, bool tooDeep) {
  Offer out;
  if (run.empty()) return out;
  MutexLock lock(mu_);
  // Headers after a refused block build on it: failed too, whoever sends them.
  const size_t bad = firstFailed(run);
  for (size_t i = bad; i < run.size(); ++i) addBuiltOnFailed(run[i].hash);
  if (peer.empty()) return out;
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
  proof& p = it->second;
  p.askable = askable;
  remember(p, run);
  // A peer's best run is its heaviest that may still be taken; once fetched, any newer one.
  if (bad == run.size() && !tooDeep && (p.best.empty() || work >= p.bestWork || !(p.bestWork > tipWork))) {
    p.best = run;
    p.bestWork = work;
    p.deep = false;
  }
  out.replaced = settle(tipWork);
  dirty_ = false;
  if (out.replaced) {
    out.blocks = allFetched();
    return out;
  }
  for (size_t i = 0; i < bad; ++i) {
    if (chain_.count(run[i].hash) != 0) out.blocks.push_back(run[i]);
  }
  return out;
}

BestChain::Offer BestChain::Refresh(const hash::U256& tipWork) {
  MutexLock lock(mu_);
  Offer out;
  // Fetched runs leave once the tip has their work; nothing else changes what is fetched unless
  // marked.
  if (!dirty_ && chain_.empty()) return out;
  dirty_ = false;
  out.replaced = settle(tipWork);
  if (out.replaced) out.blocks = allFetched();
  return out;
}

std::vector<std::pair<std::string, std::vector<Wanted>>> BestChain::FetchedRuns() const {
  MutexLock lock(mu_);
  std::vector<std::pair<std::string, std::vector<Wanted>>> out;
  for (const auto& [id, p] : proofs_) {
    // Those fetched, or fetched until the tip passes them: a run at or below the tip is left anyway.
    if (p.askable && !p.deep && !p.best.empty()) out.emplace_back(id, p.best);
  }
  return out;
}

void BestChain::MarkTooDeep(std::string_view peer, const Hash32& runTip) {
  MutexLock lock(mu_);
  auto it = proofs_.find(peer);
  if (it == proofs_.end() || it->second.best.empty() || it->second.best.back().hash != runTip) return;
  it->second.deep = true;
  dirty_ = true;
}

int64_t BestChain::AgreedHeight(std::string_view peer) const {
  MutexLock lock(mu_);
  auto it = proofs_.find(peer);
  // Worked out when asked (once a pass for each peer the download asks), not for every peer at
  // every change.
  return it == proofs_.end() ? -1 : agreedOf(it->second);
}

bool BestChain::Proved(std::string_view peer, const Hash32& hash) const {
  MutexLock lock(mu_);
  auto it = proofs_.find(peer);
  return it != proofs_.end() && it->second.hashes.count(hash) != 0;
}

bool BestChain::OnChain(const Hash32& hash) const {
  MutexLock lock(mu_);
  return chain_.count(hash) != 0;
}

bool BestChain::Failed(const Hash32& hash) const {
  MutexLock lock(mu_);
  return refused_.count(hash) != 0 || builtOnFailed_.count(hash) != 0;
}

void BestChain::Forget(std::string_view peer) {
  MutexLock lock(mu_);
  if (auto it = proofs_.find(peer); it != proofs_.end()) {
    proofs_.erase(it);
    dirty_ = true;
  }
}

void BestChain::MarkFailed(const Hash32& hash) {
  MutexLock lock(mu_);
  if (refused_.insert(hash).second) {
    refusedOrder_.push_back(hash);
    builtOnFailed_.erase(hash);
    // Only refusals count against this bound, and each is a block with its proof of work that
    // this node asked for.
    if (refusedOrder_.size() > kFailedKept) {
      refused_.erase(refusedOrder_.front());
      refusedOrder_.pop_front();
    }
  }
  for (auto& [id, p] : proofs_) {
    auto at = std::find_if(p.best.begin(), p.best.end(), [&](const Wanted& w) { return w.hash == hash; });
    if (at == p.best.end()) continue;
    for (auto it = std::next(at); it != p.best.end(); ++it) addBuiltOnFailed(it->hash);
    p.best.clear();
    p.bestWork = hash::U256{};
  }
  dirty_ = true;
}

}  // namespace kwo::syncmgr
