// Rewinds for a peer's claim. The reorganisation gate rewinds the tip toward a branch whose headers
// prove more work; the blocks it leaves stay stored. Headers cost their sender no block, so the
// rewind lasts only as long as it takes to fetch and check the claimed branch: once a block is
// refused, or the branch is not there in time, the node connects its own kept blocks again. While
// a rewind is outstanding the reorganisation limit counts from the tip it left, so claims one after
// another never take the node further back than one could.
#include "chain/engine_lock.h"
#include "log/log.h"
#include "p2p/node.h"

namespace kwo::p2p {

chain::BlockIndex Node::bestValidatedTip(const chain::BlockIndex& tip) {
  NodeLock lock(syncMu);
  if (claimRewound && claimRewound->kept.Work() > tip.Work()) return claimRewound->kept;
  return tip;
}

void Node::noteClaimRewind(const chain::BlockIndex& tip) {
  const chain::BlockIndex kept = bestValidatedTip(tip);
  NodeLock lock(syncMu);
  claimRewound = claimRewind{kept, clock->Now() + ClaimDeliveryTime};
}

void Node::settleClaimRewind(bool refused) {
  std::optional<claimRewind> c;
  {
    NodeLock lock(syncMu);
    c = claimRewound;
  }
  if (!c || Chain == nullptr) return;
  auto tip = Chain->Tip();
  if (!tip || !*tip) return;
  const auto over = [&] {
    NodeLock lock(syncMu);
    claimRewound.reset();
  };
  if (!(c->kept.Work() > (*tip)->Work())) {
    over();  // the head carries at least the work it left: the claimed branch, or blocks since
    return;
  }
  const bool due = clock->Now() >= c->due;
  if (!refused && !due) return;
  const char* why = refused ? "refused" : "not delivered";
  auto moved = Chain->ConnectStoredIfHeavier(c->kept.Hash);
  if (moved) {
    log::Infof("[Reorg] claimed branch %s: connect kept tip %d -> %d", why, (*tip)->Height, c->kept.Height);
  } else {
    // The kept blocks could not be connected (their switch is refused): the chain stays as it is,
    // and the limit counts from its own tip again.
    log::Infof("[Reorg] claimed branch %s: kept tip %d not connected err=%v", why, c->kept.Height, moved.error());
  }
  over();
}

void Node::claimRewindTick() {
  {
    NodeLock lock(syncMu);
    if (!claimRewound || clock->Now() < claimRewound->due) return;
  }
  if (Chain == nullptr) return;
  chain::WriterLock lock(Chain->engineMu);
  settleClaimRewind(false);
}

}  // namespace kwo::p2p
