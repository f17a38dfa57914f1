// The gateway cache file reader, as a node reads the file at start: every entry has a trimmed,
// non-blank host and a trimmed name, and the entries written back in the file form read back the same.
#include "base/json.h"
#include "base/strings.h"
#include "fuzz.h"
#include "p2p/node.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = p2p::parseRelayGatewayCache(fuzz::Text(data, size));
  json::Value gws = json::Value::array();
  for (const auto& e : entries) {
    FUZZ_CHECK(!e.Host.empty() && TrimSpace(e.Host) == e.Host);
    FUZZ_CHECK(TrimSpace(e.Name) == e.Name);
    json::Value g = json::Value::object();
    if (!e.Name.empty()) g["name"] = e.Name;
    g["host"] = e.Host;
    gws.push_back(std::move(g));
  }
  json::Value file = json::Value::object();
  file["net"] = "fuzz";
  file["updated_at"] = 1;
  if (!entries.empty()) file["gateways"] = std::move(gws);
  FUZZ_CHECK(p2p::parseRelayGatewayCache(json::MarshalIndent(file, "", "  ")) == entries);
  return 0;
}
