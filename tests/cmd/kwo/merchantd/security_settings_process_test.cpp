// The security settings routes of a running `kwo merchantd`: a store prepared with a merchant, its
// owner and a console session before the process starts, then real HTTP over loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "product/store/ids.h"
#include "product/store/store.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "product/web/auth.h"
#include "support/tempdir.h"

namespace kwo::product::testing {
namespace {

// Writes a merchant, two users and their sessions straight into a store file, then drives the
// service with the resulting cookies. The store object is local to the helper and is gone when it
// returns, before the process is started on the same file. The test runs in one fixed order: calls
// that must succeed first, then the settings lock, then the calls that show what the lock stops.
// The audit check at the end depends on every earlier call.
struct Console {
  std::string cookie;
  std::string merchantID;
};

// A merchant with an owner and an admin, each with a session; the cookies of both.
std::pair<Console, Console> PrepareStore(const std::string& path) {
  auto opened = store::Store::Open(path);
  EXPECT_TRUE(opened) << opened.error().message();
  // The expectation above records a failure but does not leave the function, so an empty pair is
  // returned here and the caller's check of the owner's cookie ends the test.
  if (!opened) return {};
  store::Store& st = **opened;
  const auto now = std::chrono::system_clock::now();
  const store::Merchant m{store::newID("mrc"), "Shop", "active", now, now};
  EXPECT_TRUE(st.CreateMerchant(m));
  auto person = [&](std::string role) {
    store::User u;
    u.ID = store::newID("usr");
    u.MerchantID = m.ID;
    u.Email = role + "@shop.test";
    u.DisplayName = u.Email;
    u.Role = role;
    u.State = "active";
    u.CreatedAt = u.UpdatedAt = now;
    EXPECT_TRUE(st.CreateUser(u, "00", "00", ""));
    store::UserSession s;
    s.ID = store::newID("sess");
    s.UserID = u.ID;
    s.MerchantID = m.ID;
    s.State = "active";
    s.CreatedAt = s.LastSeenAt = s.StepUpAt = now;
    s.ExpiresAt = now + std::chrono::hours(12);
    const std::string token = store::newSecret();
    // The store gets only the hash of the token; the plain token leaves through the cookie and
    // nowhere else.
    EXPECT_TRUE(st.CreateSession(s, web::hashSecret(token)));
    return Console{"kwo_dashboard_session=" + token, m.ID};
  };
  Console owner = person("owner");
  return {owner, person("admin")};
}

TEST(MerchantdSecuritySettings, LockEscalationKeysAndTwoFactorOverHTTP) {
  kwo::testing::TempDir files;
  const std::string db = files / "merchantd.sqlite";
  const auto [owner, admin] = PrepareStore(db);
  ASSERT_FALSE(owner.cookie.empty());
  MerchantdProcess p(Launch({"-db", db, "-wallets-root", files / "wallets", "-brand-name", "My Shop"}));
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  auto call = [&](const Console& who, const std::string& method, const std::string& path,
                  const std::string& body = "") {
    return HttpCall(method, p.URL(path), {{"Cookie", who.cookie}, {"Content-Type", "application/json"}}, body);
  };

  EXPECT_EQ(call(admin, "POST", "/api/v1/security/users", R"({"email": "x@shop.test", "password": "0123456789", "role": "owner"})").JSON(),
            nlohmann::json({{"error", "insufficient permission"}}));
  // No role is sent, and the new user is expected to become a viewer.
  const auto made = call(owner, "POST", "/api/v1/security/users", R"({"email": "x@shop.test", "password": "0123456789"})");
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.JSON()["user"]["role"], "viewer");

  const auto setup = call(owner, "POST", "/api/v1/security/2fa/setup");
  ASSERT_EQ(setup.status, 200) << setup.body;
  // The label joins the -brand-name value and the user's address in escaped form: "My Shop"
  // becomes My+Shop and the at sign becomes %40.
  EXPECT_TRUE(setup.JSON()["otpauth_url"].get<std::string>().starts_with("otpauth://totp/My+Shop:owner%40shop.test?"));

  const auto key = call(owner, "POST", "/api/v1/security/api-keys", "{}");
  ASSERT_EQ(key.status, 201) << key.body;
  // Rotation answers 201 with a key of its own. The loop below then uses the old and the new key,
  // and both must still be accepted.
  const auto rotated = call(owner, "POST", "/api/v1/security/api-keys/" + key.JSON()["id"].get<std::string>() + "/rotate");
  ASSERT_EQ(rotated.status, 201) << rotated.body;
  for (const auto& k : {key.JSON()["api_key"].get<std::string>(), rotated.JSON()["api_key"].get<std::string>()})
    EXPECT_EQ(HttpCall("GET", p.URL("/api/v1/me"), {{"X-API-Key", k}}).status, 200);

  // This has to follow the key calls above, since creating a key is refused once the lock is set.
  const auto locked = call(owner, "POST", "/api/v1/security/policy", R"({"settings_lock_minutes": 30})");
  ASSERT_EQ(locked.status, 200) << locked.body;
  const auto refused = call(owner, "POST", "/api/v1/security/api-keys", "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.JSON()["error"], "settings_locked");
  EXPECT_EQ(refused.JSON()["locked_until"], locked.JSON()["settings_locked_until"]);
  // Reading stays possible under the lock. The two rows are the created key and the rotated one,
  // so the refused attempt added nothing.
  EXPECT_EQ(call(owner, "GET", "/api/v1/security/api-keys").JSON().size(), 2u);

  const auto audit = call(owner, "DELETE", "/api/v1/security/audit").JSON();
  ASSERT_TRUE(audit.is_array());
  std::vector<std::string> actions;
  for (const auto& row : audit) actions.push_back(row["action"]);
  // Sorted so that the comparison does not depend on the order of the rows. The five actions match
  // the five successful changes; the admin's refused call and the locked one leave no row.
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"create", "create_user", "rotate", "start_2fa_setup", "update_policy"}));
  EXPECT_EQ(p.Terminate(), 0);
}

}  // namespace
}  // namespace kwo::product::testing
