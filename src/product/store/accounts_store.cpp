// Store methods of the console's account records: users, sessions, recovery codes, e-mail
// tokens, the merchant policy, beneficiaries, the audit log and security events. Each operation
// is one or two standalone statements; none opens a transaction.
#include <utility>

#include "base/strings.h"
#include "product/store/ids.h"
#include "product/store/store.h"

namespace kwo::product::store {
namespace {

// CreateUser and both lookups by e-mail pass the address through here, so other letter case or
// stray blanks around it still find the stored row. Changing the rule would cut off rows already
// written under the old one. CreateEmailToken does not use it.
std::string normalEmail(std::string_view email) { return ToLowerASCII(TrimSpace(email)); }

// Audit and security-event pages: 1..500 as asked, anything else the default page.
int64_t accountListLimit(int64_t limit) { return (limit >= 1 && limit <= 500) ? limit : 100; }

// The order here is a contract: scanUser reads these sixteen columns by position and CreateUser
// binds ?1 to ?16 in the same order. A new column needs the same place in both. The column
// twofa_last_step is left out, since AcceptTOTPStep works on it directly.
#define KWO_USER_COLUMNS                                                                                      \
  "id, merchant_id, email, display_name, password_hash, password_salt, role, permissions_json, state, "      \
  "email_verified_at, twofa_secret, twofa_enabled, last_login_at, password_changed_at, created_at, updated_at"

// Used for reading only. CreateSession spells out its own list, because it also writes token_hash,
// which is never read back into a UserSession.
#define KWO_SESSION_COLUMNS                                                                                \
  "id, user_id, merchant_id, state, ip_address, user_agent, device_label, created_at, last_seen_at, "   \
  "expires_at, step_up_at"

// Reads by position, so the assignments must follow KWO_SESSION_COLUMNS exactly; two swapped text
// columns would still compile and fill the wrong fields. The statement must already stand on a
// row.
UserSession readSession(const sqlite::Statement& st) {
  UserSession s;
  int i = 0;
  s.ID = st.ColumnText(i++);
  s.UserID = st.ColumnText(i++);
  s.MerchantID = st.ColumnText(i++);
  s.State = st.ColumnText(i++);
  s.IPAddress = st.ColumnText(i++);
  s.UserAgent = st.ColumnText(i++);
  s.DeviceLabel = st.ColumnText(i++);
  s.CreatedAt = fromUnix(st.ColumnInt(i++));
  s.LastSeenAt = fromUnix(st.ColumnInt(i++));
  s.ExpiresAt = fromUnix(st.ColumnInt(i++));
  s.StepUpAt = fromUnix(st.ColumnInt(i++));
  return s;
}

// The token_hash column is not selected: a lookup matches on it in the WHERE clause, and the
// record has no field for it.
#define KWO_TOKEN_COLUMNS "id, user_id, merchant_id, kind, email, state, expires_at, used_at, created_at"

// Follows KWO_TOKEN_COLUMNS position by position. Plaintext stays empty, because no column holds
// it.
EmailToken readToken(const sqlite::Statement& st) {
  EmailToken t;
  int i = 0;
  t.ID = st.ColumnText(i++);
  t.UserID = st.ColumnText(i++);
  t.MerchantID = st.ColumnText(i++);
  t.Kind = st.ColumnText(i++);
  t.Email = st.ColumnText(i++);
  t.State = st.ColumnText(i++);
  t.ExpiresAt = fromUnix(st.ColumnInt(i++));
  t.UsedAt = fromUnix(st.ColumnInt(i++));
  t.CreatedAt = fromUnix(st.ColumnInt(i++));
  return t;
}

// Serves both the insert in UpsertMerchantPolicy and the select in GetMerchantPolicy. A column
// added here also needs a placeholder, a bind and, if an update is to change it, an entry in the
// ON CONFLICT list.
#define KWO_POLICY_COLUMNS                                                                                  \
  "merchant_id, require_beneficiary_allowlist, beneficiary_activation_delay_sec, high_risk_reauth_sec, "   \
  "allowed_origins, allowed_hosts, brand_name, brand_tagline, support_email, logo_url, "                   \
  "settings_locked_until, created_at, updated_at"

MerchantPolicy readPolicy(const sqlite::Statement& st) {
  MerchantPolicy p;
  int i = 0;
  p.MerchantID = st.ColumnText(i++);
  // Goes through accountFlag, so a stored 1 turns the allow-list on while 0 or 2 reads as off.
  p.RequireBeneficiaryAllowlist = accountFlag(st.ColumnInt(i++));
  p.BeneficiaryActivationDelaySec = st.ColumnInt(i++);
  p.HighRiskReauthSec = st.ColumnInt(i++);
  p.AllowedOrigins = st.ColumnText(i++);
  p.AllowedHosts = st.ColumnText(i++);
  p.BrandName = st.ColumnText(i++);
  p.BrandTagline = st.ColumnText(i++);
  p.SupportEmail = st.ColumnText(i++);
  p.LogoURL = st.ColumnText(i++);
  p.SettingsLockedUntil = fromUnix(st.ColumnInt(i++));
  p.CreatedAt = fromUnix(st.ColumnInt(i++));
  p.UpdatedAt = fromUnix(st.ColumnInt(i++));
  return p;
}

// Shared by the insert and both selects on beneficiaries, so the binds in CreateBeneficiary and
// the reads in readBeneficiary both depend on this order.
#define KWO_BENEFICIARY_COLUMNS \
  "id, merchant_id, address, label, note, state, activation_at, created_by_user_id, created_at, updated_at"

Beneficiary readBeneficiary(const sqlite::Statement& st) {
  Beneficiary b;
  int i = 0;
  b.ID = st.ColumnText(i++);
  b.MerchantID = st.ColumnText(i++);
  b.Address = st.ColumnText(i++);
  b.Label = st.ColumnText(i++);
  b.Note = st.ColumnText(i++);
  b.State = st.ColumnText(i++);
  b.ActivationAt = fromUnix(st.ColumnInt(i++));
  b.CreatedBy = st.ColumnText(i++);
  b.CreatedAt = fromUnix(st.ColumnInt(i++));
  b.UpdatedAt = fromUnix(st.ColumnInt(i++));
  return b;
}

// AppendAuditLog binds thirteen values in this order and readAudit takes them back in the same
// one.
#define KWO_AUDIT_COLUMNS                                                                                    \
  "id, merchant_id, user_id, session_id, category, action, target_type, target_id, status, ip_address, "   \
  "user_agent, details_json, created_at"

AuditLog readAudit(const sqlite::Statement& st) {
  AuditLog a;
  int i = 0;
  a.ID = st.ColumnText(i++);
  a.MerchantID = st.ColumnText(i++);
  a.UserID = st.ColumnText(i++);
  a.SessionID = st.ColumnText(i++);
  a.Category = st.ColumnText(i++);
  a.Action = st.ColumnText(i++);
  a.TargetType = st.ColumnText(i++);
  a.TargetID = st.ColumnText(i++);
  a.Status = st.ColumnText(i++);
  a.IPAddress = st.ColumnText(i++);
  a.UserAgent = st.ColumnText(i++);
  a.DetailsJSON = st.ColumnText(i++);
  a.CreatedAt = fromUnix(st.ColumnInt(i++));
  return a;
}

// Must stay in step with readSecurityEvent, which takes the ten columns by position.
#define KWO_SECURITY_EVENT_COLUMNS \
  "id, merchant_id, user_id, severity, type, message, details_json, state, created_at, updated_at"

SecurityEvent readSecurityEvent(const sqlite::Statement& st) {
  SecurityEvent e;
  int i = 0;
  e.ID = st.ColumnText(i++);
  e.MerchantID = st.ColumnText(i++);
  e.UserID = st.ColumnText(i++);
  e.Severity = st.ColumnText(i++);
  e.Type = st.ColumnText(i++);
  e.Message = st.ColumnText(i++);
  e.DetailsJSON = st.ColumnText(i++);
  e.State = st.ColumnText(i++);
  e.CreatedAt = fromUnix(st.ColumnInt(i++));
  e.UpdatedAt = fromUnix(st.ColumnInt(i++));
  return e;
}

// Steps a bound statement to its end and turns each row into a record with read. No rows gives an
// empty vector, not an error; a failing step returns the error and drops the rows gathered so far.
// The records own their strings, so they outlive the statement.
template <class T, class F>
Result<std::vector<T>> readAll(sqlite::Statement& st, F read) {
  std::vector<T> out;
  while (KWO_TRY(st.Step())) out.push_back(read(st));
  return out;
}

}  // namespace

// ---- Users ----

Result<UserWithSecrets> Store::scanUser(const sqlite::Statement& st) {
  // Splits one row of KWO_USER_COLUMNS in two: plain fields go into the nested User through u,
  // while the hash, salt and opened 2FA secret go into the outer record. The caller must have
  // stepped onto a row first.
  UserWithSecrets r;
  User& u = r.user;
  int i = 0;
  u.ID = st.ColumnText(i++);
  u.MerchantID = st.ColumnText(i++);
  u.Email = st.ColumnText(i++);
  u.DisplayName = st.ColumnText(i++);
  r.passwordHash = st.ColumnText(i++);
  r.passwordSalt = st.ColumnText(i++);
  u.Role = st.ColumnText(i++);
  u.PermissionsJSON = st.ColumnText(i++);
  u.State = st.ColumnText(i++);
  u.EmailVerifiedAt = fromUnix(st.ColumnInt(i++));
  // Read here to keep the position count right, but held in its sealed form until the plain
  // columns are done. Skipping this column would shift the flag and every time after it by one.
  const std::string sealed = st.ColumnText(i++);
  u.TwoFAEnabled = accountFlag(st.ColumnInt(i++));
  u.LastLoginAt = fromUnix(st.ColumnInt(i++));
  u.PasswordChangedAt = fromUnix(st.ColumnInt(i++));
  u.CreatedAt = fromUnix(st.ColumnInt(i++));
  u.UpdatedAt = fromUnix(st.ColumnInt(i++));
  // A secret that does not open fails the read; the row is left as it is.
  r.twoFASecret = KWO_TRY(store::openTwoFASecret(dataKey(), sealed));
  return r;
}

// Keeps three outcomes apart for the single-user lookups: an error when the step or the opening of
// the secret fails, an empty optional when no row matches, and otherwise the first row. Parameters
// must be bound before the call.
Result<std::optional<UserWithSecrets>> Store::readOneUser(sqlite::Statement& st) {
  if (!KWO_TRY(st.Step())) return std::optional<UserWithSecrets>();
  return std::optional<UserWithSecrets>(KWO_TRY(scanUser(st)));
}

// Counts the users of all merchants together, whatever their state.
Result<int64_t> Store::UserCount() {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT COUNT(*) FROM users"));
  // COUNT(*) without grouping yields one row even for an empty table, so this branch is only a
  // guard.
  if (!KWO_TRY(st.Step())) return int64_t{0};
  return st.ColumnInt(0);
}

Status Store::CreateUser(const User& u, std::string_view passwordHash, std::string_view passwordSalt,
                         std::string_view twoFASecret) {
  // Sealing comes first, so if it fails the method returns before a statement is prepared and no
  // user is written without a sealed secret.
  const std::string sealed = KWO_TRY(store::sealTwoFASecret(dataKey(), twoFASecret));
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("INSERT INTO users(" KWO_USER_COLUMNS
                                           ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                                           "?14, ?15, ?16)"));
  st.Bind(1, u.ID);
  st.Bind(2, u.MerchantID);
  // Must use the same form as GetUserByEmail and FindUserByEmailAnyMerchant, or the new user could
  // not be found by address.
  st.Bind(3, normalEmail(u.Email));
  st.Bind(4, u.DisplayName);
  st.Bind(5, passwordHash);
  st.Bind(6, passwordSalt);
  st.Bind(7, u.Role);
  st.Bind(8, u.PermissionsJSON);
  st.Bind(9, u.State);
  st.Bind(10, toUnix(u.EmailVerifiedAt));
  st.Bind(11, sealed);
  st.Bind(12, int64_t{u.TwoFAEnabled ? 1 : 0});
  // Writes exactly 1 or 0, the values accountFlag expects when the row is read.
  st.Bind(13, toUnix(u.LastLoginAt));
  st.Bind(14, toUnix(u.PasswordChangedAt));
  st.Bind(15, toUnix(u.CreatedAt));
  st.Bind(16, toUnix(u.UpdatedAt));
  KWO_TRY(st.Run());
  return {};
}

// The same address may belong to users of different merchants, so the merchant is part of the
// match. Use FindUserByEmailAnyMerchant when the merchant is not known yet.
Result<std::optional<UserWithSecrets>> Store::GetUserByEmail(std::string_view merchantID, std::string_view email) {
  ConnRef c = conn();
  sqlite::Statement st =
      KWO_TRY(c->Cached("SELECT " KWO_USER_COLUMNS " FROM users WHERE merchant_id = ?1 AND email = ?2 LIMIT 1"));
  st.Bind(1, merchantID);
  st.Bind(2, normalEmail(email));
  return readOneUser(st);
}

Result<std::optional<UserWithSecrets>> Store::FindUserByEmailAnyMerchant(std::string_view email) {
  ConnRef c = conn();
  // Where several merchants have a user with this address, the order by created_at makes the
  // oldest one win instead of leaving the choice to the database.
  sqlite::Statement st = KWO_TRY(
      c->Cached("SELECT " KWO_USER_COLUMNS " FROM users WHERE email = ?1 ORDER BY created_at ASC LIMIT 1"));
  st.Bind(1, normalEmail(email));
  return readOneUser(st);
}

// Matches on the id alone; the merchant is not part of the test, and the record's MerchantID tells
// which one the user belongs to.
Result<std::optional<UserWithSecrets>> Store::GetUser(std::string_view id) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_USER_COLUMNS " FROM users WHERE id = ?1"));
  st.Bind(1, id);
  return readOneUser(st);
}

Result<std::vector<User>> Store::ListUsers(std::string_view merchantID) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(
      c->Cached("SELECT " KWO_USER_COLUMNS " FROM users WHERE merchant_id = ?1 ORDER BY created_at ASC"));
  st.Bind(1, merchantID);
  // Each row goes through scanUser, which opens the 2FA secret even though only the plain User is
  // kept here. One row whose secret does not open therefore fails the whole list.
  std::vector<User> out;
  while (KWO_TRY(st.Step())) out.push_back(KWO_TRY(scanUser(st)).user);
  return out;
}

// The number of changed rows is dropped, so an unknown id also returns success. The new state is
// written as given, without a check against the old one, and the statement does not touch the
// user's sessions.
Status Store::UpdateUserState(std::string_view id, std::string_view state) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("UPDATE users SET state = ?2, updated_at = ?3 WHERE id = ?1"));
  st.Bind(1, id);
  st.Bind(2, state);
  st.Bind(3, clock().UnixSeconds());
  KWO_TRY(st.Run());
  return {};
}

Status Store::UpdateUserPassword(std::string_view id, std::string_view passwordHash, std::string_view passwordSalt) {
  // Read once and bound once as ?4, so password_changed_at and updated_at always get the same
  // second.
  const int64_t now = clock().UnixSeconds();
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "UPDATE users SET password_hash = ?2, password_salt = ?3, password_changed_at = ?4, updated_at = ?4 "
      "WHERE id = ?1"));
  st.Bind(1, id);
  st.Bind(2, passwordHash);
  st.Bind(3, passwordSalt);
  st.Bind(4, now);
  KWO_TRY(st.Run());
  return {};
}

// Secret and flag change in one statement, so a reader never sees the flag switched on beside the
// previous secret. As in CreateUser, a failed seal returns before the row is touched.
Status Store::UpdateUserTwoFA(std::string_view id, std::string_view secret, bool enabled) {
  const std::string sealed = KWO_TRY(store::sealTwoFASecret(dataKey(), secret));
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(
      c->Cached("UPDATE users SET twofa_secret = ?2, twofa_enabled = ?3, updated_at = ?4 WHERE id = ?1"));
  st.Bind(1, id);
  st.Bind(2, sealed);
  st.Bind(3, int64_t{enabled ? 1 : 0});
  st.Bind(4, clock().UnixSeconds());
  KWO_TRY(st.Run());
  return {};
}

Status Store::MarkUserEmailVerified(std::string_view id) {
  ConnRef c = conn();
  sqlite::Statement st =
      KWO_TRY(c->Cached("UPDATE users SET email_verified_at = ?2, updated_at = ?2 WHERE id = ?1"));
  st.Bind(1, id);
  // Parameter ?2 fills both time columns. A repeated call moves the verification time forward,
  // since nothing tests whether it was already set.
  st.Bind(2, clock().UnixSeconds());
  KWO_TRY(st.Run());
  return {};
}

// Moves updated_at together with last_login_at, so updated_at also changes on a login and not only
// when the account is edited.
Status Store::TouchUserLogin(std::string_view id) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("UPDATE users SET last_login_at = ?2, updated_at = ?2 WHERE id = ?1"));
  st.Bind(1, id);
  st.Bind(2, clock().UnixSeconds());
  KWO_TRY(st.Run());
  return {};
}

// Accepts a step only when it is greater than the last one stored, and stores it in the same
// statement. With 100 stored, 100 and 99 are refused, while 101 is accepted and becomes the new
// mark. Of two requests with the same step only one changes the row, so a code cannot be used
// twice.
Result<bool> Store::AcceptTOTPStep(std::string_view userID, int64_t step) {
  ConnRef c = conn();
  sqlite::Statement st =
      KWO_TRY(c->Cached("UPDATE users SET twofa_last_step = ?2 WHERE id = ?1 AND twofa_last_step < ?2"));
  st.Bind(1, userID);
  st.Bind(2, step);
  // The changed-row count is the answer: 1 means the step was taken, 0 means it was not newer or
  // the user does not exist.
  return KWO_TRY(st.Run()) == 1;
}

// ---- Sessions ----

Status Store::CreateSession(const UserSession& s, std::string_view tokenHash) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "INSERT INTO user_sessions(id, user_id, merchant_id, token_hash, state, ip_address, user_agent, "
      "device_label, created_at, last_seen_at, expires_at, step_up_at) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
  st.Bind(1, s.ID);
  st.Bind(2, s.UserID);
  st.Bind(3, s.MerchantID);
  // The hash comes as its own argument because UserSession has no field for it. It sits fourth,
  // which moves the later binds one place on from KWO_SESSION_COLUMNS.
  st.Bind(4, tokenHash);
  st.Bind(5, s.State);
  st.Bind(6, s.IPAddress);
  st.Bind(7, s.UserAgent);
  st.Bind(8, s.DeviceLabel);
  st.Bind(9, toUnix(s.CreatedAt));
  st.Bind(10, toUnix(s.LastSeenAt));
  st.Bind(11, toUnix(s.ExpiresAt));
  st.Bind(12, toUnix(s.StepUpAt));
  KWO_TRY(st.Run());
  return {};
}

// One cached statement serves both modes. The expiry is not tested here: a session past ExpiresAt
// is still returned while its state matches.
Result<std::optional<UserSession>> Store::GetSessionByTokenHash(std::string_view tokenHash, SessionStates states) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_SESSION_COLUMNS " FROM user_sessions WHERE token_hash = ?1 "
                                           "AND (?2 = 0 OR state = 'active') LIMIT 1"));
  st.Bind(1, tokenHash);
  // Active binds 1, which leaves the state test in force. Any other value binds 0, which makes the
  // first half of the OR true and lets a session in any state through.
  st.Bind(2, states == SessionStates::Active);
  if (!KWO_TRY(st.Step())) return std::optional<UserSession>();
  return std::optional<UserSession>(readSession(st));
}

// Both times are overwritten on each call, so a caller that wants to move only one must pass the
// other's current value. The state is not written, so touching a revoked session does not revive
// it.
Status Store::TouchSession(std::string_view id, Time expiresAt, Time stepUpAt) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "UPDATE user_sessions SET last_seen_at = ?2, expires_at = ?3, step_up_at = ?4 WHERE id = ?1"));
  st.Bind(1, id);
  st.Bind(2, clock().UnixSeconds());
  st.Bind(3, toUnix(expiresAt));
  st.Bind(4, toUnix(stepUpAt));
  KWO_TRY(st.Run());
  return {};
}

// Lists the newest session first. It filters by state and not by expiry, so a session that has run
// out but is still marked active appears.
Result<std::vector<UserSession>> Store::ListSessions(std::string_view userID) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_SESSION_COLUMNS
                                           " FROM user_sessions WHERE user_id = ?1 AND state = 'active' "
                                           "ORDER BY created_at DESC"));
  st.Bind(1, userID);
  return readAll<UserSession>(st, readSession);
}

// Records the moment of revoking in last_seen_at. There is no state test, so revoking the same
// session again moves that time.
Status Store::RevokeSession(std::string_view id) {
  ConnRef c = conn();
  sqlite::Statement st =
      KWO_TRY(c->Cached("UPDATE user_sessions SET state = 'revoked', last_seen_at = ?2 WHERE id = ?1"));
  st.Bind(1, id);
  st.Bind(2, clock().UnixSeconds());
  KWO_TRY(st.Run());
  return {};
}

Status Store::RevokeUserSessions(std::string_view userID, std::string_view exceptID) {
  const int64_t now = clock().UnixSeconds();
  ConnRef c = conn();
  // A blank exceptID means that no session is spared. Both branches pass over sessions that are
  // not active, so those revoked earlier keep their last_seen_at. With A and B active, C revoked
  // and exceptID B, only A changes.
  if (TrimSpace(exceptID).empty()) {
    sqlite::Statement st = KWO_TRY(c->Cached(
        "UPDATE user_sessions SET state = 'revoked', last_seen_at = ?2 WHERE user_id = ?1 AND state = 'active'"));
    st.Bind(1, userID);
    st.Bind(2, now);
    KWO_TRY(st.Run());
    return {};
  }
  sqlite::Statement st = KWO_TRY(
      c->Cached("UPDATE user_sessions SET state = 'revoked', last_seen_at = ?2 "
                "WHERE user_id = ?1 AND state = 'active' AND id <> ?3"));
  st.Bind(1, userID);
  st.Bind(2, now);
  st.Bind(3, exceptID);
  KWO_TRY(st.Run());
  return {};
}

// ---- Recovery codes and e-mail tokens ----

Status Store::CreateRecoveryCodes(std::string_view userID, std::span<const std::string> hashes) {
  // The old set goes first, so codes from an earlier issue stop working once new ones are made.
  // With an empty span this is all that happens, and the user is left without codes.
  KWO_TRY(DeleteRecoveryCodes(userID));
  // Taken before the loop, so all codes of one set carry the same creation time.
  const int64_t now = clock().UnixSeconds();
  for (const std::string& h : hashes) {
    ConnRef c = conn();
    sqlite::Statement st = KWO_TRY(c->Cached(
        "INSERT INTO recovery_codes(id, user_id, code_hash, state, created_at, used_at) "
        "VALUES(?1, ?2, ?3, 'active', ?4, 0)"));
    st.Bind(1, newID("rc"));
    st.Bind(2, userID);
    st.Bind(3, h);
    st.Bind(4, now);
    KWO_TRY(st.Run());
  }
  return {};
}

// Removes used codes as well as active ones, so no trace of earlier use stays in this table.
Status Store::DeleteRecoveryCodes(std::string_view userID) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("DELETE FROM recovery_codes WHERE user_id = ?1"));
  st.Bind(1, userID);
  KWO_TRY(st.Run());
  return {};
}

// The inner select picks a single rowid, so if a user has the same hash stored twice, one call
// spends only one of the rows.
Result<bool> Store::ConsumeRecoveryCode(std::string_view userID, std::string_view codeHash) {
  ConnRef c = conn();
  // One conditional update: of two requests presenting the same code only one moves the row.
  sqlite::Statement st = KWO_TRY(
      c->Cached("UPDATE recovery_codes SET state = 'used', used_at = ?3 "
                "WHERE rowid = (SELECT rowid FROM recovery_codes WHERE user_id = ?1 AND code_hash = ?2 "
                "AND state = 'active' LIMIT 1) AND state = 'active'"));
  st.Bind(1, userID);
  st.Bind(2, codeHash);
  st.Bind(3, clock().UnixSeconds());
  // False covers an unknown code, one already used and one that belongs to another user; the
  // caller cannot tell them apart.
  return KWO_TRY(st.Run()) == 1;
}

Status Store::CreateEmailToken(const EmailToken& t, std::string_view tokenHash) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "INSERT INTO email_tokens(id, user_id, merchant_id, kind, email, token_hash, state, expires_at, used_at, "
      "created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
  st.Bind(1, t.ID);
  st.Bind(2, t.UserID);
  st.Bind(3, t.MerchantID);
  st.Bind(4, t.Kind);
  st.Bind(5, t.Email);
  // Only the hash is bound. The record's Plaintext, if it is set, is not written to the table.
  st.Bind(6, tokenHash);
  st.Bind(7, t.State);
  st.Bind(8, toUnix(t.ExpiresAt));
  st.Bind(9, toUnix(t.UsedAt));
  st.Bind(10, toUnix(t.CreatedAt));
  KWO_TRY(st.Run());
  return {};
}

// Works in three steps: find the active token, refuse it if it has expired, then claim it with a
// conditional update. An empty result stands for unknown, wrong kind, expired or already used,
// while an error means that the database work failed.
Result<std::optional<EmailToken>> Store::ConsumeEmailToken(std::string_view kind, std::string_view tokenHash) {
  const int64_t now = clock().UnixSeconds();
  std::optional<EmailToken> tok;
  {
    // The inner scope ends the select and its connection reference before an update takes its own;
    // only the copied record leaves it.
    ConnRef c = conn();
    sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_TOKEN_COLUMNS
                                             " FROM email_tokens WHERE kind = ?1 AND token_hash = ?2 AND "
                                             "state = 'active' LIMIT 1"));
    st.Bind(1, kind);
    st.Bind(2, tokenHash);
    if (!KWO_TRY(st.Step())) return std::optional<EmailToken>();
    tok = readToken(st);
  }
  // The last second still counts: with an expiry of 1000, the token is accepted at 1000 and
  // refused at 1001.
  if (now > toUnix(tok->ExpiresAt)) {
    ConnRef c = conn();
    // Does not use KWO_TRY on purpose: a failure to prepare the mark must not turn the plain
    // "expired" answer into an error.
    if (auto st = c->Cached("UPDATE email_tokens SET state = 'expired' WHERE id = ?1 AND state = 'active'"); st) {
      st->Bind(1, tok->ID);
      (void)st->Run();  // the expiry is tested on every attempt, so a failed mark changes nothing
    }
    return std::optional<EmailToken>();
  }
  ConnRef c = conn();
  // The state test in the update, not the read above, makes the token single-use.
  sqlite::Statement st = KWO_TRY(
      c->Cached("UPDATE email_tokens SET state = 'used', used_at = ?2 WHERE id = ?1 AND state = 'active'"));
  st.Bind(1, tok->ID);
  st.Bind(2, now);
  // Zero changed rows means that another request claimed the token after the read above, so this
  // one gets nothing.
  if (KWO_TRY(st.Run()) != 1) return std::optional<EmailToken>();
  // The record was read before the update, so its state and time are brought in line with the row
  // by hand.
  tok->State = "used";
  tok->UsedAt = fromUnix(now);
  return tok;
}

// ---- Merchant policy, beneficiaries, audit log, security events ----

Status Store::UpsertMerchantPolicy(const MerchantPolicy& p) {
  ConnRef c = conn();
  // On conflict every column but merchant_id and created_at is replaced, so the first creation
  // time survives later saves. The caller must pass the whole policy: an empty BrandName clears
  // the stored one.
  sqlite::Statement st = KWO_TRY(c->Cached(
      "INSERT INTO merchant_policies(" KWO_POLICY_COLUMNS
      ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
      "ON CONFLICT(merchant_id) DO UPDATE SET require_beneficiary_allowlist = excluded.require_beneficiary_allowlist, "
      "beneficiary_activation_delay_sec = excluded.beneficiary_activation_delay_sec, "
      "high_risk_reauth_sec = excluded.high_risk_reauth_sec, allowed_origins = excluded.allowed_origins, "
      "allowed_hosts = excluded.allowed_hosts, brand_name = excluded.brand_name, "
      "brand_tagline = excluded.brand_tagline, support_email = excluded.support_email, "
      "logo_url = excluded.logo_url, settings_locked_until = excluded.settings_locked_until, "
      "updated_at = excluded.updated_at"));
  st.Bind(1, p.MerchantID);
  st.Bind(2, int64_t{p.RequireBeneficiaryAllowlist ? 1 : 0});
  st.Bind(3, p.BeneficiaryActivationDelaySec);
  st.Bind(4, p.HighRiskReauthSec);
  st.Bind(5, p.AllowedOrigins);
  st.Bind(6, p.AllowedHosts);
  st.Bind(7, p.BrandName);
  st.Bind(8, p.BrandTagline);
  st.Bind(9, p.SupportEmail);
  st.Bind(10, p.LogoURL);
  st.Bind(11, toUnix(p.SettingsLockedUntil));
  st.Bind(12, toUnix(p.CreatedAt));
  st.Bind(13, toUnix(p.UpdatedAt));
  KWO_TRY(st.Run());
  return {};
}

// A merchant without a row gives an empty optional. The defaults in MerchantPolicy, such as the
// delay of 86400 seconds (one day), are not filled in here.
Result<std::optional<MerchantPolicy>> Store::GetMerchantPolicy(std::string_view merchantID) {
  ConnRef c = conn();
  sqlite::Statement st =
      KWO_TRY(c->Cached("SELECT " KWO_POLICY_COLUMNS " FROM merchant_policies WHERE merchant_id = ?1"));
  st.Bind(1, merchantID);
  if (!KWO_TRY(st.Step())) return std::optional<MerchantPolicy>();
  return std::optional<MerchantPolicy>(readPolicy(st));
}

Status Store::CreateBeneficiary(const Beneficiary& b) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("INSERT INTO beneficiaries(" KWO_BENEFICIARY_COLUMNS
                                           ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
  st.Bind(1, b.ID);
  st.Bind(2, b.MerchantID);
  // Bound as given, without trimming or folding, and GetBeneficiaryByAddress does the same with
  // its argument. Both callers must agree on one spelling.
  st.Bind(3, b.Address);
  st.Bind(4, b.Label);
  st.Bind(5, b.Note);
  st.Bind(6, b.State);
  st.Bind(7, toUnix(b.ActivationAt));
  st.Bind(8, b.CreatedBy);
  st.Bind(9, toUnix(b.CreatedAt));
  st.Bind(10, toUnix(b.UpdatedAt));
  KWO_TRY(st.Run());
  return {};
}

Status Store::UpdateBeneficiaryState(std::string_view id, std::string_view state, Time activationAt) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(
      c->Cached("UPDATE beneficiaries SET state = ?2, activation_at = ?3, updated_at = ?4 WHERE id = ?1"));
  st.Bind(1, id);
  st.Bind(2, state);
  // The activation time is replaced on every state change. A pending row whose time converts to 0
  // is never picked up by ActivateReadyBeneficiaries.
  st.Bind(3, toUnix(activationAt));
  st.Bind(4, clock().UnixSeconds());
  KWO_TRY(st.Run());
  return {};
}

// The state is not part of the match, so a pending beneficiary is returned too; State must be read
// before relying on the entry.
Result<std::optional<Beneficiary>> Store::GetBeneficiaryByAddress(std::string_view merchantID,
                                                                  std::string_view address) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_BENEFICIARY_COLUMNS
                                           " FROM beneficiaries WHERE merchant_id = ?1 AND address = ?2"));
  st.Bind(1, merchantID);
  st.Bind(2, address);
  if (!KWO_TRY(st.Step())) return std::optional<Beneficiary>();
  return std::optional<Beneficiary>(readBeneficiary(st));
}

// Returns entries in every state, newest first. It does not activate those that are due, so a row
// shows as pending until ActivateReadyBeneficiaries has run.
Result<std::vector<Beneficiary>> Store::ListBeneficiaries(std::string_view merchantID) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "SELECT " KWO_BENEFICIARY_COLUMNS " FROM beneficiaries WHERE merchant_id = ?1 ORDER BY created_at DESC"));
  st.Bind(1, merchantID);
  return readAll<Beneficiary>(st, readBeneficiary);
}

// Moves the merchant's pending rows to active once their time has come. With now at 5000, times of
// 4000 and 5000 qualify, 5001 waits, and 0 is treated as not scheduled. Calling it again is
// harmless, because activated rows no longer match the pending test.
Status Store::ActivateReadyBeneficiaries(std::string_view merchantID, Time now) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(
      c->Cached("UPDATE beneficiaries SET state = 'active', updated_at = ?2 WHERE merchant_id = ?1 AND "
                "state = 'pending' AND activation_at > 0 AND activation_at <= ?2"));
  st.Bind(1, merchantID);
  // The caller's time, not the store's clock, decides what is due and also becomes updated_at.
  st.Bind(2, toUnix(now));
  KWO_TRY(st.Run());
  return {};
}

Status Store::AppendAuditLog(const AuditLog& a) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("INSERT INTO audit_logs(" KWO_AUDIT_COLUMNS
                                           ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"));
  st.Bind(1, a.ID);
  st.Bind(2, a.MerchantID);
  st.Bind(3, a.UserID);
  st.Bind(4, a.SessionID);
  st.Bind(5, a.Category);
  st.Bind(6, a.Action);
  st.Bind(7, a.TargetType);
  st.Bind(8, a.TargetID);
  st.Bind(9, a.Status);
  st.Bind(10, a.IPAddress);
  st.Bind(11, a.UserAgent);
  st.Bind(12, a.DetailsJSON);
  // The caller supplies the time, and ListAuditLogs sorts by it, so an unset value would sink the
  // entry to the end of the list.
  st.Bind(13, toUnix(a.CreatedAt));
  KWO_TRY(st.Run());
  return {};
}

Result<std::vector<AuditLog>> Store::ListAuditLogs(std::string_view merchantID, int64_t limit) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_AUDIT_COLUMNS
                                           " FROM audit_logs WHERE merchant_id = ?1 ORDER BY created_at DESC "
                                           "LIMIT ?2"));
  st.Bind(1, merchantID);
  // A limit of 500 is used as it is, but 501 gives 100 rows rather than 500, and so do 0 and
  // negative values.
  st.Bind(2, accountListLimit(limit));
  return readAll<AuditLog>(st, readAudit);
}

// Returns the newest events in any state, with the same page rule as ListAuditLogs.
Result<std::vector<SecurityEvent>> Store::ListSecurityEvents(std::string_view merchantID, int64_t limit) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached("SELECT " KWO_SECURITY_EVENT_COLUMNS
                                           " FROM security_events WHERE merchant_id = ?1 ORDER BY created_at DESC "
                                           "LIMIT ?2"));
  st.Bind(1, merchantID);
  st.Bind(2, accountListLimit(limit));
  return readAll<SecurityEvent>(st, readSecurityEvent);
}

}  // namespace kwo::product::store
