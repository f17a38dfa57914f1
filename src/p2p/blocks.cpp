// The block and header messages: "block" (store, keep the committed ring payload in step, relay),
// "headers" (learn the peer's chain, the reorganisation gate, queue the missing blocks),
// "getheaders" and "getblocks" (serving), and processBlockBytes for blocks rebuilt elsewhere.
// Every engine call sits in a short hold of the engine lock (exclusive for store and payload steps,
// shared for look-ups); every send happens after the hold is given back.
#include <algorithm>
#include <deque>
#include <optional>

#include "base/console.h"
#include "base/hex.h"
#include "base/strings.h"
#include "chain/accept.h"
#include "chain/engine_lock.h"
#include "chain/payload.h"
#include "log/log.h"
#include "merkle/merkle.h"
#include "p2p/ibd.h"
#include "p2p/node.h"
#include "pow/pow.h"
#include "syncmgr/manager.h"
#include "wire/tx.h"

namespace kwo::p2p {
namespace {

constexpr int64_t kBadBlockPoints = 25;
constexpr int64_t kInvalidBlockPoints = 60;
constexpr int64_t kBadRebuiltBlockPoints = 10;
constexpr int64_t kMaxHeadersServed = 2'000;
constexpr int64_t kMaxBlocksServed = 500;
constexpr double kDefaultReorgGate = 0.95;
// An answer still on its way this long after it was placed is crossing a slow link.
constexpr auto kSlowAnswerAge = std::chrono::seconds(2);

// Whether a header time lies beyond now + drift; both are taken as unsigned 32-bit values, so the
// sum wraps as the wire's time field does.
bool tooFarAhead(uint32_t time, uint32_t drift, int64_t nowUnix) {
  if (drift == 0) return false;
  return time > uint32_t(uint32_t(nowUnix) + drift);
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// The part of a headers message a peer has proven: the headers from the first on that each link
// to the one before (the first to parent), are not too far ahead, carry the bits the difficulty
// rule gives after their parent and meet them. Its end (hash, height, cumulative work); count 0
// when the first header fails already.
struct provenRun {
  size_t count = 0;
  Hash32 tip{};
  int64_t height = 0;
  hash::U256 work{};
};
provenRun provenHeaders(const std::vector<Header80>& hs, const chain::BlockIndex& parent,
                        const params::ChainParams& p, int64_t nowUnix) {
  provenRun r{0, parent.Hash, parent.Height, parent.Work()};
  uint32_t prevBits = parent.Bits, prevTime = parent.Time;
  for (const Header80& raw : hs) {
    auto h = chain::ParseHeader80(raw);
    if (!h || h->PrevHash != r.tip || tooFarAhead(h->Time, p.MaxFutureDrift, nowUnix)) break;
    if (p.ASERTHalfLife != 0) {
      auto want = pow::ASERT(prevBits, prevTime, r.height, h->Time, r.height + 1, p.TargetSpacing, p.ASERTHalfLife,
                             p.PowLimitBits);
      if (!want || *want != h->Bits) break;
    }
    if (!pow::ValidateHeaderPoW(*h, p)) break;
    r.count++;
    r.tip = h->HashLE();
    r.height++;
    r.work = pow::CumWorkAdd(r.work, h->Bits);
    prevBits = h->Bits;
    prevTime = h->Time;
  }
  return r;
}

// The work of hs as a branch above parent when it beats the local chain above it: every header
// proven (provenHeaders) and all of them together carrying more work than the local tip has above
// parent. Headers alone are cheap to send; only proof of work makes a rewind cost the sender
// anything, and strictly more work keeps two nodes on equal-work tips from rewinding each other.
std::optional<hash::U256> heavierBranch(const std::vector<Header80>& hs, const chain::BlockIndex& parent,
                                        const chain::BlockIndex& tip, const params::ChainParams& p, int64_t nowUnix) {
  const provenRun r = provenHeaders(hs, parent, p, nowUnix);
  if (r.count != hs.size() || !(r.work > tip.Work())) return std::nullopt;
  return r.work;
}

// A peer that is ahead of this node may announce a block or two whose parent is still unknown; a
// peer that keeps sending such blocks and none that connects is feeding blocks that cost a store
// attempt each and lead nowhere.
constexpr int64_t kFreeUnconnectedBlocks = 8;
constexpr int64_t kUnconnectedBlockPoints = 10;

// Counts one more unconnected block of the peer: true once it costs ban points.
bool unconnectedBlockCosts(peerPolicy& policy) EXCLUDES(policy.mu) {
  NodeLock lock(policy.mu);
  return ++policy.unconnectedBlocks > kFreeUnconnectedBlocks;
}

// Records a payload replay of hash as asked; false when it was asked before.
bool firstReplayAsk(peerPolicy& policy, const Hash32& hash) EXCLUDES(policy.mu) {
  NodeLock lock(policy.mu);
  if (std::find(policy.replayAsked.begin(), policy.replayAsked.end(), hash) != policy.replayAsked.end()) return false;
  policy.replayAsked.push_back(hash);
  if (policy.replayAsked.size() > kMaxReplayAsked) policy.replayAsked.pop_front();
  return true;
}

bool alreadyAsked(peerPolicy& policy, const Hash32& hash) EXCLUDES(policy.mu) {
  NodeLock lock(policy.mu);
  return std::find(policy.replayAsked.begin(), policy.replayAsked.end(), hash) != policy.replayAsked.end();
}

}  // namespace

bool isBenignStoreBlockErr(const std::optional<Error>& err) {
  if (!err || err->message().empty()) return false;
  const std::string t = ToLowerASCII(err->message());
  return containsAny(t, {"unknown prev", "orphan", "already have", "already have block", "known block", "duplicate",
                         "block already exists", "have block", "stale"});
}

bool isLikelyInvalidBlockErr(const std::optional<Error>& err) {
  if (!err) return false;
  return !containsAny(err->message(),
                      {"unknown prev", "already have", "already have block", "known block", "duplicate", "orphan"});
}

void Node::installBlockHandlers() {
  msgHandlers["block"] = [this](peerConn& pc, ByteSpan p) { return onBlockMsg(pc, p); };
  msgHandlers["headers"] = [this](peerConn& pc, ByteSpan p) { return onHeadersMsg(pc, p); };
  msgHandlers["getheaders"] = [this](peerConn& pc, ByteSpan p) { return onGetLocatorMsg(pc, p, false); };
  msgHandlers["getblocks"] = [this](peerConn& pc, ByteSpan p) { return onGetLocatorMsg(pc, p, true); };
}

// --- storing --------------------------------------------------------------------------------

Node::storedBlock Node::storeReceivedBlock(const wire::BlockV1& b, chain::RingPayload* sidecar) {
  storedBlock out;
  if (Chain == nullptr) {
    out.err = Error(chain::ErrNilChain);
    return out;
  }
  out.commitment = chain::ExtractRingPayloadCommitmentHexFromBlock(b);
  // The sidecar that came right behind the block, else one that came before it: stored with the
  // block in its one commit (the engine checks it against the commitment), so the block needs no
  // replay and its payload is applied with the connection.
  std::optional<chain::RingPayload> early;
  if (out.commitment) {
    if (sidecar != nullptr) {
      early = std::move(*sidecar);
    } else {
      early = sidecarCache.Take(b.Header.HashLE());
    }
  }
  chain::WriterLock lock(Chain->engineMu);
  auto stored = Chain->StoreBlock(b, early ? &*early : nullptr);
  // A refused block ends a claim's rewind at once; a stored one may have carried the head past it.
  settleClaimRewind(!stored && !isBenignStoreBlockErr(stored.error()));
  if (!stored) {
    out.err = stored.error();
    return out;
  }
  out.hash = *stored;
  if (auto bi = Chain->GetBI(*stored); bi && *bi) out.bi = **bi;
  if (out.commitment) {
    auto raw = chain::LoadXolunNativeBlockPayloadRaw(Chain->DB, *stored);
    const bool present = raw && *raw && !(*raw)->empty();
    if (present && early && MP21) {
      for (const auto& tx : *early) MP21->RemoveTx(tx.TxID());
    }
    // A payload the engine refused is settled for good: fetching it again changes nothing.
    auto failed = chain::XolunNativeBlockPayloadFailed(Chain->DB, *stored);
    out.payloadMissing = !present && !(failed && *failed);
  }
  return out;
}

std::optional<Error> Node::applyPayloadAtTip(const Hash32& hash, bool* final) {
  *final = false;
  if (!MP21 || Chain == nullptr) return std::nullopt;
  chain::WriterLock lock(Chain->engineMu);
  auto head = Chain->Head();
  if (!head) return std::nullopt;
  auto bi = Chain->GetBI(hash);
  if (!bi || !*bi) return std::nullopt;
  if (*head != hash) {
    // Below the tip only the payload that holds back the others: its block came again with it.
    auto pending = Chain->RingPendingHeight();
    if (!pending || !*pending || **pending != (*bi)->Height) return std::nullopt;
  }
  if (Status st = Chain->MaybeApplyStoredXolunNativeForCanonicalBlock(**bi); !st) {
    auto failed = chain::XolunNativeBlockPayloadFailed(Chain->DB, hash);
    *final = failed && *failed;
    return st.error();
  }
  (void)Chain->DrainReorgRingTransactions(MP21.get(), (*bi)->Height);  // what it could not offer stays queued
  return std::nullopt;
}

void Node::afterStoredPayloadStep(const std::string& peer, net::Conn* conn, const Hash32& hash,
                                  const std::optional<std::string>& commitment) {
  bool final = false;
  auto err = applyPayloadAtTip(hash, &final);
  if (!err || !commitment) return;
  log::Infof("[XolunNative][PayloadApply] peer=%s block=%s expected=%s err=%v", peer, HexEncode(hash), *commitment,
             *err);
  if (!final) requestBlockWithXolunNativeSidecar(peer, conn, hash, "canonical_apply_failed");
}

bool Node::belowRemoteTip(const storedBlock& s) {
  // The remote tip shown includes the live proven tips of peers' headers (notePeerTipClaim).
  return s.bi && s.bi->Height < SyncSnapshot().RemoteTip;
}

void Node::noteProvenTip(peerPolicy& policy, int64_t height, const Hash32* header) {
  NodeLock lock(policy.mu);
  if (height < policy.provenTip) return;
  if (height > policy.provenTip) policy.provenTipHash = Hash32{};
  policy.provenTip = height;
  if (header != nullptr) policy.provenTipHash = *header;
}

void Node::announceStoredBlock(const storedBlock& s, const std::string& from, bool downloaded) {
  if (!s.bi || (downloaded && belowRemoteTip(s))) return;
  const Bytes payload = EncodeInv({InvVector{kInvBlock, s.hash}});
  for (const auto& [name, conn] : peerTableCopy()) {
    if (name == from || !conn) continue;
    if (auto policy = policyOf(name)) {
      NodeLock lock(policy->mu);
      if (policy->provenTip >= s.bi->Height) continue;
    }
    (void)writePeer(name, *conn, "inv", payload);  // a dead link is noticed by its own message loop
  }
}

void Node::noteStored(const storedBlock& s) {
  if (!s.bi) return;
  log::Infof("Synced new block: height=%d, hash=%x", s.bi->Height, s.hash);
  noteSyncedBlock(s.bi->Height);
}

// --- deferred payload replay ------------------------------------------------------------------

void Node::settleDeferredReplay(peerConn& pc, std::string_view cmd, ByteSpan payload) {
  std::optional<peerPolicy::deferredReplay> due;
  {
    NodeLock lock(pc.policy->mu);
    if (!pc.policy->replayDeferred) return;
    due.swap(pc.policy->replayDeferred);
  }
  // The sidecar for this very block follows its block: that is the payload the request would fetch.
  if (cmd == "blockxolunna" && payload.size() >= 32 && std::equal(due->hash.begin(), due->hash.end(), payload.begin())) {
    return;
  }
  if (firstReplayAsk(*pc.policy, due->hash)) {
    requestBlockWithXolunNativeSidecar(pc.remote, pc.conn.get(), due->hash, due->reason);
  }
}

void Node::flushDeferredReplay(const std::string& peer, net::Conn& conn, peerPolicy& policy) {
  std::optional<peerPolicy::deferredReplay> due;
  {
    NodeLock lock(policy.mu);
    if (!policy.replayDeferred || clock->Now() - policy.replayDeferred->at < kReplayDeferWait) return;
    due.swap(policy.replayDeferred);
  }
  if (firstReplayAsk(policy, due->hash)) requestBlockWithXolunNativeSidecar(peer, &conn, due->hash, due->reason);
}

// --- "block" ----------------------------------------------------------------------------------

bool Node::wrongAnswer(peerConn& pc, const Hash32& hash, std::string_view why) {
  console::Linef("peer sync drop remote=%s reason=wrong_block block=%x detail=%s", pc.remote, hash, why);
  if (auto mgr = parallelSyncManager()) mgr->OnWrongBlock(hash, pc.remote);
  (void)pc.policy->addBan(kBadBlockPoints);
  pc.closeReason = "wrong_block";
  return false;
}

bool Node::onBlockMsg(peerConn& pc, ByteSpan payload) {
  peerPolicy& policy = *pc.policy;
  auto b = wire::ParseBlockV1(payload);
  if (!b) {
    // An answer to this node's request that is no block at all: the block is asked elsewhere now.
    if (pc.frameRequested && ParallelSyncEnable && payload.size() >= 80) {
      if (auto h = chain::ParseHeader80(payload.first(80))) return wrongAnswer(pc, h->HashLE(), "parse");
    }
    if (policy.addBan(kBadBlockPoints)) {
      pc.closeReason = "bad_block_parse";
      return false;
    }
    return true;
  }
  const Hash32 hash = b->Header.HashLE();
  if (pc.frameRequested && ParallelSyncEnable) {
    // An answer counts as delivered only when it is the block asked: its body must be the one its
    // header commits to, or a peer could answer every request with the asked header over any body.
    std::vector<Hash32> txids;
    txids.reserve(b->Txns.size());
    for (const auto& tx : b->Txns) txids.push_back(tx.TxID());
    if (merkle::Root(txids) != b->Header.MerkleRoot) return wrongAnswer(pc, hash, "merkle");
  }
  ibdBlockArrived(pc.remote, policy, hash, pc.frameRequested);
  if (chain::ExtractRingPayloadCommitmentHexFromBlock(*b)) {
    // A sidecar that came before its block is stored with it.
    if (auto early = sidecarCache.Take(hash)) return acceptBlock(pc, *b, &*early, pc.frameRequested);
    // A requested block waits for the next frame, which the serving peer makes its sidecar; only
    // where the link can be watched for that frame, as the wait is bounded.
    if (pc.frameRequested && pc.conn->PollFd() >= 0) {
      pc.heldBlock = std::move(*b);
      return true;
    }
  }
  return acceptBlock(pc, *b, nullptr, pc.frameRequested);
}

bool Node::releaseHeldBlock(peerConn& pc, chain::RingPayload* sidecar) {
  if (!pc.heldBlock) return true;
  const wire::BlockV1 b = std::move(*pc.heldBlock);
  pc.heldBlock.reset();
  if (sidecar == nullptr) return acceptBlock(pc, b, nullptr, true);
  // The block's own sender sent this sidecar right behind the block this node asked it for: one the
  // block does not commit to is its fault, and is not offered to the store.
  const auto want = chain::ExtractRingPayloadCommitmentHexFromBlock(b);
  const bool fits = want && *want == chain::ringPayloadCommitmentHex(*sidecar);
  if (!acceptBlock(pc, b, fits ? sidecar : nullptr, true)) return false;
  return !want || judgeSidecar(pc, b.Header.HashLE(), fits ? sidecarFit::fits : sidecarFit::wrong, true);
}

Node::holdResult Node::holdUnconnected(peerConn& pc, const wire::BlockV1& b, chain::RingPayload* sidecar) {
  if (Chain == nullptr || !ParallelSyncEnable) return holdResult::notHeld;
  auto mgr = parallelSyncManager();
  if (!mgr) return holdResult::notHeld;
  const Hash32 parent = b.Header.PrevHash;
  const auto parentStored = [&] {
    chain::ReaderLock lock(Chain->engineMu);
    auto bi = Chain->GetBI(parent);
    return bi && *bi;
  };
  if (parentStored()) return holdResult::notHeld;
  {
    chain::ReaderLock lock(Chain->engineMu);
    if (auto bi = Chain->GetBI(b.Header.HashLE()); bi && *bi) return holdResult::notHeld;
  }
  // Only a block whose header could be real takes a place: made-up hashes would otherwise push
  // the honest blocks out, each costing another round. What needs no parent is checked here (the
  // proof of work against the bits it claims, the time, the weight); the store checks the rest
  // once the parent is there.
  if (!pow::ValidateHeaderPoW(b.Header, *Params) || tooFarAhead(b.Header.Time, Params->MaxFutureDrift, clock->UnixSeconds()) ||
      b.Weight() > Params->MaxBlockWeight) {
    return holdResult::notHeld;
  }
  std::optional<chain::RingPayload> payload;
  if (sidecar != nullptr) payload = std::move(*sidecar);
  letGoUnconnected(downloadOrphans.Put(b, std::move(payload), pc.remote));
  // The parent may have been stored between the look-up above and the Put, its children taken
  // before this one was there: looked up again, so that this one cannot wait for good.
  if (parentStored()) return holdResult::parentStored;
  return holdResult::held;
}

void Node::letGoUnconnected(const std::vector<OrphanBlocks::letGo>& gone) {
  if (gone.empty()) return;
  auto mgr = parallelSyncManager();
  if (!mgr) return;
  // Every block waiting here was asked for by the download, which asks out of order by design:
  // its sender did nothing wrong. The block is asked again, first.
  for (const OrphanBlocks::letGo& g : gone) mgr->Requeue(g.hash);
}

bool Node::acceptBlock(peerConn& pc, const wire::BlockV1& b, chain::RingPayload* sidecar, bool downloaded) {
  std::deque<Hash32> parents;
  // Requests spread over several peers come back out of order: a block ahead of its parent waits.
  const holdResult held = downloaded ? holdUnconnected(pc, b, sidecar) : holdResult::notHeld;
  if (held == holdResult::held) return true;
  bool keep = true;
  if (held == holdResult::parentStored) {
    parents.push_back(b.Header.PrevHash);
  } else {
    std::optional<Hash32> stored;
    keep = acceptOne(pc, b, sidecar, downloaded, pc.remote, &stored);
    if (!keep) return false;
    if (stored) parents.push_back(*stored);
  }
  // Each stored block may be the parent that blocks waiting for it need. Each is judged as its own
  // sender's: pc's peer may have to go for one of its own, and the others still wait to be stored.
  while (!parents.empty()) {
    for (OrphanBlocks::entry& o : downloadOrphans.TakeChildren(parents.front())) {
      std::optional<Hash32> next;
      keep = acceptOne(pc, o.block, o.payload ? &*o.payload : nullptr, true, o.from, &next) && keep;
      if (next) parents.push_back(*next);
    }
    parents.pop_front();
  }
  return keep;
}

bool Node::senderAtFault(const Error& err) {
  if (isBenignStoreBlockErr(err)) return false;
  // A block that breaks the rules is its sender's fault; one this node will not take for its own
  // chain's sake (a switch deeper than allowed) or could not store is not.
  const RefusalKind k = KindOf(err);
  return k == RefusalKind::Malformed || k == RefusalKind::ConsensusInvalid;
}

bool Node::refusedForGood(const Error& err) {
  if (isBenignStoreBlockErr(err)) return false;
  // A body its header does not commit to may be the sender's doing (another copy of the block can
  // be valid); a block that breaks a consensus rule, or a switch the node never makes, is refused
  // whoever sends it.
  return KindOf(err) == RefusalKind::ConsensusInvalid || err.Is(chain::ErrReorgTooDeep) ||
         err.Is(chain::ErrReorgCrossesCheckpoint);
}

bool Node::acceptOne(peerConn& pc, const wire::BlockV1& b, chain::RingPayload* sidecar, bool downloaded,
                     const std::string& from, std::optional<Hash32>* stored) {
  // A block that waited for its parent came from its own sender, who may be another peer than
  // the one whose block let it go: that one is charged and credited for it.
  const bool own = from == pc.remote;
  std::shared_ptr<peerPolicy> otherPolicy;
  std::shared_ptr<net::Conn> otherConn;
  if (!own) {
    NodeLock lock(peersMu);
    if (auto it = peerPolicies.find(from); it != peerPolicies.end()) otherPolicy = it->second;
    if (auto it = peers.find(from); it != peers.end()) otherConn = it->second;
  }
  peerPolicy* sender = own ? pc.policy.get() : otherPolicy.get();  // null: the sender left
  peerPolicy& policy = *pc.policy;
  const bool ahead = tooFarAhead(b.Header.Time, Params->MaxFutureDrift, clock->UnixSeconds());
  std::optional<store::DeferrableCommits> grouped;  // only the download's own commits skip their sync
  if (downloaded) {
    deferSyncsForDownload();
    grouped.emplace();
  }
  const storedBlock s = storeReceivedBlock(b, sidecar);
  grouped.reset();
  if (downloaded) {
    bool windowEnded = false;
    {
      NodeLock lock(policy.mu);
      windowEnded = policy.ibdInFlight.empty();
    }
    // The parallel download's requests are the Manager's, not the window's.
    if (windowEnded && ParallelSyncEnable) {
      if (auto mgr = parallelSyncManager()) windowEnded = mgr->InFlightCount() == 0;
    }
    afterDownloadedBlock(windowEnded);
  }
  if (s.err && downloaded && !isBenignStoreBlockErr(s.err)) {
    const Hash32 hash = b.Header.HashLE();
    // (from: its sender; via: the peer whose block let it go, when it waited for its parent.)
    log::Infof("[Sync] downloaded block refused block=%x from=%s via=%s err=%v", hash, from, pc.remote, *s.err);
    if (auto mgr = ParallelSyncEnable ? parallelSyncManager() : nullptr) {
      if (refusedForGood(*s.err)) {
        // Never taken from anyone: the chain fails from this block up, and the download goes on
        // with the best chain still possible.
        bestHeaders.MarkFailed(hash);
        parallelRefreshFetched();
      } else {
        mgr->Requeue(hash);  // asked again (a bounded number of times): the refusal may be its sender's
      }
    }
  }
  if (s.err) {
    if (sender != nullptr && senderAtFault(*s.err) && sender->addBan(kInvalidBlockPoints)) {
      if (own) {
        pc.closeReason = "consensus_invalid_block";
        return false;
      }
      if (otherConn) otherConn->Close();  // its handler notices and unregisters it
    }
    // A block that does not connect costs only when nobody asked for it: the download asks out of
    // order by design.
    if (own && !downloaded && s.err->Is(chain::ErrUnknownPrev) && unconnectedBlockCosts(policy) &&
        policy.addBan(kUnconnectedBlockPoints)) {
      return false;
    }
    ibdFlushWindow(pc.remote, *pc.conn, policy);
    ibdMaybePage(pc.remote, *pc.conn, policy);
    return true;
  }
  *stored = s.hash;
  noteStored(s);
  if (sender != nullptr) {
    {
      NodeLock lock(sender->mu);
      sender->unconnectedBlocks = 0;
    }
    noteDelivered(from, true);
    noteServedBlock(from);
    if (s.bi) noteProvenTip(*sender, s.bi->Height);
    if (s.payloadMissing && !alreadyAsked(*sender, s.hash)) {
      // Asked for only if the next frame is not this block's sidecar (the usual answer to a getdata
      // of a committed block): asking at once would fetch every such block twice.
      NodeLock lock(sender->mu);
      sender->replayDeferred = peerPolicy::deferredReplay{
          s.hash, "missing_payload_for_committed_block:" + *s.commitment, clock->Now()};
    }
  }
  afterStoredPayloadStep(from, own ? pc.conn.get() : otherConn.get(), s.hash, s.commitment);
  if (!ahead) announceStoredBlock(s, from, downloaded);
  ibdFlushWindow(pc.remote, *pc.conn, policy);
  ibdMaybePage(pc.remote, *pc.conn, policy);
  return true;
}

void Node::processBlockBytes(ByteSpan raw, const std::string& peer, net::Conn* conn, peerPolicy* policy,
                             bool handshakeDone) {
  if (!handshakeDone) return;
  auto b = wire::ParseBlockV1(raw);
  if (!b) {
    if (policy != nullptr) (void)policy->addBan(kBadRebuiltBlockPoints);  // never a close here
    return;
  }
  const bool ahead = tooFarAhead(b->Header.Time, Params->MaxFutureDrift, clock->UnixSeconds());
  const Hash32 hash = b->Header.HashLE();
  if (policy != nullptr) {
    NodeLock lock(policy->mu);
    policy->ibdInFlight.erase(hash);
  }
  const storedBlock s = storeReceivedBlock(*b);
  if (s.err) {
    if (!isBenignStoreBlockErr(s.err) && policy != nullptr) (void)policy->addBan(kInvalidBlockPoints);
  } else {
    noteStored(s);
    noteDelivered(peer, true);
    if (policy != nullptr && s.bi) noteProvenTip(*policy, s.bi->Height);
    // A rebuilt block is not followed by a sidecar, so its missing payload is asked for at once.
    if (s.payloadMissing && (policy == nullptr || firstReplayAsk(*policy, s.hash))) {
      requestBlockWithXolunNativeSidecar(peer, conn, s.hash, "missing_payload_for_committed_block:" + *s.commitment);
    }
    afterStoredPayloadStep(peer, conn, s.hash, s.commitment);
    // A rebuilt block answers an announcement or a request: below the proven tip it is a download.
    if (!ahead) announceStoredBlock(s, peer, true);
  }
  if (policy != nullptr && conn != nullptr) {
    ibdFlushWindow(peer, *conn, *policy);
    ibdMaybePage(peer, *conn, *policy);
  }
}

// --- "headers" --------------------------------------------------------------------------------

bool Node::onHeadersMsg(peerConn& pc, ByteSpan payload) {
  auto hs = DecodeHeaders(payload);
  if (!hs) return true;
  const auto n = int64_t(hs->size());
  double gate = SyncReorgGate;
  if (gate <= 0) gate = kDefaultReorgGate;
  if (gate > 1) gate = 1;

  std::optional<pow::HeaderV1> first;
  if (!hs->empty()) {
    if (auto h = chain::ParseHeader80(hs->front())) first = *h;
  }
  int64_t local = 0;
  std::optional<chain::BlockIndex> parent, tip;
  if (Chain != nullptr) {
    chain::ReaderLock lock(Chain->engineMu);
    local = Chain->TipHeight().value_or(0);
    if (first && first->PrevHash != Hash32{}) {
      if (auto bi = Chain->GetBI(first->PrevHash); bi && *bi) parent = **bi;
    }
    if (auto t = Chain->Tip(); t && *t) tip = **t;
  }
  // The peer's tip counts only as far as its headers prove it (hashing needs no lock), and only
  // when it beats the local chain: a count of headers claims nothing by itself.
  size_t provenCount = 0;  // the leading headers proven against a stored parent
  hash::U256 provenWork{};
  if (parent) {
    const provenRun run = provenHeaders(*hs, *parent, *Params, clock->UnixSeconds());
    provenCount = run.count;
    provenWork = run.work;
    if (run.count > 0) noteProvenTip(*pc.policy, run.height, &run.tip);
    if (run.count > 0 && (!tip || run.work > tip->Work())) {
      notePeerTipClaim(run.tip, run.height, run.work);
      notePeerProvenTip(pc.remote, run.height, run.work);
    }
  }
  const int64_t remote = SyncSnapshot().RemoteTip;
  const double progress = remote >= 1 && local >= 1 ? double(local) / double(remote) : 0;

  if (!pc.inbound && SyncFollowSeed && !hs->empty()) {
    if (progress < gate) {
      log::Infof("[Sync] IBD in progress, skipping aggressive reorg progress=%.2f local_tip=%d remote_tip=%d peer=%s",
                 progress, local, remote, pc.remote);
    } else if (!reorgGate(pc, *hs, remote)) {
      return true;  // near-tip test failed: the whole message is dropped
    }
  }

  {
    NodeLock lock(syncMu);
    syncLastHeaders = clock->Now();
  }
  ibdNoteHeaders(*pc.policy, n);

  std::vector<InvVector> wanted;
  const int64_t now = clock->UnixSeconds();
  const uint32_t requestType = ibdHeadersRequestType(*pc.policy);
  {
    std::vector<std::pair<Hash32, Hash32>> candidates;  // hash, parent
    for (const Header80& raw : *hs) {
      auto h = chain::ParseHeader80(raw);
      if (!h || tooFarAhead(h->Time, Params->MaxFutureDrift, now)) continue;
      candidates.emplace_back(h->HashLE(), h->PrevHash);
    }
    // Where the blocks this node lacks branch off what it holds, and its tip then.
    std::optional<int64_t> branchAt;
    std::optional<chain::BlockIndex> head;
    if (!candidates.empty() && Chain != nullptr) {
      chain::ReaderLock lock(Chain->engineMu);
      for (const auto& [c, prev] : candidates) {
        if (auto bi = Chain->GetBI(c); bi && *bi) continue;
        if (wanted.empty()) {
          if (auto p = Chain->GetBI(prev); p && *p) branchAt = (*p)->Height;
          if (auto t = Chain->Tip(); t && *t) head = **t;
        }
        wanted.push_back({requestType, c});
      }
    }
    // Blocks the engine could never connect are not fetched, whoever proves them: a peer's headers
    // would otherwise buy a download for nothing (during the initial download and from inbound
    // peers too, where the gate does not look).
    if (branchAt && head && forksPastLimit(*head, *branchAt, pc.remote)) return true;
  }
  // The parallel download takes only the proven run, each block with its height, and fetches it
  // only when it is the chain with the most work a peer it asks has proven; an inbound peer's run
  // is kept in view only.
  std::vector<syncmgr::Wanted> run;
  if (parent && provenCount > 0 && ParallelSyncEnable) {
    for (size_t i = 0; i < provenCount; ++i) {
      run.push_back({chain::ParseHeader80((*hs)[i])->HashLE(), parent->Height + 1 + int64_t(i)});
    }
  }
  if (parallelQueueProven(pc.remote, pc.inbound, run, provenWork)) return true;
  ibdQueueBlocks(pc.remote, *pc.policy, wanted);
  if (!wanted.empty()) ibdFlushWindow(pc.remote, *pc.conn, *pc.policy);
  return true;
}

bool Node::forksPastLimit(const chain::BlockIndex& tip, int64_t forkHeight, const std::string& peer) {
  const int64_t limit = Params->MaxReorgDepth;
  if (limit < 1) return false;
  const chain::BlockIndex best = bestValidatedTip(tip);
  if (best.Height - forkHeight <= limit) return false;
  log::Infof("[Sync] branch forks below the reorganisation limit, skipping reorg depth=%d max_depth=%d local_tip=%d "
             "fork=%d best_tip=%d peer=%s",
             best.Height - forkHeight, limit, tip.Height, forkHeight, best.Height, peer);
  return true;
}

bool Node::reorgGate(peerConn& pc, const std::vector<Header80>& hs, int64_t remote) {
  auto first = chain::ParseHeader80(hs.front());
  if (!first || first->PrevHash == Hash32{} || Chain == nullptr) return true;
  // Hashing up to 2,000 headers needs no lock.
  std::vector<Hash32> hashes;
  hashes.reserve(hs.size());
  for (const Header80& raw : hs) {
    auto h = chain::ParseHeader80(raw);
    if (!h) return true;
    hashes.push_back(h->HashLE());
  }
  // Headers the active chain holds already diverge nowhere: an answer to an older locator (a
  // peer's first answer is from genesis) repeats the chain before what it adds. The branch, if any,
  // starts at the first header the active chain lacks; counted from the first header's parent, an
  // answer extending the tip would look like a branch forking far below it and be dropped whole.
  // Linked headers the active chain holds are a leading run, so it is found by halving (a dozen
  // look-ups for 2,000 headers); headers that do not link prove no branch, wherever the split falls.
  size_t known = 0;
  std::optional<chain::BlockIndex> fork, tip;
  {
    chain::ReaderLock lock(Chain->engineMu);
    for (size_t hi = hashes.size(); known < hi;) {
      const size_t mid = known + (hi - known) / 2;
      // On the active chain: known, and the canonical block at its height.
      bool onActiveChain = false;
      if (auto bi = Chain->GetBI(hashes[mid]); bi && *bi) {
        auto canon = Chain->CanonHash((*bi)->Height);
        onActiveChain = canon && *canon && **canon == hashes[mid];
      }
      if (onActiveChain) {
        known = mid + 1;
      } else {
        hi = mid;
      }
    }
    const Hash32 parent = known == 0 ? first->PrevHash : hashes[known - 1];
    if (auto bi = Chain->GetBI(parent); bi && *bi) fork = **bi;
    if (auto t = Chain->Tip(); t && *t) tip = **t;
  }
  if (known == hs.size() || !fork || !tip || fork->Height >= tip->Height) return true;
  const std::vector<Header80> branch(hs.begin() + std::ptrdiff_t(known), hs.end());
  const std::optional<hash::U256> claim = heavierBranch(branch, *fork, *tip, *Params, clock->UnixSeconds());
  if (!claim) return true;
  const int64_t t = tip->Height;
  const auto maxLag = int64_t(std::min<uint64_t>(SyncReorgMaxLag, uint64_t(INT64_MAX)));
  if (maxLag != 0 && t < remote && remote - t > maxLag) {
    log::Infof("[Sync] near-tip requirement not met, skipping reorg lag=%d max_lag=%d local_tip=%d remote_tip=%d "
               "peer=%s",
               remote - t, SyncReorgMaxLag, t, remote, pc.remote);
    return false;
  }
  // Headers cost their sender no block: a branch that would detach more than the engine ever
  // switches away from is neither rewound to nor fetched, since its blocks could never be taken.
  // The depth counts from the best tip the node has validated, not from a tip an earlier claim
  // rewound.
  if (forksPastLimit(*tip, fork->Height, pc.remote)) return false;
  {
    // One rewind per claim: the same headers sent again (after the tip came back on blocks with
    // more work than the branch delivered) claim nothing new, and rewinding for each repeat would
    // let a peer hold the tip down with one set of headers. A claim of more work is new.
    NodeLock lock(syncMu);
    if (!(*claim > reorgGateClaimed)) return true;
    reorgGateClaimed = *claim;
  }
  log::Infof("[Reorg] seed divergence: rewind tip %d -> fork %d prune=%v peer=%s", t, fork->Height, SyncPruneDetached,
             pc.remote);
  {
    chain::WriterLock lock(Chain->engineMu);
    // Another peer may have moved the tip since the look-up; the work comparison held for that tip.
    // The detached blocks are kept whatever SyncPruneDetached says: a rewind never goes deeper than
    // the reorganisation limit, and kept data lets a wrong rewind be undone by the blocks alone.
    if (auto h = Chain->Head(); h && *h == tip->Hash && Chain->RewindToHeight(fork->Height, false)) {
      noteClaimRewind(*tip);
    }
  }
  ibdResetWindow(pc.remote, *pc.conn, *pc.policy);
  return true;
}

// --- "getheaders" and "getblocks" ---------------------------------------------------------------

bool Node::onGetLocatorMsg(peerConn& pc, ByteSpan payload, bool blocks) {
  auto m = DecodeGetHeaders(payload);
  if (!m) return true;
  serveLocator(pc, m->Locator, blocks);
  return true;
}

void Node::serveLocator(peerConn& pc, const std::vector<Hash32>& locator, bool blocks) {
  if (Chain == nullptr) return;
  // A headers answer placed a while ago and still waiting to leave, or leaving, answers this ask
  // too: over a slow link (2,000 headers take 40 s at 32 kbit/s) the peer's polls would otherwise
  // pile answers up faster than the link carries them, and its blocks would wait behind them.
  if (!blocks && pc.sendq && pc.sendq->Holds("headers", kSlowAnswerAge)) return;
  std::vector<Bytes> hs;
  {
    chain::ReaderLock lock(Chain->engineMu);
    auto fork = Chain->FindFork(locator);
    if (!fork) return;
    // No known locator hash: from the first block.
    auto after = Chain->HeadersAfter(fork->value_or(Hash32{}), blocks ? kMaxBlocksServed : kMaxHeadersServed);
    if (!after) return;
    hs = std::move(*after);
  }
  if (!blocks) {
    (void)writePeer(pc.remote, *pc.conn, "headers", EncodeHeaders(hs));
    return;
  }
  std::vector<InvVector> invs;
  invs.reserve(hs.size());
  for (const Bytes& raw : hs) {
    if (auto h = chain::ParseHeader80(raw)) invs.push_back({kInvBlock, h->HashLE()});
  }
  (void)writePeer(pc.remote, *pc.conn, "inv", EncodeInv(invs));
}

}  // namespace kwo::p2p
