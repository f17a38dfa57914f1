// Relay gateway discovery: the candidate URL list, its ranking by probes, the gateway cache file
// and the hosts learned from signed gateway maps. relayMu is never held across a probe, a ping or
// a directory request.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <mutex>
#include <thread>

#include "base/atomic_file.h"
#include "base/console.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "net/addr.h"
#include "net/tcp.h"
#include "p2p/node.h"
#include "p2p/relay_client.h"
#include "p2p/relay_identity.h"
#include "p2p/seed_manifest.h"

namespace kwo::p2p {
namespace {

using namespace std::chrono_literals;

// Turns gateway host names into a ranked list of relay URLs and keeps what it learns on disk. At
// start the operator's hosts and the cached ones are pinned, expanded to URLs, probed in parallel
// and stored in RelayURLs, unless that list is already filled. Later, each connected gateway's
// directory can add hosts and names, which are written back to the cache. The name table, the
// pinned and learned hosts, the sessions and their round trips are shared with relay maintenance
// through relayMu, so slow work uses copies taken under the lock and checks the state again
// afterwards.
constexpr auto kDefaultProbeTimeout = 1500ms;
constexpr auto kTCPProbeTimeout = 300ms;
constexpr auto kPerfPingTimeout = 2s;
constexpr size_t kWSProbesAtOnce = 8;
constexpr size_t kTCPProbesAtOnce = 16;

// A result starts as a failure and becomes a success only when a probe sets ok, so an early return
// needs no clean-up. rtt means something only with ok set, and only the WebSocket probe fills err.
struct probeResult {
  std::string url;
  std::chrono::nanoseconds rtt{0};
  bool ok = false;
  std::string err;
};

// Runs probe on every URL, at most limit at a time; the results in the order the probes finished.
std::vector<probeResult> runProbes(const std::vector<std::string>& urls, size_t limit,
                                   const std::function<probeResult(const std::string&)>& probe) {
  // Each URL gets its own thread, but the launching loop waits while limit probes are running:
  // with a limit of 8, the ninth thread starts once one of the first eight has finished. limit
  // must be at least 1, or the wait never ends. probe runs on several threads at once, so it must
  // not change shared state without a lock.
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  std::vector<probeResult> done;
  std::vector<std::thread> threads;
  threads.reserve(urls.size());
  for (const auto& u : urls) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return running < limit; });
      // The slot is taken here, before the thread exists; counting inside the thread would let the
      // loop start too many.
      ++running;
    }
    // The URL is copied, while the mutex, the counter and the results are captured by reference;
    // that holds because every thread is joined before this function returns.
    threads.emplace_back([&, u] {
      probeResult r = probe(u);
      std::lock_guard lk(mu);
      done.push_back(std::move(r));
      --running;
      cv.notify_all();
    });
  }
  for (auto& t : threads) t.join();
  return done;
}

// Successes by time (shortest first), then failures in the order given.
std::vector<std::string> orderResults(std::vector<probeResult> ok, const std::vector<probeResult>& failed) {
  // The stable sort leaves equal times in the order they came in.
  std::stable_sort(ok.begin(), ok.end(), [](const probeResult& a, const probeResult& b) { return a.rtt < b.rtt; });
  std::vector<std::string> out;
  for (const auto& r : ok) out.push_back(r.url);
  for (const auto& r : failed) out.push_back(r.url);
  // The first copy of a URL is kept, so one that both succeeded and failed stays at its place
  // among the successes.
  return uniqueURLs(out);
}

// The authority of a URL ("host:port", "[::1]:8441", "host"); empty without "://".
std::string_view urlAuthority(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos || p == 0) return {};
  std::string_view rest = url.substr(p + 3);
  // The path, query and fragment go first, so that an '@' inside them is not taken for the end of
  // the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

// A member by its name in any letter case; of repeats the last one.
const nlohmann::json* memberCI(const nlohmann::json& obj, std::string_view key) {
  // key must be given in lower case, since only the member's own name is lowered before comparing.
  // The pointer returned points into obj; null means there is no such member.
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (ToLowerASCII(it.key()) == key) found = &it.value();
  }
  return found;
}

// An empty file gives an empty string, while a file that cannot be opened or read gives nullopt.
std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

}  // namespace

// Keeps the first copy of each entry and the order given, which matters because callers pass lists
// already ranked. Only surrounding space is ignored: two URLs that differ in letter case both
// stay.
std::vector<std::string> uniqueURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : urls) {
    std::string u(TrimSpace(raw));
    if (u.empty() || !seen.insert(u).second) continue;
    out.push_back(std::move(u));
  }
  return out;
}

std::string relayURLHostName(std::string_view url) {
  std::string_view a = urlAuthority(url);
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    return close == std::string_view::npos ? std::string() : std::string(TrimSpace(a.substr(1, close - 1)));
  }
  if (size_t colon = a.find(':'); colon != std::string_view::npos) a = a.substr(0, colon);
  return std::string(TrimSpace(a));
}

// Reads both shapes of the cache: "gateways" entries with a host and an optional name, and plain
// "urls", from which only the host is kept. Null counts as absent. Repeated hosts are not removed
// here; expandRelayHostsToURLs skips them later.
std::vector<relayGatewayCacheEntry> parseRelayGatewayCache(std::string_view text) {
  nlohmann::json doc = json::ReadBoundedOrDiscarded<nlohmann::json>(text);
  if (doc.is_discarded() || !doc.is_object()) return {};
  std::vector<relayGatewayCacheEntry> out;
  std::vector<relayGatewayCacheEntry> fromURLs;
  // A member of the wrong type makes the whole file unreadable, as a typed decoder would.
  if (const nlohmann::json* gws = memberCI(doc, "gateways");
      gws && !gws->is_null()) {
    if (!gws->is_array()) return {};
    for (const auto& g : *gws) {
      if (g.is_null()) continue;
      if (!g.is_object()) return {};
      std::string name, host;
      // Handles both fields by the same rule: a missing or null one leaves the string empty, and
      // any other non-string value rejects the file.
      for (auto [key, dst] : {std::pair{"name", &name}, std::pair{"host", &host}}) {
        const auto* v = memberCI(g, key);
        if (!v || v->is_null()) continue;
        if (!v->is_string()) return {};
        *dst = v->get<std::string>();
      }
      host = std::string(TrimSpace(host));
      if (host.empty()) continue;
      out.push_back({std::string(TrimSpace(name)), host});
    }
  }
  if (const nlohmann::json* urls = memberCI(doc, "urls");
      urls && !urls->is_null()) {
    if (!urls->is_array()) return {};
    for (const auto& u : *urls) {
      if (u.is_null()) continue;
      if (!u.is_string()) return {};
      std::string host = relayURLHostName(u.get<std::string>());
      if (!host.empty()) fromURLs.push_back({"", host});
    }
  }
  // Hosts from "gateways" come before those from "urls", whatever their order in the file.
  out.insert(out.end(), fromURLs.begin(), fromURLs.end());
  return out;
}

void Node::SetTrustedGatewayKeys(const std::vector<std::string>& hexKeys) {
  relayTrustedGatewayKeys = parseSeedManifestPubKeys(hexKeys);
}

// A blank directory leaves relayCachePath as it is; while that path is blank, loading gives no
// entries and saving does nothing.
void Node::SetDataDirForRelayCache(const std::string& dataDir) {
  if (TrimSpace(dataDir).empty()) return;
  initRelayGatewayDiscovery(dataDir);
}

void Node::initRelayGatewayDiscovery(const std::string& dataDir) {
  namespace fs = std::filesystem;
  // The network name is part of the path, so networks sharing a data directory keep separate
  // gateway caches.
  relayCachePath = (fs::path(dataDir) / (Params ? Params->Net : std::string()) / "gateway_cache.json").string();
  auto entries = loadRelayGatewayCacheEntries();
  std::vector<std::string> hosts;
  for (const auto& h : RelayBootstrapHosts) {
    if (auto t = TrimSpace(h); !t.empty()) hosts.emplace_back(t);
  }
  {
    NodeLock lock(relayMu);
    for (const auto& e : entries) {
      // A name from the cache replaces one already stored for the same host; entries without a
      // name change nothing.
      if (!e.Host.empty() && !e.Name.empty()) relayNameByHost[e.Host] = e.Name;
    }
    // What the operator gave and what was cached before this start is never pushed out by
    // hosts that gateways announce later.
    for (const auto& h : hosts) relayPinnedHosts.insert(h);
    for (const auto& e : entries) relayPinnedHosts.insert(e.Host);
    for (const auto& u : RelayURLs) {
      if (auto h = relayURLHostName(u); !h.empty()) relayPinnedHosts.insert(h);
    }
    // A list that is already filled is neither probed nor replaced. The return comes after the
    // names and pins are stored, since status display and learning need them in either case.
    if (!RelayURLs.empty()) return;
  }
  // Cached hosts follow the operator's, so a host present in both keeps its earlier place when
  // repeats are dropped.
  for (const auto& e : entries) hosts.push_back(e.Host);
  auto ranked = rankRelayURLsByWSProbe(uniqueURLs(expandRelayHostsToURLs(hosts)), kDefaultProbeTimeout);
  RelayURLs = ranked;
  if (ranked.empty()) return;
  std::vector<std::string> top(ranked.begin(), ranked.begin() + std::min<size_t>(5, ranked.size()));
  console::Linef("relay candidates (top): %s\n", joinComma(top));
}

// With RelayPrefer443 set and ports 8441 to 8442, one host gives six URLs: wss without a port, wss
// on both ports, then the same three with ws. Blank and repeated hosts are skipped.
std::vector<std::string> Node::expandRelayHostsToURLs(const std::vector<std::string>& hosts) const {
  int lo = RelayPortMin > 0 ? RelayPortMin : kDefaultRelayPortMin;
  int hi = RelayPortMax > 0 ? RelayPortMax : kDefaultRelayPortMax;
  // A range given the wrong way round shrinks to its lower port, so each host still gets at least
  // one URL per scheme.
  if (hi < lo) hi = lo;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : hosts) {
    std::string host(TrimSpace(raw));
    if (host.empty() || !seen.insert(host).second) continue;
    for (const char* scheme : {"wss", "ws"}) {
      // Without a written port the scheme's default applies, 443 for wss and 80 for ws. A host
      // that contains a colon gets no such URL.
      if (RelayPrefer443 && host.find(':') == std::string::npos) out.push_back(Sprintf("%s://%s/ws", scheme, host));
      for (int port = lo; port <= hi; ++port) out.push_back(Sprintf("%s://%s:%d/ws", scheme, host, port));
    }
  }
  return out;
}

std::vector<std::string> Node::rankRelayURLsByWSProbe(const std::vector<std::string>& urls,
                                                      std::chrono::nanoseconds timeout) {
  // A relay dial needs the node's identity; without one, the ranking falls back to plain TCP
  // connect times.
  if (!RelayIdent) return rankRelayURLsByTCPProbe(urls, kTCPProbeTimeout);
  if (timeout <= 0ns) timeout = kDefaultProbeTimeout;
  const uint32_t magic = Params ? Params->Magic : 0;
  relay::DialOptions opts;
  opts.Timeout = timeout;
  opts.InsecureSkipVerify = RelayInsecureSkipVerify;
  const relay::Identity* id = RelayIdent.get();
  auto finished = runProbes(urls, kWSProbesAtOnce, [&](const std::string& u) {
    probeResult r;
    r.url = u;
    // The probe opens a full relay session, so a port that accepts connections but does not speak
    // the relay protocol on this network's magic fails here.
    auto c = relay::DialWithOptions(u, id, magic, opts);
    if (!c) {
      r.err = c.error().message();
      return r;
    }
    // The time ranked is that of the ping alone, without the dial. The session is closed before
    // the result is looked at, so a failed ping leaves none open.
    auto rtt = (*c)->Ping(timeout);
    (*c)->Close();
    if (!rtt) {
      r.err = rtt.error().message();
      return r;
    }
    r.ok = true;
    r.rtt = *rtt;
    return r;
  });
  std::vector<probeResult> ok, failed;
  for (auto& r : finished) (r.ok ? ok : failed).push_back(r);
  // Failures are returned in URL order, so that part of the list does not depend on which probe
  // ended first; the log below keeps the order of finishing.
  std::vector<probeResult> failedByURL = failed;
  std::stable_sort(failedByURL.begin(), failedByURL.end(),
                   [](const probeResult& a, const probeResult& b) { return a.url < b.url; });
  std::stable_sort(ok.begin(), ok.end(), [](const probeResult& a, const probeResult& b) { return a.rtt < b.rtt; });
  for (const auto& r : ok) console::Linef("relay probe ok url=%s rtt=%s\n", r.url, FormatDuration(r.rtt));
  for (const auto& r : failed) console::Linef("relay probe failed url=%s err=%v\n", r.url, r.err);
  if (!ok.empty()) console::Linef("relay selected best url=%s rtt=%s\n", ok[0].url, FormatDuration(ok[0].rtt));
  return orderResults(std::move(ok), failedByURL);
}

// Ranks by the time of the whole Dial call. URLs without a host or a written port count as
// failures, and failures keep the order in which their probes finished.
std::vector<std::string> Node::rankRelayURLsByTCPProbe(const std::vector<std::string>& urls,
                                                       std::chrono::nanoseconds timeout) {
  if (timeout <= 0ns) timeout = kTCPProbeTimeout;
  auto finished = runProbes(urls, kTCPProbesAtOnce, [&](const std::string& u) {
    probeResult r;
    r.url = u;
    std::string_view authority = urlAuthority(u);
    if (relayURLHostName(u).empty()) return r;
    auto hp = net::SplitHostPort(authority);
    if (!hp || hp->port.empty()) return r;  // the TCP probe needs the port written out
    auto start = std::chrono::steady_clock::now();
    auto c = net::Dial(authority, timeout);
    if (!c) return r;
    r.rtt = std::chrono::steady_clock::now() - start;
    (*c)->Close();
    r.ok = true;
    return r;
  });
  std::vector<probeResult> ok, failed;
  for (auto& r : finished) (r.ok ? ok : failed).push_back(r);
  return orderResults(std::move(ok), failed);
}

// A missing or unreadable cache is no error: the caller just gets no entries.
std::vector<relayGatewayCacheEntry> Node::loadRelayGatewayCacheEntries() const {
  if (TrimSpace(relayCachePath).empty()) return {};
  auto text = readWholeFile(relayCachePath);
  if (!text) return {};
  return parseRelayGatewayCache(*text);
}

// Rewrites the whole file from entries, so the caller must pass every host that is to be kept.
// Empty names and an empty gateway list are left out, which parseRelayGatewayCache reads back as
// empty.
void Node::saveRelayGatewayCacheEntries(const std::vector<relayGatewayCacheEntry>& entries) const {
  if (TrimSpace(relayCachePath).empty()) return;
  namespace fs = std::filesystem;
  const std::string dir = fs::path(relayCachePath).parent_path().string();
  if (!dir.empty() && !MkdirAll(dir, 0755)) return;  // the learned hosts stay in memory
  json::Value v = json::Value::object();
  v["net"] = Params ? Params->Net : std::string();
  v["updated_at"] = clock->UnixSeconds();
  if (!entries.empty()) {
    json::Value gws = json::Value::array();
    for (const auto& e : entries) {
      json::Value g = json::Value::object();
      if (!e.Name.empty()) g["name"] = e.Name;
      g["host"] = e.Host;
      gws.push_back(std::move(g));
    }
    v["gateways"] = std::move(gws);
  }
  (void)WriteFileAtomic(relayCachePath, json::MarshalIndent(v, "", "  ") + "\n", 0644);  // errors are ignored
}

void Node::learnGatewaysFromRelay(const std::string& url, const std::shared_ptr<RelayClient>& client) {
  (void)url;
  if (!client || !client->c) return;
  relay::DirReply reply;
  if (!client->c->DirectoryEx2(reply)) return;
  const uint32_t magic = Params ? Params->Magic : 0;
  // Taken once, so that all maps of the reply are checked against the same time.
  const auto now = clock->UnixSeconds();
  bool anyNew = false;
  std::vector<relayGatewayCacheEntry> entries;
  std::vector<std::string> expandHosts;
  {
    NodeLock lock(relayMu);
    std::set<std::string> known;
    for (const auto& [host, name] : relayNameByHost) known.insert(host);
    for (const auto& h : RelayBootstrapHosts) {
      if (auto t = TrimSpace(h); !t.empty()) known.insert(std::string(t));
    }
    for (const auto& m : reply.Maps) {
      // A map is checked against the network magic, the trusted keys and the clock before its
      // entries are read; one that fails is skipped and the others still count.
      if (!m.VerifyAt(magic, relay::kDefaultMapSkew, relayTrustedGatewayKeys, now)) continue;
      for (const auto& e : m.Entries) {
        std::string host(TrimSpace(e.Host)), name(TrimSpace(e.Name));
        if (host.empty()) continue;
        // A known host may get a new name here, but the file is written only if the reply also
        // brought a host not yet known.
        if (!name.empty()) relayNameByHost[host] = name;
        if (!known.insert(host).second) continue;
        anyNew = true;
        // Pinned hosts never enter relayLearnedHosts, so the eviction below cannot choose them.
        if (relayPinnedHosts.count(host)) continue;
        relayLearnedHosts.push_back(host);
        // A directory reply may carry a million entries: keep the newest learned hosts only.
        while (relayLearnedHosts.size() > kMaxLearnedGatewayHosts) {
          // The oldest host leaves the name table and known as well, otherwise it would still be
          // saved and expanded below.
          const std::string old = relayLearnedHosts.front();
          relayLearnedHosts.pop_front();
          relayNameByHost.erase(old);
          known.erase(old);
        }
      }
    }
    if (!anyNew) return;
    // The entries are gathered under the lock and written after it is released, so the file access
    // does not hold up other users of relayMu.
    for (const auto& h : known) {
      auto it = relayNameByHost.find(h);
      entries.push_back({it == relayNameByHost.end() ? std::string() : it->second, h});
    }
    // Hosts are expanded and probed only while there is no candidate list; otherwise they are just
    // saved, and a later start reads them from the cache.
    if (RelayURLs.empty()) expandHosts.assign(known.begin(), known.end());
  }
  if (!expandHosts.empty()) {
    // Probing takes seconds; the relay manager keeps running meanwhile, and a list that appeared
    // in the meantime wins.
    auto ranked = rankRelayURLsByWSProbe(uniqueURLs(expandRelayHostsToURLs(expandHosts)), kDefaultProbeTimeout);
    NodeLock lock(relayMu);
    if (RelayURLs.empty()) RelayURLs = std::move(ranked);
  }
  saveRelayGatewayCacheEntries(entries);
}

// Pings the sessions one after another on a copied map; the shared pointers keep a session alive
// even if it is removed meanwhile. A failed ping leaves the last stored round trip in place.
void Node::refreshRelayPerf() {
  std::map<std::string, std::shared_ptr<RelayClient>> clients;
  {
    NodeLock lock(relayMu);
    clients = RelayClients;
  }
  for (const auto& [url, rc] : clients) {
    if (!rc || !rc->c) continue;
    auto rtt = rc->c->Ping(kPerfPingTimeout);
    if (!rtt) continue;
    NodeLock lock(relayMu);
    RelayRTT[url] = *rtt;
  }
}

}  // namespace kwo::p2p
