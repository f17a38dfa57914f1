// Choosing and evicting an inbound peer when inbound is full (see evict.h), and the peer activity
// that protects from it.
#include "p2p/evict.h"

#include <algorithm>
#include <limits>
#include <map>
#include <span>

#include "base/console.h"
#include "base/salted_hash.h"
#include "p2p/addrman.h"
#include "p2p/node.h"

namespace kwo::p2p {
namespace {

using candidates = std::vector<evictionCandidate>;

// Moves up to n candidates out of c, the first in the order of before, passing over those that
// have nothing to show (counts false).
template <class Before, class Counts>
void protect(candidates& c, size_t n, Before before, Counts counts) {
  // Each order used here puts the peers that counts rejects last, so the loop may stop at the
  // first rejection: with n = 4 and two peers that have a lastTx, just those two leave c.
  std::stable_sort(c.begin(), c.end(), before);
  size_t k = 0;
  while (k < n && k < c.size() && counts(c[k])) ++k;
  c.erase(c.begin(), c.begin() + std::ptrdiff_t(k));
}

uint64_t groupRank(const std::string& group) {
  const auto& key = ProcessHashKey();
  return SipHash24(key[0], key[1], std::span(reinterpret_cast<const uint8_t*>(group.data()), group.size()));
}

// One peer (the longest connected) of each of the first n groups in keyed-hash order.
void protectGroups(candidates& c, size_t n) {
  // Ordered by rank, so the first n entries are the lowest hashes. The values are indices into c,
  // which must stay unchanged until the erasing below.
  std::map<uint64_t, size_t> firstOfGroup;
  for (size_t i = 0; i < c.size(); ++i) {
    auto [it, fresh] = firstOfGroup.try_emplace(groupRank(c[i].group), i);
    if (!fresh && c[i].connectedAt < c[it->second].connectedAt) it->second = i;
  }
  std::vector<size_t> keep;
  for (const auto& [rank, i] : firstOfGroup) {
    if (keep.size() == n) break;
    keep.push_back(i);
  }
  // Highest index first, since each erase shifts what lies behind it: with 1 and 4 kept, erasing 1
  // first would turn 4 into the former 5.
  std::sort(keep.rbegin(), keep.rend());
  for (size_t i : keep) c.erase(c.begin() + std::ptrdiff_t(i));
}

bool olderConnection(const evictionCandidate& a, const evictionCandidate& b) {
  return a.connectedAt != b.connectedAt ? a.connectedAt < b.connectedAt : a.addr < b.addr;
}

}  // namespace

std::optional<std::string> chooseEvictionVictim(candidates c) {
  const evictionCandidate* discouraged = nullptr;
  for (const evictionCandidate& e : c) {
    // The pointer moves to e when e is the younger. It points into c, hence the return before any
    // pass erases from c.
    if (e.discouraged && (discouraged == nullptr || olderConnection(*discouraged, e))) discouraged = &e;
  }
  if (discouraged != nullptr) return discouraged->addr;
  // The passes run on what the earlier ones left. With 30 peers in distinct groups, all measured
  // and all having delivered both kinds, 30 becomes 26, 18, 14, 10, and the final halving leaves 5
  // to choose from.
  protectGroups(c, kEvictProtectGroups);
  protect(
      c, kEvictProtectByLatency,
      [](const auto& a, const auto& b) {
        auto rtt = [](const evictionCandidate& e) {  // unmeasured last
          return e.minRoundTrip != 0 ? e.minRoundTrip : std::numeric_limits<int64_t>::max();
        };
        return rtt(a) < rtt(b);
      },
      [](const evictionCandidate& e) { return e.minRoundTrip != 0; });
  protect(
      c, kEvictProtectByTx, [](const auto& a, const auto& b) { return a.lastTx > b.lastTx; },
      [](const evictionCandidate& e) { return e.lastTx != 0; });
  protect(
      c, kEvictProtectByBlock, [](const auto& a, const auto& b) { return a.lastBlock > b.lastBlock; },
      [](const evictionCandidate& e) { return e.lastBlock != 0; });
  // Rounds down, so a single remaining peer is not protected here; c comes out empty only when the
  // earlier passes took everyone, as with four peers from four groups.
  protect(c, c.size() / 2, olderConnection, [](const evictionCandidate&) { return true; });
  if (c.empty()) return std::nullopt;
  // The group with the most connections left; of two as large, the one with the younger newest
  // connection. Its youngest connection goes.
  struct groupLoad {
    size_t count = 0;
    const evictionCandidate* youngest = nullptr;
  };
  std::map<std::string, groupLoad> groups;
  for (const evictionCandidate& e : c) {
    groupLoad& g = groups[e.group];
    ++g.count;
    if (g.youngest == nullptr || olderConnection(*g.youngest, e)) g.youngest = &e;
  }
  const groupLoad* worst = nullptr;
  for (const auto& [name, g] : groups) {
    // With two groups of three whose newest connections date from 100 and 200, the second is worst
    // and its peer from 200 goes.
    if (worst == nullptr || g.count > worst->count ||
        (g.count == worst->count && olderConnection(*worst->youngest, *g.youngest))) {
      worst = &g;
    }
  }
  return worst->youngest->addr;
}

bool Node::evictInbound(const std::string& newcomer) {
  std::string victim;
  std::shared_ptr<net::Conn> conn;
  std::shared_ptr<peerActivity> act;
  {
    NodeLock lock(peersMu);
    std::vector<evictionCandidate> cands;
    for (const auto& [addr, inbound] : peerInbound) {
      auto it = peerActivities.find(addr);
      // A peer already in evicting can still be registered until its handler ends; skipping it
      // keeps two newcomers from being granted the same victim's place.
      if (!inbound || evicting.contains(addr) || it == peerActivities.end() || isTrustedSeedPeer(addr)) continue;
      const peerActivity& a = *it->second;
      cands.push_back({addr, netGroupKey(addr), a.connectedAt.load(), a.minRoundTrip.load(), a.lastBlock.load(),
                       a.lastTx.load(), a.discouraged.load()});
    }
    auto chosen = chooseEvictionVictim(std::move(cands));
    if (!chosen) return false;
    auto c = peers.find(*chosen);
    if (c == peers.end()) return false;
    victim = *chosen;
    // Shared copies keep the connection and its activity alive once peersMu is released, so
    // logging and Close run without the lock even if the peer is unregistered meanwhile.
    conn = c->second;
    act = peerActivities.at(victim);
    evicting.insert(victim);
  }
  const int64_t now = activityStamp(clock->Now());
  auto since = [now](int64_t t) {
    return FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(now - t)));
  };
  console::Linef("peer inbound evict remote=%s group=%s connected=%s idle=%s discouraged=%v for=%s", victim,
                 netGroupKey(victim), since(act->connectedAt.load()), since(act->lastRecv.load()),
                 act->discouraged.load(), newcomer);
  conn->Close();  // its handler ends and unregisters it
  return true;
}

// The lock covers just the lookup; the stamp is an atomic store on the shared record. An address
// with no record is ignored.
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
