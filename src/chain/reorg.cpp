// Reorganisation to a branch with more work, and rewinding the head to an earlier canonical block.
#include <algorithm>

#include "base/gofmt.h"
#include "chain/accept.h"
#include "chain/chain.h"
#include "chain/reorg.h"
#include "dbkeys/dbkeys.h"

namespace kwo::chain {

Result<std::optional<BlockIndex>> Chain::ancestorAtHeight(const BlockIndex& bi, int64_t height) const {
  BlockIndex cur = bi;
  while (cur.Height > height) {
    const auto prev = KWO_TRY(GetBI(cur.Prev));
    if (!prev) return std::optional<BlockIndex>();
    cur = *prev;
  }
  if (cur.Height != height) return std::optional<BlockIndex>();
  return std::optional<BlockIndex>(cur);
}

Status Chain::inOneBatch(const std::function<Status()>& step) {
  if (!DB || DB->Staging()) return step();
  KWO_TRY(DB->BeginStaging());
  Status st = step();
  if (st) {
    st = DB->CommitStaging();
  } else {
    DB->DropStaging();
  }
  if (!st) {
    // The store is as before the call; so must be what was learnt from the staged state.
    if (RingState && RingState->OutSet) RingState->OutSet->InvalidateCommitmentCache();
    (void)rebuildRollingFromTip();  // best effort, as after every reorganisation
  }
  {
    // Entries are keyed by tip height, which a switch of branches can keep.
    MutexLock lk(depMu);
    depCache.clear();
  }
  return st;
}

Status Chain::inOneCommit(const std::function<Status()>& step) {
  if (!DB || DB->Staging()) return step();
  KWO_TRY(DB->BeginStaging());
  const Status st = step();
  // What step wrote is kept whatever it returned, as if each write had gone to the store at once.
  const Status committed = DB->CommitStaging();
  if (!committed) {
    // Nothing of it reached the store; what was learnt from the staged state must go too.
    if (RingState && RingState->OutSet) RingState->OutSet->InvalidateCommitmentCache();
    (void)rebuildRollingFromTip();
    if (st) return committed;
  }
  return st;
}

Status Chain::reorgTo(const BlockIndex& newTip) {
  return inOneBatch([&]() REQUIRES(engineMu) { return reorgSteps(newTip); });
}

Status Chain::reorgSteps(const BlockIndex& newTip) {
  if (!DB || !Params) return Fail(ErrNilChain);
  const auto head = Head();
  if (!head) return Fail(ErrMissingOldTip);
  const auto oldTipRec = KWO_TRY(GetBI(*head));
  if (!oldTipRec) return Fail(ErrMissingOldTip);
  const BlockIndex oldTip = *oldTipRec;

  auto parentOf = [&](const BlockIndex& x) REQUIRES_SHARED(engineMu) -> Result<BlockIndex> {
    const auto p = KWO_TRY(GetBI(x.Prev));
    if (!p) return Fail(ErrBrokenPrev);
    return *p;
  };
  std::vector<BlockIndex> detach, attach;  // old tip first; new tip first
  BlockIndex a = oldTip, b = newTip;
  while (b.Height < a.Height) {
    detach.push_back(a);
    a = KWO_TRY(parentOf(a));
  }
  while (a.Height < b.Height) {
    attach.push_back(b);
    b = KWO_TRY(parentOf(b));
  }
  while (a.Hash != b.Hash) {
    detach.push_back(a);
    attach.push_back(b);
    a = KWO_TRY(parentOf(a));
    b = KWO_TRY(parentOf(b));
  }
  const BlockIndex fork = a;

  if (Params->MaxReorgDepth >= 1 && oldTip.Height - fork.Height > Params->MaxReorgDepth) {
    // The branch may be valid; this node just does not move that far.
    return Refuse(RefusalKind::ConflictChain, ErrReorgTooDeep);
  }
  if (Params->Checkpoints && !Params->Checkpoints->empty()) {
    // The checkpoint with the greatest height at or below the old tip.
    auto it = Params->Checkpoints->upper_bound(oldTip.Height);
    if (it != Params->Checkpoints->begin()) {
      --it;
      const auto& [cpHeight, cpHash] = *it;
      if (fork.Height < cpHeight) return Refuse(RefusalKind::ConsensusInvalid, ErrReorgCrossesCheckpoint);
      // The fork lies on the current chain at or above the checkpoint, so the new tip's ancestor
      // there is the current chain's block of that height: one look-up instead of a walk down
      // from the tip for every block stored (which made a long download slow down as it went).
      // The walk stays for a current chain whose block there is not the checkpoint.
      const auto canonAt = KWO_TRY(CanonHash(cpHeight));
      if (!canonAt || *canonAt != cpHash) {
        const auto anc = KWO_TRY(ancestorAtHeight(newTip, cpHeight));
        if (!anc || anc->Hash != cpHash) return Refuse(RefusalKind::ConsensusInvalid, ErrNewChainMissingCheckpoint);
      }
    }
  }

  for (const BlockIndex& d : detach) {
    const wire::BlockV1 blk = KWO_TRY(loadBlock(d.Hash));
    const std::vector<Hash32> keyImages = KWO_TRY(collectRingKeyImages(blk.Txns));
    store::Batch batch = KWO_TRY(CS->BuildDisconnectBatch(d.Height, d.Hash, blk.Txns));
    for (auto it = keyImages.rbegin(); it != keyImages.rend(); ++it) batch.Del(dbkeys::KeyImage(*it));
    batch.Del(dbkeys::CanonHeight(d.Height));
    // The fee-rate sample belongs to the detached block, like its privacy counterpart.
    batch.Del(dbkeys::FeeRateHeight(d.Height));
    batch.Put(dbkeys::MetaHead(), d.Prev);
    KWO_TRY(DB->WriteBatch(batch));
    KWO_TRY(DisconnectStoredXolunNativeBlock(d));
  }
  for (auto it = attach.rbegin(); it != attach.rend(); ++it) {
    const wire::BlockV1 blk = KWO_TRY(loadBlock(it->Hash));
    KWO_TRY(applyAsCanonical(*it, blk));
  }

  store::Batch clean;
  for (int64_t h = newTip.Height + 1; h <= oldTip.Height; ++h) clean.Del(dbkeys::CanonHeight(h));
  clean.Put(dbkeys::MetaHead(), newTip.Hash);
  KWO_TRY(DB->WriteBatch(clean));
  (void)rebuildRollingFromTip();
  return Ok();
}

Status Chain::RewindToHeight(int64_t target, bool pruneDetached) {
  return inOneBatch([&]() REQUIRES(engineMu) { return rewindSteps(target, pruneDetached); });
}

Result<bool> Chain::ConnectStoredIfHeavier(const Hash32& hash) {
  const auto bi = KWO_TRY(GetBI(hash));
  if (!bi) return false;
  const auto tip = KWO_TRY(Tip());
  if (tip && !(bi->Work() > tip->Work())) return false;
  KWO_TRY(reorgTo(*bi));
  return true;
}

Status Chain::rewindSteps(int64_t target, bool pruneDetached) {
  const auto tip = KWO_TRY(Tip());
  if (!tip) return Ok();
  if (target < 0) return Fail(ErrRewindTargetNegative);
  if (target >= tip->Height) return Ok();
  const auto canon = KWO_TRY(CanonHash(target));
  if (!canon) return Fail(ErrMissingCanonicalTarget);
  const auto targetBI = KWO_TRY(GetBI(*canon));
  if (!targetBI) return Fail(ErrMissingTargetBI);

  std::vector<Hash32> detached;  // old tip first
  for (BlockIndex cur = *tip; cur.Height > target;) {
    detached.push_back(cur.Hash);
    const auto prev = KWO_TRY(GetBI(cur.Prev));
    if (!prev) return Fail(ErrBrokenPrevDuringRewind);
    cur = *prev;
  }
  KWO_TRY(reorgTo(*targetBI));
  if (!pruneDetached) return Ok();

  store::Batch batch;
  for (const Hash32& h : detached) {
    const auto raw = KWO_TRY(RawBlockBytes(h));
    if (raw) {
      if (const auto blk = wire::ParseBlockV1(*raw); blk) {
        for (const auto& tx : blk->Txns) batch.Del(dbkeys::TxIndex(tx.TxID()));
      }
    }
    if (const auto bi = GetBI(h); bi && *bi) batch.Del(dbkeys::BlockRawByHeight((*bi)->Height, h));
    batch.Del(dbkeys::BlockRaw(h));
    batch.Del(dbkeys::BlockIndex(h));
  }
  headers_.Clear();  // the detached blocks' headers go with their raw bytes
  return DB->WriteBatch(batch);
}

}  // namespace kwo::chain
