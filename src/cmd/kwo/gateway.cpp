// kwo gateway and kwo relay. Start-up: options, token, policy overrides, the embedded node and RPC
// server, the listen address, the advertised URL, the gateway record, the state file, then serving
// until the listener fails. There is no orderly stop: the process ends and takes everything along.
#include "cmd/kwo/gateway.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/atomic_file.h"
#include "base/context.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/secret_source.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/flagset.h"
#include "cmd/kwo/cmd_helpers.h"
#include "cmd/kwo/commands.h"
#include "cmd/kwo/genesis_flow.h"
#include "cmd/kwo/mine.h"
#include "cmd/kwo/open_chain.h"
#include "cmd/kwo/rpc_helpers.h"
#include "net/addr.h"
#include "net/tcp.h"
#include "p2p/node.h"
#include "relay/identity.h"
#include "rpc/server.h"
#include "store/store.h"

namespace kwo::cmd {
namespace {

// A fatal start-up error: the line, then the process ends (what was started ends with it).
[[noreturn]] void fail(std::FILE* out, const std::string& line) {
  // The line may go to either stream, as the caller chooses; the exit status is 1 in both cases.
  writeLine(out, line);
  // _Exit does not flush stdio buffers, so all open output streams are flushed first; otherwise
  // the message could be lost when output is redirected.
  std::fflush(nullptr);
  // Skips static destructors and atexit handlers, which would otherwise run while threads of the
  // embedded node or RPC server may still be using the objects.
  std::_Exit(1);
}

// Binds each option to a field of f, so f must live through the parse. relayGatewayArgs keeps a
// parallel list with some defaults of its own: an option added here is known to kwo relay only
// after it is defined and forwarded there too.
void defineGatewayFlags(cli::FlagSet& fs, GatewayFlags& f) {
  fs.StringVar(f.net, "net", "mainnet", "mainnet");
  fs.BoolVar(f.node, "node", true, "run embedded full node");
  // Used with -node=false as well: the gateway identity and, by default, the state file live in
  // this directory.
  fs.StringVar(f.datadir, "datadir", "./gatewaydata", "data dir for embedded node");
  fs.StringVar(f.nodeListen, "node-listen", "0.0.0.0:33444", "embedded node p2p listen addr");
  fs.IntVar(f.minPeers, "minpeers", 32, "embedded node min peers");
  fs.StringVar(f.seeds, "seeds", "", "override seeds (comma-separated host[:port])");
  fs.StringVar(f.genesisURL, "genesis-url", "", "comma-separated genesis JSON urls to try when local genesis is missing");
  fs.BoolVar(f.autoGenesis, "auto-genesis", false, "if genesis is missing, try genesis-url");
  fs.StringVar(f.dbBackend, "db-backend", std::string(store::kRocksDBBackend), "db backend: filekv|rocksdb");
  fs.IntVar(f.dbCacheMB, "db-cache-mb", 512, "rocksdb block cache size in MiB (ignored for filekv)");
  fs.StringVar(f.dbSync, "db-sync", "safe", "rocksdb sync mode: safe|normal|fast (fast is dev-only)");
  fs.StringVar(f.dbPath, "db-path", "", "override db path (advanced)");
  fs.StringVar(f.rpc, "rpc", "", "optional JSON-RPC addr for embedded node");
  fs.StringVar(f.rpcToken, "rpc-token", "", "RPC auth token; if empty, RPC is read-only and loopback-only");
  fs.StringVar(f.rpcTokenFile, "rpc-token-file", "", "read RPC token from file");
  fs.StringVar(f.rpcTokenEnv, "rpc-token-env", "KWO_RPC_TOKEN", "read RPC token from env var when -rpc-token is empty");
  // For the five policy overrides 0 means "not given", so startEmbeddedNode leaves the network's
  // value alone and a real 0 cannot be requested.
  fs.UintVar(f.verifyBudgetMax, "verifybudgetmax", 0, "override VerifyBudgetMax (policy; 0 uses network default)");
  fs.UintVar(f.verifyBudgetRefill, "verifybudgetrefill", 0,
             "override VerifyBudgetRefillPerS (policy; 0 uses derived/default)");
  fs.UintVar(f.ringQuotaPct, "ringquotapct", 0, "override RingQuotaPct (policy; 0 uses network default)");
  fs.UintVar(f.ringCostBase, "ringcostbase", 0, "override RingVerifyCostBase (policy; 0 uses network default)");
  fs.UintVar(f.ringCostUnit, "ringcostunit", 0, "override RingVerifyCostPerMember (policy; 0 uses network default)");
  fs.StringVar(f.listenHost, "listen-host", "0.0.0.0", "gateway listen host when -listen is empty");
  fs.IntVar(f.listenPortMin, "listen-port-min", 8440, "gateway port range min (inclusive)");
  fs.IntVar(f.listenPortMax, "listen-port-max", 8450, "gateway port range max (inclusive)");
  // When this is set, the host and port range above play no part in choosing the listen address.
  fs.StringVar(f.listen, "listen", "", "gateway listen addr (empty: first free port of the range)");
  fs.StringVar(f.wsPath, "ws-path", "/ws", "websocket path");
  fs.IntVar(f.maxStreams, "max-streams", 64, "max streams per session");
  fs.IntVar(f.maxSessPerIP, "max-sess-per-ip", 16, "max sessions per IP");
  fs.IntVar(f.maxSessPerNode, "max-sess-per-node", 2, "max sessions per node id");
  fs.IntVar(f.rateBpsIP, "rate-bps-ip", 2097152, "bytes per second per IP");
  fs.IntVar(f.rateBpsNode, "rate-bps-node", 1048576, "bytes per second per node id");
  fs.BoolVar(f.requireAuth, "require-auth", true, "require signed hello");
  fs.StringVar(f.allowlist, "allowlist", "", "allow-list file of hex node ids");
  fs.StringVar(f.denylist, "denylist", "", "deny-list file of hex node ids");
  fs.UintVar(f.powBits, "powbits", 0, "leading zero bits of hello work (0 disables)");
  fs.StringVar(f.tlsCert, "tls-cert", "", "TLS certificate file (PEM)");
  fs.StringVar(f.tlsKey, "tls-key", "", "TLS key file (PEM)");
  fs.StringVar(f.advertise, "advertise", "", "advertised ws/wss url (empty: derived)");
  fs.StringVar(f.relayName, "relay-name", "", "display name of the automatic map entry");
  fs.StringVar(f.gwBroadcast, "gw-broadcast", "", "signed gateway map: comma-separated name=host pairs");
  fs.StringVar(f.gatewayState, "gateway-state", "", "state file path (empty: <datadir>/gateway_state.json)");
}

// What the embedded node leaves running; it lives until the process ends.
struct embeddedNode {
  // Members are destroyed in reverse order, so the store and chain, to which node and rpc are
  // given raw pointers, must stay declared first. With -node=false all three keep their empty
  // state.
  OpenedChain oc;
  std::unique_ptr<p2p::Node> node;
  std::unique_ptr<rpc::Server> rpc;
};

// Brings the node up in a fixed order: open the store, apply overrides, make sure of a genesis,
// then build and start. Each failure ends the process, so a return means the node has started.
void startEmbeddedNode(embeddedNode& e, const GatewayFlags& f) {
  e.oc = openChain(f.net, f.datadir, f.dbBackend, f.dbCacheMB, f.dbSync, f.dbPath);
  if (!e.oc.ok()) fail(stderr, e.oc.err->message());
  // A reference, not a copy: the overrides below change the very object that EnsureGenesis and the
  // node receive.
  params::ChainParams& p = *e.oc.Params;
  // The comma joins both assignments into one statement, so the if governs the value and its
  // marker together. The marker records that the value came from the operator.
  if (f.verifyBudgetMax != 0) p.VerifyBudgetMax = f.verifyBudgetMax, p.VerifyBudgetMaxOverridden = true;
  if (f.verifyBudgetRefill != 0) p.VerifyBudgetRefillPerS = f.verifyBudgetRefill, p.VerifyBudgetRefillOverridden = true;
  // Narrowing loses nothing here, since cmdGateway has already refused percentages above 100.
  if (f.ringQuotaPct != 0) p.RingQuotaPct = uint32_t(f.ringQuotaPct), p.RingQuotaPctOverridden = true;
  if (f.ringCostBase != 0) p.RingVerifyCostBase = uint32_t(f.ringCostBase), p.RingCostBaseOverridden = true;
  if (f.ringCostUnit != 0) p.RingVerifyCostPerMember = uint32_t(f.ringCostUnit), p.RingCostUnitOverridden = true;

  // Two kinds of failure follow: an error carries its own message, while a false result means that
  // no genesis is present and none was obtained.
  auto has = EnsureGenesis(p, e.oc.Chain.get(), f.datadir, splitCSV(f.genesisURL), f.autoGenesis);
  if (!has) fail(stderr, has.error().message());
  if (!*has) fail(stderr, "genesis missing; provide -genesis-url or run init");

  // Stays empty when -seeds is blank, which tells the node that no override was given.
  std::vector<std::string> seeds;
  if (!TrimSpace(f.seeds).empty()) seeds = splitCSV(f.seeds);
  // The node gets plain pointers to the parameters, store and chain, all held by e.oc, so e must
  // outlive it.
  e.node = p2p::NewNode(&p, e.oc.DB.get(), e.oc.Chain.get(), f.nodeListen, "", seeds, int(f.minPeers));
  // Set before Start, so the running node has its directory from the beginning.
  e.node->SetDataDirForRelayCache(f.datadir);
  if (auto st = e.node->Start(); !st) fail(stderr, st.error().message());
}

}  // namespace

// Reads "name=host" items and silently drops malformed ones: "a=h1,b,=h2,c=" yields the single
// entry a with h1. Input order and duplicates are kept. An empty result makes cmdGateway fall back
// to an automatic entry.
std::vector<relay::GatewayMapEntry> parseGatewayMapPairs(std::string_view text) {
  std::vector<relay::GatewayMapEntry> out;
  for (const std::string& item : splitCSV(text)) {
    // Splits at the first '=', so a further '=' would belong to the host.
    const size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0 || eq == item.size() - 1) continue;
    std::string name(TrimSpace(std::string_view(item).substr(0, eq)));
    std::string host(TrimSpace(std::string_view(item).substr(eq + 1)));
    // Catches a side made up of blanks alone, which the position test above lets through.
    if (name.empty() || host.empty()) continue;
    out.push_back(relay::GatewayMapEntry{std::move(name), std::move(host), 0});
  }
  return out;
}

// Tests ports in ascending order by really listening on each, and returns the first address that
// works as text for the later, actual listen.
Result<std::string> pickFirstFree(std::string_view host, int64_t minPort, int64_t maxPort) {
  // Port 0 would ask the system for an arbitrary port, so the range starts at 1 or higher. A
  // maximum below the minimum shrinks the range to one port: 8440 to 8000 tries just 8440.
  if (minPort <= 0) minPort = 1;
  if (maxPort < minPort) maxPort = minPort;
  for (int64_t port = minPort; port <= maxPort; ++port) {
    // A colon in the host means an IPv6 literal, which needs brackets to keep the port apart:
    // "::1" with 8440 becomes "[::1]:8440".
    const std::string addr = host.find(':') != std::string_view::npos
                                 ? "[" + std::string(host) + "]:" + std::to_string(port)
                                 : std::string(host) + ":" + std::to_string(port);
    if (auto l = net::Listen(addr)) {
      (*l)->Close();
      // The probe's listener is closed first, so that the caller can bind the same address itself.
      return addr;
    }
  }
  // Reports the range as adjusted above, which may differ from what the operator typed.
  return std::unexpected(Error(Sprintf("no free gateway ports on %s in range %d-%d", host, minPort, maxPort)));
}

// Extracts the bare host by hand, returning an empty string when the URL does not parse. After the
// scheme, "u@h:8443/ws" is cut to "u@h:8443", then "h:8443", then "h".
std::string advertisedHost(std::string_view url) {
  std::string_view u = TrimSpace(url);
  if (u.empty()) return "";
  const size_t scheme = u.find("://");
  // Both a missing scheme and an empty one are refused; plain "h:8443" gives no host.
  if (scheme == std::string_view::npos || scheme == 0) return "";
  std::string_view auth = u.substr(scheme + 3);
  // Without a path, query or fragment the search yields npos, and substr then keeps the whole
  // rest.
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // Searches from the right, because the user part may itself contain an '@'.
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth;
  // In brackets the colons belong to the address, so the host ends at ']' and not at a colon:
  // "[::1]:8440" gives "::1".
  if (auth.starts_with("[")) {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return "";
    host = auth.substr(1, close - 1);
    const std::string_view rest = auth.substr(close + 1);
    // After the closing bracket a port may follow, or nothing at all.
    if (!rest.empty() && rest[0] != ':') return "";
  } else if (const size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    // An empty port passes, as the loop then has nothing to check: "h:" gives "h".
    for (char c : auth.substr(colon + 1)) {
      if (c < '0' || c > '9') return "";  // a port that is not a number does not parse
    }
  }
  return std::string(TrimSpace(host));
}

// Tries the machine's own name first, then a name made from the advertised host, then a fixed one,
// so the result is never empty.
std::string defaultRelayName(std::string_view host) {
  // The zeroed buffer and the length one short of its size guarantee a terminator, which
  // gethostname does not promise when it truncates a long name.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    std::string name(TrimSpace(std::string_view(buf)));
    if (!name.empty()) return name;
  }
  std::string h(TrimSpace(host));
  if (h.empty()) return "KWO-Relay";
  // Dots and colons become dashes: "relay.lan" gives "KWO-Relay-relay-lan".
  for (char& c : h) {
    if (c == '.' || c == ':') c = '-';
  }
  return "KWO-Relay-" + h;
}

// Takes the first suitable address in the order the system lists its interfaces, or an empty
// string if there is none. Private addresses qualify too, so behind NAT the operator has to give
// -advertise for a URL that outsiders can reach.
std::string firstNonLoopbackIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  // The test on out ends the walk at the first hit without a break, so control still reaches the
  // release of the list.
  for (ifaddrs* a = list; a && out.empty(); a = a->ifa_next) {
    // The address pointer can be null for an interface that has no address, so it is tested before
    // the family is read.
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK) || !a->ifa_addr) continue;
    uint8_t v4[4];
    if (a->ifa_addr->sa_family == AF_INET) {
      // The address is stored in network byte order, so its four bytes already stand in the order
      // they are printed.
      std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr;
      // The prefix of an IPv4-mapped IPv6 address: ten zero bytes and two 0xff, with the IPv4
      // address in the last four. Other IPv6 addresses are skipped.
      static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(b, kMapped, 12) != 0) continue;
      std::memcpy(v4, b + 12, 4);
    } else {
      continue;
    }
    out = Sprintf("%d.%d.%d.%d", v4[0], v4[1], v4[2], v4[3]);
  }
  ::freeifaddrs(list);
  // out owns its text, so it stays valid after the interface list has been freed.
  return out;
}

// Builds the URL that others are told to dial, used when -advertise is blank. The host comes from
// the listen host or a local interface, the port from the actual listen address.
std::string deriveAdvertiseURL(std::string_view listenHost, std::string_view listenAddr, bool tls,
                               std::string_view wsPath) {
  std::string host(TrimSpace(listenHost));
  auto hp = net::SplitHostPort(listenAddr);
  // A wildcard address is good for listening but names no machine a peer could dial, so an
  // interface address replaces it.
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    host = firstNonLoopbackIP();
    // With no usable interface the listen address's own host is used, which may again be the
    // wildcard.
    if (host.empty()) host = hp ? hp->host : std::string();
  }
  // Falls back to 443 when the listen address does not split or has no port.
  const std::string port = hp && !hp->port.empty() ? hp->port : "443";
  // Nothing is inserted between port and path, so wsPath must bring its own leading slash: port
  // 8441 and "/ws" end as ":8441/ws".
  return std::string(tls ? "wss" : "ws") + "://" + host + ":" + port + std::string(TrimSpace(wsPath));
}

std::string encodeGatewayState(const gatewayState& st) {
  json::Value v = json::Value::object();
  v["listen_addr"] = st.listenAddr;
  v["advertise_url"] = st.advertiseURL;
  v["ws_path"] = st.wsPath;
  // The start time is held in whole Unix seconds and written as local time with its zone offset.
  v["started_at"] = FormatRFC3339NanoLocal(std::chrono::system_clock::time_point(std::chrono::seconds(st.startedAtUnix)));
  return json::MarshalIndent(v, "", "  ");
}

// Failure is reported but not fatal, since the gateway can serve without this file.
void writeGatewayState(const std::string& path, const gatewayState& st) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent part; the file then goes to the current directory and there is
  // nothing to create.
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);  // a failure shows in the write below
    // The mode is set explicitly because the umask can narrow that of a newly created directory. A
    // failure here is ignored; the write decides.
    if (!ec) std::filesystem::permissions(parent, std::filesystem::perms(0755), ec);
  }
  // The atomic write lets a reader see either the former file or the complete new one, never half
  // of it.
  if (auto w = WriteFileAtomic(path, encodeGatewayState(st), 0644); !w) {
    writeLine(stdout, Sprintf("gateway state write failed path=%s err=%v", path, w.error()));
  }
}

// Copies the operator's limits into the gateway before it serves; the access lists are the one
// part that can fail.
Status fillGatewayLimits(relay::Gateway& gw, const GatewayFlags& f) {
  gw.MaxStreams = int(f.maxStreams);
  gw.MaxSessionsPerIP = int(f.maxSessPerIP);
  gw.MaxSessionsPerNode = int(f.maxSessPerNode);
  gw.BytesPerSecPerIP = f.rateBpsIP;
  gw.BytesPerSecPerNode = f.rateBpsNode;
  gw.RequireAuth = f.requireAuth;
  // One list is enough to load access rules; with neither file given, the gateway keeps its
  // default Acl.
  if (!f.allowlist.empty() || !f.denylist.empty()) {
    auto acl = relay::LoadACL(f.allowlist, f.denylist);
    // An unreadable list stops start-up in cmdGateway, so the gateway does not run without the
    // rules the operator asked for.
    if (!acl) return std::unexpected(acl.error());
    gw.Acl = std::move(*acl);
  }
  // The field is one byte wide, so -powbits is meaningful from 0 to 255; of a larger number the
  // low eight bits remain.
  gw.PoWBits = uint8_t(f.powBits & 0xff);
  return Ok();
}

// Runs the start-up sequence and then serves; it has no return statement because each way out goes
// through fail. Option checks come first, so a bad value is reported before a database is opened
// or a port bound.
int cmdGateway(std::span<const std::string> args) {
  GatewayFlags f;
  cli::FlagSet fs("gateway");
  defineGatewayFlags(fs, f);
  fs.ParseOrExit(args);

  auto token = resolveSecretFlag(f.rpcToken, f.rpcTokenFile, f.rpcTokenEnv);
  if (!token) fail(stdout, "gateway rpc token error: " + token.error().message());
  // Checked here and not in relayGatewayArgs, since kwo relay passes through this function as
  // well.
  if (f.ringQuotaPct > 100) fail(stderr, "ringquotapct must be in 0..100");
  auto rpcAddr = rpcListenAddr(f.rpc);
  if (!rpcAddr) fail(stderr, rpcAddr.error().message());
  f.rpc = std::move(*rpcAddr);
  // A copy of the network's defaults, which is what the gateway works with when no embedded node
  // runs.
  params::ChainParams netParams = params::Active(f.net);

  // Lives until the process ends: there is no orderly stop.
  auto* emb = new embeddedNode();
  if (f.node) {
    startEmbeddedNode(*emb, f);
    // Replaces the defaults with the parameters of the opened chain, so the magic and network name
    // used below match the node's.
    netParams = *emb->oc.Params;
    writeLine(stdout, Sprintf("embedded node started net=%s listen=%s minpeers=%d db=%s", netParams.Net, f.nodeListen,
                              f.minPeers, emb->oc.Path));
    // RPC depends on the node's chain, pools and store, which is why -rpc has no effect with
    // -node=false.
    if (!TrimSpace(f.rpc).empty()) {
      emb->rpc = rpc::New(f.rpc, emb->oc.Chain.get(), emb->node->MP.get(), emb->node->MP21.get(), emb->oc.DB.get(),
                          *token);
      // Attached before Start, so that the first request already finds the node.
      emb->rpc->SetP2P(emb->node.get());
      if (auto st = emb->rpc->Start(); !st) fail(stderr, st.error().message());
      writeLine(stdout, emb->rpc->ReadOnly
                            ? Sprintf("rpc started addr=%s mode=read-only (set -rpc-token to enable auth)", f.rpc)
                            : Sprintf("rpc started addr=%s mode=auth-required", f.rpc));
    }
  }

  std::string listenAddr(TrimSpace(f.listen));
  // An explicit -listen is taken as given; the range is searched only when it is blank.
  if (listenAddr.empty()) {
    auto picked = pickFirstFree(f.listenHost, f.listenPortMin, f.listenPortMax);
    if (!picked) fail(stderr, picked.error().message());
    listenAddr = *picked;
  }
  // Decides the scheme of a derived URL and the log line; serving itself gets the two file names.
  // One file without the other does not count as TLS here.
  const bool tls = !f.tlsCert.empty() && !f.tlsKey.empty();
  std::string advertise(TrimSpace(f.advertise));
  if (advertise.empty()) advertise = deriveAdvertiseURL(f.listenHost, listenAddr, tls, f.wsPath);

  auto* gw = new relay::Gateway();
  // Set whether or not an identity can be loaded, unlike the announcement fields below.
  gw->Magic = netParams.Magic;
  if (auto ident = relay::LoadOrCreateGatewayIdentity(f.datadir, netParams.Net)) {
    gw->GatewayIdent = std::move(*ident);
    gw->AdvertiseURL = advertise;
    // Pairs given by the operator win. If none of them is valid the list is empty, and a single
    // entry is made from the advertised host.
    std::vector<relay::GatewayMapEntry> entries = parseGatewayMapPairs(f.gwBroadcast);
    if (entries.empty()) {
      const std::string host = advertisedHost(advertise);
      // The relay name matters just for this automatic entry; with explicit pairs each name comes
      // from its pair.
      std::string name(TrimSpace(f.relayName));
      if (name.empty()) name = defaultRelayName(host);
      // An advertised URL without a readable host adds nothing, so the broadcast map stays empty.
      if (!host.empty()) entries.push_back(relay::GatewayMapEntry{name, host, 0});
    }
    gw->BroadcastMap = std::move(entries);
  } else {
    // Serving goes on, but the operator must learn why no announcements or map go out.
    writeLine(stdout, Sprintf("[WARN] gateway identity unavailable: %v (serving without announcements and map)",
                              ident.error()));
  }
  // Must come before relay::Run, so that limits and access lists are in place for the first
  // connection.
  if (auto st = fillGatewayLimits(*gw, f); !st) fail(stderr, st.error().message());

  std::string statePath(TrimSpace(f.gatewayState));
  if (statePath.empty()) statePath = (std::filesystem::path(f.datadir) / "gateway_state.json").string();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Written before listening begins, with the address finally chosen, so a port picked from the
  // range can be looked up there.
  writeGatewayState(statePath, gatewayState{listenAddr, advertise, std::string(TrimSpace(f.wsPath)), now});

  writeLine(stdout, Sprintf("gateway started net=%s listen=%s path=%s tls=%v advertise=%s", netParams.Net, listenAddr,
                            f.wsPath, tls, advertise));
  // The background context is never cancelled, so serving ends when the listener does and not on
  // request.
  auto st = relay::Run(Context::Background(), listenAddr, f.wsPath, *gw, f.tlsCert, f.tlsKey);
  // The end of serving counts as failure even without an error: the process exits with status 1
  // either way.
  fail(stderr, st ? std::string("gateway server stopped") : st.error().message());
}

// Parses the relay options and writes them out again as gateway arguments, so both commands share
// one start-up path. Options not defined here, such as -genesis-url and -rpc-token-file, keep the
// gateway's defaults.
std::vector<std::string> relayGatewayArgs(std::span<const std::string> args) {
  GatewayFlags f;
  cli::FlagSet fs("relay");
  fs.StringVar(f.net, "net", "mainnet", "mainnet");
  // Differs from the gateway's default, so the two commands run from one directory do not share a
  // data directory.
  fs.StringVar(f.datadir, "datadir", "./relaydata", "data dir for embedded node");
  fs.StringVar(f.nodeListen, "node-listen", "0.0.0.0:33444", "embedded node p2p listen addr");
  fs.StringVar(f.listenHost, "listen-host", "0.0.0.0", "gateway listen host when -listen is empty");
  fs.IntVar(f.listenPortMin, "listen-port-min", 8440, "gateway port range min (inclusive)");
  fs.IntVar(f.listenPortMax, "listen-port-max", 8450, "gateway port range max (inclusive)");
  fs.StringVar(f.listen, "listen", "", "gateway listen addr (empty: first free port of the range)");
  fs.StringVar(f.wsPath, "ws-path", "/ws", "websocket path");
  fs.IntVar(f.minPeers, "minpeers", 32, "embedded node min peers");
  fs.StringVar(f.seeds, "seeds", "", "override seeds (comma-separated host[:port])");
  fs.StringVar(f.dbBackend, "db-backend", std::string(store::kRocksDBBackend), "db backend: filekv|rocksdb");
  fs.IntVar(f.dbCacheMB, "db-cache-mb", 512, "rocksdb block cache size in MiB (ignored for filekv)");
  fs.StringVar(f.dbSync, "db-sync", "safe", "rocksdb sync mode: safe|normal|fast (fast is dev-only)");
  fs.StringVar(f.dbPath, "db-path", "", "override db path (advanced)");
  // Unlike kwo gateway, relay turns RPC on by default, bound to loopback.
  fs.StringVar(f.rpc, "rpc", "127.0.0.1:33555", "JSON-RPC addr for embedded node (empty disables)");
  fs.StringVar(f.rpcToken, "rpc-token", "", "RPC auth token (empty: KWO_RPC_TOKEN, else read-only)");
  fs.StringVar(f.relayName, "relay-name", "", "display name of the automatic map entry");
  fs.StringVar(f.advertise, "advertise", "", "advertised ws/wss url (empty: derived)");
  fs.StringVar(f.gwBroadcast, "gw-broadcast", "", "signed gateway map: comma-separated name=host pairs");
  fs.StringVar(f.gatewayState, "gateway-state", "", "state file path (empty: <datadir>/gateway_state.json)");
  fs.IntVar(f.maxStreams, "max-streams", 64, "max streams per session");
  fs.IntVar(f.maxSessPerIP, "max-sess-per-ip", 16, "max sessions per IP");
  fs.IntVar(f.maxSessPerNode, "max-sess-per-node", 2, "max sessions per node id");
  fs.IntVar(f.rateBpsIP, "rate-bps-ip", 2097152, "bytes per second per IP");
  fs.IntVar(f.rateBpsNode, "rate-bps-node", 1048576, "bytes per second per node id");
  fs.BoolVar(f.requireAuth, "require-auth", true, "require signed hello");
  fs.StringVar(f.allowlist, "allowlist", "", "allow-list file of hex node ids");
  fs.StringVar(f.denylist, "denylist", "", "deny-list file of hex node ids");
  fs.UintVar(f.powBits, "powbits", 0, "leading zero bits of hello work (0 disables)");
  fs.StringVar(f.tlsCert, "tls-cert", "", "TLS certificate file (PEM)");
  fs.StringVar(f.tlsKey, "tls-key", "", "TLS key file (PEM)");
  fs.UintVar(f.verifyBudgetMax, "verifybudgetmax", 0, "override VerifyBudgetMax (policy; 0 uses network default)");
  fs.UintVar(f.verifyBudgetRefill, "verifybudgetrefill", 0,
             "override VerifyBudgetRefillPerS (policy; 0 uses derived/default)");
  fs.UintVar(f.ringQuotaPct, "ringquotapct", 0, "override RingQuotaPct (policy; 0 uses network default)");
  fs.UintVar(f.ringCostBase, "ringcostbase", 0, "override RingVerifyCostBase (policy; 0 uses network default)");
  fs.UintVar(f.ringCostUnit, "ringcostunit", 0, "override RingVerifyCostPerMember (policy; 0 uses network default)");
  fs.ParseOrExit(args);

  // Relay always embeds a node. Booleans are passed as one argument with '=', the other options as
  // a name followed by its value.
  std::vector<std::string> a = {"-node=true"};
  // Name and value become separate elements, so a value with blanks needs no quoting.
  auto add = [&a](const char* name, std::string value) {
    a.emplace_back(name);
    a.push_back(std::move(value));
  };
  add("-net", f.net);
  add("-datadir", f.datadir);
  add("-node-listen", f.nodeListen);
  add("-listen-host", f.listenHost);
  add("-listen-port-min", std::to_string(f.listenPortMin));
  add("-listen-port-max", std::to_string(f.listenPortMax));
  add("-ws-path", f.wsPath);
  add("-minpeers", std::to_string(f.minPeers));
  add("-db-backend", f.dbBackend);
  add("-db-cache-mb", std::to_string(f.dbCacheMB));
  add("-db-sync", f.dbSync);
  // Forwarded even when empty, so that an operator's empty -rpc reaches the gateway and keeps RPC
  // off.
  add("-rpc", f.rpc);
  // An empty token is forwarded too; cmdGateway then resolves it with its own default variable
  // name, KWO_RPC_TOKEN.
  add("-rpc-token", f.rpcToken);
  add("-max-streams", std::to_string(f.maxStreams));
  add("-max-sess-per-ip", std::to_string(f.maxSessPerIP));
  add("-max-sess-per-node", std::to_string(f.maxSessPerNode));
  add("-rate-bps-ip", std::to_string(f.rateBpsIP));
  add("-rate-bps-node", std::to_string(f.rateBpsNode));
  a.push_back(std::string("-require-auth=") + (f.requireAuth ? "true" : "false"));
  add("-powbits", std::to_string(f.powBits));
  // Pointers into f avoid copying the texts; f is local but outlives the loop that reads them.
  const std::pair<const char*, const std::string*> texts[] = {
      {"-listen", &f.listen},         {"-seeds", &f.seeds},         {"-db-path", &f.dbPath},
      {"-advertise", &f.advertise},   {"-relay-name", &f.relayName}, {"-gw-broadcast", &f.gwBroadcast},
      {"-gateway-state", &f.gatewayState}, {"-allowlist", &f.allowlist}, {"-denylist", &f.denylist},
      {"-tls-cert", &f.tlsCert},      {"-tls-key", &f.tlsKey}};
  for (const auto& [name, value] : texts) {
    // Blank texts are left out, and the gateway's own empty defaults then apply. Others are passed
    // untrimmed.
    if (!TrimSpace(*value).empty()) add(name, *value);
  }
  const std::pair<const char*, uint64_t> numbers[] = {{"-verifybudgetmax", f.verifyBudgetMax},
                                                      {"-verifybudgetrefill", f.verifyBudgetRefill},
                                                      {"-ringquotapct", f.ringQuotaPct},
                                                      {"-ringcostbase", f.ringCostBase},
                                                      {"-ringcostunit", f.ringCostUnit}};
  for (const auto& [name, value] : numbers) {
    // Zero means "no override" on both sides, so leaving it out changes nothing.
    if (value != 0) add(name, std::to_string(value));
  }
  return a;
}

// The temporary vector lives until the full expression ends, so the span that cmdGateway receives
// stays valid throughout the call.
int cmdRelay(std::span<const std::string> args) { return cmdGateway(relayGatewayArgs(args)); }

}  // namespace kwo::cmd
