// Choosing and evicting an inbound peer when inbound is full (see evict.h).
#include "p2p/evict.h"

#include <algorithm>
#include <map>
#include <span>

#include "base/console.h"
#include "base/salted_hash.h"
#include "p2p/addrman.h"
#include "p2p/node.h"

namespace kwo::p2p {
namespace {

// Moves up to n candidates with the latest non-zero stamp out of c.
template <class Stamp>
void protectLatest(std::vector<evictionCandidate>& c, size_t n, Stamp stamp) {
  std::stable_sort(c.begin(), c.end(), [&](const auto& a, const auto& b) { return stamp(a) > stamp(b); });
  size_t k = 0;
  while (k < n && k < c.size() && stamp(c[k]) != 0) ++k;
  c.erase(c.begin(), c.begin() + std::ptrdiff_t(k));
}

uint64_t groupRank(const std::string& group) {
  const auto& key = ProcessHashKey();
  return SipHash24(key[0], key[1], std::span(reinterpret_cast<const uint8_t*>(group.data()), group.size()));
}

}  // namespace

std::optional<std::string> chooseEvictionVictim(std::vector<evictionCandidate> c) {
  protectLatest(c, kEvictProtectByBlock, [](const evictionCandidate& e) { return e.lastBlock; });
  protectLatest(c, kEvictProtectByTx, [](const evictionCandidate& e) { return e.lastTx; });
  // One peer (the longest connected) of each of the first groups in keyed-hash order.
  std::map<uint64_t, size_t> firstOfGroup;
  for (size_t i = 0; i < c.size(); ++i) {
    auto [it, fresh] = firstOfGroup.try_emplace(groupRank(c[i].group), i);
    if (!fresh && c[i].connectedAt < c[it->second].connectedAt) it->second = i;
  }
  std::vector<size_t> keep;
  for (const auto& [rank, i] : firstOfGroup) {
    if (keep.size() == kEvictProtectGroups) break;
    keep.push_back(i);
  }
  std::sort(keep.rbegin(), keep.rend());
  for (size_t i : keep) c.erase(c.begin() + std::ptrdiff_t(i));
  if (c.empty()) return std::nullopt;
  const auto victim = std::min_element(c.begin(), c.end(), [](const auto& a, const auto& b) {
    return a.lastRecv != b.lastRecv ? a.lastRecv < b.lastRecv : a.connectedAt < b.connectedAt;
  });
  return victim->addr;
}

bool Node::evictIdleInbound(const std::string& newcomer) {
  std::string victim;
  std::shared_ptr<net::Conn> conn;
  int64_t lastRecv = 0;
  {
    NodeLock lock(peersMu);
    std::vector<evictionCandidate> cands;
    for (const auto& [addr, inbound] : peerInbound) {
      auto act = peerActivities.find(addr);
      if (!inbound || evicting.contains(addr) || act == peerActivities.end() || isTrustedSeedPeer(addr)) continue;
      const peerActivity& a = *act->second;
      cands.push_back({addr, netGroupKey(addr), a.connectedAt.load(), a.lastRecv.load(), a.lastBlock.load(),
                       a.lastTx.load()});
    }
    auto chosen = chooseEvictionVictim(std::move(cands));
    if (!chosen) return false;
    auto c = peers.find(*chosen);
    if (c == peers.end()) return false;
    victim = *chosen;
    conn = c->second;
    lastRecv = peerActivities.at(victim)->lastRecv.load();
    evicting.insert(victim);
  }
  const auto idle = std::chrono::nanoseconds(activityStamp(clock->Now()) - lastRecv);
  console::Linef("peer inbound evict remote=%s reason=idle idle=%s for=%s", victim,
                 FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(idle)), newcomer);
  conn->Close();  // its handler ends and unregisters it
  return true;
}

void Node::noteDelivered(const std::string& addr, bool block) {
  std::shared_ptr<peerActivity> a;
  {
    NodeLock lock(peersMu);
    if (auto it = peerActivities.find(addr); it != peerActivities.end()) a = it->second;
  }
  if (!a) return;
  (block ? a->lastBlock : a->lastTx).store(activityStamp(clock->Now()));
}

}  // namespace kwo::p2p
