// Relay client maintenance: keeps a few gateway sessions, replaces clearly worse ones, backs off
// failing URLs and turns every stream a gateway bridges to this node into an end-to-end encrypted
// inbound peer. Every wait (dial, ping, close, handshake) runs with relayMu released.
#include <algorithm>

#include "base/console.h"
#include "base/hex.h"
#include "base/strings.h"
#include "p2p/node.h"
#include "p2p/relay_client.h"
#include "p2p/relay_identity.h"
#include "relay/e2e.h"
#include "relay/mux.h"

namespace kwo::p2p {
namespace {

using namespace std::chrono_literals;

// Keeps up to RelayMaxActive gateway sessions (3 if unset) and serves the peers that arrive
// through them. A pass of maintainRelay measures the sessions, trims them, may drop the worst for
// a better candidate, and then dials at most one new URL. Each new session gets its own accept
// task, which hands every stream to a handshake task and removes the session when accepting fails.
// Sessions, round trips, failure counts and retry times are guarded by relayMu, and methods ending
// in Locked expect the caller to hold it.
constexpr auto kNoRTTScore = 1500ms;
constexpr auto kFailPenalty = 750ms;
// Caps the failure part of a score at 12 times 750 ms, which is 9 s.
constexpr int kMaxFailPenalties = 12;
constexpr auto kConnectedBonus = 150ms;
constexpr auto kTrimSlack = 1200ms;
constexpr auto kTrimCooldown = 15s;
constexpr auto kCutoverCooldown = 10s;
constexpr auto kRelayDialTimeout = 10s;
constexpr auto kPostDialPingTimeout = 2s;
// Used only for choosing the session to show; scoring uses kNoRTTScore for an unmeasured URL.
constexpr auto kStatusNoRTT = 999ms;

}  // namespace

// Numbers are given after blank hosts are dropped, starting at 1, and only to hosts that have no
// name yet. A host listed twice therefore keeps its first number.
void Node::SetRelayBootstrapHosts(const std::vector<std::string>& hosts) {
  RelayBootstrapHosts.clear();
  for (const auto& h : hosts) {
    if (auto t = TrimSpace(h); !t.empty()) RelayBootstrapHosts.emplace_back(t);
  }
  for (size_t i = 0; i < RelayBootstrapHosts.size(); ++i) {
    auto& name = relayNameByHost[RelayBootstrapHosts[i]];
    if (name.empty()) name = Sprintf("KWO-Gateway%d", int(i + 1));
  }
}

// A lower score is better. A connected URL with a round trip of 100 ms and two failures scores 100
// + 1500 - 150 = 1450 ms. Time left before the next allowed try is added in full, so a URL with 10
// s to wait ranks behind most that are ready.
std::chrono::nanoseconds Node::relayScoreLocked(const std::string& url) {
  std::chrono::nanoseconds s = kNoRTTScore;
  if (auto it = RelayRTT.find(url); it != RelayRTT.end() && it->second > 0ns) s = it->second;
  if (auto it = relayFail.find(url); it != relayFail.end() && it->second > 0) {
    s += kFailPenalty * std::min(it->second, kMaxFailPenalties);
  }
  if (auto it = relayNextTry.find(url); it != relayNextTry.end()) {
    const auto now = clock->Now();
    if (it->second > now) s += std::chrono::duration_cast<std::chrono::nanoseconds>(it->second - now);
  }
  // The bonus favours sessions already open, which avoids needless switching. It is taken off only
  // when the score is larger than it, so the result stays above zero.
  if (RelayClients.count(url) && s > kConnectedBonus) s -= kConnectedBonus;
  return s;
}

std::vector<std::string> Node::rankedRelayURLsLocked(const std::vector<std::string>& urls) {
  auto out = uniqueURLs(urls);
  std::vector<std::pair<std::chrono::nanoseconds, std::string>> scored;
  scored.reserve(out.size());
  // Each score is computed once, so the moving clock cannot change the order during the sort.
  // std::move only casts here; the string is moved inside emplace_back, after the score has been
  // read from it.
  for (auto& u : out) scored.emplace_back(relayScoreLocked(u), std::move(u));
  // Pairs compare by score first and then by URL, so equal scores come out in alphabetical order.
  std::stable_sort(scored.begin(), scored.end());
  out.clear();
  for (auto& [s, u] : scored) out.push_back(std::move(u));
  return out;
}

void Node::relayBackoffLocked(const std::string& url) {
  int fails = ++relayFail[url];
  // The wait doubles with each failure: 2 s after the first, 4 s after the second, 32 s after the
  // fifth, and 60 s from the sixth on. Limiting the shift to 6 keeps it in range however high the
  // count grows.
  auto wait = std::min<std::chrono::nanoseconds>(std::chrono::seconds(int64_t(1) << std::min(fails, 6)), 60s);
  relayNextTry[url] = clock->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
}

// Returns true only if there was a session to close. A cooldown of zero or less leaves the stored
// retry time alone, and an empty reason prints nothing.
bool Node::closeRelayURL(const std::string& url, std::chrono::nanoseconds cooldown, const std::string& reason) {
  std::shared_ptr<RelayClient> rc;
  {
    NodeLock lock(relayMu);
    auto it = RelayClients.find(url);
    if (it == RelayClients.end()) return false;
    rc = it->second;
    // The entry goes before the session is closed. When Accept then fails, acceptRelayStreamsFor
    // no longer finds its session here and adds no failure on top of the cooldown.
    RelayClients.erase(it);
    RelayRTT.erase(url);
    if (cooldown > 0ns) {
      relayNextTry[url] = clock->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(cooldown);
    }
  }
  if (rc && rc->c) rc->c->Close();
  if (!reason.empty()) {
    console::Linef("relay cutover url=%s reason=%s cooldown=%s\n", url, reason, FormatDuration(cooldown));
  }
  return true;
}

void Node::trimRelayClients() {
  std::vector<std::string> closeList;
  {
    NodeLock lock(relayMu);
    std::vector<std::string> connected;
    for (const auto& [u, c] : RelayClients) connected.push_back(u);
    auto ranked = rankedRelayURLsLocked(connected);
    const size_t maxActive = RelayMaxActive > 0 ? size_t(RelayMaxActive) : 3;
    const auto margin = RelayCutoverMargin > 0ns ? RelayCutoverMargin : 250ms;
    // Everything ranked past the limit is closed, however good its score.
    for (size_t i = maxActive; i < ranked.size(); ++i) closeList.push_back(ranked[i]);
    if (ranked.size() >= 2) {
      const auto best = relayScoreLocked(ranked[0]);
      for (size_t i = 1; i < ranked.size(); ++i) {
        // With the default margin a session must score more than 1450 ms above the best one: if
        // the best has 100 ms, those above 1550 ms go. The wide gap keeps ordinary swings in round
        // trip from closing sessions.
        if (relayScoreLocked(ranked[i]) > best + margin + kTrimSlack) closeList.push_back(ranked[i]);
      }
    }
  }
  // A session can be listed both for its rank and for its score; the set closes it once.
  std::set<std::string> closed;
  for (const auto& u : closeList) {
    if (closed.insert(u).second) (void)closeRelayURL(u, kTrimCooldown, "autotrim");  // gone either way
  }
}

bool Node::maybeCutoverRelay(const std::vector<std::string>& candidates) {
  std::string worst;
  {
    NodeLock lock(relayMu);
    const size_t maxActive = RelayMaxActive > 0 ? size_t(RelayMaxActive) : 3;
    // Below the limit there is room for a new session, so none has to be given up.
    if (RelayClients.size() < maxActive) return false;
    const auto margin = RelayCutoverMargin > 0ns ? RelayCutoverMargin : 250ms;
    std::vector<std::string> connected;
    for (const auto& [u, c] : RelayClients) connected.push_back(u);
    auto active = rankedRelayURLsLocked(connected);
    const auto now = clock->Now();
    std::string best;
    for (const auto& u : rankedRelayURLsLocked(candidates)) {
      if (u.empty()) return false;
      if (RelayClients.count(u)) continue;
      // A URL still waiting out a backoff or cooldown could not be dialled in this pass, so giving
      // up a session for it would gain nothing.
      if (auto it = relayNextTry.find(u); it != relayNextTry.end() && it->second > now) continue;
      best = u;
      break;
    }
    if (best.empty() || active.empty()) return false;
    worst = active.back();
    // An unconnected candidate with no stored round trip and no failures scores 1500 ms, so with
    // the default margin the worst session must score above 1750 ms to be replaced.
    if (!(relayScoreLocked(best) + margin < relayScoreLocked(worst))) return false;
  }
  return closeRelayURL(worst, kCutoverCooldown, "better-candidate");
}

void Node::maintainRelay() {
  {
    NodeLock lock(relayMu);
    if (RelayURLs.empty() || !RelayIdent) return;
    // Bookkeeping of URLs that are neither candidates nor connected would only grow.
    std::set<std::string> live(RelayURLs.begin(), RelayURLs.end());
    for (const auto& [u, c] : RelayClients) live.insert(u);
    std::erase_if(relayFail, [&](const auto& kv) { return !live.count(kv.first); });
    std::erase_if(relayNextTry, [&](const auto& kv) { return !live.count(kv.first); });
  }
  // Measuring comes first, because trimming and the ranking below both use the stored round trips.
  refreshRelayPerf();
  trimRelayClients();
  std::vector<std::string> candidates;
  {
    NodeLock lock(relayMu);
    candidates = rankedRelayURLsLocked(RelayURLs);
  }
  // After a cutover a place is free, so the limit check is skipped. The URL just closed is not
  // dialled again at once, since its cooldown is checked in the loop.
  if (!maybeCutoverRelay(candidates)) {
    NodeLock lock(relayMu);
    const size_t maxActive = RelayMaxActive > 0 ? size_t(RelayMaxActive) : 3;
    if (RelayClients.size() >= maxActive) return;
  }
  const uint32_t magic = Params ? Params->Magic : 0;
  for (const auto& u : candidates) {
    if (TrimSpace(u).empty()) continue;
    {
      // The candidates were ranked earlier and the lock has been released since, so connection and
      // retry time are checked again for each URL.
      NodeLock lock(relayMu);
      if (RelayClients.count(u)) continue;
      if (auto it = relayNextTry.find(u); it != relayNextTry.end() && it->second > clock->Now()) continue;
    }
    relay::DialOptions opts;
    opts.Timeout = kRelayDialTimeout;
    opts.InsecureSkipVerify = RelayInsecureSkipVerify;
    auto c = relay::DialWithOptions(u, RelayIdent.get(), magic, opts);
    if (!c) {
      console::Linef("relay dial failed url=%s err=%v\n", u, c.error().message());
      NodeLock lock(relayMu);
      relayBackoffLocked(u);
      continue;
    }
    auto rc = std::make_shared<RelayClient>(std::move(*c));
    {
      NodeLock lock(relayMu);
      // The session is stored before the stop signal is checked. Whichever comes first, either
      // closeAllRelayClients finds it in the map or the check below closes it.
      RelayClients[u] = rc;
      relayFail[u] = 0;
      relayNextTry.erase(u);
    }
    if (tasks_.StopSignal().Done()) {  // the stop task may have closed the others already
      rc->c->Close();
      return;
    }
    console::Linef("relay connected url=%s\n", u);
    if (!tasks_.Start("relay-accept", [this, u, rc](const Context&) { acceptRelayStreamsFor(u, rc); })) {
      rc->c->Close();  // stopping
      return;
    }
    (void)tasks_.Start("relay-learn", [this, u, rc](const Context&) { learnGatewaysFromRelay(u, rc); });
    if (auto rtt = rc->c->Ping(kPostDialPingTimeout)) {
      NodeLock lock(relayMu);
      RelayRTT[u] = *rtt;
      // The new round trip may change the order, so the candidate list is stored again in ranked
      // form.
      RelayURLs = rankedRelayURLsLocked(RelayURLs);
    }
    return;  // one new session per pass
  }
}

void Node::acceptRelayStreamsFor(const std::string& url, const std::shared_ptr<RelayClient>& client) {
  const Context& stop = tasks_.StopSignal();
  const uint32_t magic = Params ? Params->Magic : 0;
  while (!stop.Done()) {
    auto acc = client->c->Accept();
    if (!acc) {
      bool mine = false;
      {
        NodeLock lock(relayMu);
        auto it = RelayClients.find(url);
        // Compares the session itself, not just the URL: if it was replaced under the same URL,
        // this loop must neither remove the newer session nor count a failure against it.
        if (it != RelayClients.end() && it->second == client) {
          mine = true;
          RelayClients.erase(it);
          RelayRTT.erase(url);
          relayBackoffLocked(url);
        }
      }
      if (mine) client->c->Close();
      return;
    }
    std::shared_ptr<relay::Stream> st = acc->Conn;
    // Each handshake runs on its own thread so that a silent stream never holds up the next
    // peer; the count per session bounds what a flood of open requests can cost.
    if (client->handshakes.fetch_add(1) >= kMaxRelayHandshakes) {
      client->handshakes.fetch_sub(1);
      st->Close();
      continue;
    }
    const Hash32 source = acc->Source;
    bool started = tasks_.Start("relay-handshake", [this, st, source, magic, client](const Context&) {
      // Gives the place back on every way out of the task, including a failed handshake, and not
      // before serve has returned. The captured client keeps the counter alive until then.
      struct release {
        RelayClient& rc;
        ~release() { rc.handshakes.fetch_sub(1); }
      } guard{*client};
      std::unique_ptr<net::Conn> raw = std::make_unique<relay::NamedConn>(st, "relay", "relay");
      auto sec = relay::SecureWrap(std::move(raw), /*initiator=*/false, RelayIdent.get(), NodeID, source, magic);
      if (!sec) {
        st->Close();
        return;
      }
      // The peer is named after the first 6 bytes of its source id, which gives 12 hex digits
      // after "relay:".
      const std::string remote = "relay:" + HexEncode(ByteSpan(source.data(), 6));
      std::unique_ptr<net::Conn> named =
          std::make_unique<relay::NamedConn>(std::shared_ptr<net::Conn>(std::move(*sec)), remote, "relay");
      (void)serve(std::move(named), /*inbound=*/true);  // closed by serve when stopping
    });
    // The task never ran, so its guard cannot return the place; it is done here.
    if (!started) {
      client->handshakes.fetch_sub(1);
      st->Close();
      return;
    }
  }
}

// Shows the session with the shortest round trip, by its gateway name if one is stored and by its
// URL otherwise. An unmeasured session counts as 999 ms, so it ranks ahead of one measured at 1200
// ms.
Node::RelayStatusView Node::RelayStatus() {
  NodeLock lock(relayMu);
  if (RelayClients.empty()) return {};
  std::string best;
  std::chrono::nanoseconds bestRTT{};
  for (const auto& [u, c] : RelayClients) {
    auto it = RelayRTT.find(u);
    std::chrono::nanoseconds rtt = (it == RelayRTT.end() || it->second <= 0ns) ? kStatusNoRTT : it->second;
    if (best.empty() || rtt < bestRTT) {
      best = u;
      bestRTT = rtt;
    }
  }
  std::string shown = best;
  if (auto host = relayURLHostName(best); !host.empty()) {
    if (auto it = relayNameByHost.find(host); it != relayNameByHost.end() && !TrimSpace(it->second).empty()) {
      shown = it->second;
    }
  }
  return {true, shown, 0, true};
}

// While sessions are open, only their URLs are returned, in map order and not by rank; with none
// open, the whole candidate list is.
std::vector<std::string> Node::RelayGatewayURLs() {
  NodeLock lock(relayMu);
  if (RelayClients.empty()) return RelayURLs;
  std::vector<std::string> out;
  for (const auto& [u, c] : RelayClients) out.push_back(u);
  return out;
}

// Closes from a copy, so relayMu is free while Close runs. The entries are not erased here; each
// accept loop removes its own when Accept fails.
void Node::closeAllRelayClients() {
  std::map<std::string, std::shared_ptr<RelayClient>> all;
  {
    NodeLock lock(relayMu);
    all = RelayClients;
  }
  for (auto& [u, rc] : all) {
    if (rc && rc->c) rc->c->Close();
  }
}

}  // namespace kwo::p2p
