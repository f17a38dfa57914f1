// The companion's JSON answers: every answer leaves through writeClientJSON, which passes it
// through the answer filter. The filter drops feature markers of earlier releases, turns release
// texts into the one release identifier, and stamps the current release onto objects that carried
// release members. It looks only into free values (maps, free lists, texts); declared records and
// declared lists are the handlers' typed answers and pass untouched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "http/server.h"
#include "product/store/public_value.h"

namespace kwo::companion {

using AnswerValue = product::store::PublicValue;

inline constexpr std::string_view kReleaseID = "kwoR1-solvane-halvern-xolun";
inline constexpr std::string_view kReleaseMarker = "KWO_SINGLE_CURRENT_RELEASE_BUILDID=kwoR1-solvane-halvern-xolun";

// Key tests, each on a name already trimmed and lower-cased by the caller.
bool clientCompanionArtifactObrinKeyR1CN(std::string_view key);
bool clientSecurityPolicyKeyR1C22R1CG(std::string_view key);
bool clientDropArchivedObrinKeyR1C22R1CE(std::string_view key);
bool clientDiagnosticObrinKeyR1C22R1CJ(std::string_view key);
// Whether a text names an earlier release (and is to be replaced by the release identifier).
bool clientLooksArchivedVersionTextR1C22R1CE(std::string_view s);

// The filtered copy of v; v itself is not changed.
AnswerValue clientSanitizeSingleReleaseJSONR1C22R1CE(const AnswerValue& v);

// The JSON of a value as written: maps with their keys in byte order, records as declared.
json::Value answerJSON(const AnswerValue& v);

// The answer: Content-Type application/json, the status, the filtered value as compact JSON and
// one line feed.
http::Response writeClientJSON(int status, const AnswerValue& v);
// {"error": text} through writeClientJSON.
http::Response writeClientErr(int status, std::string_view text);

// Shorthands for building free answers.
inline AnswerValue Text(std::string s) { return AnswerValue::Scalar(json::Value(std::move(s))); }
inline AnswerValue Bool(bool b) { return AnswerValue::Scalar(json::Value(b)); }
template <class N>
  requires std::is_arithmetic_v<N>
AnswerValue Number(N n) {
  return AnswerValue::Scalar(json::Value(n));
}

// Base units as whole coins, a point and eight digits, by integer division (5 is "0.00000005").
std::string coinsText(uint64_t raw);

}  // namespace kwo::companion
