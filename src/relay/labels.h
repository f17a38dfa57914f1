// Domain labels that keep the relay's digests apart from each other and from every other digest
// of the system. Their values are part of the network: once a network exists they never change.
#pragma once

#include <string_view>

namespace kwo::relay {

inline constexpr std::string_view kLabelNodeID = "KWO/relay/node-id/dilithium2/1";
inline constexpr std::string_view kLabelE2EDigest = "KWO/relay/end-to-end/transcript/v001";
inline constexpr std::string_view kLabelE2EKey = "KWO/relay/end-to-end/session-key";
inline constexpr std::string_view kLabelGatewayAnnounce = "KWO/relay/gateway-announce/v1";
inline constexpr std::string_view kLabelGatewayMap = "KWO/relay/gateway-map-announce/v1";

static_assert(kLabelNodeID.size() == 30);
static_assert(kLabelE2EDigest.size() == 36);
static_assert(kLabelE2EKey.size() == 32);
static_assert(kLabelGatewayAnnounce.size() == 29);
static_assert(kLabelGatewayMap.size() == 33);

}  // namespace kwo::relay
