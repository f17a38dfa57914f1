// Status views of the node: the peer list, sync progress, rate-limit marks and verify budgets.
#include <algorithm>
#include <optional>

#include "chain/engine_calls.h"
#include "p2p/node.h"

namespace kwo::p2p {

std::vector<std::string> Node::PeerAddrs() {
  NodeLock lock(peersMu);
  std::vector<std::string> out;
  out.reserve(peers.size());
  for (const auto& [addr, conn] : peers) out.push_back(addr);
  return out;
}

int Node::PeerCount() {
  NodeLock lock(peersMu);
  return static_cast<int>(peers.size());
}

std::vector<PeerSnapshot> Node::PeersSnapshot() {
  std::vector<PeerSnapshot> out;
  {
    NodeLock lock(peersMu);
    out.reserve(peers.size());
    for (const auto& [addr, conn] : peers) {
      PeerSnapshot s;
      s.Addr = addr;
      if (auto it = peerInbound.find(addr); it != peerInbound.end()) s.Inbound = it->second;
      if (auto it = peerPolicies.find(addr); it != peerPolicies.end()) {
        peerPolicy& pp = *it->second;
        NodeLock plock(pp.mu);
        s.BanScore = pp.banScore;
        s.LastCmd = pp.lastCmd;
        s.LastBanTrigger = pp.lastBanTrigger;
      }
      out.push_back(std::move(s));
    }
  }
  std::map<std::string, TimePoint> until;
  {
    NodeLock lock(txRateMu);
    until = txRateUntil;
  }
  const TimePoint now = clock->Now();
  for (auto& s : out) {
    auto it = until.find(s.Addr);
    s.TxRateLimited = it != until.end() && it->second > now;
  }
  // The peer map is ordered by the same byte comparison; the sort keeps that promise explicit.
  std::sort(out.begin(), out.end(), [](const PeerSnapshot& a, const PeerSnapshot& b) { return a.Addr < b.Addr; });
  return out;
}

p2p::SyncSnapshot Node::SyncSnapshot() {
  p2p::SyncSnapshot s;
  if (Chain == nullptr) {
    s.Status = "unknown";
    return s;
  }
  const std::optional<chain::BlockIndex> head = chain::HeadIndex(*Chain);
  const int64_t local = head ? head->Height : -1;
  const hash::U256 localWork = head ? head->Work() : hash::U256{};
  const TimePoint now = clock->Now();
  int64_t remote;
  int64_t goal = 0;
  // A connected peer's proven tip is the goal however old it is: its blocks are still to be had,
  // and "synced" below it would mislead whoever reads the progress. It does not hold the remote
  // tip (the miner's gate) up: a peer that proves headers and never delivers them would.
  std::map<std::string, peerTipClaim> byPeer;
  {
    NodeLock lock(syncMu);
    byPeer = syncPeerTips;
  }
  std::vector<std::string> left;
  {
    NodeLock lock(peersMu);
    for (const auto& [addr, c] : byPeer) {
      if (peers.count(addr) == 0) left.push_back(addr);
    }
  }
  {
    NodeLock lock(syncMu);
    for (const std::string& addr : left) syncPeerTips.erase(addr);
    remote = syncRemoteTip;
    s.BPS = syncBPS;
    s.LastBlockAt = syncLastBlock;
    s.LastHeadersAt = syncLastHeaders;
    // A shown tip is worth waiting for only while it beats the local chain by work and the sync
    // is still moving: it is new, or a block arrived, within kTipClaimLife.
    for (const auto& [tip, c] : syncTipClaims) {
      if (c.work <= localWork || now - std::max(c.seenAt, syncLastBlock) >= kTipClaimLife) continue;
      remote = std::max(remote, c.height);
    }
    for (const auto& [addr, c] : syncPeerTips) {
      if (c.work > localWork) goal = std::max(goal, c.height);
    }
  }
  goal = std::max(goal, remote);
  if (goal <= 0) {
    s.Status = "syncing";
    s.Progress = 0;
  } else if (local < goal) {
    s.Status = "syncing";
    s.Progress = static_cast<double>(local) / static_cast<double>(goal);
  } else {
    s.Status = "synced";
    s.Progress = 1;
  }
  s.Progress = std::clamp(s.Progress, 0.0, 1.0);
  if (local < 0) s.Status = "starting";
  s.CurrentHeight = local;
  s.RemoteTip = remote;
  s.Goal = goal;
  s.MissingPayloadHeight = MissingPayloadHeight.load();
  return s;
}

void Node::noteRemoteTip(int64_t height) {
  NodeLock lock(syncMu);
  syncRemoteTip = std::max(syncRemoteTip, height);
}

void Node::notePeerTipClaim(const Hash32& tip, int64_t height, const hash::U256& work) {
  const TimePoint now = clock->Now();
  NodeLock lock(syncMu);
  // The same tip shown again, by any peer, is no progress: it keeps the age it has.
  if (syncTipClaims.contains(tip)) return;
  if (syncTipClaims.size() >= kMaxTipClaims) {
    auto stalest = std::min_element(syncTipClaims.begin(), syncTipClaims.end(),
                                    [](const auto& x, const auto& y) { return x.second.seenAt < y.second.seenAt; });
    syncTipClaims.erase(stalest);
  }
  syncTipClaims.emplace(tip, peerTipClaim{height, work, now});
}

void Node::notePeerProvenTip(const std::string& addr, int64_t height, const hash::U256& work) {
  const TimePoint now = clock->Now();
  NodeLock lock(syncMu);
  auto it = syncPeerTips.find(addr);
  if (it != syncPeerTips.end()) {
    if (work > it->second.work) it->second = peerTipClaim{height, work, now};
    return;
  }
  // One per peer; a bound all the same, in case peers leave faster than snapshots are taken.
  if (syncPeerTips.size() >= kMaxTipClaims) return;
  syncPeerTips.emplace(addr, peerTipClaim{height, work, now});
}

void Node::noteSyncedBlock(int64_t height) {
  const TimePoint now = clock->Now();
  NodeLock lock(syncMu);
  if (syncLastBlock != TimePoint{}) {
    const double dt = std::chrono::duration<double>(now - syncLastBlock).count();
    if (dt > 0) {
      const double rate = 1.0 / dt;
      syncBPS = syncBPS == 0 ? rate : 0.8 * syncBPS + 0.2 * rate;
    }
  }
  syncLastBlock = now;
  syncBlockCount++;
  syncRemoteTip = std::max(syncRemoteTip, height);
}

void Node::noteTxRateLimit(const std::string& addr, std::chrono::nanoseconds d) {
  const TimePoint until = clock->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  NodeLock lock(txRateMu);
  txRateUntil[addr] = until;
  txRateDrops++;
}

std::pair<uint64_t, uint64_t> Node::TxRateLimitStats() {
  const TimePoint now = clock->Now();
  NodeLock lock(txRateMu);
  std::erase_if(txRateUntil, [&](const auto& e) { return e.second <= now; });
  return {txRateDrops, txRateUntil.size()};
}

std::vector<json::Value> Node::PeerVerifyBudgets() {
  struct Row {
    std::string peer;
    uint64_t tokens;
    std::string lastCmd, lastBanTrigger;
  };
  std::vector<Row> rows;
  {
    NodeLock lock(peersMu);
    for (const auto& [addr, pp] : peerPolicies) {
      NodeLock plock(pp->mu);
      rows.push_back({addr, pp->verifyTokens, pp->lastCmd, pp->lastBanTrigger});
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.tokens != b.tokens ? a.tokens < b.tokens : a.peer < b.peer;
  });
  std::vector<json::Value> out;
  for (const auto& r : rows) {
    json::Value v = json::Value::object();
    v["peer"] = r.peer;
    v["tokens"] = r.tokens;
    v["last_cmd"] = r.lastCmd;
    v["last_ban_trigger"] = r.lastBanTrigger;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace kwo::p2p
