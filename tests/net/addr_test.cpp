/*
 * Table tests for the address helpers: splitting and joining host and port, parsing ports, IPs and
 * CIDR ranges, and sorting addresses into classes. Most tables pair an input with its exact result
 * or error text, and several feed the output back into the parser to show that the two directions
 * agree. One rule runs through them all: an IPv4-mapped IPv6 address is treated as the IPv4
 * address it holds, in its text, its class and its range membership.
 */
#include "net/addr.h"

#include <gtest/gtest.h>

using namespace kwo;
using namespace kwo::net;

namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // Splitting does not judge the parts: the port may be empty or a word such as 0123456789ab, the
  // host may be empty, and a zone such as %eth0 stays in the host. Only the brackets are removed.
  const Case ok[] = {
      {"127.0.0.1:8333", "127.0.0.1", "8333"},
      {"localhost:80", "localhost", "80"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"[::ffff:1.2.3.4]:9", "::ffff:1.2.3.4", "9"},
      {"relay:0123456789ab", "relay", "0123456789ab"},
      {":0", "", "0"},
      {"host:", "host", ""},
      {"[]:1", "", "1"},
  };
  for (const auto& c : ok) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
  struct Bad {
    const char* in;
    const char* msg;
  };
  // Each message repeats the input after "address" and then gives the reason. Without brackets,
  // more than one colon is ambiguous, so ::1:80 is refused; with brackets, only what follows ']'
  // is searched for the port, so [::1]80 lacks one.
  const Bad bad[] = {
      {"", "address : missing port in address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]80", "address [::1]80: missing port in address"},
      {"[::1]:80:1", "address [::1]:80:1: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : bad) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"127.0.0.1", "80"}, "127.0.0.1:80"},
      {{"::1", "80"}, "[::1]:80"},
      {{"fe80::1%eth0", "80"}, "[fe80::1%eth0]:80"},
      {{"relay", "0123456789ab"}, "relay:0123456789ab"},
      {{"", "0"}, ":0"},
  };
  for (const auto& [in, want] : cases) {
    std::string joined = JoinHostPort(in.first, in.second);
    EXPECT_EQ(joined, want);
    // Splitting the joined text must give back the same two parts, which holds for ::1 only
    // because of the added brackets.
    auto back = SplitHostPort(joined);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->host, in.first);
    EXPECT_EQ(back->port, in.second);
  }
  // The overload that takes a number prints the port in decimal.
  EXPECT_EQ(JoinHostPort("::1", uint16_t(8333)), "[::1]:8333");
}

TEST(ParsePort, Table) {
  EXPECT_EQ(*ParsePort("0"), 0);
  EXPECT_EQ(*ParsePort("65535"), 65535);
  // 65536 is one above the 16-bit range; signs, spaces and trailing letters are refused rather
  // than skipped.
  for (const char* bad : {"", "65536", "-1", "80a", "123456", " 80"}) EXPECT_FALSE(ParsePort(bad)) << bad;
}

TEST(ParseIP, CanonicalText) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:1.2.3.4", "1.2.3.4"},  // IPv4-mapped is the IPv4 address
      {"::FFFF:102:304", "1.2.3.4"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},    // the longer zero run is compressed
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // a tie goes to the first run
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},  // a lone zero group is not compressed
      {"fe80::0001", "fe80::1"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const auto& [in, want] : cases) {
    auto ip = ParseIP(in);
    ASSERT_TRUE(ip) << in;
    EXPECT_EQ(ip->String(), want) << in;
    // The canonical text must parse to an equal address, so String() loses nothing.
    auto again = ParseIP(ip->String());
    ASSERT_TRUE(again) << want;
    EXPECT_EQ(*again, *ip);
  }
  // Refused forms include a leading zero in an IPv4 part, brackets, a zone, a second "::", and a
  // "::" next to eight written groups. ParseIP takes a bare address, so brackets must be removed
  // by SplitHostPort first.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "[::1]", "fe80::1%eth0",
                          "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", ":1::", "1:", "::1:", "g::1", "localhost",
                          "1:2:3:4:5:6:7::8", "1.2.3.4::", "relay"}) {
    EXPECT_FALSE(ParseIP(bad)) << bad;
  }
}

TEST(IP, FourAndSixteenByteForms) {
  auto v4 = ParseIP("10.1.2.3");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->Is4());
  EXPECT_EQ(*v4->To4(), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_EQ(*v4, *ParseIP("::ffff:10.1.2.3"));
  // Four raw bytes and the mapped text form compare equal to the dotted form, so equality does not
  // depend on how an address was built.
  EXPECT_EQ(*IP::FromBytes(Bytes{10, 1, 2, 3}), *v4);
  auto v6 = ParseIP("2001:db8::1");
  EXPECT_FALSE(v6->Is4());
  EXPECT_FALSE(v6->To4());
  EXPECT_FALSE(IP::FromBytes(Bytes{1, 2, 3}));
  EXPECT_FALSE(ParseIP("::1.2.3.4")->Is4());  // only ::ffff: maps IPv4
}

TEST(IP, ClassTable) {
  // Columns: loopback, link-local unicast, multicast, link-local multicast, unspecified, limited
  // broadcast, private, global unicast.
  struct Case {
    const char* ip;
    bool loop, llu, mc, llmc, unspec, bcast, priv, global;
  };
  const Case cases[] = {
      {"127.0.0.1", 1, 0, 0, 0, 0, 0, 0, 0},
      {"127.255.0.9", 1, 0, 0, 0, 0, 0, 0, 0},  // all of 127/8
      {"::1", 1, 0, 0, 0, 0, 0, 0, 0},
      {"::ffff:127.0.0.1", 1, 0, 0, 0, 0, 0, 0, 0},
      {"169.254.1.1", 0, 1, 0, 0, 0, 0, 0, 0},
      {"fe80::1", 0, 1, 0, 0, 0, 0, 0, 0},
      {"febf::1", 0, 1, 0, 0, 0, 0, 0, 0},
      {"fec0::1", 0, 0, 0, 0, 0, 0, 0, 1},
      {"224.0.0.1", 0, 0, 1, 1, 0, 0, 0, 0},
      {"239.1.1.1", 0, 0, 1, 0, 0, 0, 0, 0},
      {"ff02::1", 0, 0, 1, 1, 0, 0, 0, 0},
      {"ff05::2", 0, 0, 1, 0, 0, 0, 0, 0},
      {"0.0.0.0", 0, 0, 0, 0, 1, 0, 0, 0},
      {"::", 0, 0, 0, 0, 1, 0, 0, 0},
      {"255.255.255.255", 0, 0, 0, 0, 0, 1, 0, 0},
      {"10.0.0.1", 0, 0, 0, 0, 0, 0, 1, 1},
      {"172.16.0.1", 0, 0, 0, 0, 0, 0, 1, 1},
      {"172.31.255.1", 0, 0, 0, 0, 0, 0, 1, 1},
      {"172.32.0.1", 0, 0, 0, 0, 0, 0, 0, 1},
      {"192.168.1.1", 0, 0, 0, 0, 0, 0, 1, 1},
      {"fd00::1", 0, 0, 0, 0, 0, 0, 1, 1},
      {"fc00::1", 0, 0, 0, 0, 0, 0, 1, 1},
      {"8.8.8.8", 0, 0, 0, 0, 0, 0, 0, 1},
      {"2001:db8::1", 0, 0, 0, 0, 0, 0, 0, 1},
      {"255.255.255.254", 0, 0, 0, 0, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(ip->IsLoopback(), c.loop) << c.ip;
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.llu) << c.ip;
    EXPECT_EQ(ip->IsMulticast(), c.mc) << c.ip;
    EXPECT_EQ(ip->IsLinkLocalMulticast(), c.llmc) << c.ip;
    EXPECT_EQ(ip->IsUnspecified(), c.unspec) << c.ip;
    EXPECT_EQ(ip->IsLimitedBroadcast(), c.bcast) << c.ip;
    EXPECT_EQ(ip->IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(ip->IsGlobalUnicast(), c.global) << c.ip;
  }
}

TEST(CIDR, ParseAndContain) {
  struct Case {
    const char* net;
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"127.0.0.0/8", "127.255.0.1", true},  {"127.0.0.0/8", "128.0.0.1", false},
      {"127.0.0.0/8", "::ffff:127.0.0.9", true},  // mapped addresses are their IPv4 address
      {"127.0.0.0/8", "::1", false},         {"10.1.2.3/8", "10.200.0.0", true},  // host bits dropped
      {"192.168.1.7", "192.168.1.7", true},  {"192.168.1.7", "192.168.1.8", false},
      {"fc00::/7", "fd12::1", true},         {"fc00::/7", "fe00::1", false},
      {"0.0.0.0/0", "8.8.8.8", true},        {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},         {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
  };
  for (const Case& c : cases) {
    auto n = ParseCIDR(c.net);
    ASSERT_TRUE(n) << c.net;
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(n->Contains(*ip), c.in) << c.net << " " << c.ip;
  }
  EXPECT_EQ(ParseCIDR("10.1.2.3/8")->String(), "10.0.0.0/8");
  // fd is 11111101 in binary; keeping seven bits clears the last one and gives fc.
  EXPECT_EQ(ParseCIDR("fd00::1/7")->String(), "fc00::/7");
  for (const char* bad : {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/8x", "host/8"}) {
    auto r = ParseCIDR(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid CIDR address: ") + bad);
  }
  // Spaces around entries are trimmed and the empty entry between the two commas is skipped, which
  // leaves three.
  auto list = ParseCIDRList(" 127.0.0.0/8, fc00::/7 ,,10.0.0.1");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
  // One bad entry fails the whole list; the valid ones before it are not returned.
  EXPECT_FALSE(ParseCIDRList("127.0.0.0/8, nope"));
}

TEST(NonPublicAddress, Classes) {
  // Covers loopback, private, link-local, multicast, unspecified and broadcast addresses,
  // including IPv4 ones written in mapped form.
  for (const char* ip : {"127.0.0.1", "::1", "10.0.0.1", "172.16.5.4", "192.168.0.1", "fd00::1", "fc00::1",
                         "169.254.169.254", "fe80::1", "224.0.0.1", "ff02::1", "0.0.0.0", "::",
                         "255.255.255.255", "::ffff:192.168.0.1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsNonPublicAddress(*ParseIP(ip))) << ip;
  for (const char* ip : {"8.8.8.8", "172.32.0.1", "2001:db8::1", "100.64.0.1", "::ffff:8.8.8.8"})
    EXPECT_FALSE(IsNonPublicAddress(*ParseIP(ip))) << ip;
}

// The result depends on the machine, so only properties that hold anywhere are checked; an empty
// list passes too.
TEST(InterfaceAddrs, ListsNamedAddresses) {
  auto addrs = InterfaceAddrs();
  ASSERT_TRUE(addrs) << addrs.error().message();
  for (const auto& a : *addrs) {
    EXPECT_FALSE(a.name.empty());
    // Limited to IPv4, because a loopback interface can also carry an IPv6 link-local address such
    // as fe80::1, which is not a loopback address.
    if (a.loopback && a.ip.Is4()) {
      EXPECT_TRUE(a.ip.IsLoopback()) << a.ip.String();
    }
  }
}

}  // namespace
