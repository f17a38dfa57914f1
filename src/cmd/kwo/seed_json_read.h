// Reading the operators' JSON files (manifest configuration, rollout inventory): members matched by
// exact name first and then without regard to ASCII case, unknown members ignored, null leaving a
// field as it was, a member of the wrong type refusing the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kwo::cmd {

class JSONFields {
 public:
  JSONFields(const nlohmann::json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  Status Str(std::string_view name, std::string& out) const;
  Status Int(std::string_view name, int64_t& out) const;
  Status Uint(std::string_view name, uint64_t& out) const;
  Status Bool(std::string_view name, bool& out) const;
  Status StrList(std::string_view name, std::vector<std::string>& out) const;
  Status IntList(std::string_view name, std::vector<int64_t>& out) const;
  // The member's value when present and not null.
  const nlohmann::json* Find(std::string_view name) const;
  Error TypeError(std::string_view name, std::string_view want) const;

 private:
  const nlohmann::json& obj_;
  std::string where_;
};

// Parses text that must be one JSON object.
Result<nlohmann::json> parseJSONObject(std::string_view body, std::string_view what);

}  // namespace kwo::cmd
