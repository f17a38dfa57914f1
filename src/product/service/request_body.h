// Request bodies of the merchant API: one JSON value, read through a 1 MiB window. Reading is
// lenient where clients differ (unknown members ignored, missing members empty, bytes after the
// first value ignored) and strict where a value could mislead (a member of the wrong type is an
// error). Nesting is bounded so that no body can make decoding or destruction deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kwo::product::service {

inline const ErrorId ErrBadJSON{"bad json"};

inline constexpr std::size_t kMaxRequestBodyBytes = 1048576;
inline constexpr int kMaxRequestNesting = 64;

// The first JSON value of the first kMaxRequestBodyBytes bytes of body. Anything after that value
// is not looked at. Fails with ErrBadJSON when no complete value lies within the window or the
// value nests deeper than kMaxRequestNesting arrays and objects.
Result<nlohmann::json> DecodeRequestBody(std::string_view body);

// The whole of body as one JSON value (only blanks may follow it), nesting bounded as above, with no
// window: for the routes that take a larger body and read it whole. Fails with ErrBadJSON whose
// message carries the parser's account of what went wrong.
Result<nlohmann::json> DecodeWholeRequestBody(std::string_view body);

// Member readers for an object decoded above. A member that is missing or null reads as the empty
// value; a member of another type is an error naming the member.
Result<std::string> StringMember(const nlohmann::json& obj, std::string_view key);
Result<int64_t> IntMember(const nlohmann::json& obj, std::string_view key);
Result<uint64_t> UintMember(const nlohmann::json& obj, std::string_view key);
Result<bool> BoolMember(const nlohmann::json& obj, std::string_view key);

// The exact text of member key of the body's top-level object (the last one when repeated),
// without the blanks around it: a member kept as raw JSON. Empty when the value is not an object
// or has no such member. Reads the same window as DecodeRequestBody and expects a body it accepted.
std::string RawMemberText(std::string_view body, std::string_view key);

}  // namespace kwo::product::service
