/*
 * Decides who a request acts for and manages the accounts behind that: sessions, sign-up,
 * bootstrap, login, e-mail tokens and audit entries. The gates build on each other:
 * requirePermission and requireRecentAuth call requireAuthUser, which relies on
 * sessionFromRequest. A gate that returns nothing or false has already written the answer, so its
 * caller just returns. In the session lookups an error means the store failed, while an empty
 * optional means nobody is signed in. New users are stored through createUniqueUser, whose lock
 * userMu_ joins the address check and the insert.
 */
#include "product/web/front.h"

#include <algorithm>
#include <limits>

#include "base/console.h"
#include "base/strings.h"
#include "product/store/ids.h"
#include "product/web/answer.h"
#include "product/web/auth.h"
#include "product/web/client.h"
#include "product/web/mail.h"
#include "product/web/public_values.h"

namespace kwo::product::web {

namespace {

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

// Up to 12 bytes come back whole and without a mark. A 40-byte key gives its first 12 bytes and an
// ellipsis.
std::string maskedWorkspaceKey(std::string_view key) {
  key = TrimSpace(key);
  if (key.size() <= 12) return std::string(key);
  return std::string(key.substr(0, 12)) + "\u2026";
}

std::string inferDeviceLabel(std::string_view userAgent) {
  const std::string ua = ToLowerASCII(userAgent);
  auto has = [&](std::string_view w) { return ua.find(w) != std::string::npos; };
  // The order matters: iPhone agents also say "like Mac OS X" and Android agents also say "Linux",
  // so the narrower names are tested first.
  if (has("iphone") || has("ios")) return "iPhone";
  if (has("android")) return "Android";
  if (has("windows")) return "Windows browser";
  if (has("mac os")) return "Mac browser";
  if (has("linux")) return "Linux browser";
  return "Browser session";
}

// Adds without overflow by holding the result at the ends of the time range, so a huge configured
// lifetime cannot wrap into the past.
store::Time saturatingAdd(store::Time now, std::chrono::nanoseconds d) {
  using D = store::Time::duration;
  const auto dd = std::chrono::duration_cast<D>(d);
  // The limit is moved to the other side so the test itself cannot overflow. If the maximum were
  // 100, now 90 and d 20, then 90 > 80 holds and the maximum is returned.
  if (dd.count() > 0 && now.time_since_epoch().count() > std::numeric_limits<D::rep>::max() - dd.count())
    return store::Time::max();
  if (dd.count() < 0 && now.time_since_epoch().count() < std::numeric_limits<D::rep>::min() - dd.count())
    return store::Time::min();
  return now + dd;
}

// ---- Node calls made for a request ----

Context Front::nodeCallContext(const http::Request& r) const { return svc_.nodeCallContext(r.Ctx()); }

// Takes the smaller of the configured timeout and kPublicNodeCallLimit; a timeout of zero or less
// counts as unset and gives the limit. If the limit were 5 s, 3 s would stay 3 s and 10 s would
// become 5 s.
Context Front::publicNodeCallContext(const http::Request& r) const {
  const std::chrono::nanoseconds configured = svc_.rpc().Timeout;
  const std::chrono::nanoseconds limit =
      configured > std::chrono::nanoseconds::zero() ? std::min<std::chrono::nanoseconds>(configured, kPublicNodeCallLimit)
                                                    : std::chrono::nanoseconds(kPublicNodeCallLimit);
  return Context::WithTimeout(r.Ctx(), limit);
}

// ---- Sessions and gates ----

Result<NewSession> Front::createUserSession(const store::User& user, const http::Request& r) {
  // The plain token leaves only through out.token; the store is given its hash, so the token
  // cannot be read back later.
  NewSession out;
  out.token = store::newSecret();
  const store::Time t = now();
  store::UserSession& s = out.session;
  s.ID = store::newID("sess");
  s.UserID = user.ID;
  s.MerchantID = user.MerchantID;
  s.State = "active";
  s.IPAddress = requestIP(r);
  s.UserAgent = trimmed(r.Header("User-Agent"));
  s.DeviceLabel = inferDeviceLabel(r.Header("User-Agent"));
  // Signing in counts as a step-up, so requireRecentAuth passes right afterwards.
  s.CreatedAt = s.LastSeenAt = s.StepUpAt = t;
  s.ExpiresAt = saturatingAdd(t, svc_.config().DashboardSessionTTL);
  KWO_TRY(svc_.Store().CreateSession(s, hashSecret(out.token)));
  return out;
}

// Has three outcomes: an error when the store fails, an empty optional for a missing, blank or
// refused cookie, and otherwise the full context.
Result<std::optional<AuthContext>> Front::sessionFromRequest(const http::Request& r) {
  const auto cookie = r.Cookie(kSessionCookie);
  if (!cookie) return std::optional<AuthContext>();
  const std::string token = trimmed(*cookie);
  if (token.empty()) return std::optional<AuthContext>();
  // The lookups and the sliding-expiry touch are one transaction, shared with the other requests'
  // writes of the moment.
  std::optional<Result<std::optional<AuthContext>>> out;
  // The lambda returns Ok whatever the lookup gave. The lookup's own failure travels in out, so a
  // failed st means the transaction itself did not go through.
  Status st = svc_.Store().WithSharedTransaction([&]() -> Status {
    out = sessionForToken(token);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return std::move(*out);
}

// Checks session, expiry, user and merchant in that order and touches the session last, so a
// refused request never extends it.
Result<std::optional<AuthContext>> Front::sessionForToken(const std::string& token) {
  auto& st = svc_.Store();
  auto sess = st.GetSessionByTokenHash(hashSecret(token));
  if (!sess) return Fail(sess.error());
  if (!*sess) return std::optional<AuthContext>();
  const store::Time t = now();
  // A session is still good at the exact moment of its expiry and refused after it.
  if (t > (*sess)->ExpiresAt) {
    (void)st.RevokeSession((*sess)->ID);  // refused either way; a failed revoke is retried next time
    return std::optional<AuthContext>();
  }
  auto user = st.GetUser((*sess)->UserID);
  if (!user) return Fail(user.error());
  if (!*user || (*user)->user.State != "active") return std::optional<AuthContext>();
  // The merchant comes from the user's record, not from the one noted in the session.
  auto merchant = st.GetMerchant((*user)->user.MerchantID);
  if (!merchant) return Fail(merchant.error());
  if (!*merchant) return std::optional<AuthContext>();
  // Sliding expiry; a failed touch only shortens this session's life.
  (void)st.TouchSession((*sess)->ID, saturatingAdd(t, svc_.config().DashboardSessionTTL), (*sess)->StepUpAt);
  // The session in the context was read before the touch, so its ExpiresAt is still the earlier
  // one.
  return std::optional<AuthContext>(AuthContext{**sess, (*user)->user, **merchant, token});
}

std::optional<AuthContext> Front::requireAuthUser(http::Response& w, const http::Request& r) {
  auto ac = sessionFromRequest(r);
  if (!ac) {
    writeErr(w, 500, ac.error().message());
    return std::nullopt;
  }
  if (!*ac) {
    writeErr(w, 401, "login required");
    return std::nullopt;
  }
  return std::move(*ac);
}

// No session gives 401 from requireAuthUser; a session whose user lacks perm gives 403.
std::optional<AuthContext> Front::requirePermission(http::Response& w, const http::Request& r, std::string_view perm) {
  auto ac = requireAuthUser(w, r);
  if (!ac) return std::nullopt;
  if (!hasPermission(&ac->User, perm)) {
    writeErr(w, 403, "insufficient permission");
    return std::nullopt;
  }
  return ac;
}

std::optional<AuthContext> Front::requireRecentAuth(http::Response& w, const http::Request& r,
                                                    std::chrono::nanoseconds maxAge) {
  auto ac = requireAuthUser(w, r);
  if (!ac) return std::nullopt;
  // Zero or a negative age asks for the default.
  if (maxAge <= std::chrono::nanoseconds::zero()) maxAge = kDefaultStepUpAge;
  const store::Time stepUp = ac->Session.StepUpAt;
  // An unset time counts as no step-up. The bound itself passes: with ten minutes and a step-up at
  // 12:00:00, a request at 12:10:00 is accepted and a later one is not.
  if (stepUp == store::Time{} || now() - stepUp > maxAge) {
    store::PublicValue::Map m;
    m["error"] = text("step_up_required");
    // Lets a client tell this 401 from the plain "login required" and ask for a new confirmation
    // instead of a full sign-in.
    m["reauth_required"] = store::PublicValue::Scalar(json::Value(true));
    writeJSON(w, 401, store::PublicValue::Of(std::move(m)));
    return std::nullopt;
  }
  return ac;
}

void Front::auditFromRequest(const http::Request& r, const AuthContext* ac, std::string_view category,
                             std::string_view action, std::string_view status, std::string_view targetType,
                             std::string_view targetID, const json::Value* details) {
  store::AuditLog a;
  a.ID = store::newID("audit");
  // ac may be null for actions without a signed-in user; the three IDs then keep their defaults.
  if (ac != nullptr) {
    a.MerchantID = ac->Merchant.ID;
    a.UserID = ac->User.ID;
    a.SessionID = ac->Session.ID;
  }
  a.Category = category;
  a.Action = action;
  a.Status = status;
  a.TargetType = targetType;
  a.TargetID = targetID;
  if (details != nullptr) {
    try {
      a.DetailsJSON = json::Marshal(*details);
    } catch (const std::exception&) {
      // Details that cannot be written as JSON are dropped, and the entry is still stored without
      // them.
      a.DetailsJSON.clear();
    }
  }
  a.IPAddress = requestIP(r);
  a.UserAgent = r.Header("User-Agent");
  a.CreatedAt = now();
  (void)svc_.Store().AppendAuditLog(a);  // an action never fails for its audit entry
}

Result<bool> Front::checkSecondFactor(const store::UserWithSecrets& u, std::string_view code) {
  // Without two-factor sign-in any code passes, even an empty one.
  if (!u.user.TwoFAEnabled) return true;
  code = TrimSpace(code);
  if (code.empty()) return false;
  // Once a code matches a step, the store's answer on that step is final: when it says no, the
  // code is not tried as a recovery code.
  if (auto step = matchTOTPStep(u.twoFASecret, code, now())) return svc_.Store().AcceptTOTPStep(u.user.ID, *step);
  return svc_.Store().ConsumeRecoveryCode(u.user.ID, hashRecoveryCode(code));
}

// ---- E-mail tokens ----

Result<store::EmailToken> Front::issueEmailToken(const store::User& user, std::string_view kind) {
  store::EmailToken t;
  t.Plaintext = store::newSecret();
  const store::Time n = now();
  t.ID = store::newID("tok");
  t.UserID = user.ID;
  t.MerchantID = user.MerchantID;
  t.Email = user.Email;
  t.Kind = kind;
  t.State = "active";
  t.ExpiresAt = saturatingAdd(n, kEmailTokenLifetime);
  t.CreatedAt = n;
  // Stored before the mail goes out, so a link that arrives already has its token behind it.
  KWO_TRY(svc_.Store().CreateEmailToken(t, hashSecret(t.Plaintext)));
  std::string support;
  // A policy that cannot be loaded leaves support empty, and sendTokenEmail then uses the
  // configured address.
  if (auto p = getOrCreatePolicy(user.MerchantID)) support = p->SupportEmail;
  // The mail's outcome never fails the request that issued the token.
  if (auto sent = sendTokenEmail(kind, user.Email, t.Plaintext, support); !sent)
    console::Linef("[WARN] %s mail for user %s not sent: %s", std::string(kind), user.ID, sent.error().message());
  return t;
}

Status Front::sendTokenEmail(std::string_view kind, std::string_view email, std::string_view token,
                             std::string_view supportEmail) {
  const service::Config& cfg = svc_.config();
  // Without a mail host or sender nothing is sent and the result is still Ok, so issueEmailToken
  // logs no warning.
  if (TrimSpace(cfg.SMTPHost).empty() || TrimSpace(cfg.SMTPFrom).empty()) return Ok();
  // A line break in an address would end its header line and start another one in the message.
  if (email.find_first_of("\r\n") != std::string_view::npos ||
      cfg.SMTPFrom.find_first_of("\r\n") != std::string::npos)
    return Fail(ErrInvalidEmailAddress);
  const std::string support = TrimSpace(supportEmail).empty() ? cfg.SupportEmail : std::string(supportEmail);
  MailServer server{trimmed(cfg.SMTPHost), cfg.SMTPPort, cfg.SMTPUser, cfg.SMTPPass, cfg.SMTPFrom};
  return sendMail(server, email, tokenMailMessage(kind, email, token, support));
}

// ---- Owner accounts ----

Result<bool> Front::emailTaken(std::string_view email) {
  // Looks across all merchants because sign-in asks for no merchant: merchantByLoginEmail takes
  // the first one that has the address, so an address must lead to one account.
  auto found = svc_.Store().FindUserByEmailAnyMerchant(email);
  if (!found) return Fail(found.error());
  return found->has_value();
}

Status Front::createUniqueUser(const store::User& u, std::string_view passwordHash, std::string_view passwordSalt) {
  // Held over both the check and the insert. Otherwise two requests for one address could both
  // find it free and both store a user.
  MutexLock lock(userMu_);
  auto taken = emailTaken(u.Email);
  if (!taken) return Fail(taken.error());
  if (*taken) return Fail(ErrEmailRegistered);
  return svc_.Store().CreateUser(u, passwordHash, passwordSalt, "");
}

Result<store::User> Front::createOwnerForMerchant(const store::Merchant& merch, std::string_view email,
                                                  std::string_view password, std::string_view displayName,
                                                  bool markVerified) {
  const std::string addr = normalizeEmail(email);
  if (addr.empty()) return Fail(ErrEmailRequired);
  // Checked before the costly hash so a taken address answers at once; checked again under the
  // lock, where it counts.
  auto taken = emailTaken(addr);
  if (!taken) return Fail(taken.error());
  if (*taken) return Fail(ErrEmailRegistered);
  auto hash = derivePasswordHash(password, "");
  if (!hash) return Fail(hash.error());
  const store::Time n = now();
  store::User u;
  u.ID = store::newID("usr");
  u.MerchantID = merch.ID;
  u.Email = addr;
  // A blank display name falls back to the normalized address.
  u.DisplayName = TrimSpace(displayName).empty() ? addr : trimmed(displayName);
  u.Role = "owner";
  u.PermissionsJSON = R"(["*"])";
  u.State = "active";
  // bootstrapOwner asks for this; signupOwner does not and issues a "verify_email" token instead.
  if (markVerified) u.EmailVerifiedAt = n;
  u.PasswordChangedAt = u.CreatedAt = u.UpdatedAt = n;
  KWO_TRY(createUniqueUser(u, hash->hashHex, hash->saltHex));
  auto policy = getOrCreatePolicy(merch.ID);
  if (!policy) return Fail(policy.error());
  return u;
}

Result<SignupResult> Front::signupOwner(const PublicSignupRequest& req) {
  if (!svc_.config().PublicRegistration) return Fail(ErrRegistrationDisabled);
  const std::string addr = normalizeEmail(req.Email);
  if (addr.empty()) return Fail(ErrEmailRequired);
  // Asked before registerMerchant so that a taken address does not create a merchant.
  // createOwnerForMerchant asks again, as the address may have been taken since.
  auto taken = emailTaken(addr);
  if (!taken) return Fail(taken.error());
  if (*taken) return Fail(ErrEmailRegistered);
  // A password the owner could never have must not leave a workspace without users behind.
  if (TrimSpace(req.Password).size() < kMinPasswordBytes) return Fail(ErrPasswordTooShort);
  const std::string name = TrimSpace(req.MerchantName).empty() ? "KWO Main Merchant" : trimmed(req.MerchantName);
  auto reg = registerMerchant(name);
  if (!reg) return Fail(reg.error());
  auto owner = createOwnerForMerchant(reg->merchant, addr, req.Password, req.DisplayName, false);
  if (!owner) return Fail(owner.error());
  SignupResult out{std::move(*reg), std::move(*owner), std::nullopt};
  // A token that cannot be issued leaves out.token empty; the account exists by then and the
  // sign-up still succeeds.
  if (auto tok = issueEmailToken(out.owner, "verify_email")) out.token = std::move(*tok);
  return out;
}

Result<BootstrapResult> Front::bootstrapOwner(const BootstrapOwnerRequest& req) {
  const std::string_view configured = TrimSpace(svc_.config().DashboardPassword);
  // The empty setting is refused before the comparison, so an empty password in the request can
  // never match it.
  if (configured.empty() || !tokensEqual(TrimSpace(req.DashboardPassword), configured))
    return Fail(ErrBadBootstrapPassword);
  auto count = svc_.Store().UserCount();
  if (!count) return Fail(count.error());
  // Works only while the store holds no user at all, whichever merchant a user would belong to.
  if (*count > 0) return Fail(ErrBootstrapDone);
  auto key = svc_.Store().AuthenticateAPIKey(TrimSpace(req.WorkspaceAPIKey));
  if (!key) return Fail(key.error());
  if (!*key) return Fail(ErrWorkspaceKeyRequired);
  // The owner joins the merchant the workspace key belongs to; no new merchant is registered here.
  auto owner = createOwnerForMerchant((*key)->merchant, req.Email, req.Password, req.DisplayName, true);
  if (!owner) return Fail(owner.error());
  return BootstrapResult{(*key)->merchant, std::move(*owner)};
}

Result<store::User> Front::authenticateUserLogin(const store::Merchant& merchant, std::string_view email,
                                                 std::string_view password, std::string_view otp) {
  auto found = svc_.Store().GetUserByEmail(merchant.ID, email);
  if (!found) return Fail(found.error());
  // An unknown and an inactive account give the same error, and burnPasswordCheck stands in for
  // the password check that is skipped.
  if (!*found || (*found)->user.State != "active") {
    burnPasswordCheck(password);
    return Fail(ErrInvalidCredentials);
  }
  const store::UserWithSecrets& u = **found;
  // The password comes first, so a wrong one never reaches checkSecondFactor and its call to
  // ConsumeRecoveryCode.
  if (!verifyPassword(password, u.passwordHash, u.passwordSalt)) return Fail(ErrInvalidCredentials);
  auto second = checkSecondFactor(u, otp);
  if (!second) return Fail(second.error());
  if (!*second) return Fail(ErrInvalid2FA);
  return u.user;
}

// Asks merchant by merchant in the store's list order and stops at the first that has the address,
// so the cost grows with the number of merchants. A failed lookup ends the search with its error
// instead of skipping that merchant.
Result<std::optional<store::Merchant>> Front::merchantByLoginEmail(std::string_view email) {
  auto merchants = svc_.Store().ListMerchants();
  if (!merchants) return Fail(merchants.error());
  for (const auto& m : *merchants) {
    auto u = svc_.Store().GetUserByEmail(m.ID, email);
    if (!u) return Fail(u.error());
    if (*u) return std::optional<store::Merchant>(m);
  }
  return std::optional<store::Merchant>();
}

Result<store::MerchantPolicy> Front::getOrCreatePolicy(std::string_view merchantID) {
  return svc_.getOrCreatePolicy(merchantID);
}

Result<Registration> Front::registerMerchant(std::string_view name) {
  service::RegisterMerchantRequest req;
  req.Name = std::string(name);
  auto boot = svc_.RegisterMerchant(req);
  if (!boot) return Fail(boot.error());
  Registration reg;
  reg.merchant = std::move(boot->Merchant);
  // Copied before the next line moves the whole key away.
  reg.apiKeyPlaintext = boot->APIKey.Plaintext;
  reg.apiKey = std::move(boot->APIKey);
  reg.note = std::move(boot->Note);
  return reg;
}

// ---- Merchant API guards ----

// The workspace key bound to the request's console session, when that session may still use it.
// The binding outlives the session's mere expiry (the console keeps working through the key,
// under the key's own scope and address checks), but not the end of the account's access: a
// locked or removed user, a password changed since the sign-in, or a session ended while it was
// still live (locked out, revoked, reset) keeps nothing.
std::string Front::boundWorkspaceKey(const http::Request& r) {
  const std::string token = trimmed(r.Cookie(kSessionCookie).value_or(""));
  // The binding is asked for first, so a request without one costs no store lookup.
  const std::string key = dashboardWorkspaceKeyForSession(token);
  if (key.empty()) return "";
  auto& st = svc_.Store();
  // Revoked sessions are wanted too, because sessionForToken revokes an expired session on its
  // next use.
  auto sess = st.GetSessionByTokenHash(hashSecret(token), store::Store::SessionStates::Any);
  if (!sess || !*sess) return "";
  const store::UserSession& s = **sess;
  // The last-seen time tells an expired session from one ended early. With expiry at 10:00, a
  // revoked session last seen at 10:05 ran out and keeps its key; one last seen at 9:50 was ended
  // while live and does not.
  const bool ranOut = s.State == "active" || (s.State == "revoked" && s.LastSeenAt > s.ExpiresAt);
  if (!ranOut) return "";
  auto user = st.GetUser(s.UserID);
  if (!user || !*user) return "";
  const store::User& u = (*user)->user;
  // A password set at the very moment the session began still passes; only a later change cuts the
  // key off.
  if (u.State != "active" || u.MerchantID != s.MerchantID || u.PasswordChangedAt > s.CreatedAt) return "";
  return key;
}

std::optional<MerchantAuth> Front::requireMerchant(http::Response& w, const http::Request& r) {
  // A console session wins over any token, and the empty key in the result shows that no API key
  // was used. A failed session lookup is not reported here; the request goes on to the key check.
  if (auto ac = sessionFromRequest(r); ac && *ac && !(*ac)->Merchant.ID.empty())
    return MerchantAuth{(*ac)->Merchant, std::nullopt};
  std::string token = subtleToken(r);
  if (token.empty()) token = boundWorkspaceKey(r);
  // A bound key passes the same address and scope checks as one sent with the request.
  auto got = svc_.Store().AuthenticateAPIKeyRequest(token, requestIP(r), requiredAPIScopeForRequest(r));
  if (!got) {
    writeErr(w, 401, got.error().message());
    return std::nullopt;
  }
  if (!*got) {
    writeErr(w, 401, "unauthorized");
    return std::nullopt;
  }
  return MerchantAuth{(*got)->merchant, (*got)->key};
}

bool Front::requireAdmin(http::Response& w, const http::Request& r) {
  const std::string_view want = TrimSpace(svc_.config().AdminToken);
  // Refused before comparing, so a request without a token cannot match an empty setting. The 403
  // sets a missing setting apart from the 401 for a wrong token.
  if (want.empty()) {
    writeErr(w, 403, "admin token not configured");
    return false;
  }
  if (!tokensEqual(subtleToken(r), want)) {
    writeErr(w, 401, "unauthorized");
    return false;
  }
  return true;
}

bool Front::requireScanner(http::Response& w, const http::Request& r) {
  const std::string_view want = TrimSpace(svc_.config().ScannerToken);
  // As in requireAdmin, an empty setting closes the route instead of opening it.
  if (want.empty()) {
    writeErr(w, 403, "scanner token not configured");
    return false;
  }
  const std::string got = subtleToken(r);
  if (got.empty() || !tokensEqual(got, want)) {
    writeErr(w, 401, "unauthorized scanner");
    return false;
  }
  return true;
}

// ---- Console workspace binding ----

bool Front::dashboardAuthorized(const http::Request& r) {
  // A store failure counts as not signed in. A successful check also extends the session, since it
  // runs the full lookup.
  auto ac = sessionFromRequest(r);
  return ac && ac->has_value();
}

// The cookie's token is returned only after its session was found valid.
std::string Front::currentDashboardSessionToken(const http::Request& r) {
  if (!dashboardAuthorized(r)) return {};
  return trimmed(r.Cookie(kSessionCookie).value_or(""));
}

void Front::setDashboardWorkspaceKey(std::string_view token, std::string_view key) {
  // Trimmed here and in the lookup, so both use the same form of the token as the key of the
  // binding.
  token = TrimSpace(token);
  if (token.empty()) return;
  svc_.bindWorkspaceKey(std::string(token), trimmed(key));
}

std::string Front::dashboardWorkspaceKeyForSession(std::string_view token) {
  token = TrimSpace(token);
  if (token.empty()) return {};
  return svc_.workspaceKeyFor(std::string(token));
}

void Front::revokeDashboardSession(const http::Request& r) {
  const std::string token = trimmed(r.Cookie(kSessionCookie).value_or(""));
  // Binding an empty key clears the link, as boundWorkspaceKey takes an empty key for none. The
  // session itself is not revoked here; handleDashboardLogout does that before this call.
  if (!token.empty()) svc_.bindWorkspaceKey(token, "");
}

}  // namespace kwo::product::web
