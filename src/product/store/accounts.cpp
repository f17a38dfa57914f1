/*
 * Turns account records into JSON objects: users, sessions, email tokens, merchant policies,
 * beneficiaries, audit logs and security events. Each function starts from an empty object and
 * appends its members one by one through three small helpers, which settle whether an empty value
 * is written or left out. The functions share no state and only read their argument, so they can
 * be called in any order.
 */
#include "product/store/accounts.h"

#include "product/store/stored_json.h"

namespace kwo::product::store {
namespace {

// Writes the member even when v is empty, so a reader can count on the key being there.
void Put(json::Value& o, std::string key, const std::string& v) { AppendMember(o, std::move(key), v); }
// An empty string leaves the key out altogether, so readers must treat these members as optional.
void PutUnlessEmpty(json::Value& o, std::string key, const std::string& v) {
  if (!v.empty()) AppendMember(o, std::move(key), v);
}
// Has no test for an unset time: the key is written regardless, with whatever text TimeText gives.
void PutTime(json::Value& o, std::string key, Time t) { AppendMember(o, std::move(key), TimeText(t)); }

}  // namespace

json::Value UserJSON(const User& u) {
  json::Value o = json::Value::object();
  Put(o, "id", u.ID);
  Put(o, "merchant_id", u.MerchantID);
  Put(o, "email", u.Email);
  Put(o, "display_name", u.DisplayName);
  Put(o, "role", u.Role);
  // Passed on as text like the other strings; it is not parsed into a nested object here.
  PutUnlessEmpty(o, "permissions_json", u.PermissionsJSON);
  Put(o, "state", u.State);
  PutTime(o, "email_verified_at", u.EmailVerifiedAt);
  // Wrapped as a JSON value and not sent through Put, so it stays a boolean and false is written
  // too.
  AppendMember(o, "twofa_enabled", json::Value(u.TwoFAEnabled));
  PutTime(o, "last_login_at", u.LastLoginAt);
  PutTime(o, "password_changed_at", u.PasswordChangedAt);
  PutTime(o, "created_at", u.CreatedAt);
  PutTime(o, "updated_at", u.UpdatedAt);
  return o;
}

// The three members describing the client are left out when empty, while all four times are
// written, step_up_at included.
json::Value UserSessionJSON(const UserSession& s) {
  json::Value o = json::Value::object();
  Put(o, "id", s.ID);
  Put(o, "user_id", s.UserID);
  Put(o, "merchant_id", s.MerchantID);
  Put(o, "state", s.State);
  PutUnlessEmpty(o, "ip_address", s.IPAddress);
  PutUnlessEmpty(o, "user_agent", s.UserAgent);
  PutUnlessEmpty(o, "device_label", s.DeviceLabel);
  PutTime(o, "created_at", s.CreatedAt);
  PutTime(o, "last_seen_at", s.LastSeenAt);
  PutTime(o, "expires_at", s.ExpiresAt);
  PutTime(o, "step_up_at", s.StepUpAt);
  return o;
}

json::Value EmailTokenJSON(const EmailToken& t) {
  json::Value o = json::Value::object();
  Put(o, "id", t.ID);
  Put(o, "user_id", t.UserID);
  Put(o, "merchant_id", t.MerchantID);
  Put(o, "kind", t.Kind);
  Put(o, "email", t.Email);
  Put(o, "state", t.State);
  PutTime(o, "expires_at", t.ExpiresAt);
  PutTime(o, "used_at", t.UsedAt);
  PutTime(o, "created_at", t.CreatedAt);
  // Present only while the record holds a plaintext. Whoever passes this object on passes that
  // value on too, so the field must be empty wherever it should not appear.
  PutUnlessEmpty(o, "plaintext", t.Plaintext);
  return o;
}

// The switch and the two durations in seconds are written even when false or zero; only the text
// settings can be absent. The object has no id of its own, just the merchant's.
json::Value MerchantPolicyJSON(const MerchantPolicy& p) {
  json::Value o = json::Value::object();
  Put(o, "merchant_id", p.MerchantID);
  AppendMember(o, "require_beneficiary_allowlist", json::Value(p.RequireBeneficiaryAllowlist));
  AppendMember(o, "beneficiary_activation_delay_sec", json::Value(p.BeneficiaryActivationDelaySec));
  AppendMember(o, "high_risk_reauth_sec", json::Value(p.HighRiskReauthSec));
  PutUnlessEmpty(o, "allowed_origins", p.AllowedOrigins);
  PutUnlessEmpty(o, "allowed_hosts", p.AllowedHosts);
  PutUnlessEmpty(o, "brand_name", p.BrandName);
  PutUnlessEmpty(o, "brand_tagline", p.BrandTagline);
  PutUnlessEmpty(o, "support_email", p.SupportEmail);
  PutUnlessEmpty(o, "logo_url", p.LogoURL);
  PutTime(o, "settings_locked_until", p.SettingsLockedUntil);
  PutTime(o, "created_at", p.CreatedAt);
  PutTime(o, "updated_at", p.UpdatedAt);
  return o;
}

json::Value BeneficiaryJSON(const Beneficiary& b) {
  json::Value o = json::Value::object();
  Put(o, "id", b.ID);
  Put(o, "merchant_id", b.MerchantID);
  Put(o, "address", b.Address);
  // An empty label is still written, unlike an empty note.
  Put(o, "label", b.Label);
  PutUnlessEmpty(o, "note", b.Note);
  Put(o, "state", b.State);
  PutTime(o, "activation_at", b.ActivationAt);
  PutUnlessEmpty(o, "created_by", b.CreatedBy);
  PutTime(o, "created_at", b.CreatedAt);
  PutTime(o, "updated_at", b.UpdatedAt);
  return o;
}

// User, session, target and client details can be absent from an entry, so only the remaining keys
// are certain. There is a creation time but no update time.
json::Value AuditLogJSON(const AuditLog& a) {
  json::Value o = json::Value::object();
  Put(o, "id", a.ID);
  Put(o, "merchant_id", a.MerchantID);
  PutUnlessEmpty(o, "user_id", a.UserID);
  PutUnlessEmpty(o, "session_id", a.SessionID);
  Put(o, "category", a.Category);
  Put(o, "action", a.Action);
  PutUnlessEmpty(o, "target_type", a.TargetType);
  PutUnlessEmpty(o, "target_id", a.TargetID);
  Put(o, "status", a.Status);
  PutUnlessEmpty(o, "ip_address", a.IPAddress);
  PutUnlessEmpty(o, "user_agent", a.UserAgent);
  PutUnlessEmpty(o, "details_json", a.DetailsJSON);
  PutTime(o, "created_at", a.CreatedAt);
  return o;
}

// Unlike an audit entry, this one carries a state and an update time. The details stay a string,
// as in AuditLogJSON.
json::Value SecurityEventJSON(const SecurityEvent& e) {
  json::Value o = json::Value::object();
  Put(o, "id", e.ID);
  Put(o, "merchant_id", e.MerchantID);
  PutUnlessEmpty(o, "user_id", e.UserID);
  Put(o, "severity", e.Severity);
  Put(o, "type", e.Type);
  Put(o, "message", e.Message);
  PutUnlessEmpty(o, "details_json", e.DetailsJSON);
  Put(o, "state", e.State);
  PutTime(o, "created_at", e.CreatedAt);
  PutTime(o, "updated_at", e.UpdatedAt);
  return o;
}

}  // namespace kwo::product::store
