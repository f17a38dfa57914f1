/*
 * Turns an operator's JSON text into typed values. parseJSONObject yields the document, and
 * JSONFields reads members from it; the typed readers all go through Find, so they share its name
 * matching and its handling of null. A reader assigns its output only after the whole value has
 * passed its type check, so an absent or refused member leaves the caller's default standing.
 * JSONFields keeps a reference to the object, which must outlive it.
 */
#include "cmd/kwo/seed_json_read.h"

#include "base/gofmt.h"
#include "base/json_read.h"
#include "base/strings.h"

namespace kwo::cmd {
Result<nlohmann::json> parseJSONObject(std::string_view body, std::string_view what) {
  nlohmann::json doc = json::ReadBoundedOrDiscarded<nlohmann::json>(body);
  if (doc.is_discarded()) return Fail(Sprintf("decode %s: invalid JSON", what));
  if (!doc.is_object()) return Fail(Sprintf("decode %s: not a JSON object", what));
  return doc;
}

const nlohmann::json* JSONFields::Find(std::string_view name) const {
  const nlohmann::json* hit = nullptr;
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (it.key() == name) {
      hit = &it.value();
      break;
    }
  }
  // The second pass runs only when no key matches exactly. It takes the first match in the
  // object's key order, not in the order of the text.
  if (hit == nullptr) {
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (EqualFoldASCII(it.key(), name)) {
        hit = &it.value();
        break;
      }
    }
  }
  // An exact match that is null ends the search too: with "ttl": null and "TTL": "1h", asking for
  // "ttl" finds nothing.
  if (hit == nullptr || hit->is_null()) return nullptr;
  return hit;
}

Error JSONFields::TypeError(std::string_view name, std::string_view want) const {
  return Error(Sprintf("decode %s: member %q is not %s", where_, name, want));
}

Status JSONFields::Str(std::string_view name, std::string& out) const {
  const auto* v = Find(name);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(TypeError(name, "a string"));
  out = v->get<std::string>();
  return Ok();
}

Status JSONFields::Int(std::string_view name, int64_t& out) const {
  const auto* v = Find(name);
  if (v == nullptr) return Ok();
  // The parser stores non-negative integers as unsigned and negative ones as signed, hence two
  // branches. 9223372036854775808 fits neither and is refused, as is 5.0, which is a float.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = int64_t(v->get<uint64_t>());
  } else if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
  } else {
    return Fail(TypeError(name, "an integer"));
  }
  return Ok();
}

Status JSONFields::Uint(std::string_view name, uint64_t& out) const {
  const auto* v = Find(name);
  if (v == nullptr) return Ok();
  if (!v->is_number_unsigned()) return Fail(TypeError(name, "an unsigned integer"));
  out = v->get<uint64_t>();
  return Ok();
}

Status JSONFields::Bool(std::string_view name, bool& out) const {
  const auto* v = Find(name);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return Fail(TypeError(name, "a boolean"));
  out = v->get<bool>();
  return Ok();
}

Status JSONFields::StrList(std::string_view name, std::vector<std::string>& out) const {
  const auto* v = Find(name);
  if (v == nullptr) return Ok();
  if (!v->is_array()) return Fail(TypeError(name, "a list of strings"));
  // Built aside so that a bad element leaves out untouched; on success the list replaces out
  // rather than extending it.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return Fail(TypeError(name, "a list of strings"));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return Ok();
}

Status JSONFields::IntList(std::string_view name, std::vector<int64_t>& out) const {
  const auto* v = Find(name);
  if (v == nullptr) return Ok();
  if (!v->is_array()) return Fail(TypeError(name, "a list of integers"));
  std::vector<int64_t> list;
  for (const auto& e : *v) {
    // A null element counts as 0, so later elements keep their positions.
    if (e.is_null()) {
      list.push_back(0);
    } else if (e.is_number_unsigned() && e.get<uint64_t>() <= uint64_t(INT64_MAX)) {
      list.push_back(int64_t(e.get<uint64_t>()));
    } else if (e.is_number_integer() && !e.is_number_unsigned()) {
      list.push_back(e.get<int64_t>());
    } else {
      return Fail(TypeError(name, "a list of integers"));
    }
  }
  out = std::move(list);
  return Ok();
}

}  // namespace kwo::cmd
