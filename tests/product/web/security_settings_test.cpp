// The security settings routes over real HTTP on loopback through the whole front (route table,
// rate limit, host and origin gate): a service on a real store file with a hand-driven clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "product/support/front_harness.h"
#include "product/store/ids.h"
#include "product/web/auth.h"
#include "product/web/front.h"
#include "product/web/security_common.h"
#include "request.h"
#include "web_test_values.h"

namespace kwo::product::web {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::Req;
using testing::WithRequest;

// A six-digit code that none of the steps the service takes at `now` (the current one and the
// two beside it) gives for the secret: four candidates against at most three codes.
std::string WrongCode(const std::string& secret, std::chrono::system_clock::time_point now) {
  // The step is taken once, so the three codes are computed for one moment. A caller must pass the
  // same time the service will see, or the steps compared here are not those the service accepts.
  const int64_t step = totpStep(now);
  for (const std::string candidate : {"000000", "111111", "222222", "333333"}) {
    bool taken = false;
    // All three neighbouring steps are folded into one flag. With the pinned secret of
    // TwoFactorLifecycle the code one step ahead is 000000, so the first candidate is rejected and
    // 111111 is tried next.
    for (int64_t s : {step - 1, step, step + 1}) taken = taken || *hotp(secret, static_cast<uint64_t>(s)) == candidate;
    if (!taken) return candidate;
  }
  // Not reached while the candidates outnumber the steps tried: three codes can rule out at most
  // three of the four. Widening the range of steps above calls for more candidates as well.
  return "";
}

// One answer in two forms: `body` is compared as parsed JSON, while `raw` keeps the text as
// received for failure messages and for searches that must cover the whole answer, such as looking
// for a leaked API key.
struct SettingsReply {
  long status = 0;
  nlohmann::json body;
  std::string raw;
};

// Each test runs on a fresh fixture with its own harness, one signed-up owner and one open owner
// session. Requests go through Call or Owner over HTTP, while SignUp, AddUser and Login reach into
// the front or the store directly to prepare state. Time moves only when a test advances clock_,
// so a test that jumps past the step-up age must log in again and replace ownerCookie_ before its
// next protected call.
class SecuritySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product::testing::FrontHarnessOptions o;
    // The configuration hook hands the service a pointer to the fixture's clock, which ties
    // sessions, locks, grace periods and 2FA codes to the time the test sets.
    o.configure = [this](service::Config& c) {
      c.PublicRegistration = true;
      // The space in the brand is deliberate input for the 2FA test, which expects it as `My+Shop`
      // in both places of the otpauth URL.
      c.BrandName = "My Shop";
      c.ListenAddr = "127.0.0.1:8080";
      c.clock = &clock_;
    };
    h_ = std::make_unique<product::testing::FrontHarness>(std::move(o));
    // A fatal failure here ends SetUp and keeps the test body from running, so the pointers below
    // are not taken from a harness that failed to start.
    ASSERT_TRUE(h_->ok());
    svc_ = &h_->svc();
    front_ = &h_->front();
    // The owner must exist before Login can open a session for it. Neither step writes an audit
    // row, which is why tests may expect a count of exactly the rows they cause.
    owner_ = SignUp("owner@shop.test");
    ownerCookie_ = Login(owner_);
  }

  store::Store& st() { return svc_->Store(); }

  // Every successful call makes an owner with a merchant of its own, so a second call inside a
  // test yields a user foreign to owner_. On failure the test is marked failed but goes on with an
  // empty User, so a caller that depends on the result should check its ID.
  store::User SignUp(std::string email) {
    auto r = front_->signupOwner(PublicSignupRequest{std::move(email), std::string(kPassword), "", "Shop", ""});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->owner : store::User{};
  }

  // A user of owner_'s merchant stored directly; no usable password unless given.
  store::User AddUser(std::string role, std::string permissionsJSON = "") {
    // The address is built from the new ID, so repeated calls do not collide on the email. Writing
    // to the store skips the users route, with its permission checks and its `create_user` audit
    // row, so a test can make any role without disturbing its audit counts.
    store::User u;
    u.ID = store::newID("usr");
    u.MerchantID = owner_.MerchantID;
    u.Email = u.ID + "@shop.test";
    u.DisplayName = u.Email;
    u.Role = std::move(role);
    u.PermissionsJSON = std::move(permissionsJSON);
    u.State = "active";
    u.CreatedAt = u.UpdatedAt = clock_.Now();
    EXPECT_TRUE(st().CreateUser(u, "00", "00", ""));
    return u;
  }

  // Opens a session through the front itself rather than the login route, so no password or 2FA
  // code is needed and users from AddUser can log in too. A session opened now also counts as a
  // recent step-up. Each call adds another session and leaves earlier ones alone.
  std::string Login(const store::User& u) {
    std::string cookie;
    WithRequest(Req{}, [&](http::Request& r) {
      auto s = front_->createUserSession(u, r);
      // ASSERT leaves only the lambda, not Login: after a failure the cookie stays empty, and Call
      // then sends the request without a Cookie header.
      ASSERT_TRUE(s) << s.error().message();
      cookie = "kwo_dashboard_session=" + s->token;
    });
    return cookie;
  }

  // An empty cookie means an anonymous request. A missing body and an empty one differ: nullopt
  // sends no Content-Type, while "" announces JSON and sends nothing, which is how the tests reach
  // "bad json" for an empty document.
  SettingsReply Call(const std::string& method, const std::string& path, const std::string& cookie,
             const std::optional<std::string>& body = std::nullopt) {
    product::testing::Headers headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    if (body) headers.emplace_back("Content-Type", "application/json");
    const auto r = h_->Do(method, path, headers, body.value_or(""));
    return SettingsReply{r.status, r.JSON(), r.body};
  }
  // The cookie is read at the time of the call, so assigning a new login to ownerCookie_ is enough
  // to switch all later owner requests to that session.
  SettingsReply Owner(const std::string& method, const std::string& path, const std::optional<std::string>& body = {}) {
    return Call(method, path, ownerCookie_, body);
  }

  // Counts the rows of owner_'s merchant only. Tests take the number before a group of refused
  // requests and compare it afterwards, which shows that a refusal leaves no trace in the log. If
  // the listing fails, the result is 0 and the test is already marked failed.
  size_t AuditRows() {
    auto rows = st().ListAuditLogs(owner_.MerchantID, 1000);
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  }
  // Rows of one action (rows written in the same second have no order among themselves).
  size_t Audited(std::string_view action) {
    // Counting by action rather than looking at the newest row keeps the checks independent of the
    // order in which rows of the same second come back.
    auto rows = st().ListAuditLogs(owner_.MerchantID, 1000);
    EXPECT_TRUE(rows);
    if (!rows) return 0;
    return static_cast<size_t>(
        std::count_if(rows->begin(), rows->end(), [&](const store::AuditLog& a) { return a.Action == action; }));
  }

  // The result is compared with the entire body, so an answer that carries any member besides
  // `error` fails the check.
  static nlohmann::json Err(std::string_view text) { return {{"error", text}}; }

  // Declared before h_ on purpose: members are destroyed in reverse order, so the harness and its
  // service, which hold a pointer to this clock, go first. The start time is fixed because the
  // pinned 2FA secret gives its expected code only for this moment; changing it makes that test
  // stop at its own check.
  ManualClock clock_{std::chrono::system_clock::time_point(seconds(1767323045))};
  std::unique_ptr<product::testing::FrontHarness> h_;
  // This pointer and front_ are borrowed from h_ and are valid only as long as the harness lives.
  service::Service* svc_ = nullptr;
  Front* front_ = nullptr;
  store::User owner_;
  std::string ownerCookie_;
};

// Covers the list and the removal of single sessions. The owner has two sessions, one from SetUp
// and one opened here, and the viewer has one, so the expected length of 2 also shows that another
// user's session stays out of the list.
TEST_F(SecuritySettingsTest, SessionsListAndRevoke) {
  const std::string second = Login(owner_);
  const store::User other = AddUser("viewer");
  const std::string otherCookie = Login(other);
  auto otherSessions = st().ListSessions(other.ID);
  ASSERT_TRUE(otherSessions);
  ASSERT_EQ(otherSessions->size(), 1u);

  const SettingsReply list = Owner("GET", "/api/v1/security/sessions");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.size(), 2u);
  // For GET, whatever follows the sessions path is ignored and the same list comes back; only
  // DELETE reads an id from it.
  EXPECT_EQ(Owner("GET", "/api/v1/security/sessions/anything/below").body, list.body);

  // A missing id, an empty one and a bare extra slash all count as no id, so none of them falls
  // through to a revocation.
  for (const char* path : {"/api/v1/security/sessions", "/api/v1/security/sessions/", "/api/v1/security/sessions//"})
    EXPECT_EQ(Owner("DELETE", path).body, Err("session id required")) << path;
  EXPECT_EQ(Owner("PUT", "/api/v1/security/sessions").status, 405);

  // Another user's session id: answered like success, nothing revoked.
  const SettingsReply foreign = Owner("DELETE", "/api/v1/security/sessions/" + otherSessions->front().ID);
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.body, nlohmann::json({{"ok", true}}));
  EXPECT_EQ(Call("GET", "/api/v1/security/sessions", otherCookie).status, 200);

  // Revoking the request's own session ends it; the owner's other session lives on.
  const size_t before = AuditRows();
  // The cookie carries the token while the route takes the session's ID, so the ID is looked up by
  // authenticating a request that bears the cookie.
  std::string secondID;
  WithRequest(Req{.headers = {{"Cookie", second}}}, [&](http::Request& r) {
    auto ac = front_->currentAuth(r);
    // Two checks in one: the lookup itself must succeed, and it must have found a session. Both
    // are needed before the value is dereferenced below.
    ASSERT_TRUE(ac && *ac);
    secondID = (*ac)->Session.ID;
  });
  EXPECT_EQ(Call("DELETE", "/api/v1/security/sessions/" + secondID, second).status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/security/sessions", second).status, 401);
  EXPECT_EQ(Owner("GET", "/api/v1/security/sessions").body.size(), 1u);
  // `before` was taken after the request for the foreign id, so only the real revocation is
  // counted here. The total of 2 below includes the foreign attempt as well: it is logged although
  // it ended nothing.
  EXPECT_EQ(AuditRows(), before + 1);
  EXPECT_EQ(Audited("revoke_session"), 2u);
}

// Two owner sessions are open at the start. The one that makes the request survives and the other
// answers 401, leaving a list of one. The GET comes first to show that a wrong method revokes
// nothing: `second` is still there for the POST to end.
TEST_F(SecuritySettingsTest, RevokeOthersKeepsTheCallersSession) {
  const std::string second = Login(owner_);
  EXPECT_EQ(Owner("GET", "/api/v1/security/sessions/revoke-others").status, 405);
  EXPECT_EQ(Owner("POST", "/api/v1/security/sessions/revoke-others").body, nlohmann::json({{"ok", true}}));
  EXPECT_EQ(Call("GET", "/api/v1/security/sessions", second).status, 401);
  EXPECT_EQ(Owner("GET", "/api/v1/security/sessions").body.size(), 1u);
  EXPECT_EQ(Audited("revoke_other_sessions"), 1u);
}

// A step-up older than 900 s is refused before the method is looked at.
TEST_F(SecuritySettingsTest, StaleStepUpRefusedBeforeMethod) {
  // One second past the limit, measured from the login in SetUp. The session itself is still
  // accepted; only its step-up has grown too old.
  clock_.Advance(seconds(901));
  const nlohmann::json want = {{"error", "step_up_required"}, {"reauth_required", true}};
  for (const char* path : {"/api/v1/security/sessions/revoke-others", "/api/v1/security/2fa/setup",
                           "/api/v1/security/2fa/confirm", "/api/v1/security/2fa/cancel",
                           "/api/v1/security/2fa/disable"}) {
    // GET is the telling case. With a recent step-up it answers 405 on revoke-others, as the test
    // above shows, so a 401 here means the age was tested first.
    for (const char* method : {"POST", "GET"}) {
      const SettingsReply r = Owner(method, path, "{}");
      EXPECT_EQ(r.status, 401) << method << " " << path;
      EXPECT_EQ(r.body, want) << method << " " << path;
    }
  }
  // The policy update tests the lock first, then the step-up.
  EXPECT_EQ(Owner("POST", "/api/v1/security/policy", "{}").body, want);
  // The lock is written straight to the store because the policy route would refuse to set it with
  // a stale step-up. The current policy is read first and only the lock time changed, so its other
  // settings are written back as they were.
  ASSERT_TRUE(st().UpsertMerchantPolicy([&] {
    auto p = svc_->getOrCreatePolicy(owner_.MerchantID);
    p->SettingsLockedUntil = clock_.Now() + hours(1);
    return *p;
  }()));
  // The step-up is still stale here, so both refusals apply, and the answer names the lock. That
  // fixes the order of the two checks for this route.
  EXPECT_EQ(Owner("POST", "/api/v1/security/policy", "{}").body["error"], "settings_locked");
  EXPECT_EQ(AuditRows(), 0u);
}

// First the defaults: the email is trimmed and lowercased, the display name falls back to it, and
// the role falls back to viewer. Then the refusals, which must leave the audit log as it was.
TEST_F(SecuritySettingsTest, CreateUserDefaultsAndRefusals) {
  const SettingsReply made = Owner("POST", "/api/v1/security/users", R"({"email": "  New@Shop.test ", "password": "0123456789"})");
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(made.body["user"]["email"], "new@shop.test");
  EXPECT_EQ(made.body["user"]["display_name"], "new@shop.test");
  EXPECT_EQ(made.body["user"]["role"], "viewer");
  EXPECT_EQ(made.body["user"]["state"], "active");
  EXPECT_FALSE(made.body["user"].contains("permissions_json"));
  EXPECT_FALSE(made.body.contains("verify_token"));  // echo needs the development switch
  // The variable belongs to the whole process, so it is set around a single request and removed
  // before the reply is checked. If the ASSERT on the status came first, a failure would leave the
  // switch on for later tests.
  ASSERT_EQ(setenv("DEV_RETURN_EMAIL_TOKENS", "1", 1), 0);
  const SettingsReply echoed = Owner("POST", "/api/v1/security/users", R"({"email": "dev@shop.test", "password": "0123456789"})");
  ASSERT_EQ(unsetenv("DEV_RETURN_EMAIL_TOKENS"), 0);
  ASSERT_EQ(echoed.status, 201) << echoed.raw;
  EXPECT_EQ(echoed.body["verify_token"]["kind"], "verify_email");
  EXPECT_EQ(echoed.body["verify_token"]["user_id"], echoed.body["user"]["id"]);
  EXPECT_FALSE(echoed.body["verify_token"]["plaintext"].get<std::string>().empty());
  EXPECT_EQ(Audited("create_user"), 2u);

  // This owner belongs to another merchant. The case that sends the same address in capitals must
  // still be refused, so addresses are unique across merchants and compared without regard to
  // case.
  const std::string other = SignUp("taken@elsewhere.test").ID;
  ASSERT_FALSE(other.empty());
  const size_t audits = AuditRows();
  struct Case {
    std::string body;
    long status;
    std::string error;
  };
  // The password boundary is visible here: nine characters are refused, while the ten of
  // 0123456789 pass. The cases with a wrongly typed member also lack a password, yet they answer
  // "bad json", so decoding comes before the checks of the values.
  const Case cases[] = {
      {R"({"email": "x@shop.test", "password": "123456789"})", 400, "password must be at least 10 characters"},
      {R"({"email": "  ", "password": "0123456789"})", 400, "email required"},
      {R"({"email": "x@shop.test", "password": "0123456789", "role": "root"})", 400, "unknown role"},
      {R"({"email": "TAKEN@elsewhere.test", "password": "0123456789"})", 400, "email already registered"},
      {R"({"email": "new@shop.test", "password": "0123456789"})", 400, "email already registered"},
      {R"({"email": 5})", 400, "bad json"},
      {R"({"email": "x@shop.test", "permissions": "*"})", 400, "bad json"},
      {R"([])", 400, "bad json"},
      {"", 400, "bad json"},
  };
  for (const auto& c : cases) {
    const SettingsReply r = Owner("POST", "/api/v1/security/users", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, Err(c.error)) << c.body;
  }
  EXPECT_EQ(Owner("PATCH", "/api/v1/security/users").status, 405);
  EXPECT_EQ(AuditRows(), audits);
}

// What a creator may hand out is bounded by what the creator holds.
TEST_F(SecuritySettingsTest, UserCreationCannotEscalate) {
  // Three creators with different rights, all able to reach the route. The custom one is a viewer
  // whose own list adds user management and the pattern `wallet.*`, which makes it the case for
  // comparing patterns with patterns.
  const std::string security = Login(AddUser("security"));
  const std::string admin = Login(AddUser("admin"));
  const std::string custom = Login(AddUser("viewer", R"(["user.manage", "wallet.*"])"));
  struct Case {
    std::string who;
    std::string cookie;
    std::string role;
    std::string permissions;
    long status;
  };
  // A grant passes when the creator's rights cover all of it, both the role's rights and the extra
  // list. For the custom user, `wallet.write` and `wallet.*` fall under its `wallet.*` and give
  // 201, while `transfer.*` does not and gives 403. The same rule stops a role from being used as
  // a detour: an admin may not grant `security.write`, and may not make a security user who would
  // hold it.
  const Case cases[] = {
      {"security makes owner", security, "owner", "", 403},
      {"admin makes owner", admin, "owner", "", 403},
      {"admin grants *", admin, "viewer", R"(["*"])", 403},
      {"admin grants security.write", admin, "viewer", R"(["security.write"])", 403},
      {"admin makes security (security.write)", admin, "security", "", 403},
      {"security makes admin (wallet.write, ...)", security, "admin", "", 403},
      {"custom grants what it holds", custom, "viewer", R"(["wallet.write"])", 201},
      {"custom grants a pattern it holds", custom, "viewer", R"(["wallet.*"])", 201},
      {"custom grants a wider pattern", custom, "viewer", R"(["transfer.*"])", 403},
      {"admin makes operator", admin, "operator", "", 201},
      {"security makes security", security, "security", R"(["audit.read"])", 201},
      {"owner makes owner", ownerCookie_, "owner", "", 201},
      {"owner grants *", ownerCookie_, "viewer", R"(["*"])", 201},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new address per case keeps a duplicate email, which would answer 400, from hiding the
    // permission result. The member `permissions` is left out when a case has none, rather than
    // sent as an empty list.
    nlohmann::json body = {{"email", "u" + std::to_string(n++) + "@shop.test"}, {"password", "0123456789"},
                           {"role", c.role}};
    if (!c.permissions.empty()) body["permissions"] = nlohmann::json::parse(c.permissions);
    const SettingsReply r = Call("POST", "/api/v1/security/users", c.cookie, body.dump());
    EXPECT_EQ(r.status, c.status) << c.who << ": " << r.raw;
    if (c.status == 403) {
      EXPECT_EQ(r.body, Err("insufficient permission")) << c.who;
    }
    if (c.status == 201 && !c.permissions.empty()) {
      // The stored permissions come back as JSON inside a string, so both sides are parsed and
      // spacing does not matter.
      EXPECT_EQ(nlohmann::json::parse(r.body["user"]["permissions_json"].get<std::string>()),
                nlohmann::json::parse(c.permissions));
    }
  }
}

// Locking has two effects, the stored state and the end of the user's sessions, and only the state
// is undone by unlocking. The test then tries a user of another merchant and malformed paths.
TEST_F(SecuritySettingsTest, LockingAUserEndsTheirSessions) {
  const store::User target = AddUser("viewer");
  const std::string cookie = Login(target);
  // Shows that the cookie works beforehand; without this, the 401 after the lock could come from a
  // login that failed.
  ASSERT_EQ(Call("GET", "/api/v1/security/sessions", cookie).status, 200);
  const std::string base = "/api/v1/security/users/" + target.ID;

  EXPECT_EQ(Owner("POST", base + "/lock").body, nlohmann::json({{"ok", true}}));
  EXPECT_EQ(Audited("lock_user"), 1u);
  EXPECT_EQ(Call("GET", "/api/v1/security/sessions", cookie).status, 401);
  EXPECT_EQ(Owner("POST", base + "/unlock").status, 200);
  EXPECT_EQ(Audited("unlock_user"), 1u);
  // The old cookie stays dead after the unlock: the sessions were ended, not suspended, and the
  // user has to log in again.
  EXPECT_EQ(Call("GET", "/api/v1/security/sessions", cookie).status, 401);
  auto u = st().GetUser(target.ID);
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->user.State, "active");

  // A user of another merchant is left alone.
  const store::User foreign = SignUp("boss@elsewhere.test");
  EXPECT_EQ(Owner("POST", "/api/v1/security/users/" + foreign.ID + "/lock").status, 200);
  u = st().GetUser(foreign.ID);
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->user.State, "active");

  struct Case {
    std::string method, path;
    long status;
    std::string error;
  };
  // A wrong method on an existing action answers 404 here, not 405, just like an unknown action, a
  // missing one or an extra segment. Only an empty user id has an answer of its own.
  const Case cases[] = {
      {"GET", base + "/lock", 404, "not found"},
      {"POST", base + "/delete", 404, "not found"},
      {"POST", base, 404, "not found"},
      {"POST", base + "/lock/x", 404, "not found"},
      {"POST", "/api/v1/security/users/", 400, "user id required"},
  };
  const size_t audits = AuditRows();
  for (const auto& c : cases) {
    const SettingsReply r = Owner(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, Err(c.error)) << c.method << " " << c.path;
  }
  EXPECT_EQ(AuditRows(), audits);
  // A viewer does not manage users.
  EXPECT_EQ(Call("GET", "/api/v1/security/users", Login(AddUser("viewer"))).body, Err("insufficient permission"));
}

// Owners are locked and unlocked by owners only, and the last active owner is never locked:
// "user.manage" alone (admin, security) cannot shut the owners out of their workspace.
TEST_F(SecuritySettingsTest, OnlyOwnersManageOwnersAndOneOwnerStaysActive) {
  const std::string admin = Login(AddUser("admin"));
  const std::string security = Login(AddUser("security"));
  const store::User viewer = AddUser("viewer");
  const std::string ownerPath = "/api/v1/security/users/" + owner_.ID;
  // Reads the state from the store rather than from the reply, so a request that answers with a
  // refusal but still changes the user is caught.
  auto state = [&](const std::string& id) {
    auto u = st().GetUser(id);
    EXPECT_TRUE(u && *u);
    return u && *u ? (*u)->user.State : std::string();
  };

  struct Case {
    const char* name;
    std::string cookie, path;
    long status;
    nlohmann::json body;
  };
  // Two different refusals: 403 for a caller who is not an owner, and 409 for an owner who has the
  // right but would leave the workspace without an active owner. Unlocking is refused to the admin
  // too, even though the target is not locked.
  const Case refused[] = {
      {"admin locks the owner", admin, ownerPath + "/lock", 403, Err("insufficient permission")},
      {"security locks the owner", security, ownerPath + "/lock", 403, Err("insufficient permission")},
      {"admin unlocks the owner", admin, ownerPath + "/unlock", 403, Err("insufficient permission")},
      {"the only owner locks itself", ownerCookie_, ownerPath + "/lock", 409,
       Err("the last active owner cannot be locked")},
  };
  for (const Case& c : refused) {
    const SettingsReply r = Call("POST", c.path, c.cookie);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(state(owner_.ID), "active") << c.name;
  }
  // A lock ends the target's sessions, so a working cookie shows that none of the refused attempts
  // got as far as that step.
  EXPECT_EQ(Owner("GET", "/api/v1/security/sessions").status, 200);  // the owner's session lives on
  EXPECT_EQ(Audited("lock_user"), 0u);

  // Other users stay in the hands of "user.manage".
  EXPECT_EQ(Call("POST", "/api/v1/security/users/" + viewer.ID + "/lock", admin).status, 200);
  EXPECT_EQ(state(viewer.ID), "locked");
  EXPECT_EQ(Call("POST", "/api/v1/security/users/" + viewer.ID + "/unlock", security).status, 200);
  EXPECT_EQ(state(viewer.ID), "active");

  // With a second owner, an owner may lock another owner (not the admin); the one left active
  // cannot be locked by anyone, itself included; an owner unlocks the other again.
  const store::User second = AddUser("owner");
  // From here there are two active owners. Locking `second` brings the number to one, so the
  // following attempt on owner_ is refused, and unlocking it brings the number back to two.
  const std::string secondCookie = Login(second);
  const std::string secondPath = "/api/v1/security/users/" + second.ID;
  EXPECT_EQ(Call("POST", secondPath + "/lock", admin).status, 403);
  // Allowed because owner_ stays active. The lock also ends the session opened for `second` above.
  EXPECT_EQ(Owner("POST", secondPath + "/lock").status, 200);
  EXPECT_EQ(state(second.ID), "locked");
  EXPECT_EQ(Call("GET", "/api/v1/security/sessions", secondCookie).status, 401);
  EXPECT_EQ(Owner("POST", ownerPath + "/lock").body, Err("the last active owner cannot be locked"));
  EXPECT_EQ(Owner("POST", secondPath + "/lock").status, 200);  // already locked: nothing changes
  // The unlock needs an owner as well: the security user could unlock the viewer earlier but is
  // refused here, and the state check below confirms that nothing changed.
  EXPECT_EQ(Call("POST", secondPath + "/unlock", security).status, 403);
  EXPECT_EQ(state(second.ID), "locked");
  EXPECT_EQ(Owner("POST", secondPath + "/unlock").status, 200);
  EXPECT_EQ(state(second.ID), "active");
  EXPECT_EQ(state(owner_.ID), "active");
}

// Walks through the states in order: nothing set up, pending, enabled, off, then pending again and
// cancelled. Later steps rely on earlier ones, since the same code and recovery codes are carried
// along, and the clock stands still throughout.
TEST_F(SecuritySettingsTest, TwoFactorLifecycle) {
  const std::string confirm = "/api/v1/security/2fa/confirm";
  EXPECT_EQ(Owner("POST", confirm, R"({"code": "123456"})").body,
            Err("no pending 2FA setup; click Setup 2FA first"));

  const SettingsReply setup = Owner("POST", "/api/v1/security/2fa/setup");
  ASSERT_EQ(setup.status, 200) << setup.raw;
  const std::string secret = setup.body["secret"];
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(setup.body["pending"], true);
  // The brand and the account name are escaped as query components, so the space becomes `+` and
  // the at sign `%40`, while the colon between them stays literal.
  EXPECT_EQ(setup.body["otpauth_url"],
            "otpauth://totp/My+Shop:owner%40shop.test?secret=" + secret + "&issuer=My+Shop");
  EXPECT_EQ(Audited("start_2fa_setup"), 1u);
  // The secret is stored sealed and opened on read.
  auto u = st().GetUser(owner_.ID);
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->twoFASecret, secret);
  // Setup only stores a secret. The flag stays off until a code confirms that the user's device
  // produces the right values.
  EXPECT_FALSE((*u)->user.TwoFAEnabled);

  // From here on the pending secret is one whose code one step ahead is 000000: the service takes
  // the steps beside the current one too, so a fixed "wrong" code is right for some secrets, and a
  // fresh secret would make that a matter of luck.
  const std::string pinned = "AAAAAAAAAAAAAAAAAAAAAAAAAAAA7MGJ";
  // Guards the pairing of secret and clock. If the start time or the length of a step changes, the
  // test stops here with a clear cause instead of failing later on a code that is accepted by
  // surprise.
  ASSERT_EQ(*hotp(pinned, static_cast<uint64_t>(totpStep(clock_.Now()) + 1)), "000000");
  // Replaces the secret handed out by setup while leaving 2FA not yet enabled, so the confirm
  // route meets the same pending state with a known secret.
  ASSERT_TRUE(st().UpdateUserTwoFA(owner_.ID, pinned, false));
  const size_t audits = AuditRows();
  const std::string code = *hotp(pinned, static_cast<uint64_t>(totpStep(clock_.Now())));
  // 000000 is valid one step ahead and cannot serve as the wrong code, so the helper picks the
  // first candidate that no accepted step yields.
  const std::string wrong = WrongCode(pinned, clock_.Now());
  EXPECT_EQ(Owner("POST", confirm, R"({"code": ")" + wrong + R"("})").body, Err("invalid code"));
  EXPECT_EQ(AuditRows(), audits);

  const SettingsReply on = Owner("POST", confirm, R"({"code": ")" + code + R"("})");
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_EQ(on.body["enabled"], true);
  std::vector<std::string> codes = on.body["recovery_codes"];
  ASSERT_EQ(codes.size(), 8u);
  // The codes arrive sorted, so `codes[3]` further down is just some code of the set; nothing
  // depends on its position.
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  EXPECT_EQ(Audited("enable_2fa"), 1u);

  const nlohmann::json enabled = {{"error", "2fa_already_enabled"}};
  struct Case {
    std::string path, message;
  };
  const Case refusals[] = {
      {"/api/v1/security/2fa/setup", "2FA is already enabled. Disable it before starting a new setup."},
      {confirm, "2FA is already enabled."},
      {"/api/v1/security/2fa/cancel", "2FA is already enabled; use Disable 2FA to remove it."},
  };
  // Each request carries the code of the current step, so a 409 shows that the enabled state is
  // tested and not that the code was bad.
  for (const auto& c : refusals) {
    const SettingsReply r = Owner("POST", c.path, R"({"code": ")" + code + R"("})");
    EXPECT_EQ(r.status, 409) << c.path;
    EXPECT_EQ(r.body, nlohmann::json({{"error", "2fa_already_enabled"}, {"message", c.message}})) << c.path;
  }

  const std::string disable = "/api/v1/security/2fa/disable";
  const std::string pw = std::string(kPassword);
  struct Off {
    std::string password, otp;
  };
  // Wrong password; right password with a wrong code; the code that confirmed (already used).
  for (const Off& o : {Off{"wrong password!", code}, Off{pw, wrong}, Off{pw, code}, Off{pw, ""}}) {
    // All four combinations get the same answer, so the reply does not reveal which part was
    // wrong. The third has the right password and a code that fits the current step, but
    // confirming has already used it and it is refused as a replay.
    const SettingsReply r = Owner("POST", disable, nlohmann::json({{"password", o.password}, {"otp", o.otp}}).dump());
    EXPECT_EQ(r.status, 401) << o.password << "/" << o.otp;
    EXPECT_EQ(r.body, Err("invalid credentials"));
  }
  // The one new row since the count was taken is `enable_2fa`; neither the three 409 replies nor
  // the four failed attempts to disable are logged.
  EXPECT_EQ(AuditRows(), audits + 1);

  // Lost authenticator: a recovery code turns 2FA off.
  const SettingsReply off = Owner("POST", disable, nlohmann::json({{"password", pw}, {"otp", codes[3]}}).dump());
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(off.body, nlohmann::json({{"ok", true}, {"enabled", false}}));
  EXPECT_EQ(Audited("disable_2fa"), 1u);
  u = st().GetUser(owner_.ID);
  ASSERT_TRUE(u && *u);
  EXPECT_FALSE((*u)->user.TwoFAEnabled);
  // Disabling also erases the secret, so turning 2FA on again requires a new setup instead of
  // reviving the old one.
  EXPECT_EQ((*u)->twoFASecret, "");

  // Set-up again, cancelled: nothing pending afterwards.
  ASSERT_EQ(Owner("POST", "/api/v1/security/2fa/setup").status, 200);
  // Cancelling drops the pending secret. The confirm that follows gets the same answer as at the
  // very start of the test, before any setup.
  EXPECT_EQ(Owner("POST", "/api/v1/security/2fa/cancel").body, nlohmann::json({{"ok", true}, {"pending", false}}));
  EXPECT_EQ(Owner("POST", confirm, R"({"code": "123456"})").body,
            Err("no pending 2FA setup; click Setup 2FA first"));
}

// A recovery code serves once, whether at a login or to turn 2FA off; a refused password does
// not use it up.
TEST_F(SecuritySettingsTest, RecoveryCodeServesOnce) {
  ASSERT_EQ(Owner("POST", "/api/v1/security/2fa/setup").status, 200);
  auto u = st().GetUser(owner_.ID);
  ASSERT_TRUE(u && *u);
  // Any secret will do here because only the right code for the current step is needed, so it is
  // read back from the store.
  const std::string code = *hotp((*u)->twoFASecret, static_cast<uint64_t>(totpStep(clock_.Now())));
  const SettingsReply on = Owner("POST", "/api/v1/security/2fa/confirm", R"({"code": ")" + code + R"("})");
  ASSERT_EQ(on.status, 200) << on.raw;
  const std::string first = on.body["recovery_codes"][0], second = on.body["recovery_codes"][1];
  const std::string pw(kPassword);
  auto disable = [&](const std::string& password, const std::string& otp) {
    return Owner("POST", "/api/v1/security/2fa/disable", nlohmann::json({{"password", password}, {"otp", otp}}).dump());
  };
  // The order matters: this attempt presents the first recovery code with a wrong password. If
  // that used the code up, the login below, which needs it, would fail.
  EXPECT_EQ(disable("not the password", first).status, 401);
  auto merchant = st().GetMerchant(owner_.MerchantID);
  ASSERT_TRUE(merchant && *merchant);
  ASSERT_TRUE(front_->authenticateUserLogin(**merchant, owner_.Email, pw, first));
  // The login has spent the first code, so the same code with the right password is refused. The
  // second one is untouched and succeeds, which shows that using one code does not void the rest.
  EXPECT_EQ(disable(pw, first).body, Err("invalid credentials"));
  EXPECT_EQ(disable(pw, second).status, 200);
}

// Follows one address through pending, active, revoked and active again, with the permission and
// path checks in between.
TEST_F(SecuritySettingsTest, BeneficiariesWaitThenActivate) {
  const std::string path = "/api/v1/security/beneficiaries";
  const SettingsReply made = Owner("POST", path, R"({"address": " kwo1payee ", "label": " Rent ", "note": ""})");
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(made.body["state"], "pending");
  EXPECT_EQ(made.body["address"], "kwo1payee");
  EXPECT_EQ(made.body["label"], "Rent");
  // No policy has been set in this test, so the 24 hours are the default waiting time.
  EXPECT_EQ(made.body["activation_at"], store::TimeText(clock_.Now() + hours(24)));
  EXPECT_EQ(Audited("add_beneficiary"), 1u);
  const std::string id = made.body["id"];

  EXPECT_EQ(Owner("GET", path).body[0]["state"], "pending");
  // Moves one second past the activation time. The state then reads as active with no request to
  // activate it; the passing of time is enough. The jump is also far beyond the step-up age, hence
  // the new login on the next line.
  clock_.Advance(hours(24) + seconds(1));
  ownerCookie_ = Login(owner_);
  EXPECT_EQ(Owner("GET", path).body[0]["state"], "active");

  const size_t audits = AuditRows();
  EXPECT_EQ(Owner("POST", path, R"({"address": "kwo1payee"})").status, 400);  // listed already
  EXPECT_EQ(Owner("POST", path, R"({"address": "  "})").body, Err("address required"));
  EXPECT_EQ(Owner("DELETE", path).status, 405);
  // A viewer may read the list but neither add nor revoke. The revoke attempt uses a real id, so
  // the refusal is about the permission and not about a missing entry.
  const std::string viewer = Login(AddUser("viewer"));
  EXPECT_EQ(Call("GET", path, viewer).status, 200);
  EXPECT_EQ(Call("POST", path, viewer, R"({"address": "kwo1x"})").body, Err("insufficient permission"));
  EXPECT_EQ(Call("POST", path + "/" + id + "/revoke", viewer).body, Err("insufficient permission"));
  EXPECT_EQ(Owner("GET", path + "/" + id + "/revoke").body, Err("not found"));
  EXPECT_EQ(Owner("POST", path + "/").body, Err("beneficiary id required"));
  EXPECT_EQ(AuditRows(), audits);

  EXPECT_EQ(Owner("POST", path + "/" + id + "/revoke").body, nlohmann::json({{"ok", true}}));
  EXPECT_EQ(Owner("GET", path).body[0]["state"], "revoked");
  // Activating by hand takes effect at once: the clock has not moved since the revocation, yet the
  // entry is active with no second waiting period.
  EXPECT_EQ(Owner("POST", path + "/" + id + "/activate").status, 200);
  EXPECT_EQ(Owner("GET", path).body[0]["state"], "active");
  EXPECT_EQ(Audited("activate_beneficiary"), 1u);
}

TEST_F(SecuritySettingsTest, PolicyUpdateKeepsWhatIsNotSent) {
  const std::string path = "/api/v1/security/policy";
  // Sets every field the later steps look at, with values that differ from one another, so a field
  // that is lost or reset shows up. The loopback address stays among the allowed hosts, as the
  // test's own requests arrive there.
  const SettingsReply full = Owner("POST", path, R"({"require_beneficiary_allowlist": true, "beneficiary_activation_delay_sec": 60,
      "high_risk_reauth_sec": 120, "allowed_origins": "https://shop.test", "allowed_hosts": "shop.test,127.0.0.1",
      "brand_name": "Shop", "support_email": "help@shop.test"})");
  ASSERT_EQ(full.status, 200) << full.raw;
  EXPECT_EQ(Audited("update_policy"), 1u);

  struct Step {
    std::string body;
    nlohmann::json want;  // members of the answer
  };
  // The steps build on one another, each starting from the policy the last one left. A missing
  // member or null keeps the old value, and so does a number that is zero or negative: sending 0
  // and -5 leaves 60 and 120. An explicit false is taken, and an empty text clears the field. The
  // final empty object shows that `New Name` from the first step is still there.
  const Step steps[] = {
      {R"({"brand_name": " New Name "})",
       {{"require_beneficiary_allowlist", true}, {"allowed_hosts", "shop.test,127.0.0.1"},
        {"allowed_origins", "https://shop.test"}, {"brand_name", "New Name"}, {"beneficiary_activation_delay_sec", 60}}},
      {R"({"beneficiary_activation_delay_sec": 0, "high_risk_reauth_sec": -5, "require_beneficiary_allowlist": null})",
       {{"beneficiary_activation_delay_sec", 60}, {"high_risk_reauth_sec", 120}, {"require_beneficiary_allowlist", true}}},
      {R"({"require_beneficiary_allowlist": false, "allowed_hosts": ""})",
       {{"require_beneficiary_allowlist", false}, {"allowed_origins", "https://shop.test"}}},
      {R"({})", {{"support_email", "help@shop.test"}, {"brand_name", "New Name"}}},
  };
  for (const auto& s : steps) {
    const SettingsReply r = Owner("POST", path, s.body);
    ASSERT_EQ(r.status, 200) << s.body << r.raw;
    // Only the listed members are compared, so a step names just what it is about and other fields
    // of the answer may vary.
    for (const auto& [k, v] : s.want.items()) EXPECT_EQ(r.body[k], v) << s.body << " " << k;
  }
  // A blank text clears it: left out of the answer.
  EXPECT_FALSE(Owner("GET", path).body.contains("allowed_hosts"));
  const size_t audits = AuditRows();
  for (const char* bad : {R"({"brand_name": 3})", R"({"require_beneficiary_allowlist": "no"})", "[1]", ""})
    EXPECT_EQ(Owner("POST", path, bad).body, Err("bad json")) << bad;
  EXPECT_EQ(Owner("PUT", path).status, 405);
  EXPECT_EQ(AuditRows(), audits);
}

TEST_F(SecuritySettingsTest, SettingsLockFreezesChangesUntilItEnds) {
  // The beneficiary and the key must be made before the lock, since both creations are among the
  // requests it freezes. Their ids let the probes below aim at existing entries.
  const std::string beneficiary = Owner("POST", "/api/v1/security/beneficiaries", R"({"address": "kwo1a"})").body["id"];
  const std::string keyID = Owner("POST", "/api/v1/security/api-keys", "{}").body["id"];
  const SettingsReply locked = Owner("POST", "/api/v1/security/policy", R"({"settings_lock_minutes": 30})");
  ASSERT_EQ(locked.status, 200) << locked.raw;
  const std::string until = store::TimeText(clock_.Now() + minutes(30));
  EXPECT_EQ(locked.body["settings_locked_until"], until);
  const nlohmann::json refusal = {{"error", "settings_locked"}, {"locked_until", until}};
  const size_t audits = AuditRows();

  struct Probe {
    std::string method, path, body;
  };
  // Several probes use a method the route does not serve, such as PUT on the policy or GET on a
  // revoke path. They would answer 405 or 404 otherwise, so getting the lock's refusal shows that
  // it is tested before the method and path are judged. The first probe asks for a shorter lock,
  // which would be a way out if it were allowed.
  const Probe frozen[] = {
      {"POST", "/api/v1/security/policy", R"({"settings_lock_minutes": 1})"},
      {"PUT", "/api/v1/security/policy", ""},
      {"POST", "/api/v1/security/users", R"({"email": "a@shop.test", "password": "0123456789"})"},
      {"DELETE", "/api/v1/security/users", ""},
      {"GET", "/api/v1/security/users/" + owner_.ID + "/lock", ""},
      {"POST", "/api/v1/security/users/" + owner_.ID + "/lock", ""},
      {"POST", "/api/v1/security/beneficiaries", R"({"address": "kwo1b"})"},
      {"GET", "/api/v1/security/beneficiaries/" + beneficiary + "/revoke", ""},
      {"POST", "/api/v1/security/beneficiaries/" + beneficiary + "/revoke", ""},
      {"POST", "/api/v1/security/api-keys", "{}"},
      {"POST", "/api/v1/security/api-keys/" + keyID + "/rotate", ""},
      {"GET", "/api/v1/security/api-keys/" + keyID + "/rotate", ""},
  };
  // Reading stays possible during the lock, including the audit list and the policy itself, where
  // the end of the lock can be seen.
  const Probe open[] = {
      {"GET", "/api/v1/security/policy", ""},      {"GET", "/api/v1/security/users", ""},
      {"GET", "/api/v1/security/beneficiaries", ""}, {"GET", "/api/v1/security/api-keys", ""},
      {"GET", "/api/v1/security/audit", ""},        {"GET", "/api/v1/security/sessions", ""},
  };
  for (const auto& p : frozen) {
    const SettingsReply r = Owner(p.method, p.path, p.body);
    EXPECT_EQ(r.status, 403) << p.method << " " << p.path;
    EXPECT_EQ(r.body, refusal) << p.method << " " << p.path;
  }
  for (const auto& p : open) EXPECT_EQ(Owner(p.method, p.path).status, 200) << p.path;
  EXPECT_EQ(AuditRows(), audits);

  // The clock stops one second before the end, where changes are still refused. One second later
  // it stands exactly on `settings_locked_until` and the same request succeeds, so the lock does
  // not cover its own end time.
  clock_.Advance(minutes(30) - seconds(1));
  // Almost half an hour has passed, more than the 900 s a step-up lasts, so without a new login
  // the policy update at the end would be refused for its age.
  ownerCookie_ = Login(owner_);
  EXPECT_EQ(Owner("POST", "/api/v1/security/api-keys", "{}").status, 403);
  clock_.Advance(seconds(1));
  EXPECT_EQ(Owner("POST", "/api/v1/security/api-keys", "{}").status, 201);

  // A lock asked for beyond a week is a week.
  const SettingsReply week = Owner("POST", "/api/v1/security/policy", R"({"settings_lock_minutes": 100000})");
  ASSERT_EQ(week.status, 200);
  // A week is 10080 minutes, so the 100000 asked for are cut to that and counted from the present
  // clock time.
  EXPECT_EQ(week.body["settings_locked_until"], store::TimeText(clock_.Now() + hours(24 * 7)));
}

TEST_F(SecuritySettingsTest, LockMinutesAreBoundedAndSaturate) {
  // The largest signed 64-bit number. Turning that many minutes into seconds would overflow, so
  // the limit of a week has to apply before the conversion; otherwise the lock could end in the
  // past.
  const SettingsReply r = Owner("POST", "/api/v1/security/policy", R"({"settings_lock_minutes": 9223372036854775807})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["settings_locked_until"], store::TimeText(clock_.Now() + hours(24 * 7)));
}

TEST_F(SecuritySettingsTest, APIKeysCreateListAndRotate) {
  const std::string path = "/api/v1/security/api-keys";
  const SettingsReply made = Owner("POST", path, "{}");
  ASSERT_EQ(made.status, 201) << made.raw;
  const std::string key = made.body["api_key"];
  // The prefix is the first 12 characters of the key. It lets a user recognise a key later, when
  // the full text is no longer shown.
  EXPECT_EQ(made.body["prefix"], key.substr(0, 12));
  EXPECT_EQ(Audited("create"), 1u);
  // Every member is optional but the document is not: `{}` creates a key with defaults, while a
  // request without a body is refused.
  EXPECT_EQ(Owner("POST", path).body, Err("bad json"));
  EXPECT_EQ(Owner("POST", path, R"({"label": ["x"]})").body, Err("bad json"));

  const SettingsReply list = Owner("GET", path);
  ASSERT_EQ(list.status, 200);
  // Stays null until the entry with the new id is found, so the ASSERT below tells "not listed"
  // apart from a wrong field. Searching by id means that other keys of the merchant do not matter.
  nlohmann::json mine;
  for (const auto& item : list.body)
    if (item["key"]["id"] == made.body["id"]) mine = item;
  ASSERT_FALSE(mine.is_null()) << list.raw;
  EXPECT_EQ(mine["key"]["label"], "dashboard");
  EXPECT_EQ(mine["policy"]["scopes_csv"], "wallet.read");
  EXPECT_FALSE(mine["policy"].contains("allowed_ips_csv"));
  // The search runs over the raw text, so the full key would be noticed under any member name.
  // Only the reply that creates it contains it.
  EXPECT_EQ(list.raw.find(key), std::string::npos);

  // Asks the front's own check for merchants, without a wallet route behind it. An accepted key
  // gives the pair of 0 and an empty text, as `out` is left untouched; a refused one gives the
  // status and the error that the check wrote into the response.
  auto authenticate = [&](const std::string& k) {
    std::pair<int, std::string> out;
    WithRequest(Req{.target = "/api/v1/wallets", .headers = {{"X-API-Key", k}}}, [&](http::Request& r) {
      http::Response w;
      if (front_->requireMerchant(w, r)) return;
      out = {w.status, nlohmann::json::parse(w.body)["error"].get<std::string>()};
    });
    return out;
  };

  const SettingsReply rotated = Owner("POST", path + "/" + made.body["id"].get<std::string>() + "/rotate");
  ASSERT_EQ(rotated.status, 201) << rotated.raw;
  const std::string fresh = rotated.body["api_key"];
  EXPECT_EQ(rotated.body["prefix"], fresh.substr(0, 12));
  EXPECT_EQ(rotated.body["old_api_key_grace_until"], store::TimeText(clock_.Now() + hours(24)));
  EXPECT_EQ(Audited("rotate"), 1u);
  // Right after the rotation both keys are accepted, which gives clients time to switch from the
  // old to the new one.
  EXPECT_EQ(authenticate(fresh).first, 0);
  EXPECT_EQ(authenticate(key).first, 0);
  // Exactly 24 hours later the old key still works, so the end of the grace period is included.
  // The next second is the first refused one.
  clock_.Advance(hours(24));
  EXPECT_EQ(authenticate(key).first, 0);
  clock_.Advance(seconds(1));
  // The first use after the grace period names the reason. That use also retires the key, so the
  // next attempt gets the plain answer for an unknown key. The two lines cannot be swapped, and
  // the later rotate request relies on the key being retired.
  EXPECT_EQ(authenticate(key), std::make_pair(401, std::string("api key rotation grace period expired")));
  EXPECT_EQ(authenticate(key), std::make_pair(401, std::string("unauthorized")));
  EXPECT_EQ(authenticate(fresh).first, 0);

  ownerCookie_ = Login(owner_);
  const std::string revokedID = made.body["id"];
  // Signing up gives the new merchant a key of its own, which serves as an existing id that does
  // not belong to the caller.
  auto foreign = st().ListAPIKeys(SignUp("boss@elsewhere.test").MerchantID);
  ASSERT_TRUE(foreign && !foreign->empty());
  const size_t audits = AuditRows();
  // A retired key, another merchant's key and an id that does not exist all get the same answer,
  // so a caller cannot find out which foreign ids exist.
  for (const std::string& id : {revokedID, foreign->front().ID, std::string("key_nope")})
    EXPECT_EQ(Owner("POST", path + "/" + id + "/rotate").body, Err("api key not found")) << id;
  for (const std::string& p : {path + "/" + revokedID + "/rotate/x", path + "/" + revokedID, path + "/"})
    EXPECT_EQ(Owner("POST", p).body, Err("not found")) << p;
  EXPECT_EQ(Owner("GET", path + "/" + rotated.body["id"].get<std::string>() + "/rotate").body, Err("not found"));
  EXPECT_EQ(Owner("DELETE", path).status, 405);
  EXPECT_EQ(AuditRows(), audits);
}

TEST_F(SecuritySettingsTest, AuditAndEventLists) {
  ASSERT_EQ(Owner("POST", "/api/v1/security/api-keys", R"({"label": "ci"})").status, 201);
  const SettingsReply get = Owner("GET", "/api/v1/security/audit");
  ASSERT_EQ(get.status, 200);
  // Exactly one row, because signing up and logging in during SetUp are not logged here.
  ASSERT_EQ(get.body.size(), 1u);
  EXPECT_EQ(get.body[0]["action"], "create");
  // The details record what the request asked for, not what was applied: the scopes are empty
  // here, although a key made without scopes receives `wallet.read`, as the API key test shows.
  EXPECT_EQ(nlohmann::json::parse(get.body[0]["details_json"].get<std::string>()),
            nlohmann::json({{"label", "ci"}, {"scopes_csv", ""}, {"allowed_ips_csv", ""}}));
  // The method is not looked at on this route: DELETE returns the same list as GET and removes
  // nothing. The events route below treats POST the same way.
  EXPECT_EQ(Owner("DELETE", "/api/v1/security/audit").body, get.body);
  EXPECT_EQ(Owner("GET", "/api/v1/security/events").body, nlohmann::json::array());
  EXPECT_EQ(Owner("POST", "/api/v1/security/events").body, nlohmann::json::array());
  // "audit.read" is held by a viewer, not by a user with custom rights only.
  EXPECT_EQ(Call("GET", "/api/v1/security/audit", Login(AddUser("viewer"))).status, 200);
  // The custom role brings no rights of its own, so this user holds `wallet.read` alone and is
  // refused. The viewer above passes on its role, without any extra list.
  EXPECT_EQ(Call("GET", "/api/v1/security/audit", Login(AddUser("custom", R"(["wallet.read"])"))).status, 403);
  EXPECT_EQ(Call("GET", "/api/v1/security/audit", "").body, Err("login required"));
}

TEST(QueryEscape, AsAQueryComponent) {
  struct Case {
    std::string in, want;
  };
  // A space becomes `+`, so a literal plus has to become `%2B` to stay distinct. Letters and the
  // four marks `-_.~` pass unchanged. The accented letter is escaped byte by byte: its two UTF-8
  // bytes give `%C3%A9`. Empty input gives empty output.
  for (const Case& c : {Case{"My Shop", "My+Shop"}, Case{"a@b.c", "a%40b.c"}, Case{"x-_.~y", "x-_.~y"},
                        Case{"a+b&c=d/é", "a%2Bb%26c%3Dd%2F%C3%A9"}, Case{"", ""}})
    EXPECT_EQ(queryEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kwo::product::web
