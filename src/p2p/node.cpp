// The node record: construction, start and stop, the peer table and the frame writer.
#include "p2p/node.h"

#include <algorithm>
#include <utility>

#include "base/console.h"
#include "base/gofmt.h"
#include "base/rand.h"
#include "base/strings.h"
#include "crypto/backend/xolunprod/xolunprod.h"
#include "log/log.h"
#include "mempool/rules.h"
#include "net/addr.h"
#include "p2p/addrman.h"
#include "p2p/ibd.h"
#include "p2p/frame.h"
#include "p2p/version.h"

namespace kwo::p2p {
namespace {

// Derives the process-wide verification budgets from the parameters (see NewNode).
void configureBudgets(params::ChainParams* p) {
  if (p == nullptr) return;
  if (p->VerifyBudgetMax != 0) {
    VerifyBudgetMax = p->VerifyBudgetMax;
    uint64_t refill = p->VerifyBudgetRefillPerS;
    if (refill == 0) {
      refill = std::max<uint64_t>(p->VerifyBudgetMax / 2, 10'000);
      if (!p->VerifyBudgetRefillOverridden) p->VerifyBudgetRefillPerS = refill;
    }
    VerifyBudgetRefillPerS = refill;
  }
  if (p->RingQuotaPct >= 1 && p->RingQuotaPct <= 100) RingQuotaPct = p->RingQuotaPct;
  const uint64_t pct = RingQuotaPct.load();
  RingBudgetMax = std::max<uint64_t>(VerifyBudgetMax.load() * pct / 100, 1);
  RingBudgetRefillPerS = std::max<uint64_t>(VerifyBudgetRefillPerS.load() * pct / 100, 1);
}

}  // namespace

json::Value PeerSnapshot::ToJSON() const {
  json::Value v = json::Value::object();
  v["addr"] = Addr;
  v["inbound"] = Inbound;
  v["ban_score"] = BanScore;
  v["last_cmd"] = LastCmd;
  v["last_ban_trigger"] = LastBanTrigger;
  v["tx_rate_limited"] = TxRateLimited;
  return v;
}

std::unique_ptr<Node> NewNode(params::ChainParams* p, store::DB* db, chain::Chain* c, std::string listenAddr,
                              std::string connectAddr, std::vector<std::string> seeds, int minPeers) {
  configureBudgets(p);
  std::unique_ptr<Node> n(new Node());
  n->Params = p;
  n->DB = db;
  n->Chain = c;
  n->ListenAddr = std::move(listenAddr);
  n->ConnectAddr = std::move(connectAddr);
  n->MinPeers = minPeers < 0 ? kDefaultMinPeers : minPeers;
  while (n->VersionNonce == 0) n->VersionNonce = RandomUint64();
  n->Seeds = !seeds.empty() || p == nullptr ? std::move(seeds) : p->Seeds;
  if (p != nullptr) {
    n->DNSSeeds = p->DNSSeeds;
    n->RelayURLs = p->RelayGateways;
  }
  if (Status st = crypto::backend::xolunprod::RequireXolunMLKEM(); !st) {
    log::Infof("[Xolun][KEM] ML-KEM backend unavailable during node init: %v", st.error());
  }
  // The pools are built over the chain's states. The pointers never change once the chain is
  // built (the engine lock guards what they point to), so no hold is needed to copy them, and a
  // host may build the node while it holds the engine lock itself.
  const utxo::ChainState* cs = c != nullptr ? c->CS.get() : nullptr;
  chainstate::XolunNativeChainState* ring = c != nullptr ? c->RingState.get() : nullptr;
  n->MP = std::make_unique<mempool::Mempool>(p, cs);
  n->MP21 = mempool::NewMempoolV21(p, mempool::NewChainStateReader(ring));
  // Two default gateways are named by deployment configuration; none is built in.
  n->rebuildSelfHosts();
  n->installBlockHandlers();
  n->installRelayHandlers();
  if (db != nullptr) {
    Node* self = n.get();
    n->addrMan = NewAddrMan(db, [self](std::string_view a) { return self->isSelfAddr(a); });
    n->addrMan->SetClock(n->clock);
    n->addrMan->PurgeSelf();
  }
  return n;
}

Node::~Node() { Stop(); }

void Node::SetAutoNATMapping(bool on) {
  NodeLock lock(natMu);
  natAutoMap = on;
}

void Node::SetRelayURLs(const std::vector<std::string>& urls) { RelayURLs = urls; }

void Node::SetRelayPortRange(int minPort, int maxPort) {
  RelayPortMin = minPort > 0 ? minPort : kDefaultRelayPortMin;
  RelayPortMax = maxPort > 0 ? maxPort : kDefaultRelayPortMax;
  if (RelayPortMax < RelayPortMin) RelayPortMax = RelayPortMin;
}

std::string Node::BoundAddr() const {
  MutexLock lock(listenMu_);
  return boundAddr_;
}

Status Node::Start() {
  if (started_.exchange(true)) return Ok();
  sendBudget = std::make_shared<SendBudget>(SendBudgetBytes);
  // Settled before any peer's handler runs: handlers read the seeds (who is trusted).
  if (MinPeers <= 0) MinPeers = kDefaultMinPeers;
  if (Params != nullptr) {
    if (Seeds.empty()) Seeds = Params->Seeds;
    if (DNSSeeds.empty()) DNSSeeds = Params->DNSSeeds;
  }
  if (!ListenAddr.empty()) {
    auto ln = net::Listen(ListenAddr);
    if (!ln) {
      console::Linef("listen failed addr=%s err=%v", ListenAddr, ln.error());
      return Fail(ln.error());
    }
    {
      MutexLock lock(listenMu_);
      boundAddr_ = (*ln)->Addr();
      listener_ = std::move(*ln);
    }
    tasks_.Start("accept", [this](const Context&) { acceptLoop(); });
  }
  if (const std::string_view connect = TrimSpace(ConnectAddr); !connect.empty()) {
    console::Linef("connect dial start addr=%s", connect);
    if (Status st = dialAndHandle(std::string(connect)); !st) {
      console::Linef("connect dial failed addr=%s err=%v", connect, st.error());
      return st;
    }
  }
  startAutoNATMapping();
  startLoop("relay-maintenance", std::chrono::seconds(3), &Node::relayMaintenanceTick);
  // Gateway sessions end with the node, so that their accept tasks can be joined.
  tasks_.Start("relay-stop", [this](const Context& stop) {
    stop.Wait();
    closeAllRelayClients();
  });
  tasks_.Start("peer-maintenance", [this](const Context& stop) { maintainPeers(stop); });
  startLoop("self-heal", std::chrono::seconds(120), &Node::rebalanceOutboundPeers);
  startLoop("ibd-pace", kIBDPaceEvery, &Node::ibdPaceTick);
  startLoop("claim-rewind", kClaimCheckEvery, &Node::claimRewindTick);
  startLoop("durable-points", kDurableTickEvery, &Node::durableTick);
  startPayloadMend();
  startLoop("compact-expiry", kCmpctExpiryEvery, &Node::expireCmpctPending);
  tasks_.Start("discouraged-release", [this](const Context& stop) {
    while (!stop.WaitFor(kDiscouragedReleaseEvery)) releaseDiscouraged();
  });
  if (WatchdogEnable) {
    startWatchdog();
    if (ParallelSyncEnable) startParallelSyncLoop();
  }
  return Ok();
}

void Node::startLoop(std::string name, std::chrono::nanoseconds period, void (Node::*tick)()) {
  tasks_.Start(std::move(name), [this, period, tick](const Context& stop) {
    while (!stop.WaitFor(period)) (this->*tick)();
  });
}

void Node::acceptLoop() {
  net::Listener* ln = nullptr;
  {
    MutexLock lock(listenMu_);
    ln = listener_.get();
  }
  const Context& stop = tasks_.StopSignal();
  while (!stop.Done()) {
    auto c = ln->Accept();
    if (!c) {
      if (c.error().Is(net::ErrClosed)) return;
      // A listener that keeps failing (descriptor limit) must not keep a processor busy.
      if (stop.WaitFor(kAcceptRetryPause)) return;
      continue;
    }
    // Held before a thread is started for it: such a peer comes back the moment it is dropped.
    if (discouragedPeer((*c)->RemoteAddr(), (*c)->LocalAddr())) {
      holdDiscouraged(std::move(*c));
      continue;
    }
    if (!serve(std::move(*c), true)) return;
  }
}

// ---- peers that stop reading ----

void Node::noteSlowReader(peerConn& pc) {
  // An evicted peer's link was cut by this node, whatever its writer was doing.
  if (!pc.sendq || pc.closeReason == "inbound_evicted" || !pc.sendq->DroppedForNotReading()) return;
  if (pc.closeReason.rfind("serve_stalled:", 0) != 0) pc.closeReason = "not_reading";
  // Only an inbound peer's own address: a connection this node made is its own choice (its dial
  // backoff applies).
  if (!pc.inbound || neverDiscouraged(pc.remote, pc.conn->LocalAddr())) return;
  const auto length = discouraged.NoteDropped(pc.ip, clock->Now());
  if (length.count() > 0) {
    console::Linef("peer slow-reader discourage addr=%s for=%s", discourageKey(pc.ip), FormatDuration(length));
  }
}

bool Node::neverDiscouraged(const std::string& remote, const std::string& local) const {
  const auto ip = net::ParseIP(remoteIPOf(remote));
  if (!ip || ip->IsLoopback() || isTrustedSeedPeer(remote)) return true;
  // Every peer behind a proxy on this host arrives from the host's own address: holding one
  // against it would hold all of them.
  const auto own = net::ParseIP(remoteIPOf(local));
  return own && *own == *ip;
}

bool Node::discouragedPeer(const std::string& remote, const std::string& local) {
  return !neverDiscouraged(remote, local) && discouraged.Discouraged(remoteIPOf(remote), clock->Now());
}

bool Node::inboundPlaceFree() {
  NodeLock lock(peersMu);
  return peers.size() - std::min(evicting.size(), peers.size()) < kMaxPeers;
}

void Node::holdDiscouraged(std::unique_ptr<net::Conn> c) {
  console::Linef("peer inbound discouraged remote=%s held=%s", c->RemoteAddr(), FormatDuration(kDiscouragedHoldFor));
  std::vector<std::unique_ptr<net::Conn>> closing;  // closed outside the lock
  {
    NodeLock lock(discouragedMu);
    heldDiscouraged.emplace_back(std::chrono::steady_clock::now(), std::move(c));
    while (heldDiscouraged.size() > kMaxDiscouragedHeld) {
      closing.push_back(std::move(heldDiscouraged.front().second));
      heldDiscouraged.pop_front();
    }
  }
  for (auto& h : closing) closeDiscouraged(*h, "held_full");
}

void Node::releaseDiscouraged(bool everything) {
  std::vector<std::unique_ptr<net::Conn>> due;
  {
    const auto before = std::chrono::steady_clock::now() - kDiscouragedHoldFor;
    NodeLock lock(discouragedMu);
    while (!heldDiscouraged.empty() && (everything || heldDiscouraged.front().first <= before)) {
      due.push_back(std::move(heldDiscouraged.front().second));
      heldDiscouraged.pop_front();
    }
  }
  for (auto& c : due) {
    if (everything) {
      c->Close();
    } else if (inboundPlaceFree()) {
      (void)serve(std::move(c), true);  // admission looks again, and evicts nobody for it
    } else {
      closeDiscouraged(*c, "discouraged");
    }
  }
}

void Node::closeDiscouraged(net::Conn& c, const char* why) {
  ++slowReaderRejects;
  console::Linef("peer inbound reject remote=%s reason=%s", c.RemoteAddr(), why);
  c.Close();
}

bool Node::serve(std::unique_ptr<net::Conn> c, bool inbound) {
  std::shared_ptr<net::Conn> conn(std::move(c));
  if (tasks_.Start("peer", [this, conn, inbound](const Context&) { handleConn(conn, inbound); })) return true;
  conn->Close();  // stopping: nothing serves it
  return false;
}

void Node::Stop() {
  {
    NodeLock lock(peersMu);
    stopping_ = true;
  }
  {
    MutexLock lock(listenMu_);
    if (listener_) listener_->Close();
  }
  {
    NodeLock lock(peersMu);
    for (auto& [addr, conn] : peers) conn->Close();
    for (auto& [conn, q] : sendQueues) q->Abort();
  }
  closeAllRelayClients();  // also when the node never started its stop task
  tasks_.Stop();
  releaseDiscouraged(true);
  endGroupedSyncs();  // the download's last commits reach the disk before the node stops
  MutexLock lock(listenMu_);
  listener_.reset();  // the descriptor, so the port can be bound again
}

// ---- the peer table ----

bool Node::registerPeer(const std::string& addr, std::shared_ptr<net::Conn> conn, bool inbound,
                        const std::string& ip24,
                        std::shared_ptr<peerPolicy> policy) {
  auto q = std::make_shared<peerSendQueue>(conn, Params != nullptr ? Params->Magic : 0, WriteTimeout,
                                           kPeerSendQueueBytes, sendBudget);
  const net::Conn* key = conn.get();
  {
    NodeLock lock(peersMu);
    if (stopping_) return false;
    peers[addr] = std::move(conn);
    peerInbound[addr] = inbound;
    peerIP24[addr] = ip24;
    if (auto old = sendQueues.find(key); old != sendQueues.end()) old->second->Close();
    sendQueues[key] = q;
    auto act = std::make_shared<peerActivity>();
    act->connectedAt = act->lastRecv = activityStamp(clock->Now());
    peerActivities[addr] = std::move(act);
    evicting.erase(addr);
    // A new connection under an old name starts without a handshake or an identity.
    peerEstablished.erase(addr);
    peerNonce.erase(addr);
    if (policy) {
      peerPolicies[addr] = std::move(policy);
    } else {
      peerPolicies.erase(addr);
    }
  }
  // The writer ends when the queue is closed and sent, or fails; its entry goes with it.
  const bool started = tasks_.Start("peer-writer", [this, q, key](const Context&) {
    q->RunWriter();
    NodeLock lock(peersMu);
    if (auto it = sendQueues.find(key); it != sendQueues.end() && it->second == q) sendQueues.erase(it);
  });
  if (!started) {
    q->Abort();
    unregisterPeer(addr, key);
    NodeLock lock(peersMu);
    if (auto it = sendQueues.find(key); it != sendQueues.end() && it->second == q) sendQueues.erase(it);
    return false;
  }
  return true;
}

void Node::unregisterPeer(const std::string& addr, const net::Conn* conn) {
  NodeLock lock(peersMu);
  // The queue stops taking frames; its writer sends what it holds and ends.
  if (auto q = sendQueues.find(conn); q != sendQueues.end()) q->second->Close();
  auto it = peers.find(addr);
  if (it == peers.end() || it->second.get() != conn) return;
  peers.erase(it);
  peerInbound.erase(addr);
  peerIP24.erase(addr);
  peerActivities.erase(addr);
  evicting.erase(addr);
  peerPolicies.erase(addr);
  peerEstablished.erase(addr);
  peerNonce.erase(addr);
  bestHeaders.Forget(addr);
}

std::shared_ptr<peerActivity> Node::activityOf(const std::string& addr) {
  NodeLock lock(peersMu);
  auto it = peerActivities.find(addr);
  return it == peerActivities.end() ? nullptr : it->second;
}

std::shared_ptr<peerPolicy> Node::policyOf(const std::string& addr) {
  NodeLock lock(peersMu);
  auto it = peerPolicies.find(addr);
  return it == peerPolicies.end() ? nullptr : it->second;
}

bool Node::FlushSends(std::chrono::nanoseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  std::vector<std::shared_ptr<peerSendQueue>> qs;
  {
    NodeLock lock(peersMu);
    for (const auto& [conn, q] : sendQueues) qs.push_back(q);
  }
  bool all = true;
  for (const auto& q : qs) {
    const auto left = std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    all = q->WaitSent(left) && all;
  }
  return all;
}

Status Node::writePeer(const std::string& addr, net::Conn& conn, std::string_view cmd, ByteSpan payload) {
  (void)addr;  // the queue belongs to the connection: a newer one under the same name has its own
  std::shared_ptr<peerSendQueue> q;
  {
    NodeLock lock(peersMu);
    if (auto it = sendQueues.find(&conn); it != sendQueues.end()) q = it->second;
  }
  if (q) return q->Push(cmd, payload, isHandlerThreadOf(&conn));
  conn.SetWriteDeadline(net::DeadlineIn(WriteTimeout));
  Status st = WriteFrame(conn, Params != nullptr ? Params->Magic : 0, cmd, payload);
  if (!st && st.error().Is(net::ErrTimeout)) conn.Close();
  return st;
}

}  // namespace kwo::p2p
