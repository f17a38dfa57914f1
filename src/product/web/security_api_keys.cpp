// The merchant's API keys: list, create, and rotate with a grace period for the old key.
#include <algorithm>

#include "base/strings.h"
#include "product/service/request_body.h"
#include "product/store/ids.h"
#include "product/web/answer.h"
#include "product/web/field_limits.h"
#include "product/web/front.h"
#include "product/web/security_common.h"

namespace kwo::product::web {

namespace {

constexpr std::string_view kAPIKeysPrefix = "/api/v1/security/api-keys/";
// Two places fall back on this: creation when the scopes sent are blank, and rotation when no
// policy of the old key was read. Changing it changes what both kinds of key are given.
constexpr std::string_view kDefaultScopes = "wallet.read";
constexpr size_t kKeyPrefixChars = 12;

struct APIKeyCreateRequest {
  std::string Label, ScopesCSV, AllowedIPsCSV;
};

// Only the length check looks at a trimmed label. The request keeps all three texts as they were
// sent, so the handler trims the label again, storeNewKeyPolicy trims the other two, and the audit
// row can show the original input.
Result<APIKeyCreateRequest> decodeAPIKeyCreate(http::Request& r) {
  const nlohmann::json o = KWO_TRY(readBodyObject(r));
  APIKeyCreateRequest q;
  q.Label = KWO_TRY(service::StringMember(o, "label"));
  q.ScopesCSV = KWO_TRY(service::StringMember(o, "scopes_csv"));
  q.AllowedIPsCSV = KWO_TRY(service::StringMember(o, "allowed_ips_csv"));
  KWO_TRY(checkTextFields({{"label", TrimSpace(q.Label), kMaxLabelChars}}));
  return q;
}

}  // namespace

store::APIKey newKey(std::string_view merchantID, std::string label, store::Time now) {
  store::APIKey k;
  k.ID = store::newID("key");
  k.MerchantID = merchantID;
  k.Plaintext = store::newAPIKey();
  // Cut from the plaintext, so this has to follow the line that draws it. substr stops at the end
  // of a shorter string instead of failing.
  k.Prefix = k.Plaintext.substr(0, kKeyPrefixChars);
  k.Label = std::move(label);
  k.CreatedAt = k.UpdatedAt = now;
  return k;
}

void storeNewKeyPolicy(store::Store& st, std::string_view keyID, std::string_view scopesCSV,
                       std::string_view allowedIPsCSV, store::Time now) {
  store::APIKeyPolicy policy;
  policy.APIKeyID = keyID;
  scopesCSV = TrimSpace(scopesCSV);
  // The text is trimmed before this test, so a value of blanks only counts as empty: "  " is
  // stored as "wallet.read", while " a,b " is stored as "a,b".
  policy.ScopesCSV = scopesCSV.empty() ? kDefaultScopes : scopesCSV;
  policy.AllowedIPsCSV = TrimSpace(allowedIPsCSV);
  policy.LastRotatedAt = now;
  (void)st.UpsertAPIKeyPolicy(policy);  // a key without a policy is refused by its checks, not lost
}

namespace {

// Creation and rotation both answer with this map. Rotation adds one more member to the returned
// value, so it has to stay a map.
store::PublicValue keyAnswer(const store::APIKey& k) {
  store::PublicValue::Map m;
  m["api_key"] = textValue(k.Plaintext);
  m["id"] = textValue(k.ID);
  m["prefix"] = textValue(k.Prefix);
  return store::PublicValue::Of(std::move(m));
}

}  // namespace

void Front::handleAPIKeysManage(http::Response& w, http::Request& r) {
  auto ac = requirePermission(w, r, "apikey.manage");
  if (!ac) return;
  auto& st = svc_.Store();
  const std::string& method = r.Method();
  if (method == "GET") {
    auto keys = st.ListAPIKeys(ac->Merchant.ID);
    if (!keys) return writeErr(w, 500, keys.error().message());
    store::PublicValue::List out;
    for (const auto& k : *keys) {
      store::PublicValue::Map item;
      item["key"] = store::PublicValue::Record(store::APIKeyJSON(k));
      auto policy = st.GetAPIKeyPolicy(k.ID);
      // Two tests: the outer one says whether the read worked, the inner one whether a policy was
      // found. If either fails the key is still listed, with its policy marked absent, so one bad
      // row does not cost the whole list.
      item["policy"] = (policy && *policy) ? store::PublicValue::Record(store::APIKeyPolicyJSON(**policy))
                                           : store::PublicValue::Absent();
      out.push_back(store::PublicValue::Of(std::move(item)));
    }
    return writeJSON(w, 200, store::PublicValue::Of(std::move(out)));
  }
  // Placed after the GET branch so keys can still be listed during a settings lock. A refusal is
  // already answered in there, hence the bare return.
  if (!ensureSettingsUnlocked(w, ac->Merchant.ID)) return;
  if (method != "POST") return writeErr(w, 405, "method not allowed");
  auto req = decodeAPIKeyCreate(r);
  if (!req) return writeErr(w, 400, req.error().message());
  // Read once and used for both the key and its policy, so the creation time and LastRotatedAt
  // agree exactly.
  const store::Time n = now();
  const std::string_view label = TrimSpace(req->Label);
  const store::APIKey k = newKey(ac->Merchant.ID, label.empty() ? "dashboard" : std::string(label), n);
  // The key goes in before its policy, which refers to it by ID. A failed insert ends the request
  // before a policy or an audit row is written.
  if (auto s = st.CreateAPIKey(k); !s) return writeErr(w, 500, s.error().message());
  storeNewKeyPolicy(st, k.ID, req->ScopesCSV, req->AllowedIPsCSV, n);
  json::Value details = json::Value::object();
  // The audit row keeps the input as sent, not what was stored: blank scopes appear blank here
  // although the policy says "wallet.read". The key's plaintext is left out.
  details["label"] = req->Label;
  details["scopes_csv"] = req->ScopesCSV;
  details["allowed_ips_csv"] = req->AllowedIPsCSV;
  auditFromRequest(r, &*ac, "apikey", "create", "ok", "apikey", k.ID, &details);
  writeJSON(w, 201, keyAnswer(k));
}

void Front::handleAPIKeyDetail(http::Response& w, http::Request& r) {
  auto ac = requirePermission(w, r, "apikey.manage");
  if (!ac) return;
  if (!ensureSettingsUnlocked(w, ac->Merchant.ID)) return;
  const auto segs = splitTail(r.Path(), kAPIKeysPrefix);
  // A path ending in "abc/rotate" gives the two segments "abc" and "rotate". Any other shape, and
  // any method but POST, gets the same 404.
  if (segs.size() != 2 || segs[1] != "rotate" || r.Method() != "POST") return writeErr(w, 404, "not found");
  const std::string oldID(TrimSpace(segs[0]));
  auto& st = svc_.Store();
  auto keys = st.ListAPIKeys(ac->Merchant.ID);
  if (!keys) return writeErr(w, 500, keys.error().message());
  // The ID is looked up among this merchant's keys only, so another merchant's key answers 404
  // exactly like one that does not exist.
  if (std::none_of(keys->begin(), keys->end(), [&](const store::APIKey& k) { return k.ID == oldID; }))
    return writeErr(w, 404, "api key not found");
  auto oldPolicy = st.GetAPIKeyPolicy(oldID);
  const store::Time n = now();
  const store::APIKey k = newKey(ac->Merchant.ID, "rotated", n);
  if (auto s = st.CreateAPIKey(k); !s) return writeErr(w, 500, s.error().message());
  store::APIKeyPolicy policy;
  policy.APIKeyID = k.ID;
  if (oldPolicy && *oldPolicy) {
    // Scopes and addresses move over unchanged, so the replacement key can do what the old one
    // could. The label is not carried over; the new key is called "rotated".
    policy.ScopesCSV = (*oldPolicy)->ScopesCSV;
    policy.AllowedIPsCSV = (*oldPolicy)->AllowedIPsCSV;
  } else {
    policy.ScopesCSV = kDefaultScopes;
  }
  policy.LastRotatedAt = n;
  (void)st.UpsertAPIKeyPolicy(policy);  // as at creation
  // The old key stays usable through the grace period so clients can switch over; it is revoked
  // on its first use afterwards or by the background pass.
  const store::Time graceUntil = saturatingAdd(n, kAPIKeyRotationGrace);
  (void)st.RecordAPIKeyRotation(oldID, k.ID, graceUntil);  // without it the old key simply stays active
  json::Value details = json::Value::object();
  // The row is filed under the old key and names the new one here, which links the two in the
  // audit log.
  details["new_api_key_id"] = k.ID;
  auditFromRequest(r, &*ac, "apikey", "rotate", "ok", "apikey", oldID, &details);
  store::PublicValue answer = keyAnswer(k);
  // With a grace of 24 hours, a rotation at 10:00 on the 1st answers 10:00 on the 2nd.
  answer.map["old_api_key_grace_until"] = textValue(store::TimeText(graceUntil));
  writeJSON(w, 201, answer);
}

}  // namespace kwo::product::web
