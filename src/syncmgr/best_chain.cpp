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

BestChain::Offer BestChain::OfferRun(std::string_view peer, const std::vector<Wanted>& run, const hash::U256& work,
                                     const hash::U256& tipWork) {
  Offer out;
  if (run.empty()) return out;
  MutexLock lock(mu_);
  // The run becomes the wanted chain when it beats the node's tip and the chain wanted so far
  // (or that one is fetched already): the first of equal runs stays.
  const bool stale = chain_.empty() || work_ <= tipWork;
  if (work > tipWork && (stale || work > work_)) {
    chain_.clear();
    for (const Wanted& w : run) chain_.emplace(w.hash, w.height);
    work_ = work;
    out.replaced = true;
    out.blocks = run;
  } else {
    for (const Wanted& w : run) {
      if (chain_.count(w.hash) != 0) out.blocks.push_back(w);
    }
  }
  if (!peer.empty()) {
    auto it = proofs_.find(peer);
    if (it == proofs_.end()) {
      if (proofs_.size() >= kMaxProofPeers) {
        auto oldest = std::min_element(proofs_.begin(), proofs_.end(),
                                       [](const auto& a, const auto& b) { return a.second.stamp < b.second.stamp; });
        proofs_.erase(oldest);
      }
      it = proofs_.emplace(std::string(peer), proof{}).first;
    }
    remember(it->second, run);
  }
  // A new chain is agreed with as far as each peer proved it; a run on the chain raises its
  // peer's height.
  for (auto& [id, p] : proofs_) {
    if (out.replaced || id == peer) p.agreed = agreedOf(p);
  }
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

void BestChain::Forget(std::string_view peer) {
  MutexLock lock(mu_);
  if (auto it = proofs_.find(peer); it != proofs_.end()) proofs_.erase(it);
}

}  // namespace kwo::syncmgr
