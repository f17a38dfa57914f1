// The gateway and relay commands: one relay gateway (the WebSocket server nodes behind address
// translation meet through), optionally with an embedded full node and RPC server in the process.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "relay/announce.h"
#include "relay/gateway.h"

namespace kwo::cmd {

// Every option of the gateway command.
struct GatewayFlags {
  std::string net, datadir, nodeListen, seeds, genesisURL, dbBackend, dbSync, dbPath;
  bool node = true, autoGenesis = false;
  int64_t minPeers = 32, dbCacheMB = 512;
  std::string rpc, rpcToken, rpcTokenFile, rpcTokenEnv;
  uint64_t verifyBudgetMax = 0, verifyBudgetRefill = 0, ringQuotaPct = 0, ringCostBase = 0, ringCostUnit = 0;
  std::string listenHost, listen, wsPath;
  int64_t listenPortMin = 8440, listenPortMax = 8450;
  int64_t maxStreams = 64, maxSessPerIP = 16, maxSessPerNode = 2;
  int64_t rateBpsIP = 2097152, rateBpsNode = 1048576;
  bool requireAuth = true;
  std::string allowlist, denylist;
  uint64_t powBits = 0;
  std::string tlsCert, tlsKey, advertise, relayName, gwBroadcast, gatewayState;
};

// "name=host" items separated by commas; malformed items are skipped silently.
std::vector<relay::GatewayMapEntry> parseGatewayMapPairs(std::string_view text);

// The first host:port of the range on which a TCP listener opens (closed again at once). A minimum
// of 0 or less becomes 1 and a maximum below the minimum becomes the minimum.
Result<std::string> pickFirstFree(std::string_view host, int64_t minPort, int64_t maxPort);

// The URL's host without port or IPv6 brackets; empty when there is none or the URL does not parse.
std::string advertisedHost(std::string_view url);

// The machine's host name, else "KWO-Relay-" and host with dots and colons as hyphens, else
// "KWO-Relay".
std::string defaultRelayName(std::string_view host);

// The first IPv4 address (also IPv4-mapped) of an up, non-loopback interface; empty when none.
std::string firstNonLoopbackIP();

// The advertised URL derived from the listen host, the listen address, TLS and the path.
std::string deriveAdvertiseURL(std::string_view listenHost, std::string_view listenAddr, bool tls,
                               std::string_view wsPath);

struct gatewayState {
  std::string listenAddr, advertiseURL, wsPath;
  int64_t startedAtUnix = 0;
};
// The state file's text: two-space indent, no line feed after the closing brace.
std::string encodeGatewayState(const gatewayState& st);
// Writes the state file (mode 0644), reporting a failure on standard output only.
void writeGatewayState(const std::string& path, const gatewayState& st);

// The record's limits, access lists and work bits from the options.
Status fillGatewayLimits(relay::Gateway& gw, const GatewayFlags& f);

// The gateway argument list the relay command builds from its own options (exits like any
// command on bad options).
std::vector<std::string> relayGatewayArgs(std::span<const std::string> args);

}  // namespace kwo::cmd
