/*
 * Prepares node records for display and keeps the heartbeats that nodes send in. storeGylHeartbeat
 * files a heartbeat by node id, with an optional key from gylNonceKey to refuse repeats;
 * appendGylHeartbeatNodes later adds the unexpired ones to a given list and passes the result
 * through normalizeGylNodes, after which ToJSON can write each record. The heartbeat and nonce
 * maps are shared state, touched here only under gylNodeMu_. Neither map is cleaned by a timer:
 * old entries leave when room is needed or, for heartbeats, when a list is built.
 */
#include "product/service/gyl_nodes.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <utility>

#include "base/strings.h"
#include "product/service/service.h"

namespace kwo::product::service {

json::Value ToJSON(const GylNodeLocation& n) {
  json::Value o = json::Value::object();
  o["id"] = n.id;
  o["code"] = n.code;
  o["name"] = n.name;
  o["label"] = n.label;
  o["continent"] = n.continent;
  o["region"] = n.region;
  o["role"] = n.role;
  o["kind"] = n.kind;
  o["status"] = n.status;
  o["accent"] = n.accent;
  o["lat"] = n.lat;
  o["lon"] = n.lon;
  o["sort"] = n.sort;
  o["ip_redacted"] = n.ipRedacted;
  o["approx_location"] = n.approxLocation;
  // The built-in nodes leave both this and source unset, so their JSON lacks the two members.
  if (n.lastSeenUnix != 0) o["last_seen_unix"] = n.lastSeenUnix;
  if (!n.source.empty()) o["source"] = n.source;
  return o;
}

std::vector<GylNodeLocation> builtinGylNodes() {
  const auto node = [](std::string id, std::string code, std::string name, std::string continent, std::string region,
                       std::string role, std::string kind, std::string accent, double lat, double lon, int64_t sort,
                       std::string approx) {
    GylNodeLocation n;
    n.id = std::move(id);
    n.code = std::move(code);
    n.name = std::move(name);
    // Reads the members of n, not the parameters, which have been moved from by now.
    n.label = n.name + " (" + n.code + ")";
    n.continent = std::move(continent);
    n.region = std::move(region);
    n.role = std::move(role);
    n.kind = std::move(kind);
    n.status = "online";
    n.accent = std::move(accent);
    n.lat = lat;
    n.lon = lon;
    n.sort = sort;
    n.ipRedacted = true;
    n.approxLocation = std::move(approx);
    return n;
  };
  return {
      node("na-1", "NA-1", "Atlas", "North America", "North America", "Relay Node", "public relay / node", "cyan", 39.8,
           -98.6, 10, "North America region"),
      node("ap-1", "AP-1", "Meridian", "Asia", "Asia / Singapore", "Core Node", "public node", "gold", 1.3521,
           103.8198, 20, "Singapore region"),
      node("sin-1", "SIN-1", "Beacon", "Europe", "Europe / France", "Dashboard Hub", "dashboard + node", "violet",
           48.8566, 2.3522, 30, "France region"),
  };
}

namespace {

// Touches only the bytes a to z, so the result does not depend on the locale and other bytes pass
// unchanged.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The order of the steps matters, because later defaults are built from fields already filled: id
// gives code, code gives name, both give label, region gives continent and approxLocation, and
// role gives kind. An otherwise empty record at index 0 gets id node-1, code and name NODE-1 and
// label NODE-1 (NODE-1).
void normalizeOne(GylNodeLocation& n, size_t i) {
  const std::string pos = std::to_string(i + 1);
  n.id = ToLowerASCII(TrimSpace(n.id));
  if (n.id.empty()) n.id = "node-" + pos;
  n.code = trimmed(n.code);
  if (n.code.empty()) n.code = upperASCII(n.id);
  n.name = trimmed(n.name);
  if (n.name.empty()) n.name = n.code;
  n.label = trimmed(n.label);
  if (n.label.empty()) n.label = n.name + " (" + n.code + ")";
  n.region = trimmed(n.region);
  if (n.region.empty()) n.region = "Region undisclosed";
  n.continent = trimmed(n.continent);
  if (n.continent.empty()) n.continent = n.region;
  n.role = trimmed(n.role);
  if (n.role.empty()) n.role = "Relay Node";
  n.kind = trimmed(n.kind);
  if (n.kind.empty()) n.kind = ToLowerASCII(n.role);
  n.status = ToLowerASCII(TrimSpace(n.status));
  if (n.status.empty()) n.status = "online";
  n.accent = ToLowerASCII(TrimSpace(n.accent));
  if (n.accent != "cyan" && n.accent != "gold" && n.accent != "mint" && n.accent != "violet") n.accent = "mint";
  // A sort of 0 counts as unset and becomes 10, 20, 30 and so on by position, so an explicit 0
  // cannot be used to put a node first.
  if (n.sort == 0) n.sort = 10 * (static_cast<int64_t>(i) + 1);
  // Set whatever the input said, so a record cannot come out of here marked as unredacted.
  n.ipRedacted = true;
  n.approxLocation = trimmed(n.approxLocation);
  if (n.approxLocation.empty()) n.approxLocation = n.region + " region";
  n.source = trimmed(n.source);
}

bool expired(const GylNodeLocation& n, int64_t nowUnix) {
  // A record without an arrival time counts as expired. The limit itself is still live: seen at
  // 1000, a node is listed at 1600 and gone at 1601.
  return n.lastSeenUnix <= 0 || n.lastSeenUnix < nowUnix - kGylHeartbeatTTLSec;
}

}  // namespace

std::vector<GylNodeLocation> normalizeGylNodes(std::vector<GylNodeLocation> nodes,
                                               const std::vector<GylNodeLocation>& fallback) {
  // The fallback is replaced before the loop, so its records are normalized as well; if both lists
  // are empty the result is empty.
  if (nodes.empty()) nodes = fallback;
  for (size_t i = 0; i < nodes.size(); ++i) normalizeOne(nodes[i], i);
  // Not a stable sort: a later node with a smaller sort is swapped with the earlier one, which can
  // carry an equal-sorted node past its twin. Operators' registries were laid out against this
  // order, so it is kept exactly.
  for (size_t p = 0; p + 1 < nodes.size(); ++p)
    for (size_t q = p + 1; q < nodes.size(); ++q)
      if (nodes[q].sort < nodes[p].sort) std::swap(nodes[p], nodes[q]);
  return nodes;
}

GylNonceKey gylNonceKey(std::string_view nodeID, std::string_view nonce) {
  // Length-prefixed so that no (id, nonce) pair shares its bytes with another.
  const uint64_t len = nodeID.size();
  uint8_t prefix[8];
  // Writes the length most significant byte first, the same on every platform. Without the prefix,
  // id ab with nonce c and id a with nonce bc would hash the same bytes.
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<uint8_t>(len >> (8 * (7 - i)));
  GylNonceKey out{};
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, prefix, sizeof prefix) == 1 &&
                  EVP_DigestUpdate(ctx, nodeID.data(), nodeID.size()) == 1 &&
                  EVP_DigestUpdate(ctx, nonce.data(), nonce.size()) == 1 && EVP_DigestFinal_ex(ctx, out.data(), &n) == 1;
  // Freeing a null context does nothing, so this line also serves the case where the allocation
  // failed.
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();  // SHA-256 is always available; failing here means a broken library
  return out;
}

GylHeartbeatOutcome Service::storeGylHeartbeat(GylNodeLocation node, int64_t nowUnix, const GylNonceKey* nonce) {
  // Held for the whole method, so that the checks and the two writes are one step and parallel
  // calls cannot both pass with the same nonce or exceed a limit together.
  MutexLock lock(gylNodeMu_);
  if (nonce != nullptr) {
    auto at = gylHeartbeatNonces_.find(*nonce);
    // A null nonce skips this check. An accepted nonce is still refused at exactly
    // kGylNonceMemorySec seconds and can be used again one second later.
    if (at != gylHeartbeatNonces_.end() && nowUnix - at->second <= kGylNonceMemorySec)
      return GylHeartbeatOutcome::NonceUsed;
  }
  // A known id skips the limit, so nodes already listed can keep refreshing while the map is full.
  // Expired entries are swept out only when a new id finds no room.
  if (!gylNodeHeartbeats_.contains(node.id) && gylNodeHeartbeats_.size() >= kGylMaxHeartbeatIds) {
    std::erase_if(gylNodeHeartbeats_, [&](const auto& e) { return expired(e.second, nowUnix); });
    if (gylNodeHeartbeats_.size() >= kGylMaxHeartbeatIds) return GylHeartbeatOutcome::Full;
  }
  if (nonce != nullptr) {
    if (!gylHeartbeatNonces_.contains(*nonce) && gylHeartbeatNonces_.size() >= kGylMaxNonces) {
      std::erase_if(gylHeartbeatNonces_, [&](const auto& e) { return nowUnix - e.second > kGylNonceMemorySec; });
      if (gylHeartbeatNonces_.size() >= kGylMaxNonces) return GylHeartbeatOutcome::Full;
    }
    // Recorded only after both limits have passed: a heartbeat refused as Full does not use up its
    // nonce and may be sent again.
    gylHeartbeatNonces_[*nonce] = nowUnix;
  }
  // The key is copied out first because node itself is moved into the map. A heartbeat for a
  // stored id replaces the whole earlier record.
  std::string id = node.id;
  gylNodeHeartbeats_.insert_or_assign(std::move(id), std::move(node));
  return GylHeartbeatOutcome::Stored;
}

std::vector<GylNodeLocation> Service::appendGylHeartbeatNodes(std::vector<GylNodeLocation> nodes) {
  const int64_t nowUnix = clock_->UnixSeconds();
  MutexLock lock(gylNodeMu_);
  std::set<std::string, std::less<>> ids;
  // Nodes already in the list win: a heartbeat with the same id is left out of the result but
  // stays stored. Ids are compared exactly as they stand, before normalizing.
  for (const GylNodeLocation& n : nodes) ids.insert(n.id);
  for (auto it = gylNodeHeartbeats_.begin(); it != gylNodeHeartbeats_.end();) {
    if (expired(it->second, nowUnix)) {
      // erase returns the next iterator, so the loop must not advance again on this path.
      it = gylNodeHeartbeats_.erase(it);
      continue;
    }
    if (!ids.contains(it->second.id)) {
      GylNodeLocation copy = it->second;
      copy.status = "online";
      copy.ipRedacted = true;
      copy.source = "obrin-heartbeat";
      // Grows with the list, so each added heartbeat sorts after the one before: with three nodes
      // present the first gets 110 and the next 120. The value is never 0, so normalizeOne keeps
      // it.
      copy.sort = 10 * static_cast<int64_t>(nodes.size()) + 80;
      ids.insert(copy.id);
      nodes.push_back(std::move(copy));
    }
    ++it;
  }
  // The empty fallback means that no nodes and no live heartbeats give an empty list, not the
  // built-in nodes.
  return normalizeGylNodes(std::move(nodes), {});
}

}  // namespace kwo::product::service
