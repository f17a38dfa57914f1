/*
 * Turns an answer value into an HTTP response in two passes: a recursive filter makes a cleaned
 * copy, then a second recursion converts that copy to JSON. The filter decides map members by name
 * first and looks at a text's content only if the name has not settled the matter. Typed records,
 * transfers and events are copied by the filter as they are and take their JSON form in the second
 * pass. Error answers take the same route, and their text survives because its member name is
 * exempt from rewriting.
 */
#include "companion/answer.h"

#include <array>
#include <utility>

#include "base/strings.h"
#include "product/store/event.h"
#include "product/store/transfer.h"

namespace kwo::companion {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

template <size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

template <size_t N>
bool containsAny(std::string_view s, const std::array<std::string_view, N>& parts) {
  for (std::string_view p : parts)
    if (contains(s, p)) return true;
  return false;
}

// These names pass with their values untouched. They are tested before the drop rule, which would
// otherwise remove the ones containing "marker" that kKeptKeys does not list, such as
// companion_spendability_marker.
constexpr std::array<std::string_view, 6> kArtifactKeys = {
    "companion_artifact_marker",     "companion_artifact_revision",    "companion_redownload_marker",
    "companion_spendability_marker", "companion_pending_miner_marker", "companion_redownload_recommended"};

// Being listed here saves a member from being dropped but not from having its value filtered: a
// release text under "service" is still replaced.
constexpr std::array<std::string_view, 19> kKeptKeys = {
    "current_release",       "kwo_current_release",          "single_current_release_marker",
    "version",               "canonical_companion_version",  "latest_wallet_lite_companion",
    "transfer_sign_compatible", "ok",                        "network",
    "service",               "debug_health_url",             "pid",
    "ring_size",             "proof_profile",                "raw_tx_submit_path",
    "companion_artifact_revision", "companion_artifact_marker", "companion_redownload_recommended",
    "companion_redownload_marker"};

// Matched as parts of a name, so "vault_marker" is kept although it contains "marker".
constexpr std::array<std::string_view, 8> kSecurityWords = {
    "vault", "seed_custody", "mnemonic", "two_factor", "totp", "security_policy_contract", "operator_policy",
    "local_companion_contract"};

// Values under these names are free text or encoded data that can contain "r1c" or "=1" by chance,
// and the filter would then replace the whole text with the release identifier.
constexpr std::array<std::string_view, 13> kValueKeptKeys = {
    "error",        "raw_error", "concise_error", "key_reason",     "root_cause",           "next_safe_step",
    "native_stderr_tail", "qr_svg", "uri",        "otpauth_uri",    "vault_json_b64",       "policy_vweight_error",
    "policy_vweight_warning"};

constexpr std::array<std::string_view, 5> kValueKeptParts = {"diagnostic", "http_status", "last_", "companion_gate",
                                                             "compatibility"};

// The order of the tests matters: the drop rule comes before the diagnostic one, so "last_marker"
// is removed although "last_" would have kept its value. Names are trimmed and lower-cased only
// for the tests; the copy keeps the original spelling.
AnswerValue filterMap(const AnswerValue::Map& in) {
  AnswerValue::Map out;
  bool dropped = false;
  for (const auto& [name, value] : in) {
    const std::string key = ToLowerASCII(TrimSpace(name));
    if (clientCompanionArtifactObrinKeyR1CN(key)) {
      out.emplace(name, value);
    } else if (clientDropArchivedObrinKeyR1C22R1CE(key)) {
      dropped = true;
    } else if (clientDiagnosticObrinKeyR1C22R1CJ(key)) {
      out.emplace(name, value);
    } else {
      out.emplace(name, clientSanitizeSingleReleaseJSONR1C22R1CE(value));
    }
  }
  // Only the exact names trigger the stamp; a null member counts as absent.
  auto present = [&](const char* name) {
    auto it = in.find(name);
    return it != in.end() && it->second.kind != AnswerValue::Kind::Absent;
  };
  // Runs after the loop so that the stamp overwrites whatever the members held. A map whose only
  // member is "r1_x" loses it and comes out with the five release members. Nested maps decide this
  // for themselves, so a drop inside one does not stamp the map around it.
  if (dropped || present("version") || present("current_release")) {
    for (const char* name : {"version", "canonical_companion_version", "current_release", "kwo_current_release"})
      out[name] = Text(std::string(kReleaseID));
    out["single_current_release_marker"] = Text(std::string(kReleaseMarker));
  }
  return AnswerValue::Of(std::move(out));
}

}  // namespace

bool clientCompanionArtifactObrinKeyR1CN(std::string_view key) { return oneOf(key, kArtifactKeys); }

bool clientSecurityPolicyKeyR1C22R1CG(std::string_view key) { return containsAny(key, kSecurityWords); }

// The exemptions have to come first, since kept names such as canonical_companion_version also
// match the patterns below. An unlisted "api_version" is dropped, while plain "version" has no
// underscore and would not match anyway.
bool clientDropArchivedObrinKeyR1C22R1CE(std::string_view key) {
  if (oneOf(key, kKeptKeys) || clientSecurityPolicyKeyR1C22R1CG(key)) return false;
  return contains(key, "marker") || contains(key, "archived") || contains(key, "_version") || key.starts_with("r1");
}

bool clientDiagnosticObrinKeyR1C22R1CJ(std::string_view key) {
  return oneOf(key, kValueKeptKeys) || containsAny(key, kValueKeptParts);
}

// One match anywhere condemns the whole text: "limit=10" contains "=1" and counts as archived.
// Texts that must survive word for word therefore need a member name that exempts their value.
bool clientLooksArchivedVersionTextR1C22R1CE(std::string_view s) {
  const std::string_view t = TrimSpace(s);
  if (t == kReleaseID || t == kReleaseMarker) return false;
  const std::string lower = ToLowerASCII(s);
  return contains(lower, "kwo_r1") || contains(lower, "r1c") || contains(lower, "=1");
}

// List elements are filtered one by one and none is removed, so length and order stay the same.
// Elements have no name of their own, so a text in a list is judged by its content alone. Numbers
// and booleans pass unchanged.
AnswerValue clientSanitizeSingleReleaseJSONR1C22R1CE(const AnswerValue& v) {
  switch (v.kind) {
    case AnswerValue::Kind::Map:
      return filterMap(v.map);
    case AnswerValue::Kind::List: {
      AnswerValue::List out;
      out.reserve(v.list.size());
      for (const AnswerValue& e : v.list) out.push_back(clientSanitizeSingleReleaseJSONR1C22R1CE(e));
      return AnswerValue::Of(std::move(out));
    }
    case AnswerValue::Kind::Scalar:
      if (v.json.is_string() && clientLooksArchivedVersionTextR1C22R1CE(v.json.get_ref<const std::string&>()))
        return Text(std::string(kReleaseID));
      return v;
    default:
      return v;
  }
}

// A Transfer or Event value must hold at least one element, because front() on an empty container
// is undefined. The list kinds may be empty and give an empty array.
json::Value answerJSON(const AnswerValue& v) {
  switch (v.kind) {
    case AnswerValue::Kind::Absent:
      // An absent member of a map is therefore written as null rather than left out.
      return nullptr;
    case AnswerValue::Kind::Transfer:
      return product::store::TransferJSON(v.transfers.front());
    case AnswerValue::Kind::TransferList: {
      json::Value a = json::Value::array();
      for (const auto& t : v.transfers) a.push_back(product::store::TransferJSON(t));
      return a;
    }
    case AnswerValue::Kind::Event:
      return product::store::EventJSON(v.events.front());
    case AnswerValue::Kind::EventList: {
      json::Value a = json::Value::array();
      for (const auto& e : v.events) a.push_back(product::store::EventJSON(e));
      return a;
    }
    case AnswerValue::Kind::Map: {
      json::Value o = json::Value::object();
      for (const auto& [k, e] : v.map) o[k] = answerJSON(e);
      return o;
    }
    case AnswerValue::Kind::List: {
      json::Value a = json::Value::array();
      a.get_ref<json::Value::array_t&>().reserve(v.list.size());
      for (const AnswerValue& e : v.list) a.push_back(answerJSON(e));
      return a;
    }
    case AnswerValue::Kind::Record:
    case AnswerValue::Kind::Scalar:
      return v.json;
  }
  return nullptr;
}

// Filtering comes before the conversion because the filter works on the value's kinds, which plain
// JSON no longer shows.
http::Response writeClientJSON(int status, const AnswerValue& v) {
  http::Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json::Marshal(answerJSON(clientSanitizeSingleReleaseJSONR1C22R1CE(v)));
  r.body.push_back('\n');
  return r;
}

// The name "error" is among the value-kept keys, so a message such as "retry=1" reaches the client
// unchanged, and the map gets no release stamp.
http::Response writeClientErr(int status, std::string_view text) {
  return writeClientJSON(status, AnswerValue::Of(AnswerValue::Map{{"error", Text(std::string(text))}}));
}

}  // namespace kwo::companion
