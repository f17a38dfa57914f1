// The public node map: the list of nodes the chain view draws (the operator's registry or the
// built-in nodes, then the live miner heartbeats) and the heartbeat route miners post to, with a
// shared token or an RSA signature under a key the operator trusts. Settings are read from the
// environment on every request.
//
// A heartbeat body is at most kGylMaxHeartbeatBody bytes, the heartbeat map holds at most
// service::kGylMaxHeartbeatIds ids and at most service::kGylMaxNonces signed nonces are
// remembered; nothing a sender posts grows memory past those.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/server.h"
#include "product/service/gyl_nodes.h"
#include "product/web/front.h"
#include "product/web/miner_keys.h"

namespace kwo::product::web {

using service::GylNodeLocation;

inline constexpr std::string_view kGylRegistryJSONEnv = "KWO_GYL_NODE_REGISTRY_JSON";
inline constexpr std::string_view kGylRegistryEnv = "KWO_GYL_NODE_REGISTRY";
inline constexpr std::string_view kGylHeartbeatTokenEnv = "KWO_GYL_MINER_HEARTBEAT_TOKEN";
inline constexpr std::string_view kGylHeartbeatTokenHeader = "X-KWO-Gyl-Node-Token";
inline constexpr size_t kGylMaxHeartbeatBody = 32768;
inline constexpr int64_t kGylSignedAtMaxAgeSec = 900;
inline constexpr int64_t kGylSignedAtMaxAheadSec = 300;

inline const ErrorId ErrBadHeartbeatJSON{"bad heartbeat json"};
inline const ErrorId ErrMissingNodeID{"missing node id"};
inline const ErrorId ErrMissingPublicKey{"missing public key"};
inline const ErrorId ErrMissingSignature{"missing signature"};
inline const ErrorId ErrMissingNonce{"missing nonce"};
inline const ErrorId ErrMissingTimestamp{"missing timestamp"};
inline const ErrorId ErrTimestampWindow{"timestamp outside allowed window"};
inline const ErrorId ErrUntrustedMinerKey{"untrusted miner key"};
inline const ErrorId ErrBadSignatureBase64{"bad signature base64"};
inline const ErrorId ErrSignatureFailed{"signature verification failed"};
inline const ErrorId ErrNonceUsed{"nonce already used"};

struct GylMinerHeartbeatRequest {
  std::string id, code, name, label, continent, region, role, kind, status, accent;
  double lat = 0, lon = 0;
  std::string approxLocation;
  std::string version, listenMode;
  int64_t blockHeight = 0;
  std::string publicKeyXML;
  int64_t signedAtUnix = 0;
  std::string nonce;
  std::string signature;
};

// One JSON value (bytes after it are not read) whose member names match without regard to ASCII
// case, the last of repeated members winning; unknown members are ignored and null leaves a member
// empty. A member of the wrong type, a fraction or out-of-range number for an integer, or anything
// but an object or null fails with ErrBadHeartbeatJSON.
Result<GylMinerHeartbeatRequest> decodeGylMinerHeartbeat(std::string_view body);

// The text the miner signs: id, code, name, region, lat, lon (four decimals), block height,
// version, listen mode, signed-at time and nonce, trimmed where texts, joined by "|".
std::string gylMinerHeartbeatSigningPayload(const GylMinerHeartbeatRequest& req);

// The checks in order: required members, the time window around nowUnix (bounds included), the
// key's form, the key among trusted, the signature's base64, the signature itself.
Status verifyGylMinerHeartbeatSignature(const GylMinerHeartbeatRequest& req, int64_t nowUnix,
                                        const std::vector<RSAPublicKey>& trusted);

// The compact registry text: records split at ";", fields at "|"; a record needs eight fields and
// two numeric coordinates, and its sort is ten times its position plus one, skipped records
// counted.
std::vector<GylNodeLocation> parseGylNodeRegistry(std::string_view text);
// The JSON registry: an array of node objects (names matched without regard to ASCII case);
// none when it does not decode.
std::optional<std::vector<GylNodeLocation>> decodeGylNodeRegistryJSON(std::string_view text);
// The registry list of the settings (JSON, else compact text, else the built-in nodes), normalised.
std::vector<GylNodeLocation> gylRegistryNodes();
// The registry list with the live heartbeats merged in.
std::vector<GylNodeLocation> buildGylNodeLocations(service::Service& svc);

http::Response handleGylChainNodes(Front& f, http::Request& r);
http::Response handleGylObrinMinerHeartbeat(Front& f, http::Request& r);

}  // namespace kwo::product::web
