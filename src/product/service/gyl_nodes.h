// The public node map's records and the rules every source of them passes through: the operator's
// registry, the built-in nodes and the nodes miners announce by heartbeat. The heartbeats live only
// in the service's memory (Service::storeGylHeartbeat, Service::appendGylHeartbeatNodes), bounded
// in ids and in remembered nonces, because anyone may post them.
//
// No network address of a node or of a requester is ever part of a record.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kwo::product::service {

// A heartbeat is listed while its last arrival is at most this old.
inline constexpr int64_t kGylHeartbeatTTLSec = 600;
// Ids stored at once; a new id beyond them is refused until some expire.
inline constexpr size_t kGylMaxHeartbeatIds = 1000;
// A signed heartbeat's (node id, nonce) is refused again for this long after it was accepted: the
// whole time its signature stays inside the accepted window (900 s back, 300 s ahead).
inline constexpr int64_t kGylNonceMemorySec = 1200;
inline constexpr size_t kGylMaxNonces = 10000;

struct GylNodeLocation {
  std::string id, code, name, label, continent, region, role, kind, status, accent;
  double lat = 0, lon = 0;
  int64_t sort = 0;
  bool ipRedacted = false;
  std::string approxLocation;
  int64_t lastSeenUnix = 0;  // left out of the JSON when 0
  std::string source;        // left out of the JSON when empty
};

// The record's JSON, members in declared order.
json::Value ToJSON(const GylNodeLocation& n);

// The three nodes shown when the operator configures none.
std::vector<GylNodeLocation> builtinGylNodes();

// Fills every empty text with its default, lower-cases id, status and accent, keeps only the four
// known accents, numbers sorts and ids by position, then orders the list by sort with an exchange
// sort (equal sorts may change places; the map's order depends on that). An empty list is replaced
// by fallback first.
std::vector<GylNodeLocation> normalizeGylNodes(std::vector<GylNodeLocation> nodes,
                                               const std::vector<GylNodeLocation>& fallback);

// What storing one accepted heartbeat came to.
enum class GylHeartbeatOutcome {
  Stored,
  NonceUsed,  // the same signed (id, nonce) was accepted within kGylNonceMemorySec
  Full,       // a new id while kGylMaxHeartbeatIds unexpired ids are stored, or the nonce record full
};

// The remembered form of a signed heartbeat's (node id, nonce): a digest, so that every entry has
// the same small size whatever was sent.
using GylNonceKey = std::array<uint8_t, 32>;
GylNonceKey gylNonceKey(std::string_view nodeID, std::string_view nonce);

}  // namespace kwo::product::service
