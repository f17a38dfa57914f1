// Decoding JSON text that the service stored or was handed (event payloads, miner-inclusion
// diagnostics). Everything that walks a decoded value recurses, so nesting is bounded here, before
// any value exists: text nested deeper than kMaxJSONDepth arrays and objects is refused as if it
// were not JSON at all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kwo::product::store {

inline constexpr size_t kMaxJSONDepth = 64;

// The value of text, or none when it is not one JSON value or nests deeper than kMaxJSONDepth.
std::optional<json::Value> DecodeJSONBounded(std::string_view text);

// Adds a member to a JSON object without looking for an earlier one of the same name (the ordered
// object's own insertion searches linearly, which makes building a wide object quadratic). The
// caller guarantees that key is new.
void AppendMember(json::Value& object, std::string key, json::Value v);

// Whether text nests arrays and objects deeper than limit (strings are skipped correctly; the text
// need not be valid JSON).
bool JSONNestsDeeperThan(std::string_view text, size_t limit);

}  // namespace kwo::product::store
