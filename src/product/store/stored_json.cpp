/*
 * Decodes JSON text under a fixed nesting cap and builds JSON objects by plain appending.
 * DecodeJSONBounded hands the cap to the reader, while JSONNestsDeeperThan is a separate scan that
 * builds no value.
 */
#include "product/store/stored_json.h"

#include "base/json_read.h"

namespace kwo::product::store {

bool JSONNestsDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // With limit 1, "[]{}" passes because depth falls back to 0 between the pairs, while "[["
        // returns true at its second bracket.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // A stray closer must not wrap the unsigned depth below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

void AppendMember(json::Value& object, std::string key, json::Value v) {
  // Whatever a non-object value held is discarded here.
  if (!object.is_object()) object = json::Value::object();
  using Members = json::Value::object_t::Container;
  static_cast<Members&>(object.get_ref<json::Value::object_t&>()).emplace_back(std::move(key), std::move(v));
}

std::optional<json::Value> DecodeJSONBounded(std::string_view text) {
  auto v = json::ReadBounded<json::Value>(text, json::ReadOptions{.maxDepth = kMaxJSONDepth});
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace kwo::product::store
