// The readers and writers of port mapping on fixed inputs: SSDP answers, device descriptions, SOAP
// answers, NAT-PMP datagrams, route program output and the kernel's route table, and the probe's
// refusals that come before any network traffic.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/json.h"
#include "p2p/nat.h"
#include "p2p/nat_parse.h"
#include "support/tempdir.h"

using namespace kwo;
using namespace kwo::p2p;

namespace {

TEST(NATParseTest, SSDPLocationsAndTheirSender) {
  // Header names match in any case and values are trimmed. X-Location is a different name and the
  // last line has no colon, so neither counts.
  EXPECT_EQ(ssdpLocations("HTTP/1.1 200 OK\r\nLOCATION:  http://10.0.0.1:80/A.xml \r\nlocation:http://b\r\n"
                          "X-Location: http://c\r\nLocation http://d\r\n\r\n"),
            (std::vector<std::string>{"http://10.0.0.1:80/A.xml", "http://b"}));
  struct Case {
    std::string url, sender;
    bool ok;
  } cases[] = {
      {"http://10.0.0.1:5000/desc.xml", "10.0.0.1", true},
      {"HTTP://10.0.0.1/desc.xml", "10.0.0.1", true},
      {"http://10.0.0.1", "10.0.0.1", true},
      {"http://10.0.0.2:5000/desc.xml", "10.0.0.1", false},
      {"http://router.lan:5000/desc.xml", "10.0.0.1", false},
      {"http://10.0.0.1@10.0.0.2/desc.xml", "10.0.0.1", false},
      {"http://10.0.0.2/x?h=10.0.0.1", "10.0.0.1", false},
      {"http://10.0.0.1:50x0/desc.xml", "10.0.0.1", false},
      {"file://10.0.0.1/etc/passwd", "10.0.0.1", false},
      {"gopher://10.0.0.1:70/", "10.0.0.1", false},
      {"http://10.0.0.1\\@10.0.0.2/", "10.0.0.1", false},
      {"", "10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(locationNamesSender(c.url, c.sender), c.ok) << c.url;
}

TEST(NATParseTest, DeviceDescriptions) {
  // Namespace prefixes are ignored, the root's name is not looked at, texts are trimmed.
  auto d = parseDeviceDescription(
      "<x:anything xmlns:x='u'><x:device><x:deviceType> igd </x:deviceType><x:serviceList>"
      "<x:service><x:serviceType>urn:x:WANIPConnection:2</x:serviceType><x:controlURL>/c</x:controlURL></x:service>"
      "</x:serviceList></x:device></x:anything>");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Device.DeviceType, "igd");
  auto s = findWANIPService(d->Device);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ControlURL, "/c");

  // Depth first: the first sub-device's nested PPP service comes before the second sub-device's
  // IP service; the root's own non-WAN services are passed over.
  auto nested = parseDeviceDescription(
      "<root><device><serviceList><service><serviceType>L3F</serviceType><controlURL>/l</controlURL></service>"
      "</serviceList><deviceList><device><deviceList><device><serviceList><service>"
      "<serviceType>urn:WANPPPConnection:1</serviceType><controlURL>/ppp</controlURL></service></serviceList>"
      "</device></deviceList></device><device><serviceList><service><serviceType>urn:WANIPConnection:1</serviceType>"
      "<controlURL>/ip</controlURL></service></serviceList></device></deviceList></device></root>");
  ASSERT_TRUE(nested);
  ASSERT_TRUE(findWANIPService(nested->Device));
  EXPECT_EQ(findWANIPService(nested->Device)->ControlURL, "/ppp");
  // An empty description yields no service, so callers have to check the result before using it.
  EXPECT_FALSE(findWANIPService(deviceDesc{}));

  // Each of these is refused as a whole: empty text, unclosed elements, text that is not XML, and
  // a document type that declares an entity.
  for (const std::string bad : {"", "<root><device>", "not xml",
                                "<!DOCTYPE r [<!ENTITY a 'x'>]><root><device><deviceType>&a;</deviceType></device></root>"}) {
    EXPECT_FALSE(parseDeviceDescription(bad)) << bad;
  }
  std::string deep;
  for (size_t i = 0; i < kMaxDescriptionDepth + 1; i++) deep += "<a>";
  EXPECT_FALSE(parseDeviceDescription(deep));
}

// The reference is taken as a path relative to the directory of the base, whose query is dropped.
// From /igd/desc.xml, ../up/./ctl climbs to / and gives /up/ctl. A question mark in the reference
// does not start a query: it is escaped to %3F, as a blank is to %20.
TEST(NATParseTest, ControlURLResolution) {
  struct Case {
    std::string base, ref, want;
  } cases[] = {
      {"http://10.0.0.1:5000/igd/desc.xml", "ctl/wan", "http://10.0.0.1:5000/igd/ctl/wan"},
      {"http://10.0.0.1:5000/igd/desc.xml", "/ctl", "http://10.0.0.1:5000/ctl"},
      {"http://10.0.0.1:5000/igd/desc.xml", "../up/./ctl", "http://10.0.0.1:5000/up/ctl"},
      {"http://10.0.0.1:5000/igd/desc.xml?x=1", "ctl", "http://10.0.0.1:5000/igd/ctl"},
      {"http://10.0.0.1:5000", "ctl", "http://10.0.0.1:5000/ctl"},
      {"http://10.0.0.1:5000/d.xml", "c tl?a", "http://10.0.0.1:5000/c%20tl%3Fa"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveControlURL(c.base, c.ref), c.want) << c.ref;
}

TEST(NATParseTest, SOAPAnswerScan) {
  // The innermost open element takes the trimmed text; later values replace earlier ones; a
  // document broken half-way keeps what came before the break.
  EXPECT_EQ(scanSOAPAnswer("<s:E><s:B><u:R><A> 1 </A><A>2</A><B><![CDATA[x]]></B>tail</u:R></s:B></s:E>"),
            (std::map<std::string, std::string>{{"A", "2"}, {"B", "x"}, {"R", "tail"}}));
  // X is kept although its end tag does not match, since its text came before the break; Late
  // comes after it and is lost.
  EXPECT_EQ(scanSOAPAnswer("<E><NewExternalIPAddress>192.0.2.4</NewExternalIPAddress><X>y</Z><Late>no</Late></E>"),
            (std::map<std::string, std::string>{{"NewExternalIPAddress", "192.0.2.4"}, {"X", "y"}}));
  EXPECT_TRUE(scanSOAPAnswer("").empty());
  // A document type ends the scan at once, so nothing is kept from such an answer.
  EXPECT_TRUE(scanSOAPAnswer("<!DOCTYPE E [<!ENTITY a 'b'>]><E>&a;</E>").empty());
}

TEST(NATParseTest, NATPMPDatagrams) {
  const auto req = natpmpMapRequest(33444, 1800);
  EXPECT_EQ(Bytes(req.begin(), req.end()), (Bytes{0, 2, 0, 0, 0x82, 0xa4, 0x82, 0xa4, 0, 0, 0x07, 0x08}));
  const auto addr = natpmpAddrRequest();
  EXPECT_EQ(Bytes(addr.begin(), addr.end()), (Bytes{0, 0}));

  // The mapped port is in bytes 10 and 11, high byte first: 0x9c40 is 40000. Bytes 8 and 9 hold
  // the internal port, 0x82a4 or 33444.
  const Bytes mapOK = {0, 130, 0, 0, 0, 0, 0, 1, 0x82, 0xa4, 0x9c, 0x40, 0, 0, 7, 8};
  EXPECT_EQ(natpmpMappedPort(mapOK), 40000);
  // Bytes 2 and 3 are the result code, and anything but 0 means that no port was mapped.
  Bytes code2 = mapOK;
  code2[3] = 2;
  EXPECT_FALSE(natpmpMappedPort(code2));
  Bytes wrongOp = mapOK;
  wrongOp[1] = 129;
  EXPECT_FALSE(natpmpMappedPort(wrongOp));
  // Eleven bytes would cut the mapped port in half, so the answer counts as too short.
  EXPECT_FALSE(natpmpMappedPort(ByteSpan(mapOK).first(11)));

  const Bytes addrOK = {0, 128, 0, 0, 0, 0, 0, 1, 198, 51, 100, 7};
  EXPECT_EQ(natpmpExternalIP(addrOK), "198.51.100.7");
  Bytes addrWrong = addrOK;
  addrWrong[1] = 130;
  EXPECT_FALSE(natpmpExternalIP(addrWrong));
  // One byte short of the full address.
  EXPECT_FALSE(natpmpExternalIP(ByteSpan(addrOK).first(11)));
}

TEST(NATParseTest, GatewayFromProgramOutput) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"default via 192.168.1.1 dev eth0 proto dhcp metric 100\n", "192.168.1.1"},
      {"10.0.0.0/8 VIA 10.1.1.1 dev eth1\n", "10.1.1.1"},
      {"default dev ppp0 scope link\n", ""},
      {"Kernel IP routing table\nDestination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
       "0.0.0.0         10.77.0.1       0.0.0.0         UG    0      0        0 eth0\n",
       "10.77.0.1"},
      {"Routing tables\ndefault            127.0.0.1          UGS        lo0\ndefault 172.16.0.1 UGS en0\n", "172.16.0.1"},
      {"192.168.5.0 192.168.5.1 255.255.255.0 U\n", ""},
      {"  \n\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGatewayFromText(c.text), c.want) << c.text;
}

// Lines that cannot be used are skipped and the next one is tried: a destination other than zero,
// a gateway that is not hex, too few fields. 0101A8C0 read from its last byte is C0 A8 01 01, or
// 192.168.1.1. A plus sign is refused, as is a number beyond 32 bits.
TEST(NATParseTest, RouteTables) {
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    std::string body, want;
  } cases[] = {
      // Least significant byte first: 0x01004D0A is 10.77.0.1.
      {"eth0\t00000000\t01004D0A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "10.77.0.1"},
      {"eth0\t004D0A00\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
       "eth0\t00000000\tZZ\t0003\n"
       "eth1\t00000000\t0101A8C0\t0003\n",
       "192.168.1.1"},
      {"eth0\t00000000\n", ""},
      {"eth0\t00000000\t+101A8C0\n", ""},
      {"eth0\t00000000\t1FFFFFFFF\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gatewayFromRouteTable(head + c.body), c.want) << c.body;
  // The first line is a heading, whatever it holds.
  EXPECT_EQ(gatewayFromRouteTable("eth0\t00000000\t01004D0A\n"), "");

  // The file reader, and the environment variable before it.
  kwo::testing::TempDir dir;
  const std::string path = dir / "route";
  // The unnamed stream is closed at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(path) << head << cases[0].body;
  ::unsetenv("KWO_GATEWAY_IPV4");
  EXPECT_EQ(defaultGatewayIPv4(path), "10.77.0.1");
  ::setenv("KWO_GATEWAY_IPV4", "  192.0.2.254 ", 1);
  EXPECT_EQ(defaultGatewayIPv4(path), "192.0.2.254");
  ::unsetenv("KWO_GATEWAY_IPV4");
}

// The route programs' runner: output past the cap is dropped, a program that does not end in time
// is killed, a failing one gives nothing, and nothing comes from PATH.
TEST(NATParseTest, RouteProgramRunnerIsBounded) {
  // The program writes 200,000 bytes against a cap of 65,536: the first 65,536 are returned and
  // the run still counts as a success.
  const auto big = runBounded("/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' x"}, std::chrono::seconds(10), 64 * 1024);
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, std::string(64 * 1024, 'x'));
  // The child gets this fixed PATH, whatever the test's own environment says.
  EXPECT_EQ(runBounded("/bin/sh", {"-c", "echo $PATH"}, std::chrono::seconds(10), 1024), "/usr/sbin:/sbin:/usr/bin:/bin\n");
  // exec puts sleep in the shell's place, so the kill after 200 ms hits the sleeping process
  // itself and leaves no child behind.
  EXPECT_FALSE(runBounded("/bin/sh", {"-c", "exec sleep 30"}, std::chrono::milliseconds(200), 1024));
  // A non-zero exit status discards the output, even though some was written.
  EXPECT_FALSE(runBounded("/bin/sh", {"-c", "echo out; exit 3"}, std::chrono::seconds(10), 1024));
  // A bare name is not searched for; the program has to be given by its full path.
  EXPECT_FALSE(runBounded("sh", {"-c", "true"}, std::chrono::seconds(10), 1024));
}

// An empty json field means that only the failure is checked, not the whole record.
TEST(NATParseTest, ProbeRefusalsBeforeAnyTraffic) {
  struct Case {
    std::string addr, json;
  } cases[] = {
      {"0.0.0.0:0", R"({"listen_port":0,"success":false,"mapping":{"external_port":0,"internal_port":0,)"
                    R"("protocol":"","expires_at":"0001-01-01T00:00:00Z"},"error":"invalid listen port"})"},
      {"0.0.0.0:x", ""},
      {"0.0.0.0:-5", ""},
      {"nohost", ""},
  };
  for (const auto& c : cases) {
    const NATProbeResult r = ProbeNAT(c.addr, std::chrono::minutes(30));
    if (!c.json.empty()) {
      EXPECT_EQ(json::Marshal(r.ToJSON()), c.json);
    }
    EXPECT_FALSE(r.Success);
  }
  EXPECT_EQ(ProbeNAT("0.0.0.0:x", std::chrono::minutes(30)).Error, "invalid listen port");
  EXPECT_EQ(ProbeNAT("nohost", std::chrono::minutes(30)).Error, "address nohost: missing port in address");
  // A port above the range is cut to 65535, but a number too large to be read at all gives 0,
  // which the probe refuses as invalid.
  EXPECT_EQ(natListenPort("70000"), 65535);
  EXPECT_EQ(natListenPort("+80"), 80);
  EXPECT_EQ(natListenPort("99999999999999999999"), 0);
}

// external_ip and service_url are not set and so are missing from the text, while gateway is
// printed.
TEST(NATParseTest, MappingRecordJSON) {
  natMappingInfo m;
  m.InternalIP = "10.0.0.2";
  m.ExternalPort = 1;
  m.InternalPort = 2;
  m.Protocol = "TCP";
  // 1,700,000,000 s is 2023-11-14 22:13:20 UTC, and the extra 250 ms print as .25 without a
  // trailing zero. The zone is pinned to UTC for the comparison, so the expected text does not
  // depend on the machine's own.
  m.ExpiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250));
  m.Gateway = "10.0.0.1";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(json::Marshal(m.ToJSON()),
            R"({"internal_ip":"10.0.0.2","external_port":1,"internal_port":2,"protocol":"TCP",)"
            R"("expires_at":"2023-11-14T22:13:20.25Z","gateway":"10.0.0.1"})");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
