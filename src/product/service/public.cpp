/*
 * Turns transfers, events and free-form payloads into the JSON that callers get, hiding archived
 * release details and raw transaction hex. publicForJSON picks the form by the value's kind and
 * recurses through lists and maps; publicMap drops archived keys, rewrites values according to
 * their key and puts the current release keys in. Stored event payloads take a second path,
 * through publicEvent, which redacts the hex as text first and rebuilds the payload only if it
 * still looks archived. The internal key helpers expect trimmed, lower-case keys, so the exported
 * wrappers at the end normalise theirs first. No state is kept between calls.
 */
#include "product/service/public.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "product/store/stored_json.h"
#include "product/store/transfer.h"

namespace kwo::product::service {
namespace {

using store::PublicValue;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Any part found anywhere in s is enough, whereas oneOf below wants the whole string to be equal.
template <size_t N>
bool containsAny(std::string_view s, const std::array<std::string_view, N>& parts) {
  for (std::string_view p : parts) {
    if (contains(s, p)) return true;
  }
  return false;
}

template <size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// Whether s contains lowerNeedle, ASCII letters of s compared without case; no copy of s is made.
bool containsFold(std::string_view s, std::string_view lowerNeedle) {
  if (lowerNeedle.size() > s.size()) return false;
  for (size_t i = 0; i + lowerNeedle.size() <= s.size(); ++i) {
    size_t j = 0;
    while (j < lowerNeedle.size()) {
      char c = s[i + j];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      // Only s is lowered, so a needle holding a capital letter would never match.
      if (c != lowerNeedle[j]) break;
      ++j;
    }
    if (j == lowerNeedle.size()) return true;
  }
  return false;
}

std::string keyOf(std::string_view key) { return ToLowerASCII(TrimSpace(key)); }

// A non-ASCII byte may belong to a Unicode space, so it counts as a possible one. keyView then
// leaves the decision to keyOf; a false alarm costs a copy, not a wrong key.
bool isSpaceOrNonASCII(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c & 0x80) != 0; }

// keyOf without a copy for the common key that is already trimmed and lower-case; scratch holds
// the copy otherwise.
std::string_view keyView(std::string_view key, std::string& scratch) {
  const bool trimmed = key.empty() || (!isSpaceOrNonASCII(key.front()) && !isSpaceOrNonASCII(key.back()));
  const bool lower = std::none_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (trimmed && lower) return key;
  scratch = keyOf(key);
  // The view points into scratch, so scratch must outlive it and must not be reused while the view
  // is in use.
  return scratch;
}

// Matched as substrings, so "user_totp_enabled" is covered by "totp". Such keys are neither
// dropped nor rewritten, even when a release pattern such as "_version" also fits.
constexpr std::array<std::string_view, 8> kSecurityPolicyWords = {
    "vault", "seed_custody", "mnemonic", "two_factor", "totp", "security_policy_contract", "operator_policy",
    "local_companion_contract"};

// Exempts the values from rewriting only; whether the key itself stays in a map is decided by
// dropLowerKey.
constexpr std::array<std::string_view, 6> kCompanionArtifactKeys = {
    "companion_artifact_marker",    "companion_artifact_revision",    "companion_redownload_marker",
    "companion_spendability_marker", "companion_pending_miner_marker", "companion_redownload_recommended"};

// Exact names that stay although dropLowerKey's patterns would catch many of them, such as
// "required_companion_version" with its "_version". Being kept does not protect the value: the
// string under "version" is still replaced by the current release.
constexpr std::array<std::string_view, 18> kKeptKeys = {
    "current_release",         "kwo_current_release",
    "single_current_release_marker", "required_companion_version",
    "canonical_companion_version",   "version",
    "admin_wallet_release_check",    "user_wallet_release_check",
    "latest_wallet_lite_companion",  "transfer_sign_compatible",
    "ok",                            "rpc",
    "network",                       "service",
    "companion_artifact_revision",   "companion_artifact_marker",
    "companion_redownload_recommended", "companion_redownload_marker"};

// Links and challenge texts that hold release-looking characters but must reach the caller as
// they are: the companion's launch link, the authenticator enrolment link and the text a caller
// signs as received.
// The updater manifest's install command and signed release statement are in the same case: a
// rewritten command would not run and a rewritten statement would not verify.
constexpr std::array<std::string_view, 6> kVerbatimKeys = {"windows_protocol_url",
                                                           "otpauth_url",
                                                           "canonical",
                                                           "one_line_windows_install_command",
                                                           "release_statement",
                                                           "release_signature_b64"};

// Keys whose presence in a map means it carries release information.
constexpr std::array<std::string_view, 3> kReleaseKeys = {"current_release", "version",
                                                          "required_companion_version"};

bool lowerSecurityPolicyKey(std::string_view k) { return containsAny(k, kSecurityPolicyWords); }

// The raw hex is never part of a transfer's JSON, so the record is not copied to empty it.
bool dropLowerKey(std::string_view k) {
  // The exceptions must come before the patterns below, which are broad: "build_marker",
  // "app_version" and any key starting with "r1" are dropped.
  if (oneOf(k, kKeptKeys)) return false;
  if (lowerSecurityPolicyKey(k)) return false;
  return contains(k, "marker") || contains(k, "archived") || contains(k, "_version") || k.starts_with("r1");
}

// Rules run from the strongest to the weakest: exempt keys return unchanged, release keys get
// fixed text whatever they held, and only then is the text itself examined. A value that looks
// archived becomes the hidden-details text under "last_error" but the current release ID under
// "label".
json::Value sanitizeLowerKey(std::string_view k, json::Value value) {
  // Numbers, lists and objects pass through; the members of a nested object were already treated
  // when publicMap rendered it.
  if (!value.is_string()) return value;
  if (lowerSecurityPolicyKey(k) || oneOf(k, kCompanionArtifactKeys) || oneOf(k, kVerbatimKeys)) return value;
  if (k == "version" || k == "canonical_companion_version" || k == "required_companion_version" ||
      contains(k, "current_release") || contains(k, "release_check")) {
    return std::string(kCurrentReleaseID);
  }
  if (contains(k, "proof_profile")) return "current_release_privacy_transfer";
  if (contains(k, "raw_tx_submit_path")) return "current_release_raw_tx_b64_only";
  if (!publicLooksArchivedVersionTextR1C22R1CE(value.get_ref<const std::string&>())) return value;
  if (containsAny(k, std::array<std::string_view, 6>{"error", "reason", "note", "detail", "interpretation", "status"})) {
    return std::string(kHiddenAuditDetailsText);
  }
  return std::string(kCurrentReleaseID);
}

// The stored state is replaced by its public name, so a transfer in "building" is shown as
// "queued".
json::Value publicTransferJSON(const store::Transfer& t) {
  json::Value o = store::TransferJSON(t);
  o["state"] = publicTransferState(t.State);
  return o;
}

json::Value publicEventJSON(const store::Event& e) { return store::EventJSON(publicEvent(e)); }

void addReleaseKeys(std::vector<std::pair<std::string, json::Value>>& members);

// The input map's keys are already in order, so the output is built in one pass straight into the
// object's member list; only the three release keys need a place found for them.
json::Value publicMap(const PublicValue::Map& in) {
  std::vector<std::pair<std::string, json::Value>> members;
  // The extra three places are for the release keys, so adding them causes no reallocation.
  members.reserve(in.size() + 3);
  bool carriesRelease = false;
  for (const auto& [key, value] : in) {
    std::string scratch;
    const std::string_view k = keyView(key, scratch);
    if (dropLowerKey(k)) {
      carriesRelease = true;  // an archived key was seen
      continue;
    }
    // Tests the key as written, not its normalised form, so "Version" does not count here although
    // sanitizeLowerKey rewrites its value. An Absent value does not count either.
    if (value.kind != PublicValue::Kind::Absent && oneOf(std::string_view(key), kReleaseKeys)) carriesRelease = true;
    // The value is rendered first, so nested maps get their own dropping and release keys before
    // the rule for this key is applied to the result.
    members.emplace_back(key, sanitizeLowerKey(k, publicForJSON(value)));
  }
  if (carriesRelease) addReleaseKeys(members);
  json::Value o = json::Value::object();
  // Appending to the underlying container skips the duplicate check of an ordinary insertion. That
  // holds only because the keys are unique: they come from a map, and addReleaseKeys overwrites a
  // key that is already there.
  auto& out = static_cast<json::Value::object_t::Container&>(o.get_ref<json::Value::object_t&>());
  out.reserve(members.size());
  for (auto& [k, v] : members) out.emplace_back(std::move(k), std::move(v));
  return o;
}

// Sets the three current-release keys in a member list sorted by key, keeping it sorted.
void addReleaseKeys(std::vector<std::pair<std::string, json::Value>>& members) {
  // A list holding "a" and "version" ends up as a, current_release, kwo_current_release,
  // single_current_release_marker, version.
  const std::pair<std::string_view, std::string_view> release[] = {
      {"current_release", kCurrentReleaseID},
      {"kwo_current_release", kCurrentReleaseID},
      {"single_current_release_marker", kSingleCurrentReleaseBuildIDLine},
  };
  for (const auto& [key, text] : release) {
    // The binary search relies on the list being sorted; inserting at the position found keeps it
    // so for the next key.
    auto at = std::lower_bound(members.begin(), members.end(), key,
                               [](const auto& m, std::string_view k) { return std::string_view(m.first) < k; });
    if (at != members.end() && at->first == key) {
      at->second = std::string(text);
    } else {
      members.emplace(at, std::string(key), std::string(text));
    }
  }
}

// Re-encodes a payload; none when the value cannot be written.
std::optional<std::string> encode(const json::Value& v) {
  // Writing can throw, for instance on text that is not valid UTF-8. Returning none lets a caller
  // go on with the text it already has.
  try {
    return json::Marshal(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Transfers and events are rendered with their public rules, while records and scalars are
// returned as stored. A string scalar inside a map is still rewritten afterwards by publicMap
// according to its key; one inside a list has no key and stays as it is. A Transfer or Event value
// must hold at least one element, since front() on an empty container is undefined.
json::Value publicForJSON(const PublicValue& v) {
  switch (v.kind) {
    case PublicValue::Kind::Absent:
      return nullptr;
    case PublicValue::Kind::Transfer:
      return publicTransferJSON(v.transfers.front());
    case PublicValue::Kind::TransferList: {
      json::Value a = json::Value::array();
      a.get_ref<json::Value::array_t&>().reserve(v.transfers.size());
      for (const store::Transfer& t : v.transfers) a.push_back(publicTransferJSON(t));
      return a;
    }
    case PublicValue::Kind::Event:
      return publicEventJSON(v.events.front());
    case PublicValue::Kind::EventList: {
      json::Value a = json::Value::array();
      for (const store::Event& e : v.events) a.push_back(publicEventJSON(e));
      return a;
    }
    case PublicValue::Kind::Map:
      return publicMap(v.map);
    case PublicValue::Kind::List: {
      json::Value a = json::Value::array();
      for (const PublicValue& e : v.list) a.push_back(publicForJSON(e));
      return a;
    }
    case PublicValue::Kind::Record:
    case PublicValue::Kind::Scalar:
      return v.json;
  }
  // Reached only by a kind outside the listed ones; the switch has no default.
  return nullptr;
}

// Folds the internal steps into the few states a caller sees, ignoring case and surrounding space.
// Both spellings of canceled give one result, and an empty state counts as queued. An unknown
// state is returned exactly as it came in, without trimming or lowering.
std::string publicTransferState(std::string_view state) {
  const std::string s = ToLowerASCII(TrimSpace(state));
  if (s.empty() || s == "queued" || s == "building") return "queued";
  if (s == "built" || s == "sending") return "sending";
  if (s == "pending" || s == "confirmed" || s == "preparing") return s;
  if (s == "failed" || s == "rejected") return "failed";
  if (s == "canceled" || s == "cancelled") return "canceled";
  return std::string(state);
}

store::Event publicEvent(const store::Event& e) {
  store::Event out = e;
  // Redaction has to come first because it affects the next check: the marker texts it adds
  // contain "=1", which looks archived. A payload whose hex was replaced is therefore also rebuilt
  // by publicForJSON, which drops those "_marker" keys again and adds the current release keys.
  out.PayloadJSON = redactEventPayloadRawTxHex(e.PayloadJSON);
  if (!publicLooksArchivedVersionTextR1C22R1CE(out.PayloadJSON)) return out;
  std::optional<json::Value> decoded = store::DecodeJSONBounded(out.PayloadJSON);
  if (!decoded) return out;
  std::optional<std::string> encoded = encode(publicForJSON(PublicValue::FromJSON(*decoded)));
  if (encoded) out.PayloadJSON = std::move(*encoded);
  return out;
}

std::string redactEventPayloadRawTxHex(std::string_view payload) {
  // A plain text search avoids decoding most work: a payload that never mentions raw_tx_hex is
  // returned byte for byte, with its spacing and key order intact.
  if (TrimSpace(payload).empty() || !contains(payload, "raw_tx_hex")) return std::string(payload);
  std::optional<json::Value> decoded = store::DecodeJSONBounded(payload);
  if (!decoded) return std::string(payload);
  std::optional<std::string> encoded = encode(redactRawTxHexAny(*decoded));
  return encoded ? std::move(*encoded) : std::string(payload);
}

// Recursion is bounded: every value reaching here came through DecodeJSONBounded.
json::Value redactRawTxHexAny(const json::Value& v) {
  if (v.is_array()) {
    json::Value a = json::Value::array();
    for (const json::Value& e : v) a.push_back(redactRawTxHexAny(e));
    return a;
  }
  if (!v.is_object()) return v;
  // A sorted map, so the redacted object lists its keys in ascending order whatever order they had
  // before.
  std::map<std::string, json::Value> out;
  const json::Value* raw = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Set aside until the other members are copied, so the description can overwrite them. Since
    // this function recurses, the key is removed at any depth; an empty or non-string value is
    // removed without a description.
    if (it.key() == "raw_tx_hex") {
      raw = &it.value();
      continue;
    }
    out.insert_or_assign(it.key(), redactRawTxHexAny(it.value()));
  }
  // The description replaces the hex; where the map already had one of its keys (say "status"),
  // the description's value wins, so the answer never mixes the two.
  if (raw != nullptr && raw->is_string() && !raw->get_ref<const std::string&>().empty()) {
    // Counted in hex characters, two to a byte: 2400 characters are reported as 1200 bytes.
    const uint64_t n = raw->get_ref<const std::string&>().size();
    out.insert_or_assign("raw_tx_hex_redacted", true);
    out.insert_or_assign("broadcast_metadata_minimized_marker", "KWO_BROADCAST_METADATA_MIN_R1F=1");
    out.insert_or_assign("broadcast_privacy_model",
                         "raw transaction is one-shot relay input only; merchant ledger/events keep txid/status and "
                         "redact raw_tx_hex");
    out.insert_or_assign("raw_tx_hex_hex_chars", n);
    out.insert_or_assign("raw_tx_hex_bytes", n / 2);
    out.insert_or_assign("transfer_confirmation_latency_marker", "KWO_TRANSFER_MAINNET_PENDING_FEE_FREEZE_CJ=1");
    out.insert_or_assign("fast_confirmation_feedback_marker", "KWO_FAST_CONFIRMATION_FEEDBACK_CJ=1");
    out.insert_or_assign("target_spacing_seconds", 480);
    out.insert_or_assign("confirmation_latency_hint",
                         "accepted_to_mempool_is_immediate; confirmed_waits_for_next_mined_block_and_runtime_refresh");
    out.insert_or_assign("status", "broadcast_accepted_pending_confirmation");
  }
  json::Value o = json::Value::object();
  for (auto& [k, e] : out) store::AppendMember(o, k, std::move(e));
  return o;
}

bool publicLooksArchivedVersionTextR1C22R1CE(std::string_view s) {
  const std::string_view t = TrimSpace(s);
  // The current release's own texts are let through before the patterns are tried, but only when
  // they are the entire value; inside a longer text they get no exemption.
  if (t == kCurrentReleaseID || t == kSingleCurrentReleaseBuildIDLine) return false;
  // Case is ignored for the release patterns, so "Build R1" matches through " r1", while "xr1"
  // does not because the space is missing. The "=1" test is a bare substring and also matches
  // "limit=10".
  return containsFold(s, "kwo_r1") || containsFold(s, "r1c") || containsFold(s, " r1") || contains(s, "=1");
}

// Normalises the key first, as lowerSecurityPolicyKey compares with lower-case words only: "
// TOTP_Secret " counts as a policy key.
bool publicSecurityPolicyKeyR1C22R1CG(std::string_view key) { return lowerSecurityPolicyKey(keyOf(key)); }

bool publicCompanionArtifactObrinKeyR1CN(std::string_view key) { return oneOf(keyOf(key), kCompanionArtifactKeys); }

bool publicDropArchivedObrinKeyR1C22R1CE(std::string_view key) { return dropLowerKey(keyOf(key)); }

// Applies publicMap's value rules to a single member; it does not check whether the key itself
// would be dropped.
json::Value publicSanitizeSingleReleaseValueR1C22R1CE(std::string_view key, json::Value value) {
  return sanitizeLowerKey(keyOf(key), std::move(value));
}

}  // namespace kwo::product::service
