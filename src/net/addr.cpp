/*
 * Turns address text into bytes and back, and classifies the result. Text goes through ParseIP,
 * which picks the IPv4 or IPv6 parser, into one 16-byte form where IPv4 sits behind a fixed
 * prefix; the class tests, the client keys and the network matching all work on those bytes.
 * Because of that form, each class test first asks whether the address is IPv4 or compares whole
 * addresses. Networks count their prefix over the same 128 bits, so one loop matches both
 * families.
 */
#include "net/addr.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/gofmt.h"

namespace kwo::net {

namespace {

Error AddrErr(std::string_view hostport, std::string_view why) {
  return Error(Sprintf("address %s: %s", std::string(hostport), std::string(why)));
}

// The first 12 bytes of an IPv4-mapped address. V4 writes them and Is4 tests for them, so both
// must use the same bytes.
constexpr std::array<uint8_t, 12> kV4Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// The last colon separates the port. Brackets are what let a host contain colons: "[::1]:80" gives
// "::1" and "80", while a bare "::1" fails because its host part still holds a colon.
Result<HostPort> SplitHostPort(std::string_view hp) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return Fail(AddrErr(hp, "missing port in address"));
  std::string_view host;
  size_t j = 0, k = 0;  // where '[' and ']' may no longer appear
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return Fail(AddrErr(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return Fail(AddrErr(hp, "missing port in address"));
    // In "[::1]:80:90" the first ']' is at 4 and the last colon at 8, so there are too many
    // colons. In "[::1]80" the last colon lies inside the brackets, so the port is missing.
    if (end + 1 != colon) {
      // Either ']' is not followed by a colon, or the last colon lies elsewhere.
      if (hp[end + 1] == ':') return Fail(AddrErr(hp, "too many colons in address"));
      return Fail(AddrErr(hp, "missing port in address"));
    }
    host = hp.substr(1, end - 1);
    // The two searches below start past the accepted bracket pair, so a further bracket in the
    // host or the port is still refused.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Fail(AddrErr(hp, "too many colons in address"));
  }
  if (hp.find('[', j) != std::string_view::npos) return Fail(AddrErr(hp, "unexpected '[' in address"));
  if (hp.find(']', k) != std::string_view::npos) return Fail(AddrErr(hp, "unexpected ']' in address"));
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string JoinHostPort(std::string_view host, uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

Result<uint16_t> ParsePort(std::string_view port) {
  // Five digits at most keep v within 99999, so the sum cannot overflow before the range check.
  // Leading zeros pass: "00080" is 80.
  if (port.empty() || port.size() > 5) return Fail(Error("invalid port " + std::string(port)));
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(Error("invalid port " + std::string(port)));
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 65535) return Fail(Error("invalid port " + std::string(port)));
  return uint16_t(v);
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  std::memcpy(ip.b_.data(), kV4Prefix.data(), 12);
  ip.b_[12] = a;
  ip.b_[13] = b;
  ip.b_[14] = c;
  ip.b_[15] = d;
  return ip;
}

// Four bytes are widened to the mapped form, so they compare equal to the same address given as 16
// mapped bytes.
std::optional<IP> IP::FromBytes(ByteSpan b) {
  if (b.size() == 4) return V4(b[0], b[1], b[2], b[3]);
  if (b.size() != 16) return std::nullopt;
  IP ip;
  std::memcpy(ip.b_.data(), b.data(), 16);
  return ip;
}

bool IP::Is4() const { return std::memcmp(b_.data(), kV4Prefix.data(), 12) == 0; }

std::optional<std::array<uint8_t, 4>> IP::To4() const {
  if (!Is4()) return std::nullopt;
  return std::array<uint8_t, 4>{b_[12], b_[13], b_[14], b_[15]};
}

std::string IP::String() const {
  if (Is4()) return Sprintf("%d.%d.%d.%d", b_[12], b_[13], b_[14], b_[15]);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(b_[2 * i] << 8 | b_[2 * i + 1]);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  // A single zero group is written as "0", not shortened.
  if (bestLen < 2) best = -1;
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      // Skips the run less one group; the loop's own ++i steps over the last.
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    s += Sprintf("%x", g[i]);
  }
  return s;
}

bool IP::IsUnspecified() const { return *this == IP() || *this == V4(0, 0, 0, 0); }
bool IP::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  return *this == From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}
bool IP::IsLimitedBroadcast() const { return *this == V4(255, 255, 255, 255); }
bool IP::IsMulticast() const {
  if (Is4()) return (b_[12] & 0xf0) == 0xe0;
  return b_[0] == 0xff;
}
bool IP::IsLinkLocalUnicast() const {
  if (Is4()) return b_[12] == 169 && b_[13] == 254;
  // A /10 covers the first byte and the top two bits of the second, so fe80 to febf match.
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}
bool IP::IsLinkLocalMulticast() const {
  if (Is4()) return b_[12] == 224 && b_[13] == 0 && b_[14] == 0;
  return b_[0] == 0xff && (b_[1] & 0x0f) == 0x02;
}
bool IP::IsInterfaceLocalMulticast() const { return !Is4() && b_[0] == 0xff && (b_[1] & 0x0f) == 0x01; }
bool IP::IsPrivate() const {
  if (Is4()) {
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) || (b_[12] == 192 && b_[13] == 168);
  }
  return (b_[0] & 0xfe) == 0xfc;
}
// The two narrower multicast classes need no test of their own, as both lie inside IsMulticast.
bool IP::IsGlobalUnicast() const {
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast() && !IsLimitedBroadcast();
}

namespace {

// Reads exactly four decimal parts and must use up the whole text. The digit loop goes one past
// the permitted three so that an overlong part is noticed instead of being split.
std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    uint32_t v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 4) v = v * 10 + uint32_t(s[n++] - '0');
    // One to three digits, no leading zero (an octal reading of "010" would otherwise be ambiguous).
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[size_t(i)] = uint8_t(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups are stored from the front as they are read, and the position of "::" is remembered. Once
// the text ends, the bytes after that position move to the back and the gap is zeroed.
std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte offset of "::"
  size_t i = 0;       // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (i < 16) {
    size_t n = 0;
    uint32_t v = 0;
    while (n < s.size() && HexVal(s[n]) >= 0 && n < 5) v = v * 16 + uint32_t(HexVal(s[n++]));
    if (n == 0 || n > 4) return std::nullopt;
    if (n < s.size() && s[n] == '.') {
      // An embedded IPv4 tail fills the last four bytes.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      // The digits just scanned as hex are dropped: s has not advanced yet, so ParseV4 reads the
      // tail from its first digit and refuses anything after it.
      auto v4 = ParseV4(s);
      if (!v4) return std::nullopt;
      std::memcpy(ip.data() + i, v4->data(), 4);
      i += 4;
      s = {};
      break;
    }
    ip[i] = uint8_t(v >> 8);
    ip[i + 1] = uint8_t(v);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    // Refuses a lone trailing colon as in "1:", and so guarantees that s[0] exists after the colon
    // is removed.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = int(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    size_t n = 16 - i;
    // For "::1", i is 2 and n is 14, so bytes 0 and 1 move to 14 and 15 and bytes 0 to 13 are
    // cleared. Copying from the end down keeps overlapping source bytes from being overwritten
    // before they are read.
    for (int j = int(i) - 1; j >= ellipsis; --j) ip[size_t(j) + n] = ip[size_t(j)];
    for (size_t j = size_t(ellipsis); j < size_t(ellipsis) + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      auto v4 = ParseV4(text);
      if (!v4) return std::nullopt;
      return IP::V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    }
    if (c == ':') {
      auto v6 = ParseV6(text);
      if (!v6) return std::nullopt;
      return IP::From16(*v6);
    }
  }
  return std::nullopt;
}

Result<std::vector<InterfaceAddr>> InterfaceAddrs() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Error(std::string("route ip+net: ") + std::strerror(errno)));
  std::vector<InterfaceAddr> out;
  for (auto* a = list; a; a = a->ifa_next) {
    // Entries can come without an address, and other families leave ip empty; both are skipped.
    if (!a->ifa_addr) continue;
    std::optional<IP> ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ip = IP::FromBytes(ByteSpan(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ip = IP::FromBytes(ByteSpan(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16));
    }
    if (!ip) continue;
    out.push_back(InterfaceAddr{a->ifa_name ? a->ifa_name : "", *ip, (a->ifa_flags & IFF_UP) != 0,
                                (a->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace kwo::net

namespace kwo::net {

// The first four groups are printed in full, without "::" shortening among them, so ::1 gives
// "0:0:0:0::/64". This is a stable key for counting, not the canonical text that IP::String gives.
std::string AddressKey(std::string_view ip) {
  auto parsed = ParseIP(ip);
  if (!parsed) return "";
  if (parsed->Is4()) return parsed->String();
  const auto& b = parsed->Bytes16();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%x:%x:%x:%x::/64", unsigned(b[0]) << 8 | b[1], unsigned(b[2]) << 8 | b[3],
                unsigned(b[4]) << 8 | b[5], unsigned(b[6]) << 8 | b[7]);
  return buf;
}

std::string ClientKey(std::string_view host) {
  std::string key = AddressKey(host);
  return key.empty() ? std::string(host) : key;
}

bool IsNonPublicAddress(const IP& ip) {
  return ip.IsUnspecified() || ip.IsLoopback() || ip.IsPrivate() || ip.IsLinkLocalUnicast() || ip.IsMulticast() ||
         ip.IsLimitedBroadcast();
}

// Clears the host bits at once, so equal networks compare equal and Contains need mask just the
// address. With 116 bits, byte 14 keeps 116 - 112 = 4 bits, a mask of 0xf0.
IPNet::IPNet(const IP& base, int prefixBits) : base_(base.Bytes16()), bits_(std::clamp(prefixBits, 0, 128)) {
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits_ - i * 8, 0, 8);
    base_[i] &= static_cast<uint8_t>(keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff);
  }
}

bool IPNet::Contains(const IP& ip) const {
  const auto& b = ip.Bytes16();
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits_ - i * 8, 0, 8);
    // Bytes past the prefix no longer matter. With zero bits this returns at the first byte, so
    // such a network holds every address.
    if (keep == 0) return true;
    uint8_t mask = static_cast<uint8_t>((0xff << (8 - keep)) & 0xff);
    if ((b[i] & mask) != base_[i]) return false;
  }
  return true;
}

std::string IPNet::String() const {
  IP ip = IP::From16(base_);
  int bits = ip.Is4() && bits_ >= 96 ? bits_ - 96 : bits_;
  return ip.String() + "/" + std::to_string(bits);
}

Result<IPNet> ParseCIDR(std::string_view text) {
  auto bad = [&] { return Fail(Error("invalid CIDR address: " + std::string(text))); };
  std::string_view addr = text;
  std::optional<int> bits;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    std::string_view n = text.substr(slash + 1);
    if (n.empty() || n.size() > 3) return bad();
    int v = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return bad();
      v = v * 10 + (c - '0');
    }
    bits = v;
  }
  auto ip = ParseIP(addr);
  if (!ip) return bad();
  // An IPv4 text names an IPv4 network even though the address is held mapped.
  const bool v4 = addr.find(':') == std::string_view::npos;
  const int width = v4 ? 32 : 128;
  int n = bits.value_or(width);
  if (n > width) return bad();
  return IPNet(*ip, v4 ? n + 96 : n);
}

Result<std::vector<IPNet>> ParseCIDRList(std::string_view text) {
  std::vector<IPNet> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find_first_of(", \t\r\n", i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) out.push_back(KWO_TRY(ParseCIDR(text.substr(i, j - i))));
    i = j + 1;
  }
  return out;
}

}  // namespace kwo::net
