/*
 * Turns request text into a parsed JSON value and then into typed fields. A caller decodes the
 * body first and hands the object to the member readers, which share one lookup and so treat
 * missing and null alike. RawMemberText goes back to the original text and cuts it to the same
 * window as DecodeRequestBody; otherwise the two could read different bodies.
 */
#include "product/service/request_body.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/json_read.h"

namespace kwo::product::service {

namespace {

// The pointer leads into obj and is valid only while obj lives unchanged. A non-object also gives
// nullptr, so the readers answer it with their empty value.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Clients see one text for every body they got wrong.
Error wrongType() { return Error(ErrBadJSON); }

}  // namespace

Result<nlohmann::json> DecodeRequestBody(std::string_view body) {
  if (body.size() > kMaxRequestBodyBytes) body = body.substr(0, kMaxRequestBodyBytes);
  // Only the first complete value is read: bytes after it are never part of it.
  auto v = json::ReadBounded<nlohmann::json>(body, json::ReadOptions{.maxDepth = kMaxRequestNesting, .strict = false});
  if (!v) return Fail(ErrBadJSON);
  return std::move(*v);
}

Result<nlohmann::json> DecodeWholeRequestBody(std::string_view body) {
  auto v = json::ReadBounded<nlohmann::json>(body, json::ReadOptions{.maxDepth = kMaxRequestNesting});
  if (!v) return Fail(Error(ErrBadJSON, "bad json: " + v.error().message));
  return std::move(*v);
}

Result<std::string> StringMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (!v) return std::string();
  if (!v->is_string()) return Fail(wrongType());
  return v->get<std::string>();
}

Result<int64_t> IntMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (!v) return int64_t{0};
  // Must come before the signed test, which is true for unsigned numbers as well.
  // 9223372036854775808, one above the int64_t maximum, is refused here; the cast would make it
  // negative.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Fail(wrongType());
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return Fail(wrongType());
}

Result<uint64_t> UintMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (!v) return uint64_t{0};
  // A negative number such as -1 is held as signed and 1.0 as floating point, so both are refused.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  return Fail(wrongType());
}

Result<bool> BoolMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) return Fail(wrongType());
  return v->get<bool>();
}

std::string RawMemberText(std::string_view body, std::string_view key) {
  if (body.size() > kMaxRequestBodyBytes) body = body.substr(0, kMaxRequestBodyBytes);
  const std::optional<std::string_view> found = kwo::json::RawMember(body, key);
  return found ? std::string(*found) : std::string();
}

}  // namespace kwo::product::service
