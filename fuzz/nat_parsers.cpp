// Raw bytes as what a home network sends back to port mapping. The first byte chooses the reader:
// an SSDP answer (and the check of its LOCATION against the sender), a device description with the
// WAN service search and control URL resolution, a SOAP answer, NAT-PMP answers, route program
// output and the kernel's route table. Whatever arrives: accepted locations name the sender over
// http(s) with no user part, a found service names a WAN connection and resolves under the description's origin,
// scanned texts are trimmed and non-empty, accepted NAT-PMP answers carry the right opcode and
// result code, and a gateway is always dotted IPv4 text.
#include <string>

#include "base/strings.h"
#include "fuzz.h"
#include "net/addr.h"
#include "p2p/nat_parse.h"

using namespace kwo;
using namespace kwo::p2p;

namespace {

bool trimmed(const std::string& s) { return TrimSpace(s).size() == s.size(); }

void checkGateway(const std::string& gw) {
  if (gw.empty()) return;
  auto ip = net::ParseIP(gw);
  FUZZ_CHECK(ip && ip->Is4() && ip->String() == gw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::Text(data + 1, size - 1);
  const ByteSpan bytes = fuzz::Input(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      for (const auto& loc : ssdpLocations(text)) {
        FUZZ_CHECK(trimmed(loc));
        if (locationNamesSender(loc, "10.0.0.1")) {
          const std::string lower = ToLowerASCII(loc);
          FUZZ_CHECK(lower.starts_with("http://") || lower.starts_with("https://"));
          const std::string rest = loc.substr(loc.find("://") + 3);
          FUZZ_CHECK(rest.substr(0, rest.find_first_of("/?#")).find('@') == std::string::npos);
        }
      }
      break;
    case 1:
      if (auto d = parseDeviceDescription(text)) {
        if (auto s = findWANIPService(d->Device)) {
          FUZZ_CHECK(s->ServiceType.find("WANIPConnection") != std::string::npos ||
                     s->ServiceType.find("WANPPPConnection") != std::string::npos);
          const std::string url = resolveControlURL("http://10.0.0.1:5000/igd/desc.xml", s->ControlURL);
          FUZZ_CHECK(url.starts_with("http://10.0.0.1:5000/"));
        }
      }
      break;
    case 2:
      for (const auto& [k, v] : scanSOAPAnswer(text)) {
        FUZZ_CHECK(!v.empty() && trimmed(v));
        FUZZ_CHECK(k.find(':') == std::string::npos);
      }
      break;
    case 3:
      if (auto port = natpmpMappedPort(bytes)) {
        FUZZ_CHECK(bytes.size() >= 12 && bytes[1] == 130 && bytes[2] == 0 && bytes[3] == 0);
        FUZZ_CHECK(*port == (bytes[10] << 8 | bytes[11]));
      }
      if (auto ip = natpmpExternalIP(bytes)) {
        FUZZ_CHECK(bytes.size() >= 12 && bytes[1] == 128);
        checkGateway(*ip);
      }
      break;
    case 4:
      checkGateway(parseGatewayFromText(text));
      break;
    case 5:
      checkGateway(gatewayFromRouteTable(text));
      break;
  }
  return 0;
}
