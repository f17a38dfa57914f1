// Hard bans by IP and by IPv4 /24, and the trusted seed peers that are never banned. In memory only.
#include <algorithm>
#include <set>

#include "base/console.h"
#include "base/strings.h"
#include "net/addr.h"
#include "p2p/dial.h"
#include "p2p/node.h"

namespace kwo::p2p {
namespace {

// More than this many distinct IPs of one /24 banned within the recent window bans the /24.
constexpr size_t kEscalateAbove = 2;

std::chrono::system_clock::duration sys(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// The form a trusted host is compared in: an IP as its canonical text, which gives an IPv4-mapped
// IPv6 address as its IPv4 address (a dual-stack socket shows an IPv4 peer that way), brackets and
// zone left out; any other text (a host name) as written.
std::string trustKey(std::string_view host) {
  const std::string h = normalizeHostOnly(host);
  auto ip = net::ParseIP(h);
  return ip ? ip->String() : h;
}

// Drops the addresses no look-up or dial has confirmed for kTrustedNameAddrLife, then the oldest
// while more than kMaxTrustedNameAddrs are held.
void pruneTrustedNameAddrs(std::map<std::string, TimePoint>& addrs, TimePoint now) {
  std::erase_if(addrs, [&](const auto& e) { return now - e.second > sys(kTrustedNameAddrLife); });
  while (addrs.size() > kMaxTrustedNameAddrs) {
    addrs.erase(std::min_element(addrs.begin(), addrs.end(),
                                 [](const auto& x, const auto& y) { return x.second < y.second; }));
  }
}

}  // namespace

std::string seedHostOf(std::string_view addr) {
  const std::string_view t = TrimSpace(addr);
  if (auto hp = net::SplitHostPort(t); hp && !hp->host.empty()) return hp->host;
  return std::string(t);
}

std::string ip24Of(std::string_view addr) {
  std::string host(addr);
  if (auto hp = net::SplitHostPort(addr)) host = hp->host;
  auto ip = net::ParseIP(host);
  if (!ip) return "";
  auto v4 = ip->To4();  // IPv4 and IPv4-mapped IPv6 alike
  if (!v4) return "";
  return std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." + std::to_string((*v4)[2]);
}

bool Node::isTrustedSeedPeer(std::string_view addr) const {
  const std::string host = trustKey(seedHostOf(addr));
  if (host.empty()) return false;
  for (const auto& s : Seeds) {
    if (trustKey(seedHostOf(s)) == host) return true;
  }
  if (!TrimSpace(ConnectAddr).empty() && trustKey(seedHostOf(ConnectAddr)) == host) return true;
  MutexLock lock(trustedMu);
  return trustedByName.contains(host);
}

void Node::refreshTrustedNames(bool force) {
  const TimePoint now = clock->Now();
  {
    MutexLock lock(trustedMu);
    if (!force && trustedNamesAt != TimePoint{} && now - trustedNamesAt < sys(kTrustedNamesRefreshEvery)) return;
    trustedNamesAt = now;
  }
  std::set<std::string> names;
  auto add = [&](std::string_view entry) {
    const std::string h = trustKey(seedHostOf(entry));
    if (!h.empty() && !net::ParseIP(h)) names.insert(h);
  };
  for (const auto& s : Seeds) add(s);
  if (!TrimSpace(ConnectAddr).empty()) add(ConnectAddr);
  std::vector<std::string> found;
  if (!names.empty()) {
    if (!Resolver) Resolver = SystemResolver();
    for (const auto& name : names) {
      for (const auto& ip : Resolver->Resolve(name)) found.push_back(trustKey(ip));
    }
  }
  MutexLock lock(trustedMu);
  for (auto& ip : found) trustedByName[std::move(ip)] = now;
  pruneTrustedNameAddrs(trustedByName, now);
}

void Node::noteTrustedNameAddr(std::string_view ip) {
  std::string key = trustKey(ip);
  if (!net::ParseIP(key)) return;
  const TimePoint now = clock->Now();
  MutexLock lock(trustedMu);
  trustedByName[std::move(key)] = now;
  pruneTrustedNameAddrs(trustedByName, now);
}

void Node::recordHardBan(const std::string& ip, const std::string& ip24, const std::string& trigger) {
  if (ip.empty()) return;
  const TimePoint now = clock->Now();
  NodeLock lock(banMu);
  bannedIPUntil[ip] = now + sys(kHardBanFor);
  hardBansTotal++;
  if (ip24.empty()) return;
  if (auto it = bannedCIDR24Until.find(ip24); it != bannedCIDR24Until.end() && it->second > now) return;
  auto& recent = banCIDR24Recent[ip24];
  recent[ip] = now;
  std::erase_if(recent, [&](const auto& e) { return now - e.second > sys(kBanRecentWindow); });
  if (recent.size() > kEscalateAbove) {
    bannedCIDR24Until[ip24] = now + sys(kHardBanFor);
    console::Linef("peer hardban /24 escalate ip24=%s distinct=%d trigger=%s", ip24, recent.size(), trigger);
  }
}

bool Node::isHardBanned(const std::string& ip, const std::string& ip24) {
  const TimePoint now = clock->Now();
  NodeLock lock(banMu);
  if (!ip24.empty()) {
    if (auto it = bannedCIDR24Until.find(ip24); it != bannedCIDR24Until.end()) {
      if (now < it->second) return true;
      bannedCIDR24Until.erase(it);
      banCIDR24Recent.erase(ip24);
    }
  }
  if (auto it = bannedIPUntil.find(ip); it != bannedIPUntil.end()) {
    if (now < it->second) return true;
    bannedIPUntil.erase(it);
  }
  return false;
}

void Node::noteHardBanReject() {
  NodeLock lock(banMu);
  hardBanRejects++;
}

HardBanStatsView Node::HardBanStats() {
  const TimePoint now = clock->Now();
  NodeLock lock(banMu);
  std::erase_if(bannedIPUntil, [&](const auto& e) { return e.second <= now; });
  for (auto it = bannedCIDR24Until.begin(); it != bannedCIDR24Until.end();) {
    if (it->second <= now) {
      banCIDR24Recent.erase(it->first);
      it = bannedCIDR24Until.erase(it);
    } else {
      ++it;
    }
  }
  return {hardBansTotal, hardBanRejects, bannedIPUntil.size(), bannedCIDR24Until.size()};
}

}  // namespace kwo::p2p
