// The transaction, inventory and address messages: "inv" (queue unknown blocks, ask for unknown
// transparent transactions), "getdata" (serve blocks with their sidecars, compact blocks and pooled
// transactions), "tx" and "txxolunnativ" (admit and pass on), "addr" and "getaddr" (the address
// book), and the node's periodic address request. Engine and pool calls sit in short holds of the
// engine lock; every send happens after the hold is given back.
#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/console.h"
#include "base/rand.h"
#include "chain/engine_lock.h"
#include "chain/payload.h"
#include "net/addr.h"
#include "p2p/addrman.h"
#include "p2p/node.h"
#include "policy/policy.h"
#include "wire/tlv.h"

namespace kwo::p2p {
namespace {

constexpr int64_t kBadTxPoints = 25;
constexpr int64_t kBudgetPoints = 20;
constexpr auto kAddrExchangeGap = std::chrono::seconds(600);
constexpr int kMaxAddrsServed = 250;
// Record types the deployments gate.
constexpr uint16_t kTLVPQSigSet = 258;
constexpr uint16_t kTLVRing = 513;

// Refusals for the pool's own reasons (matched with exact case): a peer relaying such a
// transaction did nothing wrong.
constexpr std::array<std::string_view, 10> kBenignTxPhrases = {
    "insufficient fee rate", "dust output",        "mempool full",       "mempool overweight",
    "too many outputs",      "too few outputs",    "tx overweight",      "already in mempool",
    "too many ancestors",    "rbf insufficient feerate",
};

bool activeAt(int64_t deployHeight, int64_t height) { return deployHeight >= 0 && deployHeight <= height; }

}  // namespace

bool isLikelyInvalidTxErr(const std::optional<Error>& err) {
  if (!err) return false;
  const std::string& t = err->message();
  for (std::string_view p : kBenignTxPhrases) {
    if (t.find(p) != std::string::npos) return false;
  }
  return true;
}

int64_t Node::tipHeight() {
  if (Chain == nullptr) return 0;
  chain::ReaderLock lock(Chain->engineMu);
  auto head = Chain->Head();
  if (!head || *head == Hash32{}) return 0;
  auto bi = Chain->GetBI(*head);
  if (!bi || !*bi) return 0;
  return (*bi)->Height;
}

Status Node::cheapCheckTx(const wire::TxV1* tx, int64_t height) const {
  if (tx == nullptr) return Fail(ErrNilTx);
  const int maxBytes = Params != nullptr ? int(Params->MaxWitnessExtBytes) : 0;
  for (const wire::TxIn& in : tx->TxIn) {
    if (in.WitnessExt.empty()) continue;
    auto types = KWO_TRY(wire::CheapCheckTLVTypes(in.WitnessExt, maxBytes, wire::kDefaultMaxTLVs));
    for (uint16_t t : types) {
      if (t == kTLVPQSigSet && (Params == nullptr || !activeAt(Params->Deploy.KWO, height))) {
        return Fail(ErrKWOWitnessNotActive);
      }
      if (t == kTLVRing && (Params == nullptr || !activeAt(Params->Deploy.Ring, height))) {
        return Fail(ErrRingWitnessNotActive);
      }
    }
  }
  return Ok();
}

std::pair<uint32_t, uint32_t> Node::estimateVerifyCosts(const wire::TxV1& tx, int64_t height) const {
  const policy::VerifyCosts c = policy::EstimateVerifyCosts(&tx, height, Params);
  // A malformed transaction costs a whole budget of each kind.
  if (c.Malformed) return {uint32_t(std::min<uint64_t>(VerifyBudgetMax.load(), UINT32_MAX)),
                           uint32_t(std::min<uint64_t>(RingBudgetMax.load(), UINT32_MAX))};
  return {c.Total, c.Ring};
}

void Node::installRelayHandlers() {
  msgHandlers["inv"] = [this](peerConn& pc, ByteSpan p) { return onInvMsg(pc, p); };
  msgHandlers["getdata"] = [this](peerConn& pc, ByteSpan p) { return onGetDataMsg(pc, p); };
  msgHandlers["tx"] = [this](peerConn& pc, ByteSpan p) { return onTxMsg(pc, p); };
  msgHandlers["txxolunnativ"] = [this](peerConn& pc, ByteSpan p) { return onXolunNativeTxMsg(pc, p); };
  msgHandlers["addr"] = [this](peerConn& pc, ByteSpan p) { return onAddrMsg(pc, p); };
  msgHandlers["getaddr"] = [this](peerConn& pc, ByteSpan) { return onGetAddrMsg(pc); };
  msgHandlers["cmpctblock"] = [this](peerConn& pc, ByteSpan p) { return onCmpctBlockMsg(pc, p); };
  msgHandlers["getblocktxn"] = [this](peerConn& pc, ByteSpan p) { return onGetBlockTxnMsg(pc, p); };
  msgHandlers["blocktxn"] = [this](peerConn& pc, ByteSpan p) { return onBlockTxnMsg(pc, p); };
  msgHandlers["gettxproof"] = [this](peerConn& pc, ByteSpan p) { return onGetTxProofMsg(pc, p); };
  msgHandlers["blockxolunna"] = [this](peerConn& pc, ByteSpan p) { return onSidecarMsg(pc, p); };
}

// --- "inv" -------------------------------------------------------------------------------------

bool Node::onInvMsg(peerConn& pc, ByteSpan payload) {
  auto invs = DecodeInv(payload);
  if (!invs) return true;
  peerPolicy& policy = *pc.policy;
  {
    NodeLock lock(policy.mu);
    policy.ibdSawInv = true;
  }
  int64_t blockEntries = 0;
  std::vector<InvVector> blocks, txs;
  for (const InvVector& v : *invs) {
    if (v.Type == kInvBlock) {
      ++blockEntries;
      blocks.push_back(v);
    } else if (v.Type == kInvTx && MP) {
      txs.push_back(v);
    }
  }
  // The parallel download takes no hash from an inv: only proven headers name its blocks, and an
  // inv only decides whether its sender is asked for headers.
  if (!parallelAskHeadersForInv(pc, blocks)) {
    std::vector<InvVector> wanted;
    if (!blocks.empty() && Chain != nullptr) {
      chain::ReaderLock lock(Chain->engineMu);
      for (const InvVector& v : blocks) {
        if (auto bi = Chain->GetBI(v.Hash); bi && *bi) continue;
        wanted.push_back(v);
      }
    }
    ibdQueueBlocks(pc.remote, policy, wanted);  // skips hashes in flight
  }
  std::vector<InvVector> request;
  for (const InvVector& v : txs) {
    if (!MP->GetTx(v.Hash)) request.push_back(v);
  }
  ibdNoteInv(policy, blockEntries);
  ibdFlushWindow(pc.remote, *pc.conn, policy);
  if (!request.empty()) (void)sendGetData(pc.remote, *pc.conn, policy, request);  // a dead link shows on read
  return true;
}

// --- "getdata" ---------------------------------------------------------------------------------

uint64_t Node::serveInv(peerConn& pc, const InvVector& v) {
  auto send = [&](std::string_view cmd, const Bytes& b) -> uint64_t {
    (void)writePeer(pc.remote, *pc.conn, cmd, b);
    return b.size();
  };
  if (v.Type == kInvTx) {
    if (!MP) return 0;
    if (auto tx = MP->GetTx(v.Hash)) return send("tx", tx->Serialize(true));
    return 0;
  }
  if ((v.Type != kInvBlock && v.Type != kInvCmpctBlock) || Chain == nullptr) return 0;
  // Each read of the store is a hold of its own: a writer (the miner, a block being connected)
  // waits for one read at most, never for a whole answer.
  std::optional<Bytes> raw;
  std::optional<chain::RingPayload> sidecar;
  {
    chain::ReaderLock lock(Chain->engineMu);
    auto r = Chain->RawBlockBytes(v.Hash);
    if (!r || !*r) return 0;
    raw = std::move(**r);
  }
  if (v.Type == kInvBlock) {
    chain::ReaderLock lock(Chain->engineMu);
    if (auto p = chain::LoadXolunNativeBlockPayload(Chain->DB, v.Hash); p && *p && !(*p)->empty()) {
      sidecar = std::move(**p);
    }
  }
  if (v.Type == kInvCmpctBlock) {
    auto b = wire::ParseBlockV1(*raw);
    if (!b) return 0;
    Header80 h{};
    std::copy_n(raw->begin(), h.size(), h.begin());
    std::vector<Hash32> ids;
    ids.reserve(b->Txns.size());
    for (const wire::TxV1& t : b->Txns) ids.push_back(t.TxID());
    return send("cmpctblock", EncodeCmpctBlock(h, ids));
  }
  uint64_t n = send("block", *raw);
  if (sidecar) n += send("blockxolunna", EncodeXolunNativeBlockSidecar(v.Hash, *sidecar));
  return n;
}

bool Node::awaitServeRoom(peerConn& pc) {
  if (!pc.sendq) return true;  // never registered: written directly
  Status st = pc.sendq->WaitBelow(kServeAheadBytes);
  if (!st) pc.closeReason = "serve_stalled:" + st.error().message();
  return bool(st);
}

bool Node::onGetDataMsg(peerConn& pc, ByteSpan payload) {
  auto invs = DecodeInv(payload);
  if (!invs) return true;
  // A getdata is a request of a few bytes per entry for up to megabytes per answer: each entry is
  // answered once, the answer stops at GetdataServeCap bytes, and each entry is read from the
  // store only once the peer has taken most of the answers before it. A peer that asks and does
  // not read thus holds one window of answers, never the whole request, and is dropped at the
  // write deadline.
  std::set<std::pair<uint32_t, Hash32>> seen;
  uint64_t served = 0;
  size_t unknownBlocks = 0;
  size_t next = 0;
  for (; next < invs->size() && served < GetdataServeCap; ++next) {
    const InvVector& v = (*invs)[next];
    if (!seen.emplace(v.Type, v.Hash).second) continue;
    if (!awaitServeRoom(pc)) return false;
    const uint64_t n = serveInv(pc, v);
    served += n;
    unknownBlocks += n == 0 && (v.Type == kInvBlock || v.Type == kInvCmpctBlock);
  }
  // A peer asking for blocks this node does not hold asks on names it did not get from here.
  if (unknownBlocks > 0) console::Linef("peer getdata unknown_blocks remote=%s count=%d", pc.remote, unknownBlocks);
  size_t left = 0;
  for (size_t i = next; i < invs->size(); ++i) left += seen.emplace((*invs)[i].Type, (*invs)[i].Hash).second;
  if (left == 0) return true;
  // The unanswered rest counts as a getdata of its own: admitted by the policy (and then simply
  // not answered; the peer asks again), or refused at the cost of any refused message.
  console::Linef("peer getdata capped remote=%s served_bytes=%d unanswered=%d", pc.remote, served, left);
  if (pc.policy->allow(payload.size(), "getdata")) return true;
  if (pc.policy->addBan(kRefusedMessagePoints)) {
    pc.closeReason = "rate_limit_ban cmd=getdata";
    return false;
  }
  return true;
}

// --- "tx" and "txxolunnativ" ---------------------------------------------------------------------

bool Node::onTxMsg(peerConn& pc, ByteSpan payload) {
  if (!MP) return true;
  peerPolicy& policy = *pc.policy;
  auto d = wire::ParseTxV1(payload);
  if (!d || d->used != payload.size()) {
    if (policy.addBan(kBadTxPoints)) {
      pc.closeReason = "bad_block_parse";
      return false;
    }
    return true;
  }
  const wire::TxV1& tx = d->value;
  const int64_t height = tipHeight();
  if (!cheapCheckTx(&tx, height)) return !policy.addBan(kBadTxPoints);
  const auto [total, ring] = estimateVerifyCosts(tx, height);
  if (ring > 0 && !policy.ConsumeRingBudget(ring)) return !policy.addBan(kBudgetPoints);
  if (!policy.ConsumeVerifyBudget(total)) return !policy.addBan(kBudgetPoints);
  Status st = Ok();
  if (Chain == nullptr) {
    st = MP->AddTx(tx, height);
  } else {
    chain::WriterLock lock(Chain->engineMu);
    st = MP->AddTx(tx, height);
  }
  if (st) {
    noteDelivered(pc.remote, false);
    broadcastInvTx(tx.TxID(), pc.remote);
    return true;
  }
  if (isLikelyInvalidTxErr(st.error())) return !policy.addBan(kBadTxPoints);
  return true;
}

bool Node::onXolunNativeTxMsg(peerConn& pc, ByteSpan payload) {
  if (!MP21) return true;
  // Only the message, byte and command buckets stand before the pool: its own checks, ordered
  // cheapest first, and its bounded memory of refusals bound what a peer can make it do.
  auto tx = DecodeXolunNativeTx(payload);
  if (!tx) return !pc.policy->addBan(kBadTxPoints);
  const int64_t height = tipHeight();
  Status st = Ok();
  if (Chain == nullptr) {
    st = MP21->AddTx(*tx, height);
  } else {
    chain::WriterLock lock(Chain->engineMu);
    st = MP21->AddTx(*tx, height);
  }
  if (!st) {
    if (isLikelyInvalidTxErr(st.error())) return !pc.policy->addBan(kBadTxPoints);
    return true;
  }
  noteDelivered(pc.remote, false);
  broadcastXolunNativeTx(*tx, pc.remote);
  return true;
}

// --- "addr" and "getaddr" ----------------------------------------------------------------------

bool Node::onAddrMsg(peerConn& pc, ByteSpan payload) {
  auto addrs = DecodeAddr(payload);
  if (!addrs) return true;
  addrAddrReceived += addrs->size();
  // Announced addresses are the sender's word only: each sender's network group has a bounded
  // share of them (noteLearntAddr), and the dialler takes them a group at a time (takeUnprovenDialTurns).
  const std::string source = netGroupKey(pc.remote);
  uint64_t stored = 0, dropped = 0;
  for (const NetAddr& a : *addrs) {
    auto ip = net::IP::FromBytes(a.IP);
    const std::string text = ip ? net::JoinHostPort(ip->String(), a.Port) : "";
    if (!addrMan || !ip || !isDialableIPPort(text)) {
      ++dropped;
      continue;
    }
    if (!addrMan->GetPeer(text).second && !noteLearntAddr(text, source)) {
      ++dropped;
      continue;
    }
    addrMan->AddAddress(text);
    ++stored;
  }
  addrAddrStored += stored;
  addrAddrDropped += dropped;
  return true;
}

bool Node::onGetAddrMsg(peerConn& pc) {
  peerPolicy& policy = *pc.policy;
  const TimePoint now = clock->Now();
  {
    NodeLock lock(policy.mu);
    if (policy.lastAddrServedAt != TimePoint{} && now - policy.lastAddrServedAt < kAddrExchangeGap) return true;
  }
  if (!addrMan) return true;
  std::vector<NetAddr> out;
  for (const std::string& a : addrMan->GetRandomPeers(kMaxAddrsServed)) {
    auto hp = net::SplitHostPort(a);
    if (!hp) continue;
    auto ip = net::ParseIP(hp->host);
    auto port = net::ParsePort(hp->port);
    if (!ip || !port) continue;
    NetAddr na;
    if (auto v4 = ip->To4()) {
      na.IP.assign(v4->begin(), v4->end());
    } else {
      na.IP.assign(ip->Bytes16().begin(), ip->Bytes16().end());
    }
    na.Port = *port;
    out.push_back(std::move(na));
  }
  if (out.empty()) return true;
  (void)writePeer(pc.remote, *pc.conn, "addr", EncodeAddr(out));
  {
    NodeLock lock(policy.mu);
    policy.lastAddrServedAt = now;
  }
  ++addrGetAddrServed;
  addrAddrSent += out.size();
  return true;
}

void Node::maybeRequestAddrs() {
  if (!addrMan) return;
  const int64_t nowUnix = clock->UnixSeconds();
  const int64_t last = addrLastGetReqUnix.load();
  if (last != 0 && nowUnix - last < int64_t(kAddrExchangeGap.count())) return;
  std::string name;
  std::shared_ptr<net::Conn> conn;
  std::shared_ptr<peerPolicy> policy;
  {
    // A peer still in its handshake would drop the request unanswered (and a silent connection
    // never finishes one).
    NodeLock lock(peersMu);
    std::vector<std::string> ready;
    for (const auto& [addr, c] : peers) {
      if (peerEstablished.contains(addr)) ready.push_back(addr);
    }
    if (ready.empty()) return;
    name = ready[RandomBelow(ready.size())];
    conn = peers[name];
    auto pit = peerPolicies.find(name);
    if (pit != peerPolicies.end()) policy = pit->second;
  }
  if (!conn || !policy) return;
  const TimePoint now = clock->Now();
  {
    NodeLock lock(policy->mu);
    if (policy->lastGetAddrReqAt != TimePoint{} && now - policy->lastGetAddrReqAt < kAddrExchangeGap) return;
  }
  if (!writePeer(name, *conn, "getaddr", {})) return;
  {
    NodeLock lock(policy->mu);
    policy->lastGetAddrReqAt = now;
  }
  addrLastGetReqUnix = nowUnix;
  ++addrGetAddrSent;
}

}  // namespace kwo::p2p
