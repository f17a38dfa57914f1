// Header polling, the per-peer block-download window and the parallel download's node side.
// Every download field of a policy is read and written under the policy's lock, which is never
// held while a locator is built or a frame is sent.
#include "p2p/ibd.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/console.h"
#include "base/gofmt.h"
#include "chain/engine_calls.h"
#include "chain/engine_lock.h"
#include "log/log.h"
#include "p2p/dial.h"
#include "p2p/node.h"
#include "syncmgr/manager.h"

namespace kwo::p2p {

std::string ProgressBar(double progress) {
  int filled = 0;
  if (progress > 0) filled = std::min(kProgressBarWidth, int(progress * kProgressBarWidth + 0.5));
  return std::string(size_t(filled), '#') + std::string(size_t(kProgressBarWidth - filled), '-');
}

namespace {

// The chain's block locator, or nothing when there is no chain or it cannot be built.
std::optional<std::vector<Hash32>> locatorOf(chain::Chain* c) {
  if (c == nullptr) return std::nullopt;
  chain::ReaderLock lock(c->engineMu);
  auto l = c->Locator();
  if (!l) return std::nullopt;
  return std::move(*l);
}

// Whether the block hash is the active chain's at height.
bool onActiveChain(const chain::Chain& c, const Hash32& hash, int64_t height) REQUIRES_SHARED(c.engineMu) {
  auto at = c.CanonHash(height);
  return at && *at && **at == hash;
}

// A peer's getdata pace has no turn left: the Manager keeps the blocks for its next pass.
const ErrorId ErrGetdataPaced{"getdata paced"};

// The node's side of a peer for the parallel download: the peer is looked up at each send, and
// its requests go through the same bookkeeping and pace as the download window's, so that the
// answers count as asked for and the peer never sees more getdata than it admits.
class syncPeer final : public syncmgr::Peer {
 public:
  syncPeer(Node& n, std::string addr, int64_t provenTip, std::shared_ptr<peerActivity> activity)
      : n_(n), addr_(std::move(addr)), provenTip_(provenTip), activity_(std::move(activity)) {}
  std::string ID() const override { return addr_; }
  std::optional<TimePoint> StreamingSince() const override {
    const int64_t since = activity_ ? activity_->frameSince.load() : 0;
    if (since == 0) return std::nullopt;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(since)));
  }
  void PenalizeSlow() override { n_.penalizeSlowPeer(addr_); }
  int64_t ProvenTip() const override { return provenTip_; }
  // Several chains are fetched at once: a height says nothing of which one the peer holds.
  bool Proves(const Hash32& hash, int64_t height) const override {
    return height <= provenTip_ && n_.bestHeaders.Proved(addr_, hash);
  }
  void DropUnserving() override { n_.dropUnservingPeer(addr_); }
  Status SendGetDataBlock(const Hash32& hash) override { return SendGetDataBlocks({hash}); }
  Status SendGetDataBlocks(const std::vector<Hash32>& hashes) override {
    std::shared_ptr<net::Conn> conn;
    std::shared_ptr<peerPolicy> policy;
    {
      NodeLock lock(n_.peersMu);
      auto it = n_.peers.find(addr_);
      if (it == n_.peers.end()) return Ok();  // gone: expires without a penalty
      conn = it->second;
      if (auto p = n_.peerPolicies.find(addr_); p != n_.peerPolicies.end()) policy = p->second;
    }
    if (!policy) return Ok();
    {
      NodeLock lock(policy->mu);
      if (!Node::ibdTakeGetdataTurn(*policy, n_.clock->Now())) return Fail(ErrGetdataPaced);
    }
    std::vector<InvVector> invs;
    invs.reserve(hashes.size());
    for (const Hash32& h : hashes) invs.push_back({kInvBlock, h});
    // The Manager holds its lock across this send: a peer whose queue is full fails it, and its
    // hashes go back to the front for another pass or another peer.
    return n_.sendGetDataNoWait(addr_, *conn, *policy, invs);
  }

 private:
  Node& n_;
  std::string addr_;
  int64_t provenTip_;
  std::shared_ptr<peerActivity> activity_;
};

}  // namespace

void Node::startHeaderPoller(peerConn& pc) {
  tasks_.Start("header-poller", [this, ctx = pc.ctx, peer = pc.remote, conn = pc.conn, policy = pc.policy,
                                 outbound = !pc.inbound](const Context&) {
    startHeaderPoller(ctx, peer, conn, policy, outbound);
  });
}

void Node::ibdSendGetBlocks(peerConn& pc) { ibdSendGetBlocks(pc.remote, *pc.conn, *pc.policy); }

void Node::startHeaderPoller(const Context& ctx, const std::string& peer, const std::shared_ptr<net::Conn>& conn,
                             const std::shared_ptr<peerPolicy>& policy, bool outbound) {
  // Every second header tick is also the progress tick; the wait ends at once on cancellation.
  for (uint64_t tick = 1; !ctx.WaitFor(kPollHeadersEvery); ++tick) {
    pollHeadersTick(peer, *conn, policy.get(), outbound);
    if (tick % 2 == 0) pollProgressTick(peer);
  }
}

void Node::pollHeadersTick(const std::string& peer, net::Conn& conn, peerPolicy* policy, bool outbound) {
  if (policy != nullptr) flushDeferredReplay(peer, conn, *policy);
  if (outbound && policy != nullptr) {
    const TimePoint now = clock->Now();
    bool stalled = false;
    bool coldStart = false;
    // A peer that sent bytes lately (a frame in progress counts) is slow, not stalled: its page is
    // on its way behind what it sends, and each retry or kick would put another page behind it.
    const auto act = activityOf(peer);
    const bool delivering =
        act && act->lastRecv.load() != 0 &&
        activityStamp(now) - act->lastRecv.load() < std::chrono::nanoseconds(kPollHeadersEvery).count();
    {
      NodeLock lock(policy->mu);
      stalled = policy->ibdAwaitingInv && policy->ibdLastGetBlk != TimePoint{} &&
                now - policy->ibdLastGetBlk > kIBDStallAfter && !delivering;
      coldStart = policy->ibdActive && !policy->ibdSawInv && policy->ibdHandshakeAt != TimePoint{} &&
                  now - policy->ibdHandshakeAt > kColdStartAfterHandshake &&
                  now - policy->ibdLastKick > kColdStartKickGap && !delivering;
    }
    if (stalled) {
      log::Infof("[IBD] stall detected; retry getblocks peer=%s", peer);
      ibdSendGetBlocks(peer, conn, *policy);
    } else if (coldStart) {
      log::Infof("[IBD] cold-start kick; resend getblocks peer=%s", peer);
      ibdSendGetBlocks(peer, conn, *policy);
    }
  }
  // Its last headers answer still to come over a link that is sending: the kernel's buffers on
  // both sides hold what the peer wrote, so the peer cannot see that an answer is still crossing,
  // and another answer of up to 2,000 headers (40 s at 32 kbit/s) would go in front of the blocks.
  if (headersAnswerOnItsWay(peer)) return;
  auto locator = locatorOf(Chain);
  if (!locator) return;
  if (policy != nullptr) askFromProvenTip(*policy, *locator);
  (void)sendGetHeaders(peer, conn, EncodeGetHeaders(*locator, Hash32{}));
}

bool Node::headersAnswerOnItsWay(const std::string& peer) {
  const auto act = activityOf(peer);
  const int64_t asked = act ? act->headersAskedAt.load() : 0;
  if (asked == 0) return false;
  // A peer that never answers is asked again all the same once the answer is long overdue (2,000
  // headers take 80 s at 16 kbit/s).
  const int64_t now = activityStamp(clock->Now());
  if (now - asked >= std::chrono::nanoseconds(kHeadersAnswerOverdue).count()) return false;
  return act->frameSince.load() != 0;
}

void Node::askFromProvenTip(peerPolicy& policy, std::vector<Hash32>& locator) {
  Hash32 proven{};
  int64_t provenHeight = 0;
  {
    NodeLock lock(policy.mu);
    proven = policy.provenTipHash;
    provenHeight = policy.provenTip;
  }
  if (proven == Hash32{} || Chain == nullptr) return;
  {
    chain::ReaderLock lock(Chain->engineMu);
    if (provenHeight <= Chain->TipHeight().value_or(0)) return;
  }
  // The peer's headers up to its proven tip are held here already: asked from that tip first, it
  // answers only what is new (its own chain's locator entries follow, for a peer that switched
  // chains). Asked from this node's tip, it would send the same 2,000 headers at every poll, 40 s
  // of a 32 kbit/s link each time.
  if (locator.size() >= kMaxLocators) locator.pop_back();
  locator.insert(locator.begin(), proven);
}

void Node::pollProgressTick(const std::string& peer) {
  const p2p::SyncSnapshot s = SyncSnapshot();
  const std::string missing =
      s.MissingPayloadHeight < 0 ? "" : Sprintf(" missing_payload_height=%d", s.MissingPayloadHeight);
  log::Infof("[Sync] %s [%s] %.2f%% (%d/%d) bps=%.2f peer=%s%s", s.Status, ProgressBar(s.Progress), s.Progress * 100,
             s.CurrentHeight, s.Goal, s.BPS, peer, missing);
}

void Node::ibdSendGetBlocks(const std::string& peer, net::Conn& conn, peerPolicy& policy) {
  // The parallel download takes no hash from an inv: a page of 500 (18 KB) would only cost the
  // peer's link, and one was asked at every block stored once the window ran dry.
  if (ParallelSyncEnable) return;
  const TimePoint now = clock->Now();
  {
    NodeLock lock(policy.mu);
    policy.ibdLastKick = now;
    if (policy.ibdLastGetBlk != TimePoint{} && now - policy.ibdLastGetBlk < kGetBlocksGap) return;
  }
  auto locator = locatorOf(Chain);
  if (!locator) return;
  // getblocks has the payload layout of getheaders.
  (void)writePeer(peer, conn, "getblocks", EncodeGetHeaders(*locator, Hash32{}));
  NodeLock lock(policy.mu);
  policy.ibdActive = true;
  policy.ibdAwaitingInv = true;
  policy.ibdLastGetBlk = now;
}

void Node::ibdFlushWindow(const std::string& peer, net::Conn& conn, peerPolicy& policy) {
  ibdMaybePrefetch(peer, conn, policy);
  std::vector<InvVector> batch;
  {
    NodeLock lock(policy.mu);
    // Refilled once half the window has drained, not after every block: one getdata per arrived
    // block would run into the serving peer's getdata limits (25 a second, 200 a minute) within
    // the first few hundred blocks and cost this node its connection.
    if (policy.ibdInFlight.size() > kIBDWindow / 2 || policy.ibdQueue.empty()) return;
    // A getdata the peer refuses is dropped with its blocks still in flight, and the download
    // stops for good: a fast download holds its requests until the peer admits them (the
    // window's pace loop tries again).
    if (!ibdTakeGetdataTurn(policy, clock->Now())) return;
    const size_t n = std::min(kIBDWindow - policy.ibdInFlight.size(), policy.ibdQueue.size());
    batch.assign(policy.ibdQueue.begin(), policy.ibdQueue.begin() + std::ptrdiff_t(n));
    policy.ibdQueue.erase(policy.ibdQueue.begin(), policy.ibdQueue.begin() + std::ptrdiff_t(n));
    for (const InvVector& v : batch) policy.ibdInFlight.insert(v.Hash);
  }
  (void)sendGetData(peer, conn, policy, batch);
}

bool Node::ibdTakeGetdataTurn(peerPolicy& policy, TimePoint now) {
  if (policy.ibdGetdataTokens < 0) {
    policy.ibdGetdataTokens = kIBDGetdataBurst;
    policy.ibdGetdataRefill = now;
  }
  if (now > policy.ibdGetdataRefill) {
    const auto gained = int64_t(std::chrono::duration<double>(now - policy.ibdGetdataRefill).count() * kIBDGetdataPerS);
    if (gained > 0) {
      policy.ibdGetdataTokens = std::min(kIBDGetdataBurst, policy.ibdGetdataTokens + gained);
      policy.ibdGetdataRefill = now;
    }
  }
  while (!policy.ibdGetdataSent.empty() && now - policy.ibdGetdataSent.front() >= kCountWindow) {
    policy.ibdGetdataSent.pop_front();
  }
  if (policy.ibdGetdataTokens <= 0 || policy.ibdGetdataSent.size() >= kIBDGetdataPerWindow) return false;
  --policy.ibdGetdataTokens;
  policy.ibdGetdataSent.push_back(now);
  return true;
}

void Node::ibdPaceTick() {
  std::vector<std::pair<std::string, std::pair<std::shared_ptr<net::Conn>, std::shared_ptr<peerPolicy>>>> held;
  {
    NodeLock lock(peersMu);
    for (const auto& [addr, conn] : peers) {
      if (auto it = peerPolicies.find(addr); it != peerPolicies.end() && it->second) {
        held.push_back({addr, {conn, it->second}});
      }
    }
  }
  for (auto& [addr, cp] : held) {
    {
      NodeLock lock(cp.second->mu);
      if (cp.second->ibdQueue.empty()) continue;
    }
    ibdFlushWindow(addr, *cp.first, *cp.second);
  }
}

void Node::ibdMaybePrefetch(const std::string& peer, net::Conn& conn, peerPolicy& policy) {
  const TimePoint now = clock->Now();
  {
    NodeLock lock(policy.mu);
    // The next headers are asked for while the window still has work, so the download does not
    // wait at the end of each batch for a round trip (or, for a page, the getblocks gap).
    if (!policy.ibdActive || !policy.ibdMoreHeaders || policy.ibdQueue.size() >= kIBDHeadersLowWater) return;
    if (policy.ibdHeadersAskedAt != TimePoint{} && now - policy.ibdHeadersAskedAt < kIBDStallAfter) return;
    policy.ibdHeadersAskedAt = now;
  }
  auto locator = locatorOf(Chain);
  if (!locator) return;
  askFromProvenTip(policy, *locator);
  (void)sendGetHeaders(peer, conn, EncodeGetHeaders(*locator, Hash32{}));
}

void Node::ibdNoteHeaders(peerPolicy& policy, int64_t count) {
  NodeLock lock(policy.mu);
  policy.ibdMoreHeaders = count >= kIBDFullHeaders;
  policy.ibdHeadersAskedAt = TimePoint{};
}

void Node::ibdMaybePage(const std::string& peer, net::Conn& conn, peerPolicy& policy) {
  int64_t pageLen = 0;
  {
    NodeLock lock(policy.mu);
    if (!policy.ibdActive || !policy.ibdQueue.empty() || !policy.ibdInFlight.empty()) return;
    pageLen = policy.ibdLastPageLen;
  }
  if (pageLen >= kIBDFullPage) {
    ibdSendGetBlocks(peer, conn, policy);
    return;
  }
  const int64_t remote = SyncSnapshot().RemoteTip;
  const int64_t local = Chain == nullptr ? 0 : chain::HeadHeightOr(*Chain, 0);
  if (remote > 0 && remote > local) {
    ibdSendGetBlocks(peer, conn, policy);
    return;
  }
  NodeLock lock(policy.mu);
  policy.ibdActive = false;
}

void Node::ibdQueueBlocks(const std::string& peer, peerPolicy& policy, const std::vector<InvVector>& wanted) {
  (void)peer;
  if (wanted.empty()) return;
  NodeLock lock(policy.mu);
  // A hash already waiting is not queued again: headers answers and inv pages name the same
  // blocks, and every repeat would cost a getdata entry of its own. A whole-block request takes
  // the place of a compact one for the same block.
  std::map<Hash32, size_t> queued;
  for (size_t i = 0; i < policy.ibdQueue.size(); ++i) queued.emplace(policy.ibdQueue[i].Hash, i);
  for (const InvVector& v : wanted) {
    if (policy.ibdInFlight.count(v.Hash) != 0) continue;
    if (auto it = queued.find(v.Hash); it != queued.end()) {
      if (v.Type == kInvBlock) policy.ibdQueue[it->second].Type = kInvBlock;
      continue;
    }
    // One inv may name 50,000 blocks; beyond the bound the page cycle asks again later.
    if (policy.ibdQueue.size() >= kIBDQueueMax) break;
    queued.emplace(v.Hash, policy.ibdQueue.size());
    policy.ibdQueue.push_back(v);
    policy.ibdActive = true;
  }
}

bool Node::parallelQueueProven(const std::string& peer, bool inbound, const std::vector<syncmgr::Wanted>& run,
                               const hash::U256& work) {
  if (!ParallelSyncEnable) return false;
  auto mgr = parallelSyncManager();
  if (!mgr) return false;
  if (run.empty() || Chain == nullptr) return true;
  hash::U256 tipWork{};
  bool tooDeep = false;
  {
    chain::ReaderLock lock(Chain->engineMu);
    if (auto t = Chain->Tip(); t && *t) tipWork = (*t)->Work();
    tooDeep = branchesTooDeep(run);
  }
  // Each peer that can be asked has its best run fetched beside the others' (of a peer judged
  // lately, or inbound, the run costs the node nothing but the note of what it proved).
  const bool askable = !inbound && !judgedLately(peer);
  const syncmgr::BestChain::Offer offer = bestHeaders.OfferRun(peer, askable, run, work, tipWork, tooDeep);
  handToManager(*mgr, offer);
  return true;
}

bool Node::branchesTooDeep(const std::vector<syncmgr::Wanted>& run) {
  const int64_t limit = Params == nullptr ? 0 : Params->MaxReorgDepth;
  if (limit < 1) return false;
  // Taking the run detaches every block of the active chain above its branch point: more than the
  // limit when that point lies further below the tip. Looked at again as the tip moves.
  auto tip = Chain->TipHeight();
  if (!tip || run.empty()) return false;
  // The blocks of the run on the active chain are a prefix of it: the last of them is the branch
  // point. A side block stored of the run itself is no branch point.
  size_t lo = 0, hi = run.size();  // run[0, lo) canonical, run[hi, end) not
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (onActiveChain(*Chain, run[mid].hash, run[mid].height)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == run.size()) return false;  // on the active chain throughout
  if (lo > 0) return *tip - run[lo - 1].height > limit;
  // Nothing of the run is on the active chain. Its first block, stored as a side block, leads down
  // through its stored ancestors to the branch point, no further than the limit is looked for; not
  // stored, its parent (stored) is taken for the branch point.
  auto bi = Chain->GetBI(run[0].hash);
  if (!bi || !*bi) return *tip - (run[0].height - 1) > limit;
  Hash32 at = (*bi)->Prev;
  for (int64_t height = run[0].height - 1; height >= 0 && *tip - height <= limit; --height) {
    if (onActiveChain(*Chain, at, height)) return false;
    auto up = Chain->GetBI(at);
    if (!up || !*up) return false;  // not stored: nothing more to learn here
    at = (*up)->Prev;
  }
  return true;
}

bool Node::judgedLately(const std::string& addr) {
  const TimePoint now = clock->Now();
  NodeLock lock(peersMu);
  auto it = dialStates.find(addr);
  return it != dialStates.end() && distrusted(it->second, now);
}

void Node::handToManager(syncmgr::Manager& mgr, const syncmgr::BestChain::Offer& offer) {
  std::vector<syncmgr::Wanted> add;
  add.reserve(offer.blocks.size());
  if (!offer.blocks.empty()) {
    chain::ReaderLock lock(Chain->engineMu);
    for (const syncmgr::Wanted& w : offer.blocks) {
      if (auto bi = Chain->GetBI(w.hash); bi && *bi) continue;
      // A block waiting for its parent arrived already: named again by the next headers, it is not
      // fetched again.
      if (!downloadOrphans.Has(w.hash)) add.push_back(w);
    }
  }
  if (!add.empty()) {
    NodeLock lock(syncMu);
    syncLastNamed = clock->Now();
  }
  if (offer.replaced) {
    mgr.Replace(add);  // what is still fetched stays asked; wakes the driver when there is room
  } else {
    mgr.AddToQueue(add);
  }
}

void Node::parallelRefreshFetched() {
  auto mgr = parallelSyncManager();
  if (!mgr || Chain == nullptr) return;
  // The tip moved on since the runs came: a branch point within the limit then may lie past it now.
  const auto runs = bestHeaders.FetchedRuns();
  hash::U256 tipWork{};
  std::vector<std::pair<std::string, Hash32>> tooDeep;
  {
    chain::ReaderLock lock(Chain->engineMu);
    if (auto t = Chain->Tip(); t && *t) tipWork = (*t)->Work();
    for (const auto& [peer, run] : runs) {
      if (branchesTooDeep(run)) tooDeep.emplace_back(peer, run.back().hash);
    }
  }
  for (const auto& [peer, runTip] : tooDeep) bestHeaders.MarkTooDeep(peer, runTip);
  const syncmgr::BestChain::Offer offer = bestHeaders.Refresh(tipWork);
  if (offer.replaced) handToManager(*mgr, offer);
}

bool Node::parallelAskHeadersForInv(peerConn& pc, const std::vector<InvVector>& blocks) {
  if (!ParallelSyncEnable) return false;
  auto mgr = parallelSyncManager();
  if (!mgr) return false;
  if (blocks.empty() || Chain == nullptr) return true;
  const TimePoint now = clock->Now();
  {
    // Within the gap the inv changes nothing, and costs no look-up: a peer naming thousands of
    // made-up hashes many times a second never holds the engine lock the download stores under.
    // The gap starts at every inv looked at, whatever it names: one of known or wanted hashes
    // costs no more than one of made-up ones.
    NodeLock lock(pc.policy->mu);
    if (pc.policy->invHeadersAskedAt != TimePoint{} && now - pc.policy->invHeadersAskedAt < kInvHeadersGap) return true;
    pc.policy->invHeadersAskedAt = now;
  }
  // Only the last block named is looked up: an announcement names the newest last, and headers
  // asked because of it bring whatever else is missing below it. (A peer that names an unknown
  // block before a known one only misses an answer the next headers poll gives anyway.)
  const Hash32& last = blocks.back().Hash;
  if (mgr->Wants(last)) return true;
  {
    chain::ReaderLock lock(Chain->engineMu);
    if (auto bi = Chain->GetBI(last); bi && *bi) return true;
  }
  if (headersAnswerOnItsWay(pc.remote)) return true;  // the answer on its way names what it holds
  auto locator = locatorOf(Chain);
  if (locator) (void)sendGetHeaders(pc.remote, *pc.conn, EncodeGetHeaders(*locator, Hash32{}));
  return true;
}

bool Node::parallelAnswerBegun(peerConn& pc) {
  if (!ParallelSyncEnable || pc.inbound || !pc.activity) return false;
  // The oldest getheaders still unanswered: a peer answers its requests in order.
  const int64_t asked = pc.activity->headersAskedAt.load();
  if (asked == 0) return false;
  auto mgr = parallelSyncManager();
  if (!mgr) return false;
  mgr->OnAnswerBegun(pc.remote, TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(asked))));
  return true;
}

void Node::parallelAnswerEnded(peerConn& pc) {
  if (auto mgr = parallelSyncManager()) mgr->OnAnswerEnded(pc.remote);
}

uint32_t Node::ibdHeadersRequestType(peerPolicy& policy) {
  NodeLock lock(policy.mu);
  // While the download runs no pool holds the blocks' transactions (a coinbase never is), so a
  // compact request would always come back for the whole block: twice the getdata traffic, and
  // the serving peer's getdata limits cut such a download short.
  return policy.ibdActive ? kInvBlock : kInvCmpctBlock;
}

void Node::ibdNoteInv(peerPolicy& policy, int64_t blockEntries) {
  NodeLock lock(policy.mu);
  policy.ibdSawInv = true;
  if (!policy.ibdAwaitingInv) return;
  policy.ibdAwaitingInv = false;
  policy.ibdLastPageLen = blockEntries;
  if (blockEntries == 0) policy.ibdActive = false;
}

void Node::ibdBlockArrived(const std::string& peer, peerPolicy& policy, const Hash32& hash, bool requested) {
  {
    NodeLock lock(policy.mu);
    policy.ibdInFlight.erase(hash);
  }
  auto mgr = parallelSyncManager();
  if (!mgr) return;
  // Once half the requests are answered the Manager wakes its driver, which refills at once: a
  // download that waited for the tick after every batch would take a second per batch.
  mgr->OnBlock(hash, peer, requested);
}

void Node::ibdResetWindow(const std::string& peer, net::Conn& conn, peerPolicy& policy) {
  {
    NodeLock lock(policy.mu);
    policy.ibdActive = false;
    policy.ibdAwaitingInv = false;
    policy.ibdLastPageLen = 0;
    policy.ibdQueue.clear();
    policy.ibdInFlight = {};
  }
  ibdSendGetBlocks(peer, conn, policy);
}

std::shared_ptr<syncmgr::Manager> Node::parallelSyncManager() {
  NodeLock lock(parallelSyncMu);
  return parallelSyncMgr;
}

void Node::penalizeSlowPeer(const std::string& addr) {
  std::shared_ptr<peerPolicy> policy;
  std::shared_ptr<net::Conn> conn;
  bool inbound = false;
  {
    NodeLock lock(peersMu);
    if (auto it = peerPolicies.find(addr); it != peerPolicies.end()) policy = it->second;
    if (auto it = peers.find(addr); it != peers.end()) conn = it->second;
    if (auto it = peerInbound.find(addr); it != peerInbound.end()) inbound = it->second;
  }
  if (!policy) return;
  {
    NodeLock lock(policy->mu);
    policy->lastCmd = "sync_timeout";
  }
  // Slowness is no misbehaviour: the Manager gives the peer fewer requests as it delivers less.
  log::Infof("[Sync] request expired peer=%s inbound=%v open=%v", addr, inbound, conn != nullptr);
}

std::vector<std::unique_ptr<syncmgr::Peer>> Node::parallelSyncPeers() {
  std::vector<std::pair<std::string, std::shared_ptr<peerActivity>>> listed;
  const TimePoint now = clock->Now();
  {
    NodeLock lock(peersMu);
    for (const auto& [addr, conn] : peers) {
      if (auto it = peerInbound.find(addr); it != peerInbound.end() && it->second) continue;
      // A connection still in its handshake may never finish it (a stopped process accepts the
      // connection all the same): it is asked for nothing until it has.
      if (!peerEstablished.contains(addr)) continue;
      // Dropped lately for holding back what it was asked: whatever it proves on its return is not
      // waited for.
      if (auto d = dialStates.find(addr); d != dialStates.end() && distrusted(d->second, now)) continue;
      auto p = peerPolicies.find(addr);
      if (p == peerPolicies.end() || !p->second) continue;
      auto a = peerActivities.find(addr);
      listed.emplace_back(addr, a == peerActivities.end() ? nullptr : a->second);
    }
  }
  std::vector<std::unique_ptr<syncmgr::Peer>> out;
  for (const auto& [addr, activity] : listed) {
    // How far its proven headers hold the chain the download fetches: a height alone says
    // nothing of which branch the peer has.
    out.push_back(std::make_unique<syncPeer>(*this, addr, bestHeaders.AgreedHeight(addr), activity));
  }
  return out;
}

void Node::dropUnservingPeer(const std::string& addr) {
  std::shared_ptr<net::Conn> conn;
  std::chrono::seconds wait{};
  {
    NodeLock lock(peersMu);
    if (auto it = peers.find(addr); it != peers.end()) conn = it->second;
    // The handshake clears the failures of a dial, not these: a peer that proves headers and never
    // serves waits longer at each return, and never less than its distrust (canDialNow), in which
    // it would be asked for nothing.
    dialState& st = dialStateOf(addr);  // within the table's bound
    ++st.unserving;
    wait = std::max<std::chrono::seconds>(nextDialBackoff(st.unserving), kJudgedDistrust);
    st.lastAttempt = clock->Now();
    st.judgedAt = st.lastAttempt;
    st.nextTry = st.lastAttempt + wait;
  }
  console::Linef("peer sync drop remote=%s reason=served_no_block redial_after=%s", addr, FormatDuration(wait));
  if (conn) conn->Close();  // its handler notices and unregisters it
}

void Node::startParallelSyncLoop() {
  {
    NodeLock lock(parallelSyncMu);
    if (!parallelSyncMgr) parallelSyncMgr = syncmgr::New(ParallelSyncMaxInFlight, ParallelSyncTimeout, *clock);
  }
  auto mgr = parallelSyncManager();
  // A pass every second, and at once when arrivals have drained half the requests; the wait is
  // cut short often enough to notice the stop signal.
  tasks_.Start("parallel-download", [this, mgr](const Context& stop) {
    auto last = std::chrono::steady_clock::now();
    while (!stop.Done()) {
      const bool work = mgr->Wait(kParallelStopCheck);
      if (stop.Done()) return;
      const auto now = std::chrono::steady_clock::now();
      if (!work && now - last < kParallelPassEvery) continue;
      last = now;
      parallelSyncTick();
    }
  });
}

bool Node::anyLinkStreaming(const std::vector<std::unique_ptr<syncmgr::Peer>>& peers, TimePoint now) {
  for (const auto& p : peers) {
    const auto since = p->StreamingSince();
    if (since && now - *since >= syncmgr::kStreamingMin) return true;
  }
  return false;
}

void Node::parallelSyncTick() {
  if (!ParallelSyncEnable) return;
  auto mgr = parallelSyncManager();
  if (!mgr) return;
  auto owned = parallelSyncPeers();
  if (owned.empty()) return;
  std::vector<syncmgr::Peer*> list;
  list.reserve(owned.size());
  for (auto& p : owned) list.push_back(p.get());
  // Blocks asked for far ahead of the one the chain waits for would only fill the waiting area and
  // push each other out: past three quarters of it nothing new is asked until the chain catches up.
  const bool room = downloadOrphans.Size() < kMaxOrphanBlocks / 4 * 3 && downloadOrphans.Bytes() < kMaxOrphanBytes / 4 * 3;
  mgr->Fill(list, room);
  if (Chain == nullptr) return;
  // A peer that left, a chain refused, or a tip that moved on may take runs out of what is fetched.
  parallelRefreshFetched();
  // The chain has not moved for a while below a tip a peer has proven (every hash named so far
  // was stored, dropped at a bound, given up after its expiries, or lost on the way): the peers
  // are asked for headers again, and their answers queue what is still missing.
  const p2p::SyncSnapshot s = SyncSnapshot();
  if (s.Goal <= s.CurrentHeight) return;
  const TimePoint now = clock->Now();
  // A link carrying a frame for a while is slow, not stuck: the blocks asked of it come behind that
  // frame, and another headers answer (up to 2,000, 40 s at 32 kbit/s) would only go between.
  if (anyLinkStreaming(owned, now)) return;
  {
    NodeLock lock(syncMu);
    // The chain moved since the last round: a fresh start.
    if (syncLastBlock > syncResumeAskedAt) syncResumeRounds = 0;
    const std::chrono::nanoseconds gap =
        std::min<std::chrono::nanoseconds>(kParallelResumeGap * (int64_t{1} << std::min(syncResumeRounds, 4)),
                                           kParallelResumeMaxGap);
    if (now - std::max({syncLastBlock, syncResumeAskedAt, syncLastNamed}) < gap) return;
    syncResumeAskedAt = now;
    ++syncResumeRounds;
  }
  // What the peers proved already names what is still missing: handed in again, a block dropped on
  // the way (at a bound, or after its expiries) is wanted anew without a word on the links.
  for (auto& [peer, run] : bestHeaders.FetchedRuns()) handToManager(*mgr, syncmgr::BestChain::Offer{false, std::move(run)});
  auto locator = locatorOf(Chain);
  if (!locator) return;
  // Every peer is asked for what it holds past what it proved: any of them may hold the next run
  // of a chain another peer stopped serving. Asked from the node's own tip instead, a slow link
  // would carry up to 2,000 headers already known (40 s at 32 kbit/s) in front of the blocks. Not
  // one whose link carries a frame (its answer to the last headers asked may be that frame).
  for (const auto& p : owned) {
    std::shared_ptr<net::Conn> conn;
    std::shared_ptr<peerActivity> act;
    std::shared_ptr<peerPolicy> policy;
    {
      NodeLock lock(peersMu);
      if (auto it = peers.find(p->ID()); it != peers.end()) conn = it->second;
      if (auto it = peerActivities.find(p->ID()); it != peerActivities.end()) act = it->second;
      if (auto it = peerPolicies.find(p->ID()); it != peerPolicies.end()) policy = it->second;
    }
    if (!conn || (act && act->frameSince.load() != 0)) continue;
    std::vector<Hash32> own = *locator;
    if (policy) askFromProvenTip(*policy, own);
    (void)sendGetHeaders(p->ID(), *conn, EncodeGetHeaders(own, Hash32{}));
  }
}

Status Node::sendGetDataNoWait(const std::string& addr, net::Conn& conn, peerPolicy& policy,
                               const std::vector<InvVector>& invs) {
  std::shared_ptr<peerSendQueue> q;
  {
    NodeLock lock(peersMu);
    if (auto it = sendQueues.find(&conn); it != sendQueues.end()) q = it->second;
  }
  if (!q) return sendGetData(addr, conn, policy, invs);  // a connection without a queue writes directly
  std::vector<Hash32> blocks;
  for (const InvVector& v : invs) blocks.push_back(v.Hash);
  // Marked before the request leaves, so an answer can never arrive ahead of its mark; a mark
  // whose request was refused only admits a block nobody sends.
  policy.noteRequested(blocks);
  return q->Push("getdata", EncodeInv(invs), false);
}

}  // namespace kwo::p2p
