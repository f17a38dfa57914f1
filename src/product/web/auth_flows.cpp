// Sign-up, owner bootstrap, identity, step-up and the e-mail token routes.
#include "base/strings.h"
#include "product/service/request_body.h"
#include "product/store/values.h"
#include "product/web/answer.h"
#include "product/web/auth.h"
#include "product/web/client.h"
#include "product/web/console_page.h"
#include "product/web/front.h"
#include "product/web/public_values.h"

namespace kwo::product::web {

namespace {

constexpr std::string_view kSignupNote =
    "Account/workspace created without a default wallet. Use the Wallet tab to create or restore a local "
    "24-word wallet.";
constexpr std::string_view kStepUpRefusal = "2FA must be enabled before exporting an encrypted 24-word backup";
constexpr std::string_view kStepUpMarker = "KWO_DASHBOARD_2FA_ENCRYPTED_RECOVERY_BACKUP_R1I=1";
// Goes into the audit details of the second-factor step-up; the client does not receive it.
constexpr std::string_view kStepUpPurpose = "encrypted_recovery_backup";

using PV = store::PublicValue;

void writeOK(http::Response& w) {
  PV::Map m;
  m["ok"] = scalar(true);
  writeJSON(w, 200, PV::Of(std::move(m)));
}

}  // namespace

// Marks the session as freshly verified and returns the very instant it stored, so the step_up_at
// a handler reports comes from the same clock reading. Call it after every credential test has
// passed, since the mark is what a step-up grants.
store::Time Front::stepUpNow(const AuthContext& ac) {
  const store::Time t = now();
  // The guard has just moved the session's expiry to now plus the lifetime; it is kept as it is.
  (void)svc_.Store().TouchSession(ac.Session.ID, saturatingAdd(t, svc_.config().DashboardSessionTTL), t);
  return t;
}

// Needs no signed-in user, because before the first account exists nobody could be one.
void Front::handleAuthBootstrapStatus(http::Response& w, http::Request& r) {
  if (r.Method() != "GET") return writeErr(w, 405, "method not allowed");
  auto count = svc_.Store().UserCount();
  if (!count) return writeErr(w, 500, count.error().message());
  PV::Map m;
  m["needs_bootstrap"] = scalar(*count == 0);
  m["user_count"] = scalar(*count);
  writeJSON(w, 200, PV::Of(std::move(m)));
}

void Front::handleBootstrapOwner(http::Response& w, http::Request& r) {
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  // Values come back in the order of the names asked for, and the initialiser below takes them by
  // index. Reordering either list alone would put, say, the workspace key where the password
  // belongs.
  auto m = readTextMembers(r, {"dashboard_password", "workspace_api_key", "email", "password", "display_name"});
  if (!m) return writeErr(w, 400, "bad json");
  auto res = bootstrapOwner(BootstrapOwnerRequest{(*m)[0], (*m)[1], (*m)[2], (*m)[3], (*m)[4]});
  if (!res) return writeErr(w, 400, res.error().message());
  json::Value details = json::Value::object();
  details["email"] = res->owner.Email;
  // The null context is there because no session takes part in this request; the record names the
  // new merchant instead.
  auditFromRequest(r, nullptr, "auth", "bootstrap_owner", "ok", "merchant", res->merchant.ID, &details);
  PV::Map out;
  out["ok"] = scalar(true);
  out["merchant_id"] = text(res->merchant.ID);
  out["user"] = PV::Record(store::UserJSON(res->owner));
  writeJSON(w, 201, PV::Of(std::move(out)));
}

// Serves the page on GET and HEAD and creates the account on POST. The POST accepts a form or
// JSON, then runs in a fixed order: create the owner, open a session, set the cookie, bind the
// workspace key to the session token, write the audit record, answer. Each later step uses what
// the earlier ones returned.
void Front::handleDashboardSignup(http::Response& w, http::Request& r) {
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    setDashboardSecurityHeaders(w, r);
    return writeHTML(w, r, 200, renderLoginPage(""));
  }
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  const bool jsonBody = headerWantsJSON(r, "Content-Type");
  // The body's format and the answer's are decided apart: a form sent with an Accept header asking
  // for JSON is read as a form but answered in JSON, while a JSON body is answered in JSON
  // whatever Accept says. Within this method the name hides the function jsonAnswer of answer.h.
  const bool jsonAnswer = jsonBody || headerWantsJSON(r, "Accept");
  PublicSignupRequest req;
  if (!jsonBody) {
    const FormFields f(r);
    // Form fields are trimmed and the address normalised here; the JSON branch hands its members
    // to signupOwner as readTextMembers returned them.
    req.Email = normalizeEmail(f.Value("email"));
    req.Password = TrimSpace(f.Value("password"));
    req.DisplayName = TrimSpace(f.Value("display_name"));
    req.MerchantName = TrimSpace(f.Value("merchant_name"));
    req.WalletLabel = TrimSpace(f.Value("wallet_label"));
  } else {
    auto m = readTextMembers(r, {"email", "password", "display_name", "merchant_name", "wallet_label"});
    if (!m) return writeErr(w, 400, "bad json");
    req = PublicSignupRequest{(*m)[0], (*m)[1], (*m)[2], (*m)[3], (*m)[4]};
  }
  auto res = signupOwner(req);
  if (!res) {
    // A form user gets the login page again with the reason on it, still under status 400.
    if (!jsonAnswer) return writeHTML(w, r, 400, renderLoginPage(res.error().message()));
    return writeErr(w, 400, res.error().message());
  }
  auto sess = createUserSession(res->owner, r);
  if (!sess) return writeErr(w, 500, sess.error().message());
  (void)svc_.Store().TouchUserLogin(res->owner.ID);  // bookkeeping; the sign-up stands without it
  (void)svc_.Store().TouchSession(sess->session.ID, sess->session.ExpiresAt, sess->session.StepUpAt);
  // The cookie must be set before the answers split, so that both the redirect and the JSON reply
  // come from a signed-in session.
  setSessionCookie(w, r, *sess);
  // The key is filed under the session token, which is why createUserSession has to come first.
  setDashboardWorkspaceKey(sess->token, res->registration.apiKeyPlaintext);
  // Built by hand because requireAuthUser has not run on this request, yet the audit record should
  // name the new user and session.
  const AuthContext ac{sess->session, res->owner, res->registration.merchant, sess->token};
  json::Value details = json::Value::object();
  details["email"] = res->owner.Email;
  auditFromRequest(r, &ac, "auth", "signup", "ok", "merchant", res->registration.merchant.ID, &details);
  // A form sign-up comes from the console's page and lands in the console, signed in, as a login does.
  if (!jsonAnswer) return writeSeeOther(w, "/kwoadmin");
  PV::Map out;
  out["ok"] = scalar(true);
  out["user"] = PV::Record(store::UserJSON(res->owner));
  out["merchant"] = PV::Record(store::MerchantJSON(res->registration.merchant));
  out["workspace_ready"] = scalar(true);
  out["wallet_created"] = scalar(false);
  out["note"] = text(kSignupNote);
  // Two conditions must hold: a token was issued and the service allows echoing it. Otherwise the
  // member is left out altogether rather than sent empty.
  if (res->token && svc_.emailTokenEchoAllowed()) out["verify_token"] = text(res->token->Plaintext);
  writeJSON(w, 201, PV::Of(std::move(out)));
}

void Front::handleAuthMe(http::Response& w, http::Request& r) {
  auto ac = requireAuthUser(w, r);
  // An empty result means the request was refused; the handler returns at once and relies on
  // requireAuthUser, which is given w, for the answer.
  if (!ac) return;
  PV::Map m;
  m["user"] = PV::Record(store::UserJSON(ac->User));
  m["merchant"] = PV::Record(store::MerchantJSON(ac->Merchant));
  auto policy = getOrCreatePolicy(ac->Merchant.ID);
  // A policy that cannot be loaded becomes an absent value, so the user, merchant and session
  // parts still reach the client with status 200.
  m["policy"] = policy ? PV::Record(store::MerchantPolicyJSON(*policy)) : PV::Absent();
  m["session"] = PV::Record(store::UserSessionJSON(ac->Session));
  writeJSON(w, 200, PV::Of(std::move(m)));
}

// Confirms the identity behind a live session again and then moves its step-up time. The tests run
// from session to method, body, password and second factor, and any failure returns before
// stepUpNow is reached.
void Front::handleAuthReverify(http::Response& w, http::Request& r) {
  auto ac = requireAuthUser(w, r);
  if (!ac) return;
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  auto m = readTextMembers(r, {"password", "otp"});
  if (!m) return writeErr(w, 400, "bad json");
  // The stored record is loaded by ID because it carries the password hash and salt that the check
  // needs.
  auto u = svc_.Store().GetUser(ac->User.ID);
  // A failed lookup, a vanished user and an account without a hash all answer 500: the session is
  // valid, so none of them is the client's wrong password.
  if (!u || !*u || (*u)->passwordHash.empty()) return writeErr(w, 500, "user lookup failed");
  if (!verifyPassword((*m)[0], (*u)->passwordHash, (*u)->passwordSalt)) return writeErr(w, 401, "invalid credentials");
  // The same second-factor test as the login: a code already accepted is refused, a recovery code
  // works once.
  if (ac->User.TwoFAEnabled) {
    auto second = checkSecondFactor(**u, (*m)[1]);
    // The outer result tells whether the check could run at all, hence 500; the inner one tells
    // whether the code was accepted, hence 401.
    if (!second) return writeErr(w, 500, second.error().message());
    if (!*second) return writeErr(w, 401, "invalid 2FA code");
  }
  const store::Time at = stepUpNow(*ac);
  auditFromRequest(r, &*ac, "auth", "reverify", "ok", "session", ac->Session.ID, nullptr);
  PV::Map out;
  out["ok"] = scalar(true);
  out["step_up_at"] = text(store::TimeText(at));
  writeJSON(w, 200, PV::Of(std::move(out)));
}

// Steps up on the second factor alone, without the password, and so refuses accounts that have
// none enabled. It ends in the same stepUpNow as handleAuthReverify, so both routes leave the same
// mark on the session.
void Front::handleAuth2FAStepUp(http::Response& w, http::Request& r) {
  auto ac = requireAuthUser(w, r);
  if (!ac) return;
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  if (!ac->User.TwoFAEnabled) {
    // Built as a map instead of through writeErr because the client needs more than the message:
    // two_fa_required and the marker, which the success answer and the audit record carry too.
    PV::Map m;
    m["error"] = text(kStepUpRefusal);
    m["two_fa_required"] = scalar(true);
    m["marker"] = text(kStepUpMarker);
    return writeJSON(w, 403, PV::Of(std::move(m)));
  }
  auto m = readTextMembers(r, {"otp"});
  if (!m) return writeErr(w, 400, "bad json");
  auto u = svc_.Store().GetUser(ac->User.ID);
  // Two-factor enabled with a blank secret is an inconsistent record, so it answers 500 and not as
  // a wrong code.
  if (!u || !*u || TrimSpace((*u)->twoFASecret).empty()) return writeErr(w, 500, "user lookup failed");
  auto second = checkSecondFactor(**u, (*m)[0]);
  if (!second) return writeErr(w, 500, second.error().message());
  if (!*second) return writeErr(w, 401, "invalid 2FA code");
  const store::Time at = stepUpNow(*ac);
  json::Value details = json::Value::object();
  details["purpose"] = std::string(kStepUpPurpose);
  details["marker"] = std::string(kStepUpMarker);
  auditFromRequest(r, &*ac, "auth", "2fa_stepup", "ok", "session", ac->Session.ID, &details);
  PV::Map out;
  out["ok"] = scalar(true);
  out["step_up_at"] = text(store::TimeText(at));
  out["two_fa_stepup"] = scalar(true);
  out["marker"] = text(kStepUpMarker);
  writeJSON(w, 200, PV::Of(std::move(out)));
}

void Front::handleEmailVerifyRequest(http::Response& w, http::Request& r) {
  auto ac = requireAuthUser(w, r);
  if (!ac) return;
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  // The purpose text must equal the one handleEmailVerifyConfirm consumes with, or the issued
  // token will not be found.
  auto tok = issueEmailToken(ac->User, "verify_email");
  if (!tok) return writeErr(w, 500, tok.error().message());
  PV::Map out;
  out["ok"] = scalar(true);
  if (svc_.emailTokenEchoAllowed()) out["token"] = PV::Record(store::EmailTokenJSON(*tok));
  writeJSON(w, 200, PV::Of(std::move(out)));
}

// Works without a session: the token itself names the user, so the link can be opened in another
// browser than the one that signed up.
void Front::handleEmailVerifyConfirm(http::Response& w, http::Request& r) {
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  auto m = readTextMembers(r, {"token", "password"});
  if (!m) return writeErr(w, 400, "bad json");
  // The lookup goes by digest, so the presented token must pass through hashSecret, which also
  // trims blanks picked up when pasting.
  auto tok = svc_.Store().ConsumeEmailToken("verify_email", hashSecret((*m)[0]));
  if (!tok) return writeErr(w, 500, tok.error().message());
  if (!*tok) return writeErr(w, 400, "invalid or expired token");
  if (auto st = svc_.Store().MarkUserEmailVerified((*tok)->UserID); !st) return writeErr(w, 500, st.error().message());
  writeOK(w);
}

void Front::handlePasswordResetRequest(http::Response& w, http::Request& r) {
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  auto m = readTextMembers(r, {"email"});
  if (!m) return writeErr(w, 400, "bad json");
  const std::string& email = (*m)[0];
  // Accounts are looked up in two steps, first the merchant the address belongs to and then the
  // user within that merchant.
  auto merchant = merchantByLoginEmail(email);
  if (!merchant) return writeErr(w, 500, merchant.error().message());
  // An unknown address gets the answer a known one gets: the route does not tell who has an account.
  if (!*merchant) return writeOK(w);
  auto u = svc_.Store().GetUserByEmail((*merchant)->ID, email);
  // A failed lookup is answered like a missing user, with a plain ok and no token issued.
  if (!u || !*u) return writeOK(w);
  auto tok = issueEmailToken((*u)->user, "password_reset");
  if (!tok) return writeErr(w, 500, tok.error().message());
  PV::Map out;
  out["ok"] = scalar(true);
  if (svc_.emailTokenEchoAllowed()) out["token"] = PV::Record(store::EmailTokenJSON(*tok));
  writeJSON(w, 200, PV::Of(std::move(out)));
}

void Front::handlePasswordResetConfirm(http::Response& w, http::Request& r) {
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  auto m = readTextMembers(r, {"token", "password"});
  if (!m) return writeErr(w, 400, "bad json");
  auto tok = svc_.Store().ConsumeEmailToken("password_reset", hashSecret((*m)[0]));
  if (!tok) return writeErr(w, 500, tok.error().message());
  if (!*tok) return writeErr(w, 400, "invalid or expired token");
  // The empty salt asks for a fresh one, so the salt changes along with the password and both must
  // be stored together.
  auto hash = derivePasswordHash((*m)[1], "");
  if (!hash) return writeErr(w, 400, hash.error().message());
  // Refers into tok, which therefore has to stay alive and unmoved until the sessions are revoked.
  const std::string& userID = (*tok)->UserID;
  // The new password is stored before the sessions end. In the other order, a login with the old
  // password between the two calls would open a session that outlives the reset.
  if (auto st = svc_.Store().UpdateUserPassword(userID, hash->hashHex, hash->saltHex); !st)
    return writeErr(w, 500, st.error().message());
  // A reset is how an owner takes an account back: whoever held a session under the old password
  // must lose it, so every session of the user ends here.
  if (auto st = svc_.Store().RevokeUserSessions(userID, ""); !st) return writeErr(w, 500, st.error().message());
  writeOK(w);
}

}  // namespace kwo::product::web
