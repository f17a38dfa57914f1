// The web front of the merchant service: console sessions and the gates handlers put before their
// work, owner accounts (public sign-up, the one-time bootstrap, the login check), e-mail tokens
// and their mail, the guards of the merchant API and the console's session-bound workspace key.
// It holds the service and keeps nothing of its own between requests except the owner-creation
// lock; every fact lives in the store.
//
// Threads: any number of requests at once. userMu_ is held only around the uniqueness test and
// insert of a user; no other lock of the front or the service is taken under it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/server.h"
#include "product/service/service.h"
#include "product/store/accounts.h"
#include "product/store/records.h"
#include "product/web/client_scan.h"
#include "product/web/companion.h"
#include "product/web/companion_updater.h"
#include "product/web/gyl_chain.h"

namespace kwo::product::web {

inline const ErrorId ErrEmailRequired{"email required"};
inline const ErrorId ErrEmailRegistered{"email already registered"};
inline const ErrorId ErrRegistrationDisabled{"public registration disabled"};
inline const ErrorId ErrBadBootstrapPassword{"invalid bootstrap password"};
inline const ErrorId ErrBootstrapDone{"bootstrap already completed"};
inline const ErrorId ErrWorkspaceKeyRequired{"valid workspace api key required"};
inline const ErrorId ErrInvalidCredentials{"invalid credentials"};
inline const ErrorId ErrInvalid2FA{"invalid 2FA code"};
using service::ErrMerchantNameRequired;

inline constexpr std::string_view kSessionCookie = "kwo_dashboard_session";
inline constexpr std::chrono::seconds kDefaultStepUpAge{900};
inline constexpr std::chrono::minutes kEmailTokenLifetime{30};
inline constexpr std::chrono::seconds kPublicNodeCallLimit{10};

// The identity of one console request.
struct AuthContext {
  store::UserSession Session;
  store::User User;
  store::Merchant Merchant;
  std::string Token;  // the cookie's value, trimmed
};

struct NewSession {
  store::UserSession session;
  std::string token;  // for the cookie only; the store keeps its digest
};

struct PublicSignupRequest {
  std::string Email;
  std::string Password;
  std::string DisplayName;
  std::string MerchantName;
  std::string WalletLabel;  // read, not used
};

struct BootstrapOwnerRequest {
  std::string DashboardPassword;
  std::string WorkspaceAPIKey;
  std::string Email;
  std::string Password;
  std::string DisplayName;
};

// A new workspace: its merchant and first API key (the whole key only here).
struct Registration {
  store::Merchant merchant;
  store::APIKey apiKey;
  std::string apiKeyPlaintext;
  std::string note;
};

struct SignupResult {
  Registration registration;
  store::User owner;
  std::optional<store::EmailToken> token;
};

struct BootstrapResult {
  store::Merchant merchant;
  store::User owner;
};

// Who a merchant-API request acts for: a console session (no key) or an API key.
struct MerchantAuth {
  store::Merchant merchant;
  std::optional<store::APIKey> apiKey;
};

// Shown instead of a workspace key: the first 12 bytes and "…" when longer.
std::string maskedWorkspaceKey(std::string_view key);
// "iPhone", "Android", "Windows browser", "Mac browser", "Linux browser" or "Browser session".
std::string inferDeviceLabel(std::string_view userAgent);
// now + d, held at the largest time instead of wrapping.
store::Time saturatingAdd(store::Time now, std::chrono::nanoseconds d);

class Front {
 public:
  // The service must outlive the front.
  explicit Front(service::Service& svc) : svc_(svc) {}
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  service::Service& svc() { return svc_; }
  // Built chain-view summaries, shared by the requests of the next 2 s.
  GylSummaryCache& gylSummaries() { return gylSummaries_; }
  // Finished windows of the public output feed, shared by the requests of the next 2 s.
  OutputFeedCache& outputFeed() { return outputFeed_; }

  // The one HTTP handler of the service: the route table behind the three layers. Each call builds
  // a new one; the front must outlive it.
  http::Handler Handler();

  // ---- Sessions and gates ----
  Result<NewSession> createUserSession(const store::User& user, const http::Request& r);
  Result<std::optional<AuthContext>> sessionFromRequest(const http::Request& r);
  Result<std::optional<AuthContext>> currentAuth(const http::Request& r) { return sessionFromRequest(r); }
  // sessionFromRequest's lookups and touch for a non-blank cookie token, inside its transaction.
  Result<std::optional<AuthContext>> sessionForToken(const std::string& token);
  // ---- Node calls made for a request ----
  // The request's context (it ends when the client goes away or the service stops) limited by
  // the node client's time-out, the -rpc-timeout value.
  Context nodeCallContext(const http::Request& r) const;
  // The same for routes without a guard that call the node: limited by the client's time-out and
  // kPublicNodeCallLimit, whichever is shorter, so an anonymous caller never holds a handler
  // thread for the long time-out merchants configure for their own work.
  Context publicNodeCallContext(const http::Request& r) const;

  // Each gate writes the refusal into w and returns none.
  std::optional<AuthContext> requireAuthUser(http::Response& w, const http::Request& r);
  std::optional<AuthContext> requirePermission(http::Response& w, const http::Request& r, std::string_view perm);
  std::optional<AuthContext> requireRecentAuth(http::Response& w, const http::Request& r,
                                               std::chrono::nanoseconds maxAge);
  // Never fails an action: a failed audit write is dropped.
  void auditFromRequest(const http::Request& r, const AuthContext* ac, std::string_view category,
                        std::string_view action, std::string_view status, std::string_view targetType,
                        std::string_view targetID, const json::Value* details);

  // The one second-factor check: a TOTP code that raises the user's last accepted step, or an
  // active recovery code of the user (hyphen optional), used up by this call. A user without 2FA
  // passes.
  Result<bool> checkSecondFactor(const store::UserWithSecrets& u, std::string_view code);

  // ---- E-mail tokens ----
  Result<store::EmailToken> issueEmailToken(const store::User& user, std::string_view kind);
  // No SMTP host or sender configured: nothing is sent and nothing fails.
  Status sendTokenEmail(std::string_view kind, std::string_view email, std::string_view token,
                        std::string_view supportEmail);

  // ---- Owner accounts ----
  // Stores a user whose e-mail no merchant has yet; every user insert goes through here.
  Status createUniqueUser(const store::User& u, std::string_view passwordHash, std::string_view passwordSalt)
      EXCLUDES(userMu_);
  Result<store::User> createOwnerForMerchant(const store::Merchant& merch, std::string_view email,
                                             std::string_view password, std::string_view displayName,
                                             bool markVerified) EXCLUDES(userMu_);
  Result<SignupResult> signupOwner(const PublicSignupRequest& req) EXCLUDES(userMu_);
  Result<BootstrapResult> bootstrapOwner(const BootstrapOwnerRequest& req) EXCLUDES(userMu_);
  Result<store::User> authenticateUserLogin(const store::Merchant& merchant, std::string_view email,
                                            std::string_view password, std::string_view otp);
  Result<std::optional<store::Merchant>> merchantByLoginEmail(std::string_view email);

  // ---- Merchant API guards ----
  std::optional<MerchantAuth> requireMerchant(http::Response& w, const http::Request& r);
  bool requireAdmin(http::Response& w, const http::Request& r);
  bool requireScanner(http::Response& w, const http::Request& r);

  // ---- Console workspace binding ----
  bool dashboardAuthorized(const http::Request& r);
  std::string currentDashboardSessionToken(const http::Request& r);
  void setDashboardWorkspaceKey(std::string_view token, std::string_view key);
  std::string dashboardWorkspaceKeyForSession(std::string_view token);
  // requireMerchant's last source of a key: the one bound to the request's console session.
  std::string boundWorkspaceKey(const http::Request& r);
  void revokeDashboardSession(const http::Request& r);

  // The merchant's policy, made with the defaults when it has none.
  Result<store::MerchantPolicy> getOrCreatePolicy(std::string_view merchantID);

  // ---- Companion and wallet-app downloads ----
  // Each tests the method first (405 without a guard), then its guard; answers HEAD as GET where
  // it takes HEAD.
  http::Response handleClientCompanionManifest(http::Request& r);
  http::Response handleClientCompanionDownload(http::Request& r);
  http::Response handleWalletLitePublicCompanionZipR1C19G(http::Request& r);
  http::Response handleWalletAppsManifest(http::Request& r);
  http::Response handleWalletAppsDownload(http::Request& r);
  // ---- Windows companion auto-updater (public) ----
  // The manifest (GET), the updater ZIP and the bootstrap script (GET and HEAD); 405 otherwise.
  http::Response handleCompanionAutoUpdaterManifestR1C2I(http::Request& r);
  http::Response handleCompanionAutoUpdaterZipR1C2I(http::Request& r);
  http::Response handleCompanionBootstrapPSR1C2J(http::Request& r);
  // -app-url without trailing "/", else "http://" + the listen address.
  std::string companionPublicBaseURL() const;
  // ---- Console pages and routes (each handler answers into w) ----
  // The login page: brand, tagline, support address and error escaped; the sign-up card when
  // public registration is on, the bootstrap card when a console password is configured.
  std::string renderLoginPage(std::string_view errorMessage);
  // The console application served to a signed-in request.
  std::string renderDashboardApp();
  void handleDashboard(http::Response& w, http::Request& r);
  void handleDashboardLogin(http::Response& w, http::Request& r);
  void handleDashboardLogout(http::Response& w, http::Request& r);
  // The session-bound workspace key (GET shows, POST binds, DELETE unbinds) and the encrypted
  // workspace file. Each tests the console session first, then the method, then the body.
  void handleDashboardWorkspace(http::Response& w, http::Request& r);
  void handleDashboardWorkspaceExport(http::Response& w, http::Request& r);
  void handleDashboardWorkspaceImport(http::Response& w, http::Request& r);

  // ---- Sign-up, owner bootstrap, step-up and e-mail flows ----
  void handleAuthBootstrapStatus(http::Response& w, http::Request& r);
  void handleBootstrapOwner(http::Response& w, http::Request& r);
  void handleDashboardSignup(http::Response& w, http::Request& r);
  void handleAuthMe(http::Response& w, http::Request& r);
  void handleAuthReverify(http::Response& w, http::Request& r);
  void handleAuth2FAStepUp(http::Response& w, http::Request& r);
  void handleEmailVerifyRequest(http::Response& w, http::Request& r);
  void handleEmailVerifyConfirm(http::Response& w, http::Request& r);
  void handlePasswordResetRequest(http::Response& w, http::Request& r);
  void handlePasswordResetConfirm(http::Response& w, http::Request& r);

  // ---- Security settings (security_users.cpp: the lock test, sessions and users; security_2fa.cpp,
  // security_policy.cpp, security_api_keys.cpp) ----
  // False, with 403 "settings_locked" written, while the merchant's policy holds a lock time ahead
  // of now; true otherwise, also when the policy cannot be read.
  bool ensureSettingsUnlocked(http::Response& w, std::string_view merchantID);
  void handleSecuritySessions(http::Response& w, http::Request& r);
  void handleSecurityRevokeOtherSessions(http::Response& w, http::Request& r);
  void handleUsers(http::Response& w, http::Request& r) EXCLUDES(userMu_);
  void handleUserDetail(http::Response& w, http::Request& r);
  void handle2FASetup(http::Response& w, http::Request& r);
  void handle2FAConfirm(http::Response& w, http::Request& r);
  void handle2FACancel(http::Response& w, http::Request& r);
  void handle2FADisable(http::Response& w, http::Request& r);
  void handleBeneficiaries(http::Response& w, http::Request& r);
  void handleBeneficiaryDetail(http::Response& w, http::Request& r);
  void handlePolicy(http::Response& w, http::Request& r);
  void handleAuditLogs(http::Response& w, http::Request& r);
  void handleSecurityEvents(http::Response& w, http::Request& r);
  void handleAPIKeysManage(http::Response& w, http::Request& r);
  void handleAPIKeyDetail(http::Response& w, http::Request& r);

 private:
  store::Time now() const { return svc_.clock().Now(); }
  Result<Registration> registerMerchant(std::string_view name);
  // Whether any merchant has a user with that (normalised) e-mail.
  Result<bool> emailTaken(std::string_view email);
  // The session cookie of a new session (Secure when the request came over TLS).
  void setSessionCookie(http::Response& w, const http::Request& r, const NewSession& s);
  // Moves the caller's step-up time to now; the answer's "step_up_at".
  store::Time stepUpNow(const AuthContext& ac);

  service::Service& svc_;
  Mutex userMu_;
  CompanionZipCache companionZip_;
  CompanionZipCache updaterZip_;
  RefusalLog releaseSignatureLog_;
  GylSummaryCache gylSummaries_;
  OutputFeedCache outputFeed_;
};

}  // namespace kwo::product::web
