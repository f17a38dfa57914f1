// JSON output with byte-exact rules: members in the order they were added (ordered_json), map
// keys sorted when built with SortedObject, '<' '>' '&' U+2028 U+2029 escaped as \u003c and so on,
// backspace, form feed, newline, carriage return and tab as \b \f \n \r \t, other control
// characters as \u00XX (lower-case hex), invalid UTF-8 replaced by U+FFFD, shortest round-trip
// numbers. Reading uses nlohmann-json directly.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kwo::json {

using Value = nlohmann::ordered_json;

std::string Marshal(const Value& v);
// Indented form: each member on its own line, prefix then indent repeated by depth.
std::string MarshalIndent(const Value& v, const std::string& prefix, const std::string& indent);

// An object whose members are the map's entries in ascending key order (a JSON map).
template <class M>
Value SortedObject(const M& m) {
  Value out = Value::object();
  std::map<std::string, typename M::mapped_type> sorted(m.begin(), m.end());
  for (auto& [k, v] : sorted) out[k] = v;
  return out;
}

// The JSON text of a string, escaped as above.
std::string QuoteString(std::string_view s);

// The raw text of the top-level member `key` of the object in `text`, exactly as written (the last
// one when the key repeats), or nullopt. Keys are compared decoded. Values are skipped by counting
// brackets, so any nesting costs no recursion; scanning stops at the first byte that does not fit an
// object, keeping what was found before it.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

// The string member `key` of v, or empty when v is no object or the member is absent or no string.
std::string StringMember(const Value& v, const char* key);

}  // namespace kwo::json
