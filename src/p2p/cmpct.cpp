// Compact blocks ("cmpctblock", "getblocktxn", "blocktxn" and the per-peer pending records with
// their clean-up), transaction proofs ("gettxproof") and the ring payload sidecar ("blockxolunna")
// with the node's memory of sidecars that came before their block.
#include <algorithm>
#include <optional>

#include "base/hex.h"
#include "chain/engine_lock.h"
#include "chain/payload.h"
#include "dbkeys/dbkeys.h"
#include "log/log.h"
#include "merkle/merkle.h"
#include "p2p/cmpct.h"
#include "p2p/node.h"
#include "wire/varint.h"

namespace kwo::p2p {
namespace {

constexpr int64_t kBadCompactPoints = 10;
constexpr int64_t kBadBlockTxnTxPoints = 25;
constexpr int64_t kBudgetPoints = 20;
constexpr size_t kTxIndexValueSize = 44;

std::vector<Hash32> sortedMissing(const pendingCompactBlock& p) {
  return {p.missing.begin(), p.missing.end()};  // a std::set of arrays is already in byte order
}

// The oldest record (a missing one first), or end.
auto oldestRecord(peerPolicy& policy) REQUIRES(policy.mu) {
  auto oldest = policy.cmpctPending.end();
  for (auto it = policy.cmpctPending.begin(); it != policy.cmpctPending.end(); ++it) {
    if (!it->second) return it;
    if (oldest == policy.cmpctPending.end() || it->second->createdAt < oldest->second->createdAt) oldest = it;
  }
  return oldest;
}

// The pending records of a peer whose age is past CmpctPendingMaxAge at now, taken out of its map.
std::vector<Hash32> takeExpired(peerPolicy& policy, TimePoint now) REQUIRES(policy.mu) {
  std::vector<Hash32> out;
  for (auto it = policy.cmpctPending.begin(); it != policy.cmpctPending.end();) {
    if (it->second && now - it->second->createdAt > CmpctPendingMaxAge) {
      out.push_back(it->first);
      it = policy.cmpctPending.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace

Bytes assembleBlock(const pendingCompactBlock& p) {
  Bytes out;
  out.reserve(100 * p.txids.size() + p.header80.size() + 9);
  out.insert(out.end(), p.header80.begin(), p.header80.end());
  const size_t headerOnly = out.size();
  wire::AppendVarInt(out, p.txids.size());
  for (const Hash32& id : p.txids) {
    auto it = p.txs.find(id);
    if (it == p.txs.end()) {
      out.resize(headerOnly);
      return out;
    }
    it->second.AppendTo(out, true);
  }
  return out;
}

cmpctFill fillFromPool(pendingCompactBlock& p, const std::function<std::optional<wire::TxV1>(const Hash32&)>& have) {
  for (const Hash32& id : p.txids) {
    if (p.txs.contains(id) || p.missing.contains(id)) return cmpctFill::collision;
    std::optional<wire::TxV1> tx;
    if (have) tx = have(id);
    if (!tx) {
      p.missing.insert(id);
      continue;
    }
    const uint64_t size = tx->SerializeSize(true);
    if (!p.hold.Grow(2 * size + kCmpctPendingTxOverhead)) return cmpctFill::noRoom;
    p.txBytes += size;
    p.txs.emplace(id, std::move(*tx));
  }
  return p.missing.empty() ? cmpctFill::complete : cmpctFill::waiting;
}

bool blockTxnFits(const pendingCompactBlock& p, const std::vector<Bytes>& raws, uint64_t blockLimit) {
  if (raws.size() != p.missing.size()) return false;
  uint64_t total = p.header80.size() + 9 + p.txBytes;
  for (const Bytes& raw : raws) {
    total += raw.size();
    if (total > blockLimit) return false;
  }
  return true;
}

bool fillMissing(pendingCompactBlock& p, const Hash32& id, wire::TxV1 tx, uint64_t rawSize) {
  if (p.missing.erase(id) == 0) return false;
  p.txBytes += rawSize;
  p.txs.emplace(id, std::move(tx));
  return true;
}

// --- the sidecar cache ---------------------------------------------------------------------------

void SidecarCache::eraseLocked(std::list<entry>::iterator it) {
  bytes_ -= it->bytes;
  byHash_.erase(it->hash);
  order_.erase(it);
}

void SidecarCache::Put(const Hash32& hash, std::vector<wire::XolunNativeTxV1> txs, size_t bytes) {
  if (bytes > kSidecarCacheMaxBytes) return;
  NodeLock lock(mu_);
  if (auto it = byHash_.find(hash); it != byHash_.end()) eraseLocked(it->second);
  while (!order_.empty() && (order_.size() >= kSidecarCacheMaxEntries || bytes_ + bytes > kSidecarCacheMaxBytes)) {
    eraseLocked(order_.begin());
  }
  order_.push_back(entry{hash, std::move(txs), bytes});
  byHash_[hash] = std::prev(order_.end());
  bytes_ += bytes;
}

std::optional<std::vector<wire::XolunNativeTxV1>> SidecarCache::Take(const Hash32& hash) {
  NodeLock lock(mu_);
  auto it = byHash_.find(hash);
  if (it == byHash_.end()) return std::nullopt;
  auto txs = std::move(it->second->txs);
  eraseLocked(it->second);
  return txs;
}

size_t SidecarCache::Size() const {
  NodeLock lock(mu_);
  return order_.size();
}

size_t SidecarCache::Bytes() const {
  NodeLock lock(mu_);
  return bytes_;
}

// --- "cmpctblock" ------------------------------------------------------------------------------

bool Node::onCmpctBlockMsg(peerConn& pc, ByteSpan payload) {
  peerPolicy& policy = *pc.policy;
  auto m = DecodeCmpctBlock(payload);
  std::optional<pow::HeaderV1> h;
  if (m) {
    if (auto parsed = chain::ParseHeader80(m->Header)) h = *parsed;
  }
  if (!h) return !policy.addBan(kBadCompactPoints);
  const Hash32 hash = h->HashLE();
  const auto fetchWhole = [&] {
    (void)sendGetData(pc.remote, *pc.conn, policy, {InvVector{kInvBlock, hash}});
    return true;
  };
  bool otherPending = false;
  {
    NodeLock lock(policy.mu);
    for (const auto& [other, rec] : policy.cmpctPending) otherPending = otherPending || (rec && other != hash);
  }
  // One record per peer: the one already waiting has its answer on the way, this block comes whole.
  if (otherPending) return fetchWhole();
  auto rec = std::make_shared<pendingCompactBlock>();
  rec->hold = ByteHold(cmpctBudget);
  // The ids are charged before anything is built from them: a record that would not fit the node's
  // budget (or the per-record bound) is never made.
  if (m->TxIDs.size() > CmpctPendingMaxTotalIDs || !rec->hold.Grow(m->TxIDs.size() * kCmpctPendingIDBytes)) {
    return fetchWhole();
  }
  rec->header80 = m->Header;
  rec->txids = std::move(m->TxIDs);
  rec->createdAt = rec->lastReqAt = clock->Now();
  std::function<std::optional<wire::TxV1>(const Hash32&)> fromPool;
  if (MP) fromPool = [this](const Hash32& id) { return MP->GetTx(id); };
  switch (fillFromPool(*rec, fromPool)) {
    case cmpctFill::collision:  // as relay does for ids it cannot tell apart: the whole block
    case cmpctFill::noRoom:
      return fetchWhole();
    case cmpctFill::complete:
      processBlockBytes(assembleBlock(*rec), pc.remote, pc.conn.get(), &policy, pc.gotVerack);
      return true;
    case cmpctFill::waiting:
      break;
  }
  if (rec->txs.empty() && refetchWhole(pc, policy, hash)) return true;
  const std::vector<Hash32> missing = sortedMissing(*rec);
  {
    NodeLock lock(policy.mu);
    policy.cmpctPending[hash] = std::move(rec);
  }
  (void)writePeer(pc.remote, *pc.conn, "getblocktxn", EncodeGetBlockTxn(hash, missing));
  return true;
}

bool Node::refetchWhole(peerConn& pc, peerPolicy& policy, const Hash32& hash) {
  {
    NodeLock lock(policy.mu);
    if (policy.ibdInFlight.erase(hash) == 0) return false;
    // Ahead of the compact requests still waiting, behind earlier refetches: blocks must arrive in
    // chain order, or each would arrive before its parent and be dropped.
    auto at = std::find_if(policy.ibdQueue.begin(), policy.ibdQueue.end(),
                           [](const InvVector& v) { return v.Type != kInvBlock; });
    policy.ibdQueue.insert(at, InvVector{kInvBlock, hash});
  }
  ibdFlushWindow(pc.remote, *pc.conn, policy);
  return true;
}

void Node::cleanupCmpctPending(const std::string& peer, net::Conn& conn, peerPolicy& policy) {
  const TimePoint now = clock->Now();
  std::vector<Hash32> giveUp;
  std::vector<std::pair<Hash32, std::vector<Hash32>>> again;
  {
    NodeLock lock(policy.mu);
    if (policy.cmpctPending.empty()) return;
    while (policy.cmpctPending.size() > CmpctPendingMaxEntries) policy.cmpctPending.erase(oldestRecord(policy));
    for (auto it = policy.cmpctPending.begin(); it != policy.cmpctPending.end();) {
      pendingCompactBlock* rec = it->second.get();
      if (rec == nullptr) {
        it = policy.cmpctPending.erase(it);
        continue;
      }
      if (now - rec->createdAt > CmpctPendingMaxAge || rec->retries >= CmpctPendingMaxRetries) {
        giveUp.push_back(it->first);
        it = policy.cmpctPending.erase(it);
        continue;
      }
      if (now - rec->lastReqAt >= CmpctPendingRetryAfter) {
        ++rec->retries;
        rec->lastReqAt = now;
        again.emplace_back(it->first, sortedMissing(*rec));
      }
      ++it;
    }
  }
  for (const Hash32& h : giveUp) (void)sendGetData(peer, conn, policy, {InvVector{kInvBlock, h}});
  for (const auto& [h, ids] : again) (void)writePeer(peer, conn, "getblocktxn", EncodeGetBlockTxn(h, ids));
}

void Node::cleanupCmpctPending(peerConn& pc) {
  if (pc.policy) cleanupCmpctPending(pc.remote, *pc.conn, *pc.policy);
}

void Node::expireCmpctPending() {
  struct peerRef {
    std::string addr;
    std::shared_ptr<net::Conn> conn;
    std::shared_ptr<peerPolicy> policy;
  };
  std::vector<peerRef> refs;
  {
    NodeLock lock(peersMu);
    for (const auto& [addr, policy] : peerPolicies) {
      auto c = peers.find(addr);
      if (policy && c != peers.end() && c->second) refs.push_back({addr, c->second, policy});
    }
  }
  const TimePoint now = clock->Now();
  for (const peerRef& r : refs) {
    std::vector<Hash32> expired;
    {
      NodeLock lock(r.policy->mu);
      // Only the map is touched here: a record's own fields belong to the connection's task.
      expired = takeExpired(*r.policy, now);
    }
    for (const Hash32& h : expired) (void)sendGetData(r.addr, *r.conn, *r.policy, {InvVector{kInvBlock, h}});
  }
}

// --- "getblocktxn" -----------------------------------------------------------------------------

bool Node::onGetBlockTxnMsg(peerConn& pc, ByteSpan payload) {
  auto m = DecodeGetBlockTxn(payload);
  if (!m) return !pc.policy->addBan(kBadCompactPoints);
  if (Chain == nullptr) return true;
  std::optional<Bytes> raw;
  {
    chain::ReaderLock lock(Chain->engineMu);
    auto r = Chain->RawBlockBytes(m->BlockHash);
    if (!r || !*r) return true;
    raw = std::move(**r);
  }
  auto b = wire::ParseBlockV1(*raw);
  if (!b) return true;
  std::map<Hash32, const wire::TxV1*> byID;
  for (const wire::TxV1& t : b->Txns) byID.emplace(t.TxID(), &t);
  std::vector<Bytes> found;
  for (const Hash32& id : m->Missing) {
    if (auto it = byID.find(id); it != byID.end()) found.push_back(it->second->Serialize(true));
  }
  (void)writePeer(pc.remote, *pc.conn, "blocktxn", EncodeBlockTxn(m->BlockHash, found));
  return true;
}

// --- "blocktxn" --------------------------------------------------------------------------------

bool Node::onBlockTxnMsg(peerConn& pc, ByteSpan payload) {
  peerPolicy& policy = *pc.policy;
  if (payload.size() < 32) return !policy.addBan(kBadCompactPoints);  // DecodeBlockTxn's "blocktxn short"
  Hash32 hash;
  std::copy_n(payload.begin(), 32, hash.begin());
  std::shared_ptr<pendingCompactBlock> rec;
  {
    NodeLock lock(policy.mu);
    auto it = policy.cmpctPending.find(hash);
    if (it == policy.cmpctPending.end() || !it->second) return true;
    rec = it->second;
  }
  // Decoded only for a record that waits for it: an answer nobody asked for is not copied apart.
  auto m = DecodeBlockTxn(payload);
  if (!m) return !policy.addBan(kBadCompactPoints);
  auto dropRecord = [&] {
    NodeLock lock(policy.mu);
    policy.cmpctPending.erase(hash);
  };
  auto fetchWhole = [&] {
    dropRecord();
    (void)sendGetData(pc.remote, *pc.conn, policy, {InvVector{kInvBlock, hash}});
    return true;
  };
  // The answer must bring exactly the transactions asked for, within a block's size; anything
  // else is not worth parsing, and the block comes whole instead.
  if (!blockTxnFits(*rec, m->Txs, maxPayloadForCmd(Params, "block"))) return fetchWhole();
  const int64_t height = tipHeight();
  // The record belongs to this connection's task alone; the lock above only guards the map.
  for (const Bytes& raw : m->Txs) {
    auto d = wire::ParseTxV1(raw);
    if (!d || d->used != raw.size()) continue;
    wire::TxV1& tx = d->value;
    if (!cheapCheckTx(&tx, height)) {
      if (policy.addBan(kBadBlockTxnTxPoints)) return false;
      continue;
    }
    const Hash32 id = tx.TxID();
    // The block's own coinbase has no signature to verify. Charged like a spend (a whole input's
    // cost), it would make each compact block of a sync cost the sending peer budget points.
    const bool ownCoinbase = tx.IsCoinbase() && !rec->txids.empty() && id == rec->txids.front();
    const auto [total, ring] = ownCoinbase ? std::pair<uint32_t, uint32_t>{0, 0} : estimateVerifyCosts(tx, height);
    if (!ownCoinbase && ((ring > 0 && !policy.ConsumeRingBudget(ring)) || !policy.ConsumeVerifyBudget(total))) {
      (void)policy.addBan(kBudgetPoints);
      return fetchWhole();
    }
    // A transaction nobody asked for, or one that came twice, is no answer to the request (its
    // budget is still spent).
    if (!fillMissing(*rec, id, std::move(tx), raw.size())) return fetchWhole();
  }
  if (!rec->missing.empty()) return fetchWhole();
  dropRecord();
  processBlockBytes(assembleBlock(*rec), pc.remote, pc.conn.get(), &policy, pc.gotVerack);
  return true;
}

// --- "gettxproof" ------------------------------------------------------------------------------

bool Node::onGetTxProofMsg(peerConn& pc, ByteSpan payload) {
  if (payload.size() != 32 || Chain == nullptr || DB == nullptr) return true;
  Hash32 txid;
  std::copy_n(payload.begin(), 32, txid.begin());
  std::optional<Bytes> raw;
  Hash32 block{};
  uint32_t pos = 0;
  {
    chain::ReaderLock lock(Chain->engineMu);
    auto rec = DB->Get(dbkeys::TxIndex(txid));
    if (!rec || !*rec || (*rec)->size() != kTxIndexValueSize) return true;
    std::copy_n((*rec)->begin(), 32, block.begin());
    for (int i = 0; i < 4; ++i) pos |= uint32_t((**rec)[32 + size_t(i)]) << (8 * i);
    auto r = Chain->RawBlockBytes(block);
    if (!r || !*r) return true;
    raw = std::move(**r);
  }
  auto b = wire::ParseBlockV1(*raw);
  if (!b || pos >= b->Txns.size()) return true;
  std::vector<Hash32> ids;
  ids.reserve(b->Txns.size());
  for (const wire::TxV1& t : b->Txns) ids.push_back(t.TxID());
  const merkle::MerkleProof proof = merkle::Proof(ids, pos);
  (void)writePeer(pc.remote, *pc.conn, "txproof", EncodeTxProof(block, pos, proof.Branch));
  return true;
}

// --- "blockxolunna" ----------------------------------------------------------------------------

std::optional<Error> Node::storeSidecarLocked(const Hash32& hash, const chain::RingPayload& txs, sidecarFit* fit) {
  auto bi = Chain->GetBI(hash);
  if (!bi || !*bi) {
    *fit = sidecarFit::unknownBlock;
    return std::nullopt;
  }
  // A sidecar for a block committing to none is ignored; one that is not the block's committed
  // payload is ignored here and judged by the caller.
  auto want = Chain->ExpectedRingPayloadCommitmentHex(**bi);
  if (!want || !*want) {
    *fit = sidecarFit::uncommitted;
    return std::nullopt;
  }
  if (**want != chain::ringPayloadCommitmentHex(txs)) {
    *fit = sidecarFit::wrong;
    return std::nullopt;
  }
  *fit = sidecarFit::fits;
  if (!Chain->StoreXolunNativeBlockPayload(hash, txs)) return std::nullopt;
  auto head = Chain->Head();
  if (!head || *head != hash) return std::nullopt;
  if (Status st = Chain->MaybeApplyStoredXolunNativeForCanonicalBlock(**bi); !st) return st.error();
  if (MP21) {
    for (const auto& tx : txs) MP21->RemoveTx(tx.TxID());
  }
  return std::nullopt;
}

bool Node::onSidecarMsg(peerConn& pc, ByteSpan payload) {
  auto sc = DecodeXolunNativeBlockSidecar(payload);
  if (!sc) {
    Hash32 named{};
    if (payload.size() >= named.size()) std::copy_n(payload.begin(), named.size(), named.begin());
    return !pc.policy->addBan(kBadCompactPoints) && judgeSidecar(pc, named, sidecarFit::undecodable, false);
  }
  if (sc->Txs.empty() || Chain == nullptr) return true;
  const Hash32 hash = sc->BlockHash;
  std::optional<Error> applyErr;
  sidecarFit fit = sidecarFit::unknownBlock;
  {
    chain::WriterLock lock(Chain->engineMu);
    applyErr = storeSidecarLocked(hash, sc->Txs, &fit);
  }
  if (fit == sidecarFit::unknownBlock) {
    // Its block is not here yet: held in memory only, and stored (through the commitment check)
    // when the block arrives. A sidecar naming any hash must never reach the store.
    sidecarCache.Put(hash, std::move(sc->Txs), payload.size());
    return true;
  }
  if (fit == sidecarFit::wrong || fit == sidecarFit::fits) {
    if (!judgeSidecar(pc, hash, fit, false)) return false;
  }
  if (applyErr) {
    log::Infof("[XolunNative][PayloadApply] peer=%s block=%s err=%v", pc.remote, HexEncode(hash), *applyErr);
    requestBlockWithXolunNativeSidecar(pc.remote, pc.conn.get(), hash, "apply_failed_after_block_sidecar");
  }
  return true;
}

}  // namespace kwo::p2p
