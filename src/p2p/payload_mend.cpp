// The missing ring payload: application in canonical order stops at the lowest canonical block
// whose payload is missing (the pending height) and holds back every payload above it. Nothing
// else asks for that payload again once its block is stored (a block stored just before a kill,
// a sidecar lost with its connection), so this task does: at start and every kPayloadMendEvery
// while a height stays pending, it asks one peer after the other for the block and its sidecar.
#include <algorithm>

#include "base/gofmt.h"
#include "base/hex.h"
#include "chain/engine_lock.h"
#include "chain/payload.h"
#include "log/log.h"
#include "p2p/node.h"

namespace kwo::p2p {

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
  std::string after;
  {
    NodeLock lock(mendMu);
    if (mend_.hash != p->hash) {
      // Newly pending: its sidecar may still be on its way behind the block, so the first ask waits
      // one round (at start there is no such sidecar, but no peer either yet).
      mend_ = {};
      mend_.hash = p->hash;
      log::Infof("[XolunNative][PayloadPending] missing payload height=%d block=%s", p->height, HexEncode(p->hash));
      return;
    }
    if (mend_.roundsLeft > 0) {
      --mend_.roundsLeft;
      return;
    }
    after = mend_.lastPeer;
  }
  // The next established peer after the one asked last (by address, wrapping round): a peer that
  // lacks the block or its payload answers nothing useful, and the next round asks another.
  std::vector<std::pair<std::string, std::shared_ptr<net::Conn>>> candidates;  // by address
  {
    NodeLock lock(peersMu);
    for (const auto& [addr, c] : peers) {
      if (peerEstablished.contains(addr)) candidates.emplace_back(addr, c);
    }
  }
  if (candidates.empty()) return;
  auto next = std::upper_bound(candidates.begin(), candidates.end(), after,
                               [](const std::string& a, const auto& e) { return a < e.first; });
  if (next == candidates.end()) next = candidates.begin();
  {
    NodeLock lock(mendMu);
    if (mend_.hash != p->hash) return;
    mend_.lastPeer = next->first;
    mend_.roundsLeft = kPayloadAskRounds - 1;
  }
  requestBlockWithXolunNativeSidecar(next->first, next->second.get(), p->hash,
                                     Sprintf("pending_payload height=%d", p->height));
}

}  // namespace kwo::p2p
