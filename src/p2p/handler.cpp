// The connection handler: admission, registration, the version handshake, the framed message loop
// with its policy and dispatch, and the exit routine that unregisters, bans and logs.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include "base/console.h"
#include "base/hex.h"
#include "chain/engine_lock.h"
#include "hash/hash.h"
#include "log/log.h"
#include "net/conn.h"
#include "p2p/frame.h"
#include "p2p/node.h"
#include "p2p/version.h"

namespace kwo::p2p {
namespace {

// Points of an undecodable version.
constexpr int64_t kBadVersionPoints = 50;
// Points of a block sent again unasked.
constexpr int64_t kRepeatedBlockPoints = 10;

// The commands that have handlers once the handshake is complete. Any other command is logged
// and costs nothing.
constexpr std::array<std::string_view, 15> kListedCommands = {
    "inv",     "getdata",    "tx",         "txxolunnativ", "addr",       "getaddr",     "headers",     "block",
    "getheaders", "getblocks", "cmpctblock", "getblocktxn", "blocktxn", "gettxproof", "blockxolunna",
};

bool Listed(std::string_view cmd) {
  for (std::string_view c : kListedCommands) {
    if (c == cmd) return true;
  }
  return false;
}

std::string Hex4(const Hash32& h) { return HexEncode(ByteSpan(h.data(), 4)); }

// How long a held block waits for the first byte of the next frame. The serving peer writes the
// sidecar right behind its block, so it is normally there already.
constexpr int kHeldBlockWaitMs = 200;

// Whether bytes of the next frame arrive on c within waitMs.
bool frameArriving(net::Conn& c, int waitMs) {
  pollfd p{c.PollFd(), POLLIN, 0};
  if (p.fd < 0) return false;
  int n;
  do {
    n = ::poll(&p, 1, waitMs);
  } while (n < 0 && errno == EINTR);
  return n != 0;  // an error or hang-up is for the read to report
}

}  // namespace

Bytes Node::ownVersion() const {
  Hash32 genesis{};  // zeros when the own genesis text does not parse
  if (auto g = hash::ParseHex32LE(Params->GenesisHashHex)) genesis = *g;
  return EncodeVersionV3(kProtoVersion, Params->DefaultPort, ChainIDTag(Params->ChainID), genesis, VersionNonce);
}

bool Node::checkPeerIdentity(peerConn& pc, uint64_t nonce) {
  if (nonce == 0) return true;  // a peer that sends no identity
  if (nonce == VersionNonce) {
    pc.closeReason = "self_connection";
    // The dialling end knows the address it dialled: that address is this node from now on.
    if (!pc.inbound) rememberSelfAddr(pc.remote);
    console::Linef("peer handshake reject remote=%s inbound=%v reason=%s", pc.remote, pc.inbound, pc.closeReason);
    // The dialling end learns who answered only from this end's version; it then closes its end
    // for the same reason and remembers the address.
    if (pc.inbound) (void)writePeer(pc.remote, *pc.conn, "version", ownVersion());
    return false;
  }
  // Anyone can repeat a nonce it has seen, so it names no peer. It only pairs the two connections
  // of two nodes that dialled each other: one this node dialled and one it took in, both with the
  // same remote IP and the same nonce. Of such a pair both nodes keep the one the node with the
  // lower nonce dialled, and only that node acts, by closing the one it took in: no node ever
  // closes or skips a connection it dialled because of what a peer that dialled in claims.
  std::vector<std::pair<std::string, std::shared_ptr<net::Conn>>> dropped;
  std::string kept;
  {
    NodeLock lock(peersMu);
    peerNonce[pc.remote] = nonce;
    if (VersionNonce < nonce) {
      for (const auto& [name, n] : peerNonce) {
        if (n != nonce || name == pc.remote || remoteIPOf(name) != pc.ip) continue;
        auto in = peerInbound.find(name);
        if (in == peerInbound.end() || in->second == pc.inbound) continue;
        if (pc.inbound) {
          kept = name;  // this node dialled that one: this connection goes
          break;
        }
        if (auto c = peers.find(name); c != peers.end()) dropped.emplace_back(name, c->second);
      }
    }
  }
  for (const auto& [name, conn] : dropped) {
    console::Linef("peer handshake reject remote=%s inbound=true reason=duplicate_peer kept=%s", name, pc.remote);
    conn->Close();  // its handler notices and unregisters it
  }
  if (kept.empty()) return true;
  pc.closeReason = "duplicate_peer";
  console::Linef("peer handshake reject remote=%s inbound=%v reason=%s kept=%s", pc.remote, pc.inbound,
                 pc.closeReason, kept);
  return false;
}

Status Node::sendGetData(const std::string& addr, net::Conn& conn, peerPolicy& policy,
                         const std::vector<InvVector>& invs) {
  std::vector<Hash32> blocks;
  for (const InvVector& v : invs) {
    if (v.Type == kInvBlock || v.Type == kInvCmpctBlock) blocks.push_back(v.Hash);
  }
  // Marked before the request leaves, so an answer can never arrive ahead of its mark.
  if (!blocks.empty()) policy.noteRequested(blocks);
  return writePeer(addr, conn, "getdata", EncodeInv(invs));
}

Status Node::sendGetHeaders(const std::string& addr, net::Conn& conn, ByteSpan payload) {
  if (auto policy = policyOf(addr)) policy->noteHeadersRequested();
  if (auto act = activityOf(addr)) act->noteHeadersAsked(activityStamp(clock->Now()));  // its round trip
  return writePeer(addr, conn, "getheaders", payload);
}

void Node::handleConn(std::shared_ptr<net::Conn> conn, bool inbound) {
  peerConn pc;
  pc.remote = conn->RemoteAddr();
  pc.ip = remoteIPOf(pc.remote);
  pc.ip24 = ip24Of(pc.remote);
  pc.trustedSeedPeer = isTrustedSeedPeer(pc.remote);
  pc.inbound = inbound;
  pc.discouraged = inbound && discouragedPeer(pc.remote, conn->LocalAddr());
  pc.conn = conn;
  if (!admit(pc)) {
    conn->Close();
    return;
  }
  pc.ctx = Context::WithCancel(tasks_.StopSignal());
  if (inbound) {
    console::Linef("peer accepted remote=%s local=%s", pc.remote, conn->LocalAddr());
  } else {
    console::Linef("peer outbound connected remote=%s local=%s", pc.remote, conn->LocalAddr());
  }
  pc.policy = newPeerPolicy(Params, *clock);
  if (!registerPeer(pc.remote, conn, inbound, pc.ip24, pc.policy)) {
    pc.ctx.Cancel();
    conn->Close();
    return;
  }
  pc.activity = activityOf(pc.remote);
  if (pc.activity) pc.activity->discouraged = pc.discouraged;  // first to be evicted
  {
    NodeLock lock(peersMu);
    if (auto it = sendQueues.find(conn.get()); it != sendQueues.end()) pc.sendq = it->second;
  }
  if (pc.discouraged) serveSparingly(pc);
  pc.frameHolder = frameHolders.Join([conn] { conn->Close(); });
  // This thread's sends to its own peer wait for room in the peer's queue; see sendq.h.
  setHandlerThreadConn(conn.get());
  // A peer that never completes the handshake would hold a slot of the 125 for ever.
  pc.handshakeDeadline = net::DeadlineIn(HandshakeTimeout);
  conn->SetReadDeadline(pc.handshakeDeadline);
  if (!inbound) {
    if (Status st = writePeer(pc.remote, *conn, "version", ownVersion()); !st) {
      pc.closeReason = "send_version:" + st.error().message();
      exitConn(pc);
      return;
    }
  }
  messageLoop(pc);
  // Whatever ended the loop (a read error, a wrong magic, a ban, a handler), a block held for its
  // sidecar counted as arrived: it is stored alone, and its payload is asked for again while its
  // height stays pending.
  (void)releaseHeldBlock(pc, nullptr);
  exitConn(pc);
  setHandlerThreadConn(nullptr);
}

void Node::serveSparingly(peerConn& pc) {
  if (pc.sendq) pc.sendq->LimitWindow(kDiscouragedServeAhead);
  // The system's buffer for the link would take megabytes more that the peer never reads.
  if (const int fd = pc.conn->PollFd(); fd >= 0) {
    const int bytes = int(kDiscouragedServeAhead);
    // Refused, the link keeps the system's size: the smaller window above still holds.
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

bool Node::admit(peerConn& pc) {
  if (isHardBanned(pc.ip, pc.ip24)) {
    if (!pc.trustedSeedPeer) {
      noteHardBanReject();
      console::Linef("peer hard-ban reject remote=%s inbound=%v ip=%s ip24=%s", pc.remote, pc.inbound, pc.ip,
                     pc.ip24);
      return false;
    }
    console::Linef("peer hard-ban bypass remote=%s inbound=%v ip=%s ip24=%s reason=trusted-seed", pc.remote,
                   pc.inbound, pc.ip, pc.ip24);
  }
  if (!pc.inbound || pc.trustedSeedPeer) return true;
  size_t current = 0, sameHost = 0;
  {
    NodeLock lock(peersMu);
    // An evicted peer's slot is already given away.
    current = peers.size() - std::min(evicting.size(), peers.size());
    for (const auto& [addr, c] : peers) sameHost += remoteIPOf(addr) == pc.ip;
  }
  // Inbound is full: the newcomer takes the slot of an unprotected inbound peer (evict.h), unless it
  // would be refused for its host anyway or every inbound peer is protected. A peer from a
  // discouraged address is admitted only into a free place, never in anybody's.
  if (current >= kMaxPeers && pc.discouraged) {
    ++slowReaderRejects;
    console::Linef("peer inbound reject remote=%s reason=discouraged current=%d", pc.remote, current);
    return false;
  }
  if (current >= kMaxPeers && (sameHost >= kMaxPeersPerHost || !evictInbound(pc.remote))) {
    console::Linef("peer inbound reject remote=%s reason=max_peers current=%d", pc.remote, current);
    return false;
  }
  if (sameHost >= kMaxPeersPerHost) {
    console::Linef("peer inbound reject remote=%s reason=max_inbound_per_ip count=%d", pc.remote, sameHost);
    return false;
  }
  return true;
}

void Node::messageLoop(peerConn& pc) {
  const CapFunc caps = CapsFor(Params);
  peerPolicy& policy = *pc.policy;
  FrameReadOptions opt;
  opt.budget = frameBudget;
  opt.holders = &frameHolders;
  opt.holder = pc.frameHolder.get();
  opt.budgetWait = FrameBudgetWait;
  opt.awaited = [&policy](std::string_view cmd, ByteSpan prefix) { return policy.awaitsAnswer(cmd, prefix); };
  opt.stall = FrameStall;
  opt.grace = FrameGrace;
  opt.floorRate = FrameFloorRate;
  opt.longest = FrameLongest;
  // A headers answer on a slow link takes many blocks' time, and the blocks asked after its request
  // wait behind it: the parallel download is told while it streams.
  bool answering = false;
  opt.begun = [&](std::string_view cmd) {
    if (pc.activity) pc.activity->frameSince = activityStamp(clock->Now());
    answering = cmd == "headers" && parallelAnswerBegun(pc);
  };
  opt.progressed = [&] {
    if (pc.activity) pc.activity->lastRecv = activityStamp(clock->Now());
  };
  while (true) {
    // A held block is stored alone when its sidecar is not on its way.
    if (pc.heldBlock && !frameArriving(*pc.conn, kHeldBlockWaitMs) && !releaseHeldBlock(pc, nullptr)) return;
    // An established link may stay idle; a frame, once begun, may not.
    opt.idle = pc.gotVerack ? net::NoDeadline() : pc.handshakeDeadline;
    auto f = ReadFrameCapped(*pc.conn, kMaxFramePayload, caps, opt);
    if (answering) {
      answering = false;
      parallelAnswerEnded(pc);
    }
    if (pc.activity) pc.activity->frameSince = 0;
    if (f && pc.activity) pc.activity->lastRecv = activityStamp(clock->Now());
    if (!f) {
      if (!pc.gotVerack && f.error().Is(net::ErrTimeout)) {
        pc.closeReason = "handshake_timeout";
        return;
      }
      pc.closeReason = "read_err:" + f.error().message();
      console::Linef("peer read error remote=%s inbound=%v err=%v", pc.remote, pc.inbound, f.error());
      return;
    }
    if (f->Magic != Params->Magic) {
      pc.closeReason = "magic_mismatch";
      console::Linef("peer magic mismatch remote=%s inbound=%v trusted=%v", pc.remote, pc.inbound,
                     pc.trustedSeedPeer);
      if (!pc.trustedSeedPeer) (void)policy.addBan(kBanThreshold);  // always reaches the threshold
      return;
    }
    const std::string cmd = bytesTrim(f->Cmd);
    {
      NodeLock lock(policy.mu);
      policy.lastCmd = cmd;
    }
    // Answers to the node's own requests arrive back to back; the buckets are for the rest.
    bool requested = false;
    if (cmd == "block" && f->Payload.size() >= 80) {
      if (auto h = chain::ParseHeader80(ByteSpan(f->Payload).first(80))) {
        requested = policy.takeRequested(h->HashLE(), false);
      }
    } else if (cmd == "cmpctblock" && f->Payload.size() >= 80) {
      // A compact block answers a getdata of type 3 as a whole block answers one of type 2.
      if (auto h = chain::ParseHeader80(ByteSpan(f->Payload).first(80))) {
        requested = policy.takeRequested(h->HashLE(), false);
      }
    } else if (cmd == "blocktxn" && f->Payload.size() >= 32) {
      // The answer to this node's getblocktxn for a record it still holds.
      Hash32 h;
      std::copy_n(f->Payload.begin(), 32, h.begin());
      NodeLock lock(policy.mu);
      requested = policy.cmpctPending.count(h) != 0;
    } else if (cmd == "blockxolunna" && f->Payload.size() >= 32) {
      Hash32 h;
      std::copy_n(f->Payload.begin(), 32, h.begin());
      requested = policy.takeRequested(h, true);
    } else if (cmd == "headers") {
      requested = policy.takeHeadersRequested();
      if (requested && pc.activity) pc.activity->noteHeadersAnswered(activityStamp(clock->Now()));
    }
    // A block this peer already delivered, or one this node already has, sent again unasked: the
    // copies of a peer that answers one ask many times.
    if (!requested && (cmd == "block" || cmd == "cmpctblock") && repeatedBlock(policy, f->Payload) &&
        policy.addBan(kRepeatedBlockPoints)) {
      return;
    }
    // Answers to this node's own requests are never refused; only the rest meets the budgets.
    const bool admitted = requested || policy.allow(f->Payload.size(), cmd);
    if (!admitted) {
      if (cmd == "block") continue;
      if (policy.addBan(kRefusedMessagePoints)) {
        pc.closeReason = "rate_limit_ban cmd=" + cmd;
        return;
      }
      continue;
    }
    if (pc.heldBlock) {
      std::optional<XolunNativeBlockSidecar> own;
      if (cmd == "blockxolunna") {
        if (auto sc = DecodeXolunNativeBlockSidecar(f->Payload); sc && sc->BlockHash == pc.heldBlock->Header.HashLE()) {
          own = std::move(*sc);
        }
      }
      if (!releaseHeldBlock(pc, own && !own->Txs.empty() ? &own->Txs : nullptr)) return;
      if (own) {
        // Stored with its block. As for a block stored alone, the sidecar that followed it settles
        // its replay whatever it held: the same peer would send the same payload again.
        settleDeferredReplay(pc, cmd, f->Payload);
        continue;
      }
    }
    pc.frameRequested = requested;
    settleDeferredReplay(pc, cmd, f->Payload);
    cleanupCmpctPending(pc);
    if (!dispatch(pc, cmd, f->Payload)) return;
  }
}

bool Node::dispatch(peerConn& pc, std::string_view cmd, ByteSpan payload) {
  if (cmd == "version") return onVersion(pc, payload);
  if (cmd == "verack") return onVerack(pc);
  if (!Listed(cmd)) {
    console::Linef("peer %s unknown cmd %s", pc.remote, cmd);
    return true;
  }
  if (!pc.gotVerack) {
    if (cmd == "getheaders" || cmd == "getblocks") rememberPending(pc, cmd, payload);
    return true;
  }
  auto it = msgHandlers.find(cmd);
  if (it == msgHandlers.end()) return true;
  return it->second(pc, payload);
}

void Node::rememberPending(peerConn& pc, std::string_view cmd, ByteSpan payload) {
  auto m = DecodeGetHeaders(payload);
  if (!m) return;  // an undecodable request leaves an earlier one in place
  if (cmd == "getheaders") {
    pc.pendingGetHeaders = true;
    pc.pendingLocator = std::move(m->Locator);
  } else {
    pc.pendingGetBlocks = true;
    pc.pendingBlocksLocator = std::move(m->Locator);
  }
}

bool Node::onVersion(peerConn& pc, ByteSpan payload) {
  auto v = DecodeVersionV3(payload);
  if (!v) {
    console::Linef("peer bad version payload remote=%s inbound=%v trusted=%v err=%v", pc.remote, pc.inbound,
                   pc.trustedSeedPeer, v.error());
    if (pc.trustedSeedPeer || pc.policy->addBan(kBadVersionPoints)) {
      pc.closeReason = "bad_version_payload";
      return false;
    }
    return true;
  }
  auto genesis = hash::ParseHex32LE(Params->GenesisHashHex);
  if (!genesis) {
    pc.closeReason = "local_genesis_parse_error";
    console::Linef("peer handshake reject remote=%s inbound=%v reason=%s err=%v", pc.remote, pc.inbound,
                   pc.closeReason, genesis.error());
    return false;
  }
  const uint32_t tag = ChainIDTag(Params->ChainID);
  if (v->ChainIDTag != tag || v->Genesis != *genesis) {
    pc.closeReason = Sprintf("identity_mismatch tag=%08x genesis=%s", v->ChainIDTag, Hex4(v->Genesis));
    console::Linef("peer handshake reject remote=%s inbound=%v reason=%s expected_tag=%08x expected_genesis=%s "
                   "got_proto=%d",
                   pc.remote, pc.inbound, pc.closeReason, tag, Hex4(*genesis), v->Proto);
    return false;
  }
  if (v->Proto < kProtoVersion) {
    pc.closeReason = Sprintf("version_too_old proto=%d", v->Proto);
    console::Linef("peer handshake reject remote=%s inbound=%v reason=%s", pc.remote, pc.inbound, pc.closeReason);
    return false;
  }
  if (!pc.gotVersion && !checkPeerIdentity(pc, v->Nonce)) return false;
  if (pc.pendingVerack) {
    console::Linef("peer handshake ok remote=%s inbound=%v", pc.remote, pc.inbound);
    recordAddrSuccess(pc.remote);
    handshakeDone(pc);
  }
  // Write errors are left to the next read.
  if (pc.inbound) (void)writePeer(pc.remote, *pc.conn, "version", ownVersion());
  (void)writePeer(pc.remote, *pc.conn, "verack", {});
  pc.gotVersion = true;
  pc.pendingVerack = false;
  return true;
}

bool Node::onVerack(peerConn& pc) {
  if (!pc.gotVersion) {
    pc.pendingVerack = true;
    return true;
  }
  console::Linef("peer handshake ok remote=%s inbound=%v", pc.remote, pc.inbound);
  std::optional<std::vector<Hash32>> locator;
  if (Chain != nullptr) {
    chain::ReaderLock lock(Chain->engineMu);
    if (auto l = Chain->Locator()) locator = std::move(*l);
  }
  if (!locator) {
    handshakeDone(pc);
    return true;
  }
  if (Status st = sendGetHeaders(pc.remote, *pc.conn, EncodeGetHeaders(*locator, Hash32{})); !st) {
    pc.closeReason = "send_getheaders:" + st.error().message();
    return false;
  }
  if (!pc.inbound) {
    log::Infof("[IBD] handshake complete; trigger getblocks peer=%s", pc.remote);
    ibdSendGetBlocks(pc);
  }
  if (!pc.pollerStarted) startHeaderPoller(pc);
  answerPending(pc);
  handshakeDone(pc);
  pc.pollerStarted = true;
  pc.pendingGetHeaders = false;
  pc.pendingGetBlocks = false;
  return true;
}

void Node::answerPending(peerConn& pc) {
  if (pc.pendingGetHeaders) serveLocator(pc, pc.pendingLocator, false);
  if (pc.pendingGetBlocks) serveLocator(pc, pc.pendingBlocksLocator, true);
}

void Node::handshakeDone(peerConn& pc) {
  if (!pc.gotVerack && !pc.inbound) clearDialBackoff(pc.remote);
  pc.gotVerack = true;
  {
    NodeLock lock(peersMu);
    if (peers.contains(pc.remote)) peerEstablished.insert(pc.remote);
  }
  {
    // Arms the poller's cold-start kick for a peer that never sends its first page.
    NodeLock lock(pc.policy->mu);
    pc.policy->ibdHandshakeAt = clock->Now();
  }
  // Established: an idle connection stays.
  pc.conn->SetReadDeadline(net::NoDeadline());
}

bool Node::repeatedBlock(peerPolicy& policy, ByteSpan payload) {
  if (payload.size() < 80) return false;
  auto h = chain::ParseHeader80(payload.first(80));
  if (!h) return false;
  const Hash32 hash = h->HashLE();
  if (policy.repeatsBlock(hash)) return true;
  if (Chain == nullptr) return false;
  chain::ReaderLock lock(Chain->engineMu);
  auto bi = Chain->GetBI(hash);
  return bi && *bi;
}

void Node::exitConn(peerConn& pc) {
  pc.ctx.Cancel();
  if (pc.frameHolder) frameHolders.Leave(pc.frameHolder.get());
  {
    NodeLock lock(peersMu);
    if (evicting.contains(pc.remote) && peers.contains(pc.remote) && peers.at(pc.remote) == pc.conn) {
      pc.closeReason = "inbound_evicted";
    }
  }
  // What is queued (a last answer, the version of a refused identity) leaves before the close,
  // within one write deadline.
  if (const auto& q = pc.sendq) {
    q->Close();
    (void)q->WaitWriterEnded(WriteTimeout);  // past it the close below ends the writer
  }
  pc.conn->Close();
  noteSlowReader(pc);
  unregisterPeer(pc.remote, pc.conn.get());
  if (!pc.inbound && !pc.gotVerack && pc.closeReason != "self_connection") {
    recordDialWithoutHandshake(pc.remote);
  }
  int64_t score = 0;
  std::string trigger;
  {
    NodeLock lock(pc.policy->mu);
    score = pc.policy->banScore;
    trigger = pc.policy->lastBanTrigger;
  }
  if (pc.closeReason == "unknown" && score >= kBanThreshold && !trigger.empty()) {
    pc.closeReason = "ban_threshold " + trigger;
  }
  if (score >= kBanThreshold) {
    if (pc.trustedSeedPeer) {
      console::Linef("peer hard-ban suppressed remote=%s inbound=%v reason=%s", pc.remote, pc.inbound,
                     pc.closeReason);
    } else {
      recordHardBan(pc.ip, pc.ip24, pc.closeReason);
    }
  }
  console::Linef("peer closed remote=%s inbound=%v reason=%s banscore=%d", pc.remote, pc.inbound, pc.closeReason,
                 score);
}

}  // namespace kwo::p2p
