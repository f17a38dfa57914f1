// The merchant's payout allow-list (beneficiaries), its security policy with the settings lock,
// and the audit and security-event lists.
#include <algorithm>
#include <array>
#include <optional>

#include "base/strings.h"
#include "product/service/request_body.h"
#include "product/store/ids.h"
#include "product/web/answer.h"
#include "product/web/auth.h"
#include "product/web/field_limits.h"
#include "product/web/front.h"
#include "product/web/security_common.h"

namespace kwo::product::web {

namespace {

constexpr std::string_view kBeneficiariesPrefix = "/api/v1/security/beneficiaries/";

struct BeneficiaryRequest {
  std::string Address, Label, Note;
};

// Lengths are measured on trimmed text, but the fields keep what was sent. The handler trims them
// again before storing and does its own test for a blank address.
Result<BeneficiaryRequest> decodeBeneficiary(http::Request& r) {
  const nlohmann::json o = KWO_TRY(readBodyObject(r));
  BeneficiaryRequest q;
  q.Address = KWO_TRY(service::StringMember(o, "address"));
  q.Label = KWO_TRY(service::StringMember(o, "label"));
  q.Note = KWO_TRY(service::StringMember(o, "note"));
  KWO_TRY(checkTextFields({{"address", TrimSpace(q.Address), maxAddressChars()},
                           {"label", TrimSpace(q.Label), kMaxLabelChars}}));
  return q;
}

// A policy update names only what it changes: a member left out (or null) keeps the stored value,
// so a form that sends the branding alone cannot switch the allow-list or the origin checks off.
struct MerchantPolicyRequest {
  // Optional, because a sent false must switch the list off while a missing member must leave it
  // alone.
  std::optional<bool> RequireBeneficiaryAllowlist;
  // For these three numbers zero stands for "not sent". The handler applies only values above
  // zero, so an explicit 0 or a negative number leaves the stored value alone too.
  int64_t BeneficiaryActivationDelaySec = 0;
  int64_t HighRiskReauthSec = 0;
  int64_t SettingsLockMinutes = 0;
  std::array<std::optional<std::string>, 6> texts;  // in the order of kPolicyTexts
  json::Value sent = json::Value::object();  // the members given, for the audit row
};

// The order ties three things together: these names, the slots of MerchantPolicyRequest::texts and
// the field list in policyText. A new text needs the same position in each and a new size for both
// arrays, or one member would be written to another's field.
constexpr std::array<std::string_view, 6> kPolicyTexts = {"allowed_origins", "allowed_hosts", "brand_name",
                                                          "brand_tagline",   "support_email", "logo_url"};

// Gives a pointer into p itself, so writing through it changes the policy and it must not outlive
// p. The index is not checked: it has to be below 6. Index 2, for example, is "brand_name" and
// BrandName.
std::string* policyText(store::MerchantPolicy& p, size_t i) {
  std::string* fields[] = {&p.AllowedOrigins, &p.AllowedHosts, &p.BrandName,
                           &p.BrandTagline,   &p.SupportEmail, &p.LogoURL};
  return fields[i];
}

Result<MerchantPolicyRequest> decodePolicy(http::Request& r) {
  const nlohmann::json o = KWO_TRY(readBodyObject(r));
  MerchantPolicyRequest q;
  // Reads one number into out and notes it for the audit row if it was sent. A failure inside only
  // leaves the lambda, which is why each call is wrapped in KWO_TRY again to end decodePolicy as
  // well.
  auto intMember = [&](std::string_view key, int64_t& out) -> Status {
    out = KWO_TRY(service::IntMember(o, key));
    if (memberPresent(o, key)) q.sent[std::string(key)] = out;
    return Ok();
  };
  const bool flag = KWO_TRY(service::BoolMember(o, "require_beneficiary_allowlist"));
  // The plain bool cannot tell a missing member from a sent false, so presence is tested
  // separately before the optional is filled.
  if (memberPresent(o, "require_beneficiary_allowlist")) {
    q.RequireBeneficiaryAllowlist = flag;
    q.sent["require_beneficiary_allowlist"] = flag;
  }
  KWO_TRY(intMember("beneficiary_activation_delay_sec", q.BeneficiaryActivationDelaySec));
  KWO_TRY(intMember("high_risk_reauth_sec", q.HighRiskReauthSec));
  for (size_t i = 0; i < kPolicyTexts.size(); ++i) {
    std::string v = KWO_TRY(service::StringMember(o, kPolicyTexts[i]));
    // Skipping leaves the slot without a value, which the handler reads as "keep". An empty text
    // that was sent does not skip: it fills the slot and clears the stored field.
    if (!memberPresent(o, kPolicyTexts[i])) continue;
    // Copied for the audit row first, because the next line moves v away.
    q.sent[std::string(kPolicyTexts[i])] = v;
    q.texts[i] = std::move(v);
  }
  KWO_TRY(intMember("settings_lock_minutes", q.SettingsLockMinutes));
  return q;
}

}  // namespace

void Front::handleBeneficiaries(http::Response& w, http::Request& r) {
  // Being signed in is enough to list. The write permission is tested further down, for POST
  // alone.
  auto ac = requireAuthUser(w, r);
  if (!ac) return;
  auto& st = svc_.Store();
  const std::string& method = r.Method();
  // Pending entries that have become due are activated before the list is read, so this very
  // answer already shows their new state.
  if (method == "GET") {
    (void)st.ActivateReadyBeneficiaries(ac->Merchant.ID, now());  // retried by the next listing
    auto rows = st.ListBeneficiaries(ac->Merchant.ID);
    if (!rows) return writeErr(w, 500, rows.error().message());
    return writeJSON(w, 200, recordList(*rows, store::BeneficiaryJSON));
  }
  if (method != "POST") return writeErr(w, 405, "method not allowed");
  if (!hasPermission(&ac->User, "beneficiary.write")) return writeErr(w, 403, "insufficient permission");
  if (!ensureSettingsUnlocked(w, ac->Merchant.ID)) return;
  auto req = decodeBeneficiary(r);
  if (!req) return writeErr(w, 400, req.error().message());
  // Needed for the activation delay, which decides below whether the new entry starts active or
  // pending.
  auto policy = getOrCreatePolicy(ac->Merchant.ID);
  if (!policy) return writeErr(w, 500, policy.error().message());
  const std::string address(TrimSpace(req->Address));
  if (address.empty()) return writeErr(w, 400, "address required");
  const store::Time n = now();
  store::Beneficiary b;
  b.ID = store::newID("ben");
  b.MerchantID = ac->Merchant.ID;
  b.Address = address;
  b.Label = TrimSpace(req->Label);
  b.Note = TrimSpace(req->Note);
  b.CreatedBy = ac->User.ID;
  b.CreatedAt = b.UpdatedAt = n;
  // A delay below one second makes the entry usable at once and sets no ActivationAt. With a delay
  // of 3600, an entry added at 12:00 is pending with ActivationAt 13:00.
  if (policy->BeneficiaryActivationDelaySec < 1) {
    b.State = "active";
  } else {
    b.State = "pending";
    b.ActivationAt = saturatingAdd(n, std::chrono::seconds(policy->BeneficiaryActivationDelaySec));
  }
  if (auto s = st.CreateBeneficiary(b); !s) return writeErr(w, 400, s.error().message());
  json::Value details = json::Value::object();
  details["address"] = b.Address;
  auditFromRequest(r, &*ac, "security", "add_beneficiary", "ok", "beneficiary", b.ID, &details);
  writeJSON(w, 201, store::PublicValue::Record(store::BeneficiaryJSON(b)));
}

void Front::handleBeneficiaryDetail(http::Response& w, http::Request& r) {
  auto ac = requirePermission(w, r, "beneficiary.write");
  if (!ac) return;
  if (!ensureSettingsUnlocked(w, ac->Merchant.ID)) return;
  const auto segs = splitTail(r.Path(), kBeneficiariesPrefix);
  if (segs.empty() || segs[0].empty()) return writeErr(w, 400, "beneficiary id required");
  // Exactly two segments are required, so "abc/activate/more" sets neither flag and ends in the
  // 404 below.
  const bool activate = segs.size() == 2 && segs[1] == "activate";
  const bool revoke = segs.size() == 2 && segs[1] == "revoke";
  if (r.Method() != "POST" || (!activate && !revoke)) return writeErr(w, 404, "not found");
  const std::string& id = segs[0];
  auto& st = svc_.Store();
  auto rows = st.ListBeneficiaries(ac->Merchant.ID);
  if (!rows) return writeErr(w, 500, rows.error().message());
  // The state update takes only an ID and no merchant, so this search is what ties the entry to
  // the caller's merchant. An ID not found here changes nothing and gets the same answer, which
  // does not reveal whether it exists elsewhere.
  if (std::any_of(rows->begin(), rows->end(), [&](const store::Beneficiary& b) { return b.ID == id; })) {
    if (auto s = st.UpdateBeneficiaryState(id, activate ? "active" : "revoked", store::Time{}); !s)
      return writeErr(w, 500, s.error().message());
  }
  auditFromRequest(r, &*ac, "security", activate ? "activate_beneficiary" : "revoke_beneficiary", "ok",
                   "beneficiary", id, nullptr);
  writeJSON(w, 200, okValue());
}

void Front::handlePolicy(http::Response& w, http::Request& r) {
  auto ac = requirePermission(w, r, "security.write");
  if (!ac) return;
  const std::string& method = r.Method();
  if (method == "GET") {
    auto p = getOrCreatePolicy(ac->Merchant.ID);
    if (!p) return writeErr(w, 500, p.error().message());
    return writeJSON(w, 200, store::PublicValue::Record(store::MerchantPolicyJSON(*p)));
  }
  // Reading stays possible during a lock, changing does not. That covers the lock itself: once
  // set, it cannot be shortened through this handler before it runs out.
  if (!ensureSettingsUnlocked(w, ac->Merchant.ID)) return;
  if (method != "POST") return writeErr(w, 405, "method not allowed");
  // Asked for only after the lock and method tests, so no one has to sign in again for a request
  // that would be refused anyway.
  auto recent = requireRecentAuth(w, r, kDefaultStepUpAge);
  if (!recent) return;
  auto req = decodePolicy(r);
  if (!req) return writeErr(w, 400, req.error().message());
  // The whole policy is read, the named members are changed and the whole record is written back.
  // Members not named survive only because they were read here.
  auto p = getOrCreatePolicy(ac->Merchant.ID);
  if (!p) return writeErr(w, 500, p.error().message());
  const store::Time n = now();
  if (req->RequireBeneficiaryAllowlist) p->RequireBeneficiaryAllowlist = *req->RequireBeneficiaryAllowlist;
  if (req->BeneficiaryActivationDelaySec > 0) p->BeneficiaryActivationDelaySec = req->BeneficiaryActivationDelaySec;
  if (req->HighRiskReauthSec > 0) p->HighRiskReauthSec = req->HighRiskReauthSec;
  for (size_t i = 0; i < kPolicyTexts.size(); ++i)
    if (req->texts[i]) *policyText(*p, i) = TrimSpace(*req->texts[i]);
  // The end counts from the time of this request. 30 gives half an hour; 20160 is cut to 10080, so
  // the lock ends after 7 days and not 14. This update has already passed the lock test, so the
  // new lock first affects the next request.
  if (req->SettingsLockMinutes > 0) {
    const int64_t minutes = std::min(req->SettingsLockMinutes, kMaxSettingsLockMinutes);
    p->SettingsLockedUntil = saturatingAdd(n, std::chrono::minutes(minutes));
  }
  p->UpdatedAt = n;
  // Filled only when still unset, so later updates keep the first creation time.
  if (p->CreatedAt == store::Time{}) p->CreatedAt = n;
  if (auto s = svc_.Store().UpsertMerchantPolicy(*p); !s) return writeErr(w, 500, s.error().message());
  auditFromRequest(r, &*recent, "security", "update_policy", "ok", "policy", ac->Merchant.ID, &req->sent);
  // Answered as stored: times are kept to the second.
  auto stored = svc_.Store().GetMerchantPolicy(ac->Merchant.ID);
  // If the policy cannot be read back, the copy just written is answered, since the save itself
  // worked. The reference binds to one of two locals, both of which live until the answer is
  // written.
  const store::MerchantPolicy& out = (stored && *stored) ? **stored : *p;
  writeJSON(w, 200, store::PublicValue::Record(store::MerchantPolicyJSON(out)));
}

void Front::handleAuditLogs(http::Response& w, http::Request& r) {
  auto ac = requirePermission(w, r, "audit.read");
  if (!ac) return;
  // At most 200 rows of this merchant. The answer is a bare list, with nothing in it to say that
  // more rows exist.
  auto rows = svc_.Store().ListAuditLogs(ac->Merchant.ID, kSecurityListLimit);
  if (!rows) return writeErr(w, 500, rows.error().message());
  writeJSON(w, 200, recordList(*rows, store::AuditLogJSON));
}

void Front::handleSecurityEvents(http::Response& w, http::Request& r) {
  auto ac = requirePermission(w, r, "audit.read");
  if (!ac) return;
  auto rows = svc_.Store().ListSecurityEvents(ac->Merchant.ID, kSecurityListLimit);
  if (!rows) return writeErr(w, 500, rows.error().message());
  writeJSON(w, 200, recordList(*rows, store::SecurityEventJSON));
}

}  // namespace kwo::product::web
