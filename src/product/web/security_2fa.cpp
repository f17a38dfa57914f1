// The caller's own two-factor authentication: start, confirm, cancel and turn off.
#include "base/strings.h"
#include "product/service/request_body.h"
#include "product/web/answer.h"
#include "product/web/auth.h"
#include "product/web/front.h"
#include "product/web/security_common.h"

namespace kwo::product::web {

namespace {

constexpr std::string_view kSetupEnabledText = "2FA is already enabled. Disable it before starting a new setup.";
constexpr std::string_view kConfirmEnabledText = "2FA is already enabled.";
constexpr std::string_view kCancelEnabledText = "2FA is already enabled; use Disable 2FA to remove it.";
constexpr std::string_view kNoPendingSetup = "no pending 2FA setup; click Setup 2FA first";
constexpr std::string_view kDefaultIssuer = "KWO";

// The error code is the same for each caller, so a client can test for it, while the message says
// what to do in that handler's case.
void writeAlreadyEnabled(http::Response& w, std::string_view message) {
  store::PublicValue::Map m;
  m["error"] = textValue("2fa_already_enabled");
  m["message"] = textValue(message);
  writeJSON(w, 409, store::PublicValue::Of(std::move(m)));
}

}  // namespace

// Starts a setup by storing a new secret with the enabled flag off; that pair is the pending state
// handle2FAConfirm looks for. Calling it again while pending replaces the secret, so codes from
// the earlier one no longer match.
void Front::handle2FASetup(http::Response& w, http::Request& r) {
  auto ac = requireRecentAuth(w, r, kDefaultStepUpAge);
  if (!ac) return;
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  auto& st = svc_.Store();
  auto u = st.GetUser(ac->User.ID);
  // The lookup can fail or find no user; both get the same answer.
  if (!u || !*u) return writeErr(w, 500, "user lookup failed");
  if ((*u)->user.TwoFAEnabled) return writeAlreadyEnabled(w, kSetupEnabledText);
  // Made before the store is touched, so a failure here leaves the account as it was.
  auto secret = generateTOTPSecret();
  if (!secret) return writeErr(w, 500, secret.error().message());
  if (auto s = st.DeleteRecoveryCodes(ac->User.ID); !s) return writeErr(w, 500, s.error().message());
  if (auto s = st.UpdateUserTwoFA(ac->User.ID, *secret, false); !s) return writeErr(w, 500, s.error().message());
  // A blank brand falls back to the default: "  " gives "KWO", while " Shop " gives "Shop".
  const std::string_view brand = TrimSpace(svc_.config().BrandName);
  const std::string issuer(brand.empty() ? kDefaultIssuer : brand);
  auditFromRequest(r, &*ac, "security", "start_2fa_setup", "ok", "user", ac->User.ID, nullptr);
  store::PublicValue::Map m;
  m["ok"] = flagValue(true);
  m["pending"] = flagValue(true);
  m["secret"] = textValue(*secret);
  m["otpauth_url"] = textValue(otpauthURL(issuer, (*u)->user.Email, *secret));
  writeJSON(w, 200, store::PublicValue::Of(std::move(m)));
}

// Completes a pending setup: it matches the code against the stored secret, uses up its time step,
// stores recovery code hashes and only then sets the enabled flag.
void Front::handle2FAConfirm(http::Response& w, http::Request& r) {
  auto ac = requireRecentAuth(w, r, kDefaultStepUpAge);
  if (!ac) return;
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  auto body = readBodyObject(r);
  if (!body) return writeErr(w, 400, body.error().message());
  auto code = service::StringMember(*body, "code");
  if (!code) return writeErr(w, 400, code.error().message());
  auto& st = svc_.Store();
  auto u = st.GetUser(ac->User.ID);
  if (!u || !*u) return writeErr(w, 500, "user lookup failed");
  // An enabled account also has a stored secret, so without this test a valid code would go on to
  // issue new recovery codes.
  if ((*u)->user.TwoFAEnabled) return writeAlreadyEnabled(w, kConfirmEnabledText);
  // Cancel and disable store an empty secret, so confirming after either ends here.
  const std::string secret(TrimSpace((*u)->twoFASecret));
  if (secret.empty()) return writeErr(w, 400, kNoPendingSetup);
  const auto step = matchTOTPStep(secret, *code, now());
  if (!step) return writeErr(w, 400, "invalid code");
  // The confirming code counts as used, so it cannot serve again as a login's second factor.
  auto fresh = st.AcceptTOTPStep(ac->User.ID, *step);
  // A failure from here on comes after the code was used up, so a retry needs the next code.
  if (!fresh) return writeErr(w, 500, fresh.error().message());
  if (!*fresh) return writeErr(w, 400, "invalid code");
  const std::vector<std::string> codes = generateRecoveryCodes(8);
  std::vector<std::string> hashes;
  hashes.reserve(codes.size());
  for (const auto& c : codes) hashes.push_back(hashRecoveryCode(c));
  // Stored before the flag is set, so 2FA is not switched on without recovery codes to fall back
  // on.
  if (auto s = st.CreateRecoveryCodes(ac->User.ID, hashes); !s) return writeErr(w, 500, s.error().message());
  if (auto s = st.UpdateUserTwoFA(ac->User.ID, secret, true); !s) {
    (void)st.DeleteRecoveryCodes(ac->User.ID);  // the answer is the failure either way
    return writeErr(w, 500, s.error().message());
  }
  auditFromRequest(r, &*ac, "security", "enable_2fa", "ok", "user", ac->User.ID, nullptr);
  // The plain codes appear in this answer only; the store was given just their hashes, so they
  // cannot be shown again from there.
  store::PublicValue::List shown;
  for (const auto& c : codes) shown.push_back(textValue(c));
  store::PublicValue::Map m;
  m["ok"] = flagValue(true);
  m["enabled"] = flagValue(true);
  m["recovery_codes"] = store::PublicValue::Of(std::move(shown));
  writeJSON(w, 200, store::PublicValue::Of(std::move(m)));
}

// Drops a pending setup. With none pending it still succeeds, since clearing an empty secret
// changes nothing, so a repeated cancel is harmless.
void Front::handle2FACancel(http::Response& w, http::Request& r) {
  auto ac = requireRecentAuth(w, r, kDefaultStepUpAge);
  if (!ac) return;
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  auto& st = svc_.Store();
  auto u = st.GetUser(ac->User.ID);
  if (!u || !*u) return writeErr(w, 500, "user lookup failed");
  // Without this refusal, cancel would turn off active 2FA without the password and second factor
  // that handle2FADisable asks for.
  if ((*u)->user.TwoFAEnabled) return writeAlreadyEnabled(w, kCancelEnabledText);
  if (auto s = st.UpdateUserTwoFA(ac->User.ID, "", false); !s) return writeErr(w, 500, s.error().message());
  if (auto s = st.DeleteRecoveryCodes(ac->User.ID); !s) return writeErr(w, 500, s.error().message());
  auditFromRequest(r, &*ac, "security", "cancel_2fa_setup", "ok", "user", ac->User.ID, nullptr);
  store::PublicValue::Map m;
  m["ok"] = flagValue(true);
  m["pending"] = flagValue(false);
  writeJSON(w, 200, store::PublicValue::Of(std::move(m)));
}

// Turns 2FA off after a recent step-up, the password and a second factor have all passed.
void Front::handle2FADisable(http::Response& w, http::Request& r) {
  auto ac = requireRecentAuth(w, r, kDefaultStepUpAge);
  if (!ac) return;
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  auto body = readBodyObject(r);
  if (!body) return writeErr(w, 400, body.error().message());
  auto password = service::StringMember(*body, "password");
  if (!password) return writeErr(w, 400, password.error().message());
  auto otp = service::StringMember(*body, "otp");
  if (!otp) return writeErr(w, 400, otp.error().message());
  auto& st = svc_.Store();
  auto u = st.GetUser(ac->User.ID);
  if (!u) return writeErr(w, 500, u.error().message());
  if (!*u) return writeErr(w, 500, "user lookup failed");
  // Checked before the second factor, so a wrong password does not use up a recovery code. Both
  // failures give the same 401 text, which does not tell the caller which one was wrong.
  if (!verifyPassword(*password, (*u)->passwordHash, (*u)->passwordSalt)) return writeErr(w, 401, "invalid credentials");
  // The login's own check: a TOTP code not used before, or a recovery code (used up here), so a
  // user who lost the authenticator and signed in with a recovery code can still turn 2FA off.
  auto second = checkSecondFactor(**u, *otp);
  if (!second) return writeErr(w, 500, second.error().message());
  if (!*second) return writeErr(w, 401, "invalid credentials");
  // Clears the secret together with the flag; a secret left behind with the flag off would look
  // like a pending setup to handle2FAConfirm.
  if (auto s = st.UpdateUserTwoFA(ac->User.ID, "", false); !s) return writeErr(w, 500, s.error().message());
  if (auto s = st.DeleteRecoveryCodes(ac->User.ID); !s) return writeErr(w, 500, s.error().message());
  // Reached only after both store calls succeed, so the "ok" entry describes a completed change.
  auditFromRequest(r, &*ac, "security", "disable_2fa", "ok", "user", ac->User.ID, nullptr);
  store::PublicValue::Map m;
  m["ok"] = flagValue(true);
  m["enabled"] = flagValue(false);
  writeJSON(w, 200, store::PublicValue::Of(std::move(m)));
}

}  // namespace kwo::product::web
