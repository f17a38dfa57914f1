// The missing ring payload: application in canonical order stops at the lowest canonical block
// whose payload is missing (the pending height) and holds back every payload above it. Nothing
// else asks for that payload again once its block is stored (a block stored just before a kill,
// a sidecar lost with its connection), so this task does: at start and every kPayloadMendEvery
// while a height stays pending, it asks for the block and its sidecar again.
//
// Peers that lack the payload, answer nothing or answer with a sidecar the block does not commit
// to must not starve the one that has it. So every kPayloadAskRounds rounds the task asks up to
// kPayloadAskPeers peers at once, choosing first the peers that have left fewest asks without a
// payload (a peer not asked yet has left none), then those that delivered payloads, then those
// that delivered blocks, then the one asked longest ago. A peer that has delivered payloads is
// asked for the pending block and the missing payloads right above it (kPayloadAskBlocks), any
// other for the pending block alone; one whose asks brought nothing waits twice as many rounds
// after each (up to kPayloadAskBackoffMax times the pace), so that a payload no peer has costs
// little. A peer whose sidecar failed its commitment, or did not decode, is not asked again while
// payloads stay missing (by its address's host, so a new connection does not start over); a
// wrong sidecar also costs ban points.
#include <algorithm>
#include <tuple>

#include "base/console.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "chain/engine_lock.h"
#include "chain/payload.h"
#include "log/log.h"
#include "p2p/node.h"
#include "p2p/version.h"

namespace kwo::p2p {
namespace {

// Heights above the pending one looked at for missing payloads in one ask.
constexpr int64_t kPayloadAskScan = 64;
// The longest wait of a peer whose asks brought nothing, in asks' paces (2^5).
constexpr int kPayloadAskBackoffMax = 5;

}  // namespace

void Node::startPayloadMend() {
  tasks_.Start("payload-mend", [this](const Context& stop) {
    do {
      payloadMendTick();
    } while (!stop.WaitFor(kPayloadMendEvery));
  });
}

std::optional<Node::pendingPayload> Node::pendingPayloadNow() {
  if (Chain == nullptr || Chain->RingState == nullptr) return std::nullopt;
  chain::ReaderLock lock(Chain->engineMu);
  auto h = Chain->RingPendingHeight();
  if (!h || !*h) return std::nullopt;
  auto hash = Chain->CanonHash(**h);
  if (!hash || !*hash) return std::nullopt;
  pendingPayload p{**h, **hash, false};
  auto raw = chain::LoadXolunNativeBlockPayloadRaw(Chain->DB, p.hash);
  p.stored = raw && *raw && !(*raw)->empty();
  return p;
}

std::vector<Hash32> Node::missingPayloadsFrom(int64_t height) {
  std::vector<Hash32> out;
  chain::ReaderLock lock(Chain->engineMu);
  const int64_t tip = Chain->TipHeight().value_or(-1);
  for (int64_t h = height; h <= tip && h < height + kPayloadAskScan && out.size() < kPayloadAskBlocks; ++h) {
    auto hash = Chain->CanonHash(h);
    if (!hash || !*hash) break;
    auto raw = chain::LoadXolunNativeBlockPayloadRaw(Chain->DB, **hash);
    if (raw && *raw && !(*raw)->empty()) continue;
    // A payload the engine refused is settled for good: fetching it again changes nothing.
    if (auto failed = chain::XolunNativeBlockPayloadFailed(Chain->DB, **hash); failed && *failed) continue;
    auto bi = Chain->GetBI(**hash);
    if (!bi || !*bi) continue;
    if (auto want = Chain->ExpectedRingPayloadCommitmentHex(**bi); want && *want) out.push_back(**hash);
  }
  return out;
}

void Node::payloadMendTick() {
  const std::optional<pendingPayload> p = pendingPayloadNow();
  MissingPayloadHeight.store(p ? p->height : -1);
  if (!p) {
    NodeLock lock(mendMu);
    mend_ = {};
    return;
  }
  if (p->stored) {
    // It came (a sidecar for a block below the tip): applying it resumes from the pending height.
    bool final = false;
    if (auto err = applyPayloadAtTip(p->hash, &final)) {
      log::Infof("[XolunNative][PayloadPending] height=%d block=%s apply err=%v", p->height, HexEncode(p->hash), *err);
    }
    return;
  }
  {
    NodeLock lock(mendMu);
    ++mend_.round;
    if (mend_.hash != p->hash) {
      log::Infof("[XolunNative][PayloadPending] missing payload height=%d block=%s", p->height, HexEncode(p->hash));
      // Newly pending after none: its sidecar may still be on its way behind the block, so the
      // first ask waits one round (at start there is no such sidecar, but no peer either yet). A
      // height that moved on keeps the pace and what the asks so far showed of each peer.
      const bool fresh = mend_.hash == Hash32{};
      mend_.hash = p->hash;
      if (fresh) {
        mend_.roundsLeft = 1;
        return;
      }
    }
    if (mend_.roundsLeft > 0) {
      --mend_.roundsLeft;
      return;
    }
    mend_.roundsLeft = kPayloadAskRounds - 1;
    // The last ask is over: a peer that delivered no payload since has left one more unanswered.
    for (auto& [addr, mp] : mend_.peers) {
      if (mp.asked && !mp.deliveredSinceAsk) ++mp.misses;
      mp.asked = false;
    }
  }
  const std::vector<Hash32> hashes = missingPayloadsFrom(p->height);
  if (hashes.empty()) return;
  struct candidate {
    std::string addr;
    std::shared_ptr<net::Conn> conn;
    std::string host;
    int64_t lastBlock = 0;
    bool proven = false;  // has delivered payloads: asked for all that are missing
  };
  std::vector<candidate> candidates;
  {
    NodeLock lock(peersMu);
    for (const auto& [addr, c] : peers) {
      if (!peerEstablished.contains(addr)) continue;
      auto act = peerActivities.find(addr);
      const int64_t lastBlock = act == peerActivities.end() ? 0 : act->second->lastBlock.load();
      candidates.push_back({addr, c, remoteIPOf(addr), lastBlock});
    }
  }
  std::vector<candidate> chosen;
  {
    NodeLock lock(mendMu);
    if (mend_.hash != p->hash) return;
    // The lambdas below run under this hold.
    std::erase_if(candidates, [&](const candidate& c) REQUIRES(mendMu) { return mend_.refusedHosts.contains(c.host); });
    // Records of peers gone leave with them.
    std::erase_if(mend_.peers, [&](const auto& e) {
      return std::none_of(candidates.begin(), candidates.end(), [&](const candidate& c) { return c.addr == e.first; });
    });
    auto rank = [&](const candidate& c) REQUIRES(mendMu) {
      const payloadMendPeer& mp = mend_.peers[c.addr];
      return std::make_tuple(mp.misses, -mp.delivered, -c.lastBlock, mp.lastAskRound, c.addr);
    };
    std::sort(candidates.begin(), candidates.end(),
              [&](const candidate& a, const candidate& b) REQUIRES(mendMu) { return rank(a) < rank(b); });
    for (candidate& c : candidates) {
      if (chosen.size() == kPayloadAskPeers) break;
      payloadMendPeer& mp = mend_.peers[c.addr];
      const int64_t wait = int64_t(kPayloadAskRounds) << std::min(mp.misses, kPayloadAskBackoffMax);
      if (mp.misses > 0 && mend_.round - mp.lastAskRound < wait) continue;
      mp.asked = true;
      mp.deliveredSinceAsk = false;
      mp.lastAskRound = mend_.round;
      c.proven = mp.delivered > 0;
      mp.askedFor.assign(hashes.begin(), c.proven ? hashes.end() : hashes.begin() + 1);
      chosen.push_back(std::move(c));
    }
  }
  std::vector<InvVector> invs;
  for (const Hash32& h : hashes) invs.push_back({kInvBlock, h});
  for (const candidate& c : chosen) {
    const std::vector<InvVector> ask(invs.begin(), c.proven ? invs.end() : invs.begin() + 1);
    log::Infof("[XolunNative][PayloadSync] requesting block replay peer=%s block=%s reason=%s", c.addr,
               HexEncode(p->hash), Sprintf("pending_payload height=%d blocks=%d", p->height, ask.size()));
    if (auto policy = policyOf(c.addr)) (void)sendGetData(c.addr, *c.conn, *policy, ask);
  }
}

bool Node::judgeSidecar(peerConn& pc, const Hash32& block, sidecarFit fit, bool answer) {
  if (fit == sidecarFit::fits) {
    NodeLock lock(mendMu);
    if (mend_.hash == Hash32{}) return true;
    payloadMendPeer& mp = mend_.peers[pc.remote];
    ++mp.delivered;
    mp.deliveredSinceAsk = true;
    mp.misses = 0;
    return true;
  }
  console::Linef("peer sidecar refused remote=%s block=%s reason=%s", pc.remote, HexEncode(block),
                 fit == sidecarFit::wrong ? "commitment_mismatch" : "undecodable");
  {
    NodeLock lock(mendMu);
    if (auto it = mend_.peers.find(pc.remote); it != mend_.peers.end()) {
      const auto& asked = it->second.askedFor;
      answer = answer || std::find(asked.begin(), asked.end(), block) != asked.end();
      mend_.peers.erase(it);
    }
    if (mend_.refusedHosts.size() < kMaxPeers * 8) mend_.refusedHosts.insert(pc.ip);
  }
  // Asked for that block's payload, only the sender can have made a sidecar the block does not
  // commit to (an undecodable one is charged where it is decoded; one nobody asked for is only
  // ignored).
  if (fit == sidecarFit::wrong && answer && pc.policy->addBan(kWrongSidecarPoints)) {
    pc.closeReason = "wrong_sidecar";
    return false;
  }
  return true;
}

}  // namespace kwo::p2p
