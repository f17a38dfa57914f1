// The records of port mapping: the mapping a router granted (also the state file's object) and the
// answer of a one-shot probe. Their JSON forms keep the member order below and leave out the members
// marked as omitted when empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/json.h"

namespace kwo::p2p {

struct natMappingInfo {
  std::string ExternalIP;    // omitted when empty
  std::string InternalIP;    // omitted when empty
  uint16_t ExternalPort = 0;
  uint16_t InternalPort = 0;
  std::string Protocol;
  // The time of the request plus the lease asked for; the zero value (epoch) is "no time".
  std::chrono::system_clock::time_point ExpiresAt{};
  std::string Gateway;       // NAT-PMP only; omitted when empty
  std::string ServiceURL;    // UPnP only; omitted when empty

  json::Value ToJSON() const;
};

struct NATProbeResult {
  std::string InternalIP;  // omitted when empty
  uint16_t ListenPort = 0;
  bool Success = false;
  std::string Method;      // "upnp" or "nat-pmp"; omitted when empty
  natMappingInfo Mapping;
  std::string Error;       // omitted when empty

  json::Value ToJSON() const;
};

}  // namespace kwo::p2p
