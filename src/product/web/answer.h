// The answer writer every JSON reply of the service goes through, the bearer-token reader of the
// guards, the API scope a request needs, and the path helper of sub-resource routes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "product/store/public_value.h"

namespace kwo::product::web {

// Content-Type "application/json" (replacing any earlier one), the status, and the sanitised value
// (publicForJSON) indented by two spaces with a closing line end.
void writeJSON(http::Response& w, int status, const store::PublicValue& v);
// writeJSON of {"error": message}.
void writeErr(http::Response& w, int status, std::string_view message);
// The same into a new response, for handlers that return their answer.
http::Response jsonAnswer(int status, const store::PublicValue& v);
http::Response mapAnswer(int status, store::PublicValue::Map m);
http::Response errorAnswer(int status, std::string_view message);

// X-API-Key (trimmed) when not empty, else the token of an "Authorization: Bearer" header (scheme
// in any case), trimmed; empty when neither.
std::string subtleToken(const http::Request& r);

// The scope an API key needs for this path and method (exact path text).
std::string requiredAPIScope(std::string_view path, std::string_view method);
std::string requiredAPIScopeForRequest(const http::Request& r);

// The segments after prefix, with "/" trimmed from both ends; empty segments inside are kept.
std::vector<std::string> splitTail(std::string_view path, std::string_view prefix);

// Equal texts in a time that depends on neither their content nor their lengths: both are hashed
// first and the digests compared with CRYPTO_memcmp.
bool tokensEqual(std::string_view a, std::string_view b);

}  // namespace kwo::product::web
