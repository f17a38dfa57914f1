/*
 * Chooses which connection loses its link when the frame budget is full; mu_ covers the list and
 * the choice, while held bytes and start times are relaxed atomics, so weights are snapshots.
 */
#include "p2p/frame_budget.h"

#include <algorithm>

namespace kwo::p2p {

double FrameHolder::Weight(int64_t nowNs) const {
  const uint64_t held = Held();
  if (held == 0) return 0;
  // An age below 1 ms counts as 1 ms, so 65536 bytes just begun weigh 65536, not 0.
  const int64_t ageNs = std::max<int64_t>(nowNs - startNs_.load(std::memory_order_relaxed), 1'000'000);
  return double(held) * double(ageNs) / 1e6;
}

std::shared_ptr<FrameHolder> FrameHolders::Join(std::function<void()> drop) {
  auto h = std::make_shared<FrameHolder>(std::move(drop));
  NodeLock lock(mu_);
  holders_.push_back(h);
  return h;
}

void FrameHolders::Leave(const FrameHolder* h) {
  NodeLock lock(mu_);
  std::erase_if(holders_, [h](const auto& x) { return x.get() == h; });
}

std::shared_ptr<FrameHolder> FrameHolders::DropHeaviest(const FrameHolder& asker, uint64_t want, bool force) {
  const int64_t now = FrameHolder::nowNs();
  std::shared_ptr<FrameHolder> victim;
  {
    NodeLock lock(mu_);
    double most = 0;
    for (const auto& h : holders_) {
      if (h.get() == &asker || h->Dropped()) continue;
      const double w = h->Weight(now);
      // Strict, from 0: a holder without bytes is never chosen.
      if (w > most) {
        most = w;
        victim = h;
      }
    }
    if (!victim) return nullptr;
    if (!force) {
      // The asker as it would be with the bytes it wants: a newer or smaller frame never loses.
      const int64_t ageNs = std::max<int64_t>(now - asker.startNs_.load(std::memory_order_relaxed), 1'000'000);
      const double mine = double(asker.Held() + want) * double(ageNs) / 1e6;
      if (most <= mine) return nullptr;
    }
    // Set under the lock, so a concurrent call skips this victim.
    victim->dropped_.store(true, std::memory_order_relaxed);
  }
  // Runs unlocked; the shared pointer keeps the holder alive if Leave removes it meanwhile.
  victim->drop_();
  return victim;
}

}  // namespace kwo::p2p
