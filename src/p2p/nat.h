// Port mapping on the home router: UPnP Internet Gateway Device control (SSDP discovery, device
// description, SOAP) and, failing that, NAT-PMP. The node keeps its listening TCP port mapped from
// a task of its own (Node::natMappingLoop); ProbeNAT is the same machinery once, for a command.
// IPv4 and TCP only. Every exchange has a deadline: 3 s for SSDP, 4 s per HTTP exchange, 2 s for
// NAT-PMP, 2 s for each route program.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "httpclient/client.h"
#include "p2p/nat_info.h"

namespace kwo::p2p {

inline const ErrorId ErrNoNATMapper{"no nat mapper available"};
inline const ErrorId ErrUPnPIGDNotFound{"upnp igd not found"};
inline const ErrorId ErrNoDefaultGateway{"default gateway not found"};
inline const ErrorId ErrNATPMPMapFailed{"nat-pmp map failed"};
inline const ErrorId ErrNATPMPExtIPFailed{"nat-pmp extip failed"};
inline const ErrorId ErrInvalidListenPort{"invalid listen port"};
inline const ErrorId ErrNoPrivateIPv4{"no private IPv4 interface detected"};

inline constexpr auto kNATLease = std::chrono::minutes(30);
inline constexpr auto kNATRenewAfterSuccess = std::chrono::minutes(15);
inline constexpr auto kNATRetryAfterFailure = std::chrono::minutes(5);
inline constexpr auto kSSDPWindow = std::chrono::seconds(3);
inline constexpr size_t kSSDPBuffer = 2048;
inline constexpr auto kUPnPHTTPTimeout = std::chrono::seconds(4);
inline constexpr size_t kUPnPBodyLimit = 1'048'576;
inline constexpr auto kNATPMPDeadline = std::chrono::seconds(2);
inline constexpr const char* kUPnPDescription = "KWO";
inline constexpr const char* kNATStateFile = "nat_mapping_cache.json";
inline constexpr const char* kRouteTablePath = "/proc/net/route";
// The route programs run with this time-out; output past the cap is read and dropped.
inline constexpr auto kRouteProgramTimeout = std::chrono::seconds(2);
inline constexpr size_t kRouteProgramOutputCap = 64 * 1024;

// One probe: splits listenAddr, picks the internal address, tries UPnP then NAT-PMP with lease.
NATProbeResult ProbeNAT(std::string_view listenAddr, std::chrono::nanoseconds lease);

// A listen port as the mapping reads it: decimal, values above 65535 taken as 65535; 0 for text
// that is not a positive number.
uint16_t natListenPort(std::string_view text);

Result<natMappingInfo> tryNATMap(const std::string& internalIP, uint16_t port, std::chrono::nanoseconds lease);
Result<natMappingInfo> tryUPnPIGD(const std::string& internalIP, uint16_t port, std::chrono::nanoseconds lease);
Result<natMappingInfo> tryNATPMP(const std::string& internalIP, uint16_t port, std::chrono::nanoseconds lease);
// One SOAP action; the answer's element texts by local name.
Result<std::map<std::string, std::string>> upnpSOAP(httpclient::Client& client, const std::string& controlURL,
                                                     const std::string& serviceType, const std::string& action,
                                                     const std::vector<std::pair<std::string, std::string>>& args);

// Runs program (an absolute path, never looked up) with args, a fixed minimal environment and its
// standard input and error on /dev/null. Its output when it exits with status 0 within timeout:
// at most cap bytes, the rest read and dropped; nullopt otherwise (the child is killed at the
// deadline).
std::optional<std::string> runBounded(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::nanoseconds timeout, size_t cap);

// The default IPv4 gateway: KWO_GATEWAY_IPV4, else the route table file, else "ip route show
// default", "route -n", "netstat -rn" (run by absolute path); empty when none names one.
std::string defaultGatewayIPv4(const std::string& routeTablePath = kRouteTablePath);
// The first RFC 1918 IPv4 address of an up, non-loopback interface (interfaces in index order,
// addresses in the system's order); empty when there is none.
std::string localPrivateIPv4();

}  // namespace kwo::p2p
