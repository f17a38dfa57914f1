#include "chain/chain.h"

#include <algorithm>

#include "base/process.h"
#include "chain/genesis_guard.h"
#include "dbkeys/dbkeys.h"
#include "pow/pow.h"

namespace kwo::chain {

std::unique_ptr<Chain> NewChain(store::DB* db, const params::ChainParams* p) {
  if (p) {
    // Broken built-in genesis constants: nothing this node could do would be valid.
    if (auto st = AssertGenesisParams(p); !st) Abort(st.error().message());
  }
  std::unique_ptr<Chain> c(new Chain(db, p));
  // Nothing else can see the chain yet; the lock is taken only so that the set-up below meets the
  // same contract as every later caller.
  WriterLock lock(c->engineMu);
  c->CS = std::make_unique<utxo::ChainState>();
  c->CS->DB = db;
  c->CS->Params = p;
  c->RingState = chainstate::NewXolunNativeChainState(db);
  // Best effort, like the steps below: a failure shows again where the index is used.
  if (c->RingState && c->RingState->OutSet) (void)c->RingState->OutSet->EnsureCommitmentIndex();

  int64_t window = kRollingWindowDefault;
  if (p) {
    for (const params::Deployment& d : p->SoftforkDeployments) window = std::max(window, d.Period);
  }
  c->roll.init(std::max<int64_t>(window, 1));
  c->shadow.init(kRingVerifyBuckets);
  c->CS->ShadowRecorder = &c->shadow;

  // Best effort: a store that cannot be read now reports its failures on later operations.
  (void)c->rebuildRollingFromTip();
  (void)c->ensureMeta();
  (void)c->repairMeta();
  return c;
}

Result<Hash32> Chain::Head() const {
  if (!DB) return Fail(store::ErrNilDB);
  auto v = KWO_TRY(DB->Get(dbkeys::MetaHead()));
  Hash32 h{};
  if (v && v->size() == h.size()) std::copy(v->begin(), v->end(), h.begin());
  return h;
}

Status Chain::SetHead(const Hash32& hash) {
  if (!DB) return Fail(store::ErrNilDB);
  return DB->Put(dbkeys::MetaHead(), hash);
}

Result<std::optional<BlockIndex>> Chain::GetBI(const Hash32& hash) const {
  if (!DB) return Fail(store::ErrNilDB);
  auto v = KWO_TRY(DB->Get(dbkeys::BlockIndex(hash)));
  if (!v) return std::optional<BlockIndex>();
  return std::optional<BlockIndex>(KWO_TRY(DecodeBI(hash, *v)));
}

Status Chain::ensureMeta() {
  if (!DB) return Fail(store::ErrNilDB);
  auto v = DB->Get(dbkeys::MetaDBVer());
  if (v && *v) return Ok();
  Bytes ver;
  PutU32LE(ver, kDBVersion);
  return DB->Put(dbkeys::MetaDBVer(), ver);
}

Status Chain::repairMeta() {
  const Hash32 head = KWO_TRY(Head());
  if (head == Hash32{}) return Ok();
  const auto bi = KWO_TRY(GetBI(head));
  if (!bi) return SetHead(Hash32{});
  const std::string key = dbkeys::CanonHeight(bi->Height);
  auto canon = DB->Get(key);
  if (canon && *canon && (*canon)->size() == 32 && std::equal(head.begin(), head.end(), (*canon)->begin())) {
    return Ok();
  }
  return DB->Put(key, head);
}

Result<uint32_t> Chain::ExpectedNextBits(uint32_t t) const {
  if (!Params) return Fail(ErrNilChain);
  const Hash32 head = KWO_TRY(Head());
  if (head == Hash32{}) return Params->GenesisBits;
  const auto bi = KWO_TRY(GetBI(head));
  if (!bi) return Fail(ErrMissingHeadBlockIndex);
  if (Params->ASERTHalfLife == 0) return bi->Bits;
  return expectedBitsASERT(*bi, bi->Height + 1, t);
}

// --- statistics ---------------------------------------------------------------------------

chain::RollingStatsSnapshot Chain::RollingStatsSnapshot() const { return roll.snapshot(Params); }

chain::RingVerifyTelemetrySnapshot Chain::RingVerifyTelemetrySnapshot() const { return shadow.Snapshot(); }

void Chain::updateRollingAfterCanonicalApply(int64_t height, const wire::BlockV1& b) {
  if (!Params) return;
  roll.addItem(buildRollingItem(Params, height, b), b.Header.HashLE());
}

Status Chain::rebuildRollingFromTip() {
  if (!Params || !DB) return Ok();
  const auto tip = KWO_TRY(Tip());
  if (!tip) return Ok();
  const int64_t lo = std::max<int64_t>(0, tip->Height - roll.window() + 1);

  // Walk down from the tip until a slot already holds the canonical block of its height. Blocks
  // enter the window only as canonical blocks, in ascending runs from a fork point, so a slot that
  // still holds the canonical block vouches for the blocks below it wherever their slots still
  // hold their own heights; slots taken over by heights above a lowered tip are loaded again.
  // (Canonical keys missing below the tip, which no chain operation leaves, are noticed only by
  // the full rebuild at start-up.)
  std::vector<rollingStats::Fill> fills;
  // Loads the item of height h with its canonical hash; false on a store failure.
  auto fill = [&](int64_t h, const std::optional<Hash32>& canon) REQUIRES_SHARED(engineMu) -> bool {
    if (!canon) {
      fills.push_back({h, std::nullopt, {}});
      return true;
    }
    auto blk = loadBlock(*canon);
    if (!blk) return false;
    fills.push_back({h, buildRollingItem(Params, h, *blk), *canon});
    return true;
  };
  int64_t h = tip->Height;
  for (; h >= lo; --h) {
    auto canon = CanonHash(h);
    if (!canon) return rebuildRollingFull(tip->Height);
    if (*canon && roll.blockAt(h) == **canon) break;
    if (!fill(h, *canon)) return rebuildRollingFull(tip->Height);
  }
  if (h >= lo) {
    for (int64_t x : roll.heightsNotHeld(lo, h)) {
      auto canon = CanonHash(x);
      if (!canon || !fill(x, *canon)) return rebuildRollingFull(tip->Height);
    }
  }
  roll.applyRebuild(lo, tip->Height, fills);
  return Ok();
}

Status Chain::rebuildRollingFull(int64_t tipHeight) {
  roll.reset();
  const int64_t lo = std::max<int64_t>(0, tipHeight - roll.window() + 1);
  for (int64_t h = lo; h <= tipHeight; ++h) {
    const auto canon = KWO_TRY(CanonHash(h));
    if (!canon) continue;
    const wire::BlockV1 blk = KWO_TRY(loadBlock(*canon));
    roll.addItem(buildRollingItem(Params, h, blk), *canon);
  }
  return Ok();
}

}  // namespace kwo::chain
