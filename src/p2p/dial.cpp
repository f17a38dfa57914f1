// Keeping the node connected: outbound dials with a per-address backoff, the candidate sources
// (address book, seed lists, DNS seeds), the maintenance and self-heal tasks, and the test for
// addresses of this node so that it never dials itself.
#include "p2p/dial.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "base/console.h"
#include "base/rand.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "net/addr.h"
#include "p2p/addrman.h"
#include "p2p/node.h"
#include "p2p/version.h"

namespace kwo::p2p {
namespace {

constexpr auto kMaintainPeriod = std::chrono::seconds(2);
constexpr int kCandidatesPerPass = 128;
constexpr int kShuffledDialsPerPass = 3;
constexpr auto kPauseAfterDial = std::chrono::milliseconds(150);
constexpr auto kMaxIdleWait = std::chrono::seconds(30);
constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr auto kDNSSeedCacheLife = std::chrono::seconds(600);
constexpr size_t kMaxDNSSeedCandidates = 64;
constexpr int kRelayCandidateFactor = 4;

class systemResolver final : public NameResolver {
 public:
  std::vector<std::string> Resolve(std::string_view host) override {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(std::string(host).c_str(), nullptr, &hints, &res) != 0) return out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      std::optional<net::IP> ip;
      if (ai->ai_family == AF_INET) {
        auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        ip = net::IP::FromBytes(ByteSpan(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4));
      } else if (ai->ai_family == AF_INET6) {
        auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        ip = net::IP::FromBytes(ByteSpan(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16));
      }
      if (!ip) continue;
      std::string t = ip->String();
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    freeaddrinfo(res);
    return out;
  }
};

// Host and port of a seed entry; an entry without a port takes the chain's default port.
net::HostPort seedHostPort(std::string_view entry, uint16_t defaultPort) {
  if (auto hp = net::SplitHostPort(entry)) return *hp;
  return net::HostPort{std::string(entry), std::to_string(defaultPort)};
}

// Expands seed entries into candidates, first seen first; stops once a resolved address brings
// the list to max (0: no bound).
std::vector<std::string> expandSeedList(const std::vector<std::string>& seeds, uint16_t defaultPort,
                                        NameResolver& resolver, size_t max) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string c) {
    if (seen.insert(c).second) out.push_back(std::move(c));
  };
  for (const auto& raw : seeds) {
    std::string_view entry = TrimSpace(raw);
    if (entry.empty()) continue;
    net::HostPort hp = seedHostPort(entry, defaultPort);
    std::vector<std::string> ips = resolver.Resolve(hp.host);
    if (ips.empty()) {
      add(net::JoinHostPort(hp.host, hp.port));
      continue;
    }
    for (const auto& ip : ips) {
      add(net::JoinHostPort(ip, hp.port));
      if (max > 0 && out.size() >= max) return out;
    }
  }
  return out;
}

// The canonical text of an IP literal, else the host unchanged.
std::string canonicalHost(const std::string& host) {
  if (auto ip = net::ParseIP(host)) return ip->String();
  return host;
}

// The port of an address (or of a listen address such as ":33444"), or empty when it has none.
std::string portOf(std::string_view addr) {
  auto hp = net::SplitHostPort(TrimSpace(addr));
  return hp ? hp->port : "";
}

// Canonical host and port of an address ("" without a port), the form selfAddrs keeps.
std::string canonicalAddr(std::string_view addr) {
  const std::string host = hostOfAddr(addr);
  const std::string port = portOf(addr);
  if (host.empty() || port.empty()) return "";
  return net::JoinHostPort(canonicalHost(host), port);
}

}  // namespace

std::shared_ptr<NameResolver> SystemResolver() { return std::make_shared<systemResolver>(); }

std::chrono::seconds nextDialBackoff(int failures) {
  if (failures < 1) failures = 1;
  if (failures >= 6) return std::chrono::seconds(300);
  return std::min(std::chrono::seconds(15 << (failures - 1)), std::chrono::seconds(300));
}

std::string normalizeHostOnly(std::string_view host) {
  std::string_view h = TrimSpace(host);
  if (h.starts_with('[')) h.remove_prefix(1);
  if (h.ends_with(']')) h.remove_suffix(1);
  if (auto pct = h.find('%'); pct != std::string_view::npos) h = h.substr(0, pct);
  return std::string(h);
}

std::string hostOfAddr(std::string_view address) {
  std::string_view t = TrimSpace(address);
  auto hp = net::SplitHostPort(t);
  if (!hp || hp->host.empty()) return normalizeHostOnly(t);
  return normalizeHostOnly(hp->host);
}

std::set<std::string> collectSelfHosts(std::string_view listen) {
  std::set<std::string> out{"127.0.0.1", "::1", "0.0.0.0", "::"};
  if (auto hp = net::SplitHostPort(TrimSpace(listen)); hp && !hp->host.empty()) {
    out.insert(normalizeHostOnly(hp->host));
  }
  if (auto ifs = net::InterfaceAddrs()) {
    for (const auto& ia : *ifs) out.insert(ia.ip.String());
  }
  return out;
}

// ---- own addresses ----

void Node::rebuildSelfHosts() {
  std::set<std::string> hosts = collectSelfHosts(ListenAddr);
  NodeLock lock(peersMu);
  selfHosts.insert(hosts.begin(), hosts.end());
}

void Node::rememberSelfAddr(std::string_view addr) {
  std::string host = hostOfAddr(addr);
  if (host.empty()) return;
  host = canonicalHost(host);
  const std::string full = canonicalAddr(addr);
  NodeLock lock(peersMu);
  if (full.empty()) {
    selfHosts.insert(std::move(host));
    return;
  }
  // An address with a port names this node at that port only: another node behind the same
  // host (a second node on this machine, or behind the same router) is a peer.
  if (selfAddrs.size() >= kMaxSelfAddrs && !selfAddrs.contains(full)) selfAddrs.erase(selfAddrs.begin());
  selfAddrs.insert(full);
}

bool Node::isSelfAddr(std::string_view addr) {
  std::string host = hostOfAddr(addr);
  if (host.empty()) return false;
  bool ownHost = false;
  if (auto ip = net::ParseIP(host)) {
    ownHost = ip->IsLoopback() || ip->IsUnspecified();
    host = ip->String();
  }
  const std::string port = portOf(addr);
  // The listening port: the bound one once started (a listen port of 0 picks one), else the
  // configured one; none without a listener.
  std::string listenPort = portOf(BoundAddr());
  if (listenPort.empty()) listenPort = portOf(ListenAddr);
  if (listenPort == "0") listenPort.clear();
  NodeLock lock(peersMu);
  if (!port.empty() && selfAddrs.contains(net::JoinHostPort(host, port))) return true;
  if (!ownHost && !selfHosts.contains(host)) return false;
  // One of this machine's hosts: only its listening port is this node.
  return port.empty() || port == listenPort;
}

void Node::logDialSkip(std::string_view kind, const std::string& addr, const std::string& extra) {
  if (DialSkipLogEvery > std::chrono::nanoseconds::zero()) {
    const TimePoint now = clock->Now();
    std::string key = std::string(kind) + " " + addr;
    NodeLock lock(peersMu);
    auto it = dialSkipLoggedAt.find(key);
    if (it != dialSkipLoggedAt.end() && now - it->second < DialSkipLogEvery) return;
    if (it == dialSkipLoggedAt.end() && dialSkipLoggedAt.size() >= kMaxDialSkipLogEntries) {
      std::erase_if(dialSkipLoggedAt, [&](const auto& e) { return now - e.second >= DialSkipLogEvery; });
      if (dialSkipLoggedAt.size() >= kMaxDialSkipLogEntries) {
        auto oldest = std::min_element(dialSkipLoggedAt.begin(), dialSkipLoggedAt.end(),
                                       [](const auto& x, const auto& y) { return x.second < y.second; });
        dialSkipLoggedAt.erase(oldest);
      }
    }
    dialSkipLoggedAt[std::move(key)] = now;
  }
  console::Linef("dial skipped %s addr=%s%s", kind, addr, extra);
}

// ---- addresses announced by peers ----

bool Node::eraseLearntLocked(const std::string& addr) {
  auto it = learntFrom.find(addr);
  if (it == learntFrom.end()) return false;
  const learntAge age{it->second.seq, addr};
  learntByAge.erase(age);
  if (auto g = learntGroups.find(it->second.group); g != learntGroups.end()) {
    g->second.byAge.erase(age);
    if (g->second.byAge.empty()) learntGroups.erase(g);
  }
  learntFrom.erase(it);
  return true;
}

bool Node::noteLearntAddr(const std::string& addr, const std::string& source) {
  const TimePoint now = clock->Now();
  std::vector<std::string> gone;  // left the budget unproven: they leave the book too
  {
    NodeLock lock(learntMu);
    if (learntFrom.contains(addr)) return true;
    expireLearntLocked(now, gone);
    // A full share gives up its oldest address; a full budget that of the largest share.
    auto victim = learntGroups.find(source);
    if (victim == learntGroups.end() || victim->second.byAge.size() < kMaxLearntPerSourceGroup) {
      victim = learntGroups.end();
      if (learntFrom.size() >= kMaxLearntAddrs) {
        victim = std::max_element(learntGroups.begin(), learntGroups.end(), [](const auto& x, const auto& y) {
          return x.second.byAge.size() < y.second.byAge.size();
        });
      }
    }
    if (victim != learntGroups.end()) {
      gone.push_back(victim->second.byAge.begin()->second);
      eraseLearntLocked(gone.back());
    }
    const uint64_t seq = ++learntSeq;
    learntFrom.emplace(addr, learntAddr{source, now, seq});
    learntByAge.emplace(seq, addr);
    learntGroups[source].byAge.emplace(seq, addr);
  }
  if (addrMan) {
    for (const auto& a : gone) addrMan->Forget(a);
  }
  return true;
}

std::vector<std::string> Node::learntCandidates(int limit) {
  if (limit <= 0) return {};
  std::vector<std::vector<std::string>> groups;
  {
    NodeLock lock(learntMu);
    for (const auto& [key, g] : learntGroups) {
      std::vector<std::string>& addrs = groups.emplace_back();
      for (const auto& [seq, a] : g.byAge) addrs.push_back(a);
    }
  }
  return shuffledAcrossGroups(std::move(groups), size_t(limit));
}

void Node::expireLearntLocked(TimePoint now, std::vector<std::string>& gone) {
  while (!learntByAge.empty() && now - learntFrom[learntByAge.begin()->second].at >= kLearntAddrLife) {
    gone.push_back(learntByAge.begin()->second);
    eraseLearntLocked(gone.back());
  }
}

void Node::expireUnprovenAddrs() {
  const TimePoint now = clock->Now();
  std::vector<std::string> gone;
  {
    NodeLock lock(learntMu);
    if (unprovenExpiredAt != TimePoint{} && now - unprovenExpiredAt < kUnprovenExpiryEvery) return;
    unprovenExpiredAt = now;
    expireLearntLocked(now, gone);
  }
  if (!addrMan) return;
  for (const auto& a : gone) addrMan->Forget(a);
  // Those the budget does not know (announced before a restart) go by their record's age.
  addrMan->ExpireUnproven(std::chrono::duration_cast<std::chrono::seconds>(kLearntAddrLife));
}

bool Node::isUnprovenAddr(const std::string& addr) {
  NodeLock lock(learntMu);
  return learntFrom.contains(addr);
}

std::vector<std::string> Node::takeUnprovenDialTurns(size_t n) {
  // The groups of the outbound peers: a second peer of one of them adds no diversity.
  std::set<std::string> outboundGroups;
  {
    NodeLock lock(peersMu);
    for (const auto& [addr, inbound] : peerInbound) {
      if (!inbound) outboundGroups.insert(netGroupKey(addr));
    }
  }
  std::vector<std::string> out;
  const TimePoint now = clock->Now();
  NodeLock lock(learntMu);
  std::vector<std::pair<TimePoint, learntGroup*>> due;
  for (auto& [key, g] : learntGroups) {
    if (g.lastDial == TimePoint{} || now - g.lastDial >= kLearntDialGap) due.emplace_back(g.lastDial, &g);
  }
  SecureShuffle(due);
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [last, g] : due) {
    if (out.size() >= n) break;
    // A random address of the group, passing over a few in the group of an outbound peer.
    for (int tries = 0; tries < 4; ++tries) {
      auto it = g->byAge.begin();
      std::advance(it, std::ptrdiff_t(RandomBelow(g->byAge.size())));
      if (outboundGroups.contains(netGroupKey(it->second))) continue;
      out.push_back(it->second);
      g->lastDial = now;
      break;
    }
  }
  return out;
}

void Node::dialUnprovenAddrs() {
  // The free places are taken at once (a pass and an ended dial may get here together), and those
  // left unused given back.
  int inFlight = unprovenDialsInFlight.load();
  int room = 0;
  do {
    room = kUnprovenDialsAtOnce - inFlight;
    if (room <= 0) return;
  } while (!unprovenDialsInFlight.compare_exchange_weak(inFlight, kUnprovenDialsAtOnce));
  const std::vector<std::string> picks = takeUnprovenDialTurns(size_t(room));
  unprovenDialsInFlight -= room - int(picks.size());
  for (size_t i = 0; i < picks.size(); ++i) {
    const std::string& a = picks[i];
    const bool started = tasks_.Start("dial-unproven", [this, a](const Context& stop) {
      (void)dialAndHandle(a, kUnprovenDialTimeout);
      --unprovenDialsInFlight;
      // The place is taken again at once, not at the next maintenance pass.
      if (!stop.Done() && !manualConnectMode() && outboundPeerCount() < MinPeers) dialUnprovenAddrs();
    });
    if (!started) {  // stopping
      unprovenDialsInFlight -= int(picks.size() - i);
      return;
    }
  }
}

void Node::forgetLearntAddr(const std::string& addr) {
  NodeLock lock(learntMu);
  eraseLearntLocked(addr);
}

void Node::dropLearntAddr(const std::string& addr) {
  bool was = false;
  {
    NodeLock lock(learntMu);
    was = eraseLearntLocked(addr);
  }
  if (was && addrMan) addrMan->Forget(addr);
}

bool Node::manualConnectMode() const { return !TrimSpace(ConnectAddr).empty(); }

int Node::outboundPeerCount() {
  NodeLock lock(peersMu);
  int n = 0;
  for (const auto& [addr, conn] : peers) {
    if (auto it = peerInbound.find(addr); it == peerInbound.end() || !it->second) n++;
  }
  return n;
}

// ---- dial backoff ----

std::pair<bool, TimePoint> Node::canDialNow(const std::string& addr) {
  NodeLock lock(peersMu);
  auto it = dialStates.find(addr);
  if (it == dialStates.end()) return {true, TimePoint{}};
  // A peer judged for holding back what the download waited on is asked for nothing while it is
  // distrusted: redialled within that time it would only hold an outbound place. Whatever cleared
  // its back-off since (a handshake, an inbound connection), it waits for its distrust to end.
  const TimePoint until = std::max(it->second.nextTry, distrustEnds(it->second));
  if (until == TimePoint{} || clock->Now() >= until) return {true, TimePoint{}};
  return {false, until};
}

dialState& Node::dialStateOf(const std::string& addr) {
  if (auto it = dialStates.find(addr); it != dialStates.end()) return it->second;
  if (dialStates.size() >= kMaxDialStates) {
    // A share of the table goes at once, so that a run of new addresses pays for one pass each.
    const TimePoint now = clock->Now();
    using rank = std::tuple<bool, TimePoint, std::map<std::string, dialState>::iterator>;
    std::vector<rank> cands;
    for (auto it = dialStates.begin(); it != dialStates.end(); ++it) {
      if (inFlightDials.contains(it->first) || peers.contains(it->first)) continue;
      const bool waiting = it->second.nextTry != TimePoint{} && now < it->second.nextTry;
      cands.emplace_back(waiting, waiting ? it->second.nextTry : it->second.lastAttempt, it);
    }
    const size_t n = std::min(cands.size(), std::max<size_t>(1, kMaxDialStates / 16));
    std::nth_element(cands.begin(), cands.begin() + std::ptrdiff_t(n), cands.end(), [](const rank& x, const rank& y) {
      return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
    });
    for (size_t i = 0; i < n; ++i) dialStates.erase(std::get<2>(cands[i]));
  }
  return dialStates[addr];
}

void Node::recordDialFailure(const std::string& addr) {
  if (addrMan) addrMan->MarkDialFailed(addr);
  NodeLock lock(peersMu);
  dialState& st = dialStateOf(addr);
  st.failures++;
  st.lastAttempt = clock->Now();
  st.nextTry = st.lastAttempt + nextDialBackoff(st.failures);
}

void Node::recordDialSuccess(const std::string& addr) {
  if (addrMan) addrMan->MarkAttempt(addr);
  clearDialBackoff(addr);
}

void Node::clearDialBackoff(const std::string& addr) {
  NodeLock lock(peersMu);
  dialState& st = dialStateOf(addr);
  st.failures = 0;
  st.lastAttempt = st.lastSuccess = clock->Now();
  st.nextTry = TimePoint{};
}

void Node::recordDialConnected(const std::string& addr) {
  if (addrMan) addrMan->MarkAttempt(addr);
  NodeLock lock(peersMu);
  dialStateOf(addr).lastAttempt = clock->Now();
}

void Node::noteServedBlock(const std::string& addr) {
  NodeLock lock(peersMu);
  auto it = dialStates.find(addr);
  if (it == dialStates.end() || it->second.unserving == 0) return;
  it->second.unserving = 0;
  // The wait it was given for serving nothing is over: it serves.
  if (it->second.failures == 0) it->second.nextTry = TimePoint{};
}

void Node::recordDialWithoutHandshake(const std::string& addr) {
  {
    NodeLock lock(peersMu);
    // Not dialled by dialAndHandle (a relay stream, a test's link), or closed by Stop.
    if (stopping_ || !dialStates.contains(addr)) return;
  }
  recordDialFailure(addr);
  dropLearntAddr(addr);
}

void Node::recordAddrSuccess(const std::string& addr) {
  recordDialSuccess(addr);
  forgetLearntAddr(addr);
  if (addrMan) addrMan->MarkSuccess(addr);
}

// ---- dialing ----

Status Node::dialAndHandle(const std::string& addr) { return dialAndHandle(addr, kDialTimeout); }

Status Node::dialAndHandle(const std::string& rawAddr, std::chrono::nanoseconds timeout, bool* dialled) {
  if (dialled != nullptr) *dialled = false;
  const std::string addr(TrimSpace(rawAddr));
  if (addr.empty()) return Ok();
  if (isSelfAddr(addr)) {
    logDialSkip("self", addr);
    return Ok();
  }
  if (auto [ok, until] = canDialNow(addr); !ok) {
    logDialSkip("backoff", addr,
                " until=" + FormatRFC3339(
                                std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count()));
    return Ok();
  }
  const char* skip = nullptr;
  {
    NodeLock lock(peersMu);
    if (inFlightDials.contains(addr)) {
      skip = "inflight";
    } else if (peers.contains(addr)) {
      skip = "already-connected";
    }
    if (skip == nullptr) inFlightDials.insert(addr);
  }
  if (skip != nullptr) {
    logDialSkip(skip, addr);
    return Ok();
  }
  auto done = [&] {
    NodeLock lock(peersMu);
    inFlightDials.erase(addr);
  };
  console::Linef("dial tcp start addr=%s", addr);
  if (dialled != nullptr) *dialled = true;
  auto c = net::Dial(addr, timeout);
  if (!c) {
    recordDialFailure(addr);
    dropLearntAddr(addr);
    console::Linef("dial tcp failed addr=%s err=%v", addr, c.error());
    done();
    return Fail(c.error());
  }
  // The backoff is cleared by the handshake, not by the connect: an address that takes the
  // connection and then never completes a handshake backs off like one that refuses it.
  recordDialConnected(addr);
  // A seed or connect-only peer written as a host name is known from here on by the address the
  // name led to (the handler tells trusted peers apart before the first frame).
  if (!net::ParseIP(hostOfAddr(addr)) && isTrustedSeedPeer(addr)) {
    noteTrustedNameAddr(remoteIPOf((*c)->RemoteAddr()));
  }
  console::Linef("dial tcp ok addr=%s local=%s", addr, (*c)->LocalAddr());
  serve(std::move(*c), false);
  done();
  return Ok();
}

// ---- candidates ----

std::vector<std::string> Node::expandSeeds() {
  if (!Resolver) Resolver = SystemResolver();
  return expandSeedList(Seeds, Params != nullptr ? Params->DefaultPort : 0, *Resolver, 0);
}

std::vector<std::string> Node::expandDNSSeeds() {
  NodeLock lock(dnsMu);
  const TimePoint now = clock->Now();
  if (!dnsSeedCache.empty() && (dnsSeedNextQuery == TimePoint{} || now < dnsSeedNextQuery)) return dnsSeedCache;
  dnsSeedNextQuery = now + kDNSSeedCacheLife;
  if (!Resolver) Resolver = SystemResolver();
  dnsSeedCache = expandSeedList(DNSSeeds, Params != nullptr ? Params->DefaultPort : 0, *Resolver, kMaxDNSSeedCandidates);
  return dnsSeedCache;
}

std::vector<std::string> Node::bootstrapCandidates(int limit, bool withUnproven) {
  std::vector<std::string> out;
  if (limit <= 0) return out;
  const size_t want = size_t(limit);
  std::set<std::string> seen, connected;
  if (!withUnproven) {
    NodeLock lock(peersMu);
    for (const auto& [a, c] : peers) connected.insert(a);
  }
  auto take = [&](const std::vector<std::string>& src) {
    for (const auto& raw : src) {
      if (out.size() >= want) return;
      std::string a(TrimSpace(raw));
      if (a.empty() || !isDialableIPPort(a) || isSelfAddr(a) || seen.contains(a)) continue;
      // Unproven ones only when connected already (the dialler passes over these).
      if (!withUnproven && !connected.contains(a) && isUnprovenAddr(a)) continue;
      seen.insert(a);
      out.push_back(std::move(a));
    }
  };
  if (addrMan) {
    take(addrMan->GetGoodPeers(limit));
    // Unproven announcements by sender's group first, so that no sender can crowd out another's
    // (and with it the honest addresses) by the number of addresses it announces.
    if (withUnproven && out.size() < want) take(learntCandidates(limit));
    if (out.size() < want) take(addrMan->GetRandomPeers(limit));
  }
  if (out.size() < want) take(refreshSeedManifest());
  if (out.size() < want) take(expandSeeds());
  if (out.size() < want && !DNSSeeds.empty()) take(expandDNSSeeds());
  return out;
}

Status Node::dialRelayPeers(int limit) {
  if (limit <= 0) return Ok();
  std::vector<std::string> cands = bootstrapCandidates(kRelayCandidateFactor * limit, false);
  Status last = Ok();
  int dialled = 0;
  const Context& stop = StopCh();
  for (const auto& c : cands) {
    if (dialled >= limit || outboundPeerCount() >= MinPeers) break;
    // A peer already connected is no new peer: it must not use up a dial the missing peers need
    // (the address book's good peers, first among the candidates, are mostly the connected ones).
    // One that connects between this test and the dial is skipped there: the peer count it adds ends
    // the round when it was the last missing.
    bool connected = false;
    {
      NodeLock lock(peersMu);
      connected = peers.contains(c);
    }
    if (connected) {
      logDialSkip("already-connected", c);
      continue;
    }
    if (isUnprovenAddr(c)) continue;  // dialled apart (dialUnprovenAddrs)
    // A candidate skipped (in back-off, a judged peer within its distrust) is no dial: the round
    // goes on to the next, or candidates listed first that all wait would end it with none made.
    bool made = false;
    Status st = dialAndHandle(c, kDialTimeout, &made);
    if (!made) continue;
    if (!st) {
      last = st;
      continue;
    }
    dialled++;
    if (stop.WaitFor(kPauseAfterDial)) break;
  }
  return last;
}

// ---- the tasks ----

void Node::maintainPeers(const Context& stop) {
  std::chrono::seconds wait(1);
  for (;;) {
    if (stop.WaitFor(kMaintainPeriod)) return;
    // Seeds written as host names are looked up here, off every connection's path; in connect-only
    // mode the one peer is known by its dial (dialAndHandle).
    if (!manualConnectMode()) refreshTrustedNames();
    if (peerMaintenancePass(stop)) {
      wait = std::chrono::seconds(1);
      continue;
    }
    if (stop.Done()) return;
    if (wait < kMaxIdleWait) wait *= 2;
    // Ends at once on the stop signal, so stopping the node never waits out the back-off.
    if (stop.WaitFor(wait)) return;
  }
}

bool Node::peerMaintenancePass(const Context& stop) {
  expireUnprovenAddrs();
  if (manualConnectMode()) {
    // Only the configured peer counts: peers that dialled in do not stand in for it, or a node
    // whose upstream restarted would stay cut off from it (and from its blocks) for as long as a
    // node downstream stays connected.
    if (outboundPeerCount() == 0) (void)dialAndHandle(ConnectAddr);
    return true;
  }
  // Outbound places are kept apart from inbound ones: the node always dials MinPeers peers of its
  // own choosing, however many peers dialled in (any one host can fill the inbound side).
  const int need = MinPeers - outboundPeerCount();
  if (need > 0 && PeerCount() > 0) maybeRequestAddrs();
  if (need <= 0) return true;
  // Unproven announcements are dialled a few at a time on threads of their own, with a short
  // time-out: a flood of addresses whose dials hang cannot hold up the dials below, nor the
  // addresses of another sender's group.
  dialUnprovenAddrs();
  std::vector<std::string> cands = bootstrapCandidates(kCandidatesPerPass, false);
  SecureShuffle(cands);
  const int maxThisRound = std::min(need, kShuffledDialsPerPass);
  int dials = 0;
  for (const auto& c : cands) {
    if (outboundPeerCount() >= MinPeers || dials >= maxThisRound) break;
    const std::string group = netGroupKey(c);
    if (!group.empty()) {
      bool taken = false;
      NodeLock lock(peersMu);
      for (const auto& [addr, inbound] : peerInbound) {
        if (!inbound && netGroupKey(addr) == group) {
          taken = true;
          break;
        }
      }
      if (taken) continue;
    }
    if (isUnprovenAddr(c)) continue;
    bool made = false;
    Status st = dialAndHandle(c, kDialTimeout, &made);
    if (!made) continue;  // a skip is no dial (as in dialRelayPeers)
    if (stop.WaitFor(kPauseAfterDial)) return true;
    if (st) dials++;
  }
  if (outboundPeerCount() < MinPeers) (void)dialRelayPeers(MinPeers - outboundPeerCount());
  return outboundPeerCount() >= MinPeers || !cands.empty();
}

void Node::rebalanceOutboundPeers() {
  struct peerInfo {
    std::string addr;
    std::string group;
    std::shared_ptr<net::Conn> conn;
  };
  std::vector<peerInfo> outbound;
  {
    NodeLock lock(peersMu);
    for (const auto& [addr, conn] : peers) {
      auto in = peerInbound.find(addr);
      if (in != peerInbound.end() && in->second) continue;
      outbound.push_back({addr, netGroupKey(addr), conn});
    }
  }
  if (outbound.size() <= size_t(std::max(MinPeers, 0)) || outbound.size() < 2) return;
  std::map<std::string, std::vector<const peerInfo*>> groups;
  for (const auto& p : outbound) groups[p.group].push_back(&p);
  for (const auto& [key, members] : groups) {
    if (key.empty() || members.size() < 2) continue;
    for (size_t i = 1; i < members.size(); i++) {
      if (outboundPeerCount() <= MinPeers) return;
      console::Linef("peer self-heal drop remote=%s reason=group-dup", members[i]->addr);
      members[i]->conn->Close();
    }
  }
}

}  // namespace kwo::p2p
