// Address text and IP addresses: host:port splitting and joining with bracketed IPv6 hosts, IP parsing
// with one canonical text per address, the address classes the node's dialing and address book
// decide by, and the host's own interface addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::net {

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port" (a zone such as "[fe80::1%eth0]:80" stays in the host) or a relayed
// peer's "relay:0123456789ab" (host "relay"). The port text is not interpreted. Errors:
// "address <a>: missing port in address", "... too many colons in address",
// "... missing ']' in address", "... unexpected '[' in address", "... unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);
// The inverse: a host holding a colon is put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);
// A decimal port 0..65535; "invalid port <p>" otherwise.
Result<uint16_t> ParsePort(std::string_view port);

// An IPv4 or IPv6 address. IPv4 addresses are held in their IPv4-mapped form (::ffff:a.b.c.d), so
// 1.2.3.4 and ::ffff:1.2.3.4 are the same address, as on the wire.
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP From16(const std::array<uint8_t, 16>& b) { IP ip; ip.b_ = b; return ip; }
  // 4 or 16 bytes; anything else gives nullopt.
  static std::optional<IP> FromBytes(ByteSpan b);

  const std::array<uint8_t, 16>& Bytes16() const { return b_; }
  // True for an IPv4 address (held IPv4-mapped).
  bool Is4() const;
  // The four IPv4 bytes, when Is4().
  std::optional<std::array<uint8_t, 4>> To4() const;

  // Dotted decimal for IPv4 (also when mapped), RFC 5952 for the rest: lower-case hex, leading zeros
  // dropped, the longest run of two or more zero groups (the first on a tie) written "::".
  std::string String() const;

  bool IsUnspecified() const;        // 0.0.0.0, ::
  bool IsLoopback() const;           // all of 127.0.0.0/8, ::1
  bool IsLimitedBroadcast() const;   // 255.255.255.255
  bool IsMulticast() const;          // 224.0.0.0/4, ff00::/8
  bool IsLinkLocalUnicast() const;   // 169.254.0.0/16, fe80::/10
  bool IsLinkLocalMulticast() const; // 224.0.0.0/24, ff02::/16
  bool IsInterfaceLocalMulticast() const;  // ff01::/16
  bool IsPrivate() const;            // 10/8, 172.16/12, 192.168/16, fc00::/7
  // Any address not in the classes above except private: private ranges are global unicast.
  bool IsGlobalUnicast() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// Dotted IPv4 ("1.2.3.4", no leading zeros, no short forms) or IPv6 text (with an embedded dotted
// tail allowed). Zones and brackets are not part of an IP: "fe80::1%eth0" and "[::1]" give nullopt.
std::optional<IP> ParseIP(std::string_view text);

// An address outside the public internet: loopback, private (10/8, 172.16/12, 192.168/16,
// fc00::/7), link-local, multicast, unspecified or the limited broadcast. An IPv4-mapped address is
// judged as the IPv4 address it carries. Outbound requests that a user steers (webhook targets)
// and seed hosts decide by it.
bool IsNonPublicAddress(const IP& ip);

// The key a per-address bound counts a client under: an IPv4 address itself (also when written
// IPv4-mapped), the /64 of an IPv6 address ("2001:db8:0:1::/64"), since one host is routinely given
// a whole /64 and could otherwise take a bound's place once per address of it. Empty for text that
// is no IP.
std::string AddressKey(std::string_view ip);
// AddressKey of host, or host itself when it is no IP (a name, a socket path): what a server counts
// one client under.
std::string ClientKey(std::string_view host);

// A network: an address and a prefix length counted over the 128-bit form, so "10.0.0.0/8" holds
// 96 + 8 bits and contains exactly the IPv4 (and IPv4-mapped) addresses of 10/8.
class IPNet {
 public:
  IPNet() = default;
  IPNet(const IP& base, int prefixBits);
  bool Contains(const IP& ip) const;
  // "a.b.c.d/n" or "v6/n" with the base masked to the prefix.
  std::string String() const;
  friend bool operator==(const IPNet&, const IPNet&) = default;

 private:
  std::array<uint8_t, 16> base_{};
  int bits_ = 0;  // over the 128-bit form
};

// "1.2.3.0/24", "fc00::/7"; a bare address is a network of that one address. Host bits are
// masked off. Error: "invalid CIDR address: <text>".
Result<IPNet> ParseCIDR(std::string_view text);
// A comma- or blank-separated list of networks; empty parts are skipped; the first bad one fails.
Result<std::vector<IPNet>> ParseCIDRList(std::string_view text);

struct InterfaceAddr {
  std::string name;  // interface name
  IP ip;
  bool up = false;
  bool loopback = false;
};
// The host's interface addresses (IPv4 and IPv6), in the order the system lists them.
Result<std::vector<InterfaceAddr>> InterfaceAddrs();

}  // namespace kwo::net
