// The pure halves of port mapping: the datagrams and documents a node sends to a router, and the
// readers of what a router (or anyone on the LAN) sends back. Every reader takes outside bytes and
// is bounded by what it is given; none of them touches the network.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::p2p {

inline const ErrorId ErrDeviceDescription{"bad device description"};

// The SSDP search for Internet Gateway Devices, 137 bytes.
std::string ssdpSearchRequest();
// The description URLs an SSDP answer names: every line whose lower-case form begins "location:",
// the rest of it trimmed, in order.
std::vector<std::string> ssdpLocations(std::string_view answer);
// True when url is an http URL whose host is the IP literal sender (the address the answer came
// from); a description is fetched only from the device that announced it.
bool locationNamesSender(std::string_view url, std::string_view sender);

struct serviceDesc {
  std::string ServiceType;
  std::string ControlURL;
};
struct deviceDesc {
  std::string DeviceType;
  std::vector<serviceDesc> Services;
  std::vector<deviceDesc> Devices;
};
struct rootDesc {
  deviceDesc Device;
};
// Nesting of elements a device description may have; deeper documents are refused, which bounds the
// recursion of the tree and of findWANIPService.
inline constexpr size_t kMaxDescriptionDepth = 64;
// Reads a device description by element names (namespace prefixes ignored, the root's own name not
// looked at). Malformed XML or a document type declaration is an error.
Result<rootDesc> parseDeviceDescription(std::string_view body);
// The first service of device, then of its sub-devices depth first, whose type names a WAN IP or
// PPP connection.
std::optional<serviceDesc> findWANIPService(const deviceDesc& device);
// base (an absolute URL) with its path replaced by ref resolved as a path reference, in absolute form.
std::string resolveControlURL(std::string_view base, std::string_view ref);

// The SOAP request body of action with its arguments in order (values written as they are).
std::string soapRequestBody(std::string_view serviceType, std::string_view action,
                            const std::vector<std::pair<std::string, std::string>>& args);
// Element local name -> trimmed non-empty text of the innermost open element, later values
// replacing earlier ones. Malformed XML ends the scan; what was read so far is kept.
std::map<std::string, std::string> scanSOAPAnswer(std::string_view body);

inline constexpr uint16_t kNATPMPPort = 5351;
// The NAT-PMP TCP mapping request (12 bytes) and the external address request (2 bytes).
std::array<uint8_t, 12> natpmpMapRequest(uint16_t port, uint32_t lifetimeSeconds);
std::array<uint8_t, 2> natpmpAddrRequest();
// The mapped external port of a mapping answer; nullopt unless it is a successful answer to a TCP
// mapping request.
std::optional<uint16_t> natpmpMappedPort(ByteSpan answer);
// The external IPv4 address (dotted) of an address answer; nullopt unless it is a successful one.
std::optional<std::string> natpmpExternalIP(ByteSpan answer);

// The default IPv4 gateway in the output of "ip route", "route -n" or "netstat -rn"; empty when
// no line names one.
std::string parseGatewayFromText(std::string_view text);
// The default IPv4 gateway in the kernel's route table text (/proc/net/route form); empty when none.
std::string gatewayFromRouteTable(std::string_view text);

}  // namespace kwo::p2p
