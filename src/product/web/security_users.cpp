// The settings lock test, the caller's own console sessions and the merchant's console users.
#include <algorithm>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "product/service/request_body.h"
#include "product/store/ids.h"
#include "product/web/answer.h"
#include "product/web/auth.h"
#include "product/web/front.h"
#include "product/web/security_common.h"

namespace kwo::product::web {

namespace {

constexpr std::string_view kSessionsPrefix = "/api/v1/security/sessions/";
constexpr std::string_view kUsersPrefix = "/api/v1/security/users/";

// An exact, case-sensitive comparison: "Owner" is unknown. The caller trims the role first.
bool knownRole(std::string_view role) {
  static constexpr std::string_view kRoles[] = {"owner", "admin", "operator", "finance", "security", "viewer"};
  return std::find(std::begin(kRoles), std::end(kRoles), role) != std::end(kRoles);
}

struct CreateUserRequest {
  std::string Email, DisplayName, Password, Role;
  std::vector<std::string> Permissions;
};

Result<CreateUserRequest> decodeCreateUser(http::Request& r) {
  const nlohmann::json o = KWO_TRY(readBodyObject(r));
  CreateUserRequest q;
  q.Email = KWO_TRY(service::StringMember(o, "email"));
  q.DisplayName = KWO_TRY(service::StringMember(o, "display_name"));
  q.Password = KWO_TRY(service::StringMember(o, "password"));
  q.Role = KWO_TRY(service::StringMember(o, "role"));
  // A missing or null list leaves Permissions empty. Otherwise every element must be a string:
  // ["a", 5] fails the whole request instead of dropping the 5.
  if (auto it = o.find("permissions"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(service::ErrBadJSON);
    for (const auto& e : *it) {
      if (!e.is_string()) return Fail(service::ErrBadJSON);
      q.Permissions.push_back(e.get<std::string>());
    }
  }
  return q;
}

// A user with "user.manage" may hand out only what they hold themselves, and only an owner may
// make another owner: otherwise that permission alone would be a way to every other one.
Status mayGrant(const store::User& creator, std::string_view role, const std::vector<std::string>& own) {
  // Tested first and with its own error, which handleUsers turns into a 400; the other refusals
  // here become a 403.
  if (!knownRole(role)) return Fail(ErrUnknownRole);
  if (role == "owner" && creator.Role != "owner") return Fail(ErrInsufficientPermission);
  // The permissions that come with the role are tested as well as the extra ones listed. Without
  // this, a creator could hand out a missing permission by choosing a role that includes it.
  for (const auto& p : rolePermissions(role))
    if (!hasPermission(&creator, p)) return Fail(ErrInsufficientPermission);
  for (const auto& p : own)
    if (!hasPermission(&creator, p)) return Fail(ErrInsufficientPermission);
  return Ok();
}

// Owners are managed by owners only: a holder of "user.manage" alone (admin, security) could
// otherwise shut every owner out, and only holders of that permission could let them back in. And
// a workspace always keeps one owner who can sign in.
struct UserChangeRefusal {
  int status;
  std::string_view error;
};
// No value means the change may go ahead. The caller must pass a user list read under the same
// mutex that covers the state change, or the count of active owners may be out of date.
std::optional<UserChangeRefusal> ownerChangeRefusal(const store::User& actor, const store::User& target, bool lock,
                                                    const std::vector<store::User>& merchantUsers) {
  if (target.Role != "owner") return std::nullopt;
  if (actor.Role != "owner") return UserChangeRefusal{403, "insufficient permission"};
  // Unlocking, or locking an owner who is not active anyway, cannot lower the number of active
  // owners, so the count is skipped.
  if (!lock || target.State != "active") return std::nullopt;
  // The target is left out because it is about to stop counting. With owners A and B active, A may
  // lock B, since A remains. If A then tries to lock A, no other active owner is found and the
  // answer is 409.
  const bool otherActiveOwner = std::any_of(merchantUsers.begin(), merchantUsers.end(), [&](const store::User& u) {
    return u.ID != target.ID && u.Role == "owner" && u.State == "active";
  });
  if (otherActiveOwner) return std::nullopt;
  return UserChangeRefusal{409, "the last active owner cannot be locked"};
}

}  // namespace

// True means carry on. False means the 403 has already been written, so the caller must return
// without writing an answer of its own.
bool Front::ensureSettingsUnlocked(http::Response& w, std::string_view merchantID) {
  auto p = getOrCreatePolicy(merchantID);
  if (!p) return true;
  const store::Time until = p->SettingsLockedUntil;
  // An unset time means no lock. The end itself is already open: with a lock until 12:00:00, a
  // request at 11:59:59 is refused and one at 12:00:00 passes.
  if (until == store::Time{} || !(now() < until)) return true;
  store::PublicValue::Map m;
  m["error"] = textValue("settings_locked");
  m["locked_until"] = textValue(store::TimeText(until));
  writeJSON(w, 403, store::PublicValue::Of(std::move(m)));
  return false;
}

void Front::handleSecuritySessions(http::Response& w, http::Request& r) {
  auto ac = requireAuthUser(w, r);
  if (!ac) return;
  const std::string& method = r.Method();
  if (method == "GET") {
    auto rows = svc_.Store().ListSessions(ac->User.ID);
    if (!rows) return writeErr(w, 500, rows.error().message());
    return writeJSON(w, 200, recordList(*rows, store::UserSessionJSON));
  }
  if (method != "DELETE") return writeErr(w, 405, "method not allowed");
  const std::string path = r.Path();
  // The route without the trailing slash leads here too, and its path lacks the prefix. It then
  // yields no segments, so such a DELETE gets the 400 below.
  const auto segs = path.starts_with(kSessionsPrefix) ? splitTail(path, kSessionsPrefix) : std::vector<std::string>();
  if (segs.empty() || segs[0].empty()) return writeErr(w, 400, "session id required");
  const std::string& id = segs[0];
  // Only the caller's own sessions: an id of anyone else's changes nothing and says nothing.
  auto own = svc_.Store().ListSessions(ac->User.ID);
  if (!own) return writeErr(w, 500, own.error().message());
  if (std::any_of(own->begin(), own->end(), [&](const store::UserSession& s) { return s.ID == id; })) {
    if (auto st = svc_.Store().RevokeSession(id); !st) return writeErr(w, 500, st.error().message());
  }
  auditFromRequest(r, &*ac, "security", "revoke_session", "ok", "session", id, nullptr);
  writeJSON(w, 200, okValue());
}

void Front::handleSecurityRevokeOtherSessions(http::Response& w, http::Request& r) {
  auto ac = requireRecentAuth(w, r, kDefaultStepUpAge);
  if (!ac) return;
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  // The caller's current session is passed along as the one to spare, so the browser making this
  // request stays signed in.
  if (auto st = svc_.Store().RevokeUserSessions(ac->User.ID, ac->Session.ID); !st)
    return writeErr(w, 500, st.error().message());
  auditFromRequest(r, &*ac, "security", "revoke_other_sessions", "ok", "user", ac->User.ID, nullptr);
  writeJSON(w, 200, okValue());
}

void Front::handleUsers(http::Response& w, http::Request& r) {
  auto ac = requirePermission(w, r, "user.manage");
  if (!ac) return;
  const std::string& method = r.Method();
  // Reads are exempt from the settings lock. Other methods meet the lock before the method test,
  // so during a lock even an unsupported one gets 403, not 405.
  if (method != "GET" && !ensureSettingsUnlocked(w, ac->Merchant.ID)) return;
  if (method == "GET") {
    auto rows = svc_.Store().ListUsers(ac->Merchant.ID);
    if (!rows) return writeErr(w, 500, rows.error().message());
    return writeJSON(w, 200, recordList(*rows, store::UserJSON));
  }
  if (method != "POST") return writeErr(w, 405, "method not allowed");
  auto req = decodeCreateUser(r);
  if (!req) return writeErr(w, 400, req.error().message());
  const std::string email = normalizeEmail(req->Email);
  if (email.empty()) return writeErr(w, 400, "email required");
  // A blank role becomes the least one, "viewer"; " admin " becomes "admin". The permission check
  // below and the stored user both use this trimmed value, so what was checked is what is saved.
  const std::string role = TrimSpace(req->Role).empty() ? "viewer" : std::string(TrimSpace(req->Role));
  if (auto ok = mayGrant(ac->User, role, req->Permissions); !ok)
    return writeErr(w, Is(ok.error(), ErrUnknownRole) ? 400 : 403, ok.error().message());
  // Derived only after the grant check, so a refused request never gets as far as hashing. A
  // failure is answered 400 because the password came from the caller.
  auto hash = derivePasswordHash(req->Password, "");
  if (!hash) return writeErr(w, 400, hash.error().message());
  const store::Time n = now();
  store::User u;
  u.ID = store::newID("usr");
  u.MerchantID = ac->Merchant.ID;
  u.Email = email;
  // A display name of blanks only falls back to the normalized email, so the field is not left
  // empty.
  u.DisplayName = TrimSpace(req->DisplayName).empty() ? email : std::string(TrimSpace(req->DisplayName));
  u.Role = role;
  // Written only when extra permissions were sent; otherwise the field keeps its default and the
  // role alone describes the user. The list is stored as JSON array text.
  if (!req->Permissions.empty()) u.PermissionsJSON = json::Marshal(json::Value(req->Permissions));
  u.State = "active";
  u.CreatedAt = u.UpdatedAt = u.PasswordChangedAt = n;
  // Login addresses are unique across merchants: a login or a reset must never resolve to
  // another workspace.
  if (auto st = createUniqueUser(u, hash->hashHex, hash->saltHex); !st) return writeErr(w, 400, st.error().message());
  // Issued only once the user is stored. A failure does not undo the creation: the answer is still
  // 201, with the token marked absent if it would have been shown at all.
  auto token = issueEmailToken(u, "verify_email");
  json::Value details = json::Value::object();
  details["email"] = u.Email;
  auditFromRequest(r, &*ac, "user", "create_user", "ok", "user", u.ID, &details);
  store::PublicValue::Map m;
  m["user"] = store::PublicValue::Record(store::UserJSON(u));
  // Without this permission the member is missing entirely, so the answer does not even hint at
  // whether a token was made.
  if (svc_.emailTokenEchoAllowed())
    m["verify_token"] = token ? store::PublicValue::Record(store::EmailTokenJSON(*token)) : store::PublicValue::Absent();
  writeJSON(w, 201, store::PublicValue::Of(std::move(m)));
}

void Front::handleUserDetail(http::Response& w, http::Request& r) {
  auto ac = requirePermission(w, r, "user.manage");
  if (!ac) return;
  if (!ensureSettingsUnlocked(w, ac->Merchant.ID)) return;
  const auto segs = splitTail(r.Path(), kUsersPrefix);
  if (segs.empty() || segs[0].empty()) return writeErr(w, 400, "user id required");
  const bool lock = segs.size() == 2 && segs[1] == "lock";
  const bool unlock = segs.size() == 2 && segs[1] == "unlock";
  if (r.Method() != "POST" || (!lock && !unlock)) return writeErr(w, 404, "not found");
  const std::string& id = segs[0];
  auto target = svc_.Store().GetUser(id);
  if (!target) return writeErr(w, 500, target.error().message());
  // A user of another merchant is treated like an unknown ID: nothing changes and the usual answer
  // follows, which does not tell the caller that the account exists.
  if (*target && (*target)->user.MerchantID == ac->Merchant.ID) {
    // One owner check and change at a time, so two owners locking each other leave one active.
    MutexLock guard(userMu_);
    // Read after taking the mutex, not before. If A and B lock each other at once, the second
    // request then sees the first one's change, finds no other active owner and gets 409.
    auto users = svc_.Store().ListUsers(ac->Merchant.ID);
    if (!users) return writeErr(w, 500, users.error().message());
    if (auto refused = ownerChangeRefusal(ac->User, (*target)->user, lock, *users)) {
      return writeErr(w, refused->status, std::string(refused->error));
    }
    if (auto st = svc_.Store().UpdateUserState(id, lock ? "locked" : "active"); !st)
      return writeErr(w, 500, st.error().message());
    // A lock ends the user's sessions too: otherwise an unlock would bring back every browser
    // that was signed in when the account was locked.
    if (lock) {
      // The account is already locked by now, so a failure here answers 500 with the lock in
      // place. Sending the lock again is allowed, since the target is no longer active, and it
      // retries ending the sessions.
      if (auto st = svc_.Store().RevokeUserSessions(id, ""); !st) return writeErr(w, 500, st.error().message());
    }
  }
  auditFromRequest(r, &*ac, "user", lock ? "lock_user" : "unlock_user", "ok", "user", id, nullptr);
  writeJSON(w, 200, okValue());
}

}  // namespace kwo::product::web
