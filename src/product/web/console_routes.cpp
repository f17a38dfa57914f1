// The console page, login and logout routes.
#include "base/strings.h"
#include "http/cookie.h"
#include "http/form.h"
#include "product/web/answer.h"
#include "product/web/auth.h"
#include "product/web/client.h"
#include "product/web/console_page.h"
#include "product/web/front.h"

namespace kwo::product::web {

namespace {

store::PublicValue okValue() {
  store::PublicValue::Map m;
  m["ok"] = store::PublicValue::Scalar(json::Value(true));
  return store::PublicValue::Of(std::move(m));
}

}  // namespace

// Appended instead of set through setHeader, because each cookie needs a Set-Cookie line of its
// own. The secure flag follows the request: a browser would not keep a Secure cookie that came
// over plain HTTP.
void Front::setSessionCookie(http::Response& w, const http::Request& r, const NewSession& s) {
  http::SetCookie c;
  c.name = std::string(kSessionCookie);
  c.value = s.token;
  c.expires = s.session.ExpiresAt;
  c.secure = requestSecure(r);
  w.headers.emplace_back("Set-Cookie", http::SetCookieValue(c));
}

// The headers are set before the method check, so the 405 carries them too. Without a valid
// session, or when the lookup fails, the same address answers 200 with the login page.
void Front::handleDashboard(http::Response& w, http::Request& r) {
  setDashboardSecurityHeaders(w, r);
  if (r.Method() != "GET") return writeErr(w, 405, "method not allowed");
  writeHTML(w, r, 200, dashboardAuthorized(r) ? renderDashboardApp() : renderLoginPage(""));
}

// Gathers the fields from form, query and JSON, then stops at the first check that fails: no users
// yet, missing fields, unknown address, wrong credentials. A session exists only after all of them
// passed.
void Front::handleDashboardLogin(http::Response& w, http::Request& r) {
  setDashboardSecurityHeaders(w, r);
  if (r.Method() == "GET") return writeHTML(w, r, 200, renderLoginPage(""));
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");

  const FormFields f(r);
  std::string email = normalizeEmail(f.Value("email"));
  std::string password(TrimSpace(f.Value("password")));
  std::string otp(TrimSpace(f.Value("otp")));
  if (headerWantsJSON(r, "Content-Type")) {
    // Members left empty keep the form's value; a body that does not decode changes nothing.
    if (auto m = readTextMembers(r, {"email", "password", "otp"})) {
      // Emptiness is tested before trimming, so a member of blanks alone replaces the form's value
      // with an empty one.
      if (!(*m)[0].empty()) email = normalizeEmail((*m)[0]);
      if (!(*m)[1].empty()) password = TrimSpace((*m)[1]);
      if (!(*m)[2].empty()) otp = TrimSpace((*m)[2]);
    }
  }

  auto count = svc_.Store().UserCount();
  // A failed count is answered like a count of zero.
  if (!count || *count == 0) {
    return writeHTML(w, r, 401,
                     renderLoginPage(svc_.config().PublicRegistration
                                         ? "Create your first owner account before signing in."
                                         : "Public sign-up is disabled. Use the internal bootstrap flow."));
  }
  if (email.empty() || password.empty()) return writeHTML(w, r, 401, renderLoginPage("Email and password required"));
  auto merchant = merchantByLoginEmail(email);
  // A failed lookup gets the same answer as an unknown address.
  if (!merchant || !*merchant) {
    // As long as a wrong password: the answer's timing does not tell which addresses have accounts.
    burnPasswordCheck(password);
    return writeHTML(w, r, 401, renderLoginPage("Invalid credentials"));
  }
  auto user = authenticateUserLogin(**merchant, email, password, otp);
  if (!user) return writeHTML(w, r, 401, renderLoginPage(user.error().message()));
  auto sess = createUserSession(*user, r);
  if (!sess) return writeErr(w, 500, sess.error().message());
  // Bookkeeping only; the sign-in stands without it.
  (void)svc_.Store().TouchUserLogin(user->ID);
  (void)svc_.Store().TouchSession(sess->session.ID, sess->session.ExpiresAt, sess->session.StepUpAt);
  setSessionCookie(w, r, *sess);
  // Put together by hand for the audit entry, since the new cookie is only in the answer and r
  // does not carry it yet.
  const AuthContext ac{sess->session, *user, **merchant, sess->token};
  auditFromRequest(r, &ac, "auth", "login", "ok", "user", user->ID, nullptr);
  if (headerWantsJSON(r, "Accept") || headerWantsJSON(r, "Content-Type")) {
    store::PublicValue::Map m;
    m["ok"] = store::PublicValue::Scalar(json::Value(true));
    m["user"] = store::PublicValue::Record(store::UserJSON(*user));
    m["merchant"] = store::PublicValue::Record(store::MerchantJSON(**merchant));
    return writeJSON(w, 200, store::PublicValue::Of(std::move(m)));
  }
  // After a 303 the browser fetches the console with GET, so reloading does not send the password
  // again.
  writeSeeOther(w, "/kwoadmin");
}

void Front::handleDashboardLogout(http::Response& w, http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  // The session is looked up before it is revoked, because the audit entry needs its user and
  // merchant. The entry is written only when the revoke succeeded.
  if (auto ac = sessionFromRequest(r); ac && *ac) {
    // The cookie is cleared below either way; a failed revoke leaves the session to its expiry.
    if (svc_.Store().RevokeSession((*ac)->Session.ID))
      auditFromRequest(r, &**ac, "auth", "logout", "ok", "session", (*ac)->Session.ID, nullptr);
  }
  // Runs without a valid session too: a workspace key stays bound after the session expires, so
  // signing out has to drop it separately.
  revokeDashboardSession(r);
  http::SetCookie c;
  c.name = std::string(kSessionCookie);
  c.maxAge = 0;
  c.secure = requestSecure(r);
  w.headers.emplace_back("Set-Cookie", http::SetCookieValue(c));
  // Signing out without a session gives the same answer, so repeating the call does no harm.
  if (headerWantsJSON(r, "Accept")) return writeJSON(w, 200, okValue());
  writeSeeOther(w, "/kwoadmin");
}

}  // namespace kwo::product::web
