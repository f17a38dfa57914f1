// The node registry settings (the compact text and the JSON registry, picked by the first byte)
// through parsing and normalisation: the list comes out ordered by sort, every id non-empty and
// lower-case, every accent one of the four, and the records can be written as JSON.
#include <string>

#include "base/json.h"
#include "fuzz.h"
#include "product/service/gyl_nodes.h"
#include "product/web/node_map.h"

using namespace kwo;
namespace web = kwo::product::web;
namespace service = kwo::product::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::Text(data + 1, size - 1);
  std::vector<service::GylNodeLocation> nodes;
  if ((data[0] & 1) != 0) {
    auto decoded = web::decodeGylNodeRegistryJSON(text);
    if (decoded) nodes = std::move(*decoded);
  } else {
    nodes = web::parseGylNodeRegistry(text);
    for (size_t i = 1; i < nodes.size(); ++i) FUZZ_CHECK(nodes[i - 1].sort < nodes[i].sort);
  }
  const auto out = service::normalizeGylNodes(nodes, service::builtinGylNodes());
  FUZZ_CHECK(!out.empty());
  FUZZ_CHECK(nodes.empty() || out.size() == nodes.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const service::GylNodeLocation& n = out[i];
    FUZZ_CHECK(!n.id.empty());
    FUZZ_CHECK(n.id.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
    FUZZ_CHECK(n.accent == "cyan" || n.accent == "gold" || n.accent == "mint" || n.accent == "violet");
    FUZZ_CHECK(n.ipRedacted);
    if (i > 0) FUZZ_CHECK(out[i - 1].sort <= n.sort);
    (void)json::Marshal(service::ToJSON(n));  // the service's writer, as answers are written
  }
  return 0;
}
