// The console's workspace routes over real HTTP on loopback through the whole front: a service on
// a real store file with a hand-driven clock for step-up ages; sessions from the JSON sign-up and
// from the form login.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "product/store/ids.h"
#include "product/support/front_harness.h"
#include "product/web/auth.h"
#include "product/web/front.h"
#include "request.h"
#include "web_test_values.h"

namespace kwo::product::web {
namespace {

using Json = nlohmann::json;
using product::testing::Headers;
using std::chrono::minutes;
using std::chrono::seconds;

// One character above the 8-character minimum that export enforces, so files written with it are
// accepted. The wrong-password case later changes only the case of its last letter.
constexpr std::string_view kFilePassword = "file-pass";  // 9 characters

// The tests mostly compare the parsed body with a whole JSON object, so an extra or missing field
// in an answer fails them, not just a wrong text.
struct WorkspaceReply {
  long status = 0;
  Json body;
};

// Each test gets its own harness and store. SetUp signs up the owner first, because the helpers
// need the merchant ID read back through that session. Console calls go over HTTP, while st() and
// front() reach into the same service to arrange states and to read the key bound to a session.
class WorkspaceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    product::testing::FrontHarnessOptions o;
    o.configure = [this](service::Config& c) {
      c.PublicRegistration = true;
      c.ListenAddr = "127.0.0.1:8390";
      c.clock = &clock_;
    };
    h_ = std::make_unique<product::testing::FrontHarness>(std::move(o));
    // A fatal failure here ends SetUp and keeps the test body from running, so no test works with
    // a harness that did not start.
    ASSERT_TRUE(h_->ok());
    owner_ = SignUp("owner@shop.test");
    // If the sign-up or this answer fails, the field is null and its conversion to a string
    // throws, which stops the test before it can run with an empty merchant ID.
    merchantID_ = Call("GET", "/api/v1/auth/me", owner_).body["merchant"]["id"];
  }

  store::Store& st() { return h_->store(); }
  Front& front() { return h_->front(); }

  // An empty token sends no Cookie header at all, which is how the tests ask without a session.
  // The token travels only as the session cookie, so a merchant API call made through here carries
  // no key of its own.
  WorkspaceReply Call(const std::string& method, const std::string& path, const std::string& token,
             const std::string& body = "") {
    Headers headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Cookie", std::string(kSessionCookie) + "=" + token);
    const auto r = h_->Do(method, path, headers, body);
    return WorkspaceReply{r.status, r.JSON()};
  }

  // The session token the JSON sign-up set.
  std::string SignUp(const std::string& email) {
    const auto r = h_->Do("POST", "/kwoadmin/signup", {{"Content-Type", "application/json"}},
                          Json{{"email", email}, {"password", std::string(kPassword)}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string v = r.Header("Set-Cookie");
    // Takes what lies between the first '=' and the first ';'. For "name=abc; Path=/" eq is 4 and
    // semi is 8, so substr(5, 3) gives "abc". With no header both finds give npos, the sums wrap
    // around, and the token comes out empty.
    const size_t eq = v.find('='), semi = v.find(';');
    return v.substr(eq + 1, semi - eq - 1);
  }
  // A second session of the owner from the form login.
  std::string FormLogin(const std::string& email) {
    // The body is form-encoded by hand: the pluses stand for the blanks in kPassword, so the two
    // must change together. The email goes in unescaped and must hold no '&', '+' or '%'.
    const auto r = h_->Do("POST", "/kwoadmin/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                          "email=" + email + "&password=correct+horse+battery");
    EXPECT_EQ(r.status, 303) << r.body;
    const std::string v = r.Header("Set-Cookie");
    const size_t eq = v.find('='), semi = v.find(';');
    return v.substr(eq + 1, semi - eq - 1);
  }
  // A user of the owner's merchant with a role, stored directly, and a session of theirs.
  std::string UserSession(const std::string& role) {
    store::User u;
    u.ID = store::newID("usr");
    u.MerchantID = merchantID_;
    // Built from the new ID, so repeated calls with the same role do not collide on the email.
    u.Email = u.ID + "@shop.test";
    u.Role = role;
    u.State = "active";
    // Times come from the manual clock the service runs on; real time would disagree with the
    // session ages the tests produce by advancing it.
    u.CreatedAt = u.UpdatedAt = clock_.Now();
    EXPECT_TRUE(st().CreateUser(u, "00", "00", ""));
    std::string token;
    // The session is made directly by the front, so the user needs no usable password. The ASSERT
    // leaves only the lambda: on failure the test goes on with an empty token.
    testing::WithRequest(testing::Req{}, [&](http::Request& r) {
      auto s = front().createUserSession(u, r);
      ASSERT_TRUE(s) << s.error().message();
      token = s->token;
    });
    return token;
  }
  void AddWallet(const std::string& label) {
    store::WalletRecord w;
    w.ID = store::newID("wal");
    w.MerchantID = merchantID_;
    w.Label = label;
    // Wallets added here share one address and differ in ID and label, so the tests that add two
    // rely on the store taking the same address twice.
    w.Address = product::testing::TestRingAddress(7);
    w.Kind = "ring";
    w.State = "ready";
    w.CreatedAt = w.UpdatedAt = clock_.Now();
    ASSERT_TRUE(st().CreateWallet(w));
  }
  // A failed listing is recorded and gives an empty list, since a fatal ASSERT cannot be used in a
  // function that returns a value. Callers check the size before they index.
  std::vector<store::APIKey> Keys() {
    auto k = st().ListAPIKeys(merchantID_);
    EXPECT_TRUE(k);
    return k ? *k : std::vector<store::APIKey>{};
  }
  WorkspaceReply Export(const std::string& token, std::string_view password, const std::string& label = "") {
    return Call("POST", "/kwoadmin/workspace/export", token,
                Json{{"password", std::string(password)}, {"label", label}}.dump());
  }
  // The export package goes in as a nested JSON object, just as the export answered it; sent as a
  // string it would be refused as bad JSON.
  WorkspaceReply Import(const std::string& token, const Json& file, std::string_view password = kFilePassword) {
    return Call("POST", "/kwoadmin/workspace/import", token,
                Json{{"password", std::string(password)}, {"workspace_export", file}}.dump());
  }
  static Json Err(std::string_view text) { return {{"error", text}}; }

  // Must stay declared before h_: the service's configuration holds a pointer to this clock, and
  // members are destroyed in reverse order, so the clock outlives the harness.
  ManualClock clock_{std::chrono::system_clock::time_point(seconds(1767323045))};
  std::unique_ptr<product::testing::FrontHarness> h_;
  // The owner's session token from the sign-up, not a user ID. It is as old as the time the test
  // has advanced the clock.
  std::string owner_;
  std::string merchantID_;
};

// Three paths, five methods and two tokens make 30 requests, with one and the same refusal for
// them all. A method or body check placed before the session check would show up here as a 405 or
// 400.
TEST_F(WorkspaceRoutes, SessionIsTestedBeforeMethodAndBody) {
  const char* paths[] = {"/kwoadmin/workspace", "/kwoadmin/workspace/export", "/kwoadmin/workspace/import"};
  const char* methods[] = {"GET", "POST", "DELETE", "PUT", "PATCH"};
  for (const char* p : paths) {
    for (const char* m : methods) {
      // No cookie at all, then a cookie whose token belongs to no session.
      for (const std::string& token : {std::string(), std::string(48, 'a')}) {
        SCOPED_TRACE(std::string(m) + " " + p + (token.empty() ? "" : " forged"));
        const WorkspaceReply r = Call(m, p, token, "not json");
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, Err("dashboard not authorized"));
      }
    }
  }
  // With a session: the method, then the body.
  EXPECT_EQ(Call("PUT", "/kwoadmin/workspace", owner_, "not json").status, 405);
  // GET is allowed on /kwoadmin/workspace but not on export, so the allowed methods differ by
  // path.
  EXPECT_EQ(Call("GET", "/kwoadmin/workspace/export", owner_).body, Err("method not allowed"));
  EXPECT_EQ(Call("DELETE", "/kwoadmin/workspace/import", owner_).status, 405);
  struct Case {
    std::string path, body;
  };
  // Well-formed JSON with a wrong type gets the same answer as a syntax error. The types are
  // checked inside the package too: a numeric version is refused before its contents matter.
  const Case bad[] = {
      {"/kwoadmin/workspace", "not json"},
      {"/kwoadmin/workspace", R"({"api_key":7})"},
      {"/kwoadmin/workspace", "[]"},
      {"/kwoadmin/workspace/export", R"({"password":true})"},
      {"/kwoadmin/workspace/export", R"({"label":{}})"},
      {"/kwoadmin/workspace/import", R"({"password":1})"},
      {"/kwoadmin/workspace/import", R"({"workspace_export":"text"})"},
      {"/kwoadmin/workspace/import", R"({"workspace_export":{"version":5}})"},
      {"/kwoadmin/workspace/import", "{"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.path + " " + c.body);
    const WorkspaceReply r = Call("POST", c.path, owner_, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Err("bad json"));
  }
  // An empty object parses, so it gets past the "bad json" check. It lacks the password as well,
  // yet the answer names the package: that is tested first.
  EXPECT_EQ(Call("POST", "/kwoadmin/workspace/import", owner_, "{}").body, Err("workspace export package missing"));
}

TEST_F(WorkspaceRoutes, ShowBindAndUnbind) {
  const auto keys = Keys();
  ASSERT_EQ(keys.size(), 1u);
  const WorkspaceReply shown = Call("GET", "/kwoadmin/workspace", owner_);
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body["loaded"], true);
  EXPECT_EQ(shown.body["merchant_id"], merchantID_);
  // The GET answer gives the stored 12-character prefix as it is, while the answer to a bind or an
  // import adds "…" to it.
  EXPECT_EQ(shown.body["masked_prefix"], keys[0].Prefix);
  EXPECT_EQ(std::string(shown.body["masked_prefix"]).size(), 12u);
  EXPECT_TRUE(std::string(shown.body["workspace_filename"]).ends_with(".kwows.json"));

  // The sign-up bound its key; a fresh login starts unbound.
  EXPECT_FALSE(front().dashboardWorkspaceKeyForSession(owner_).empty());
  const std::string other = FormLogin("owner@shop.test");
  EXPECT_EQ(front().dashboardWorkspaceKeyForSession(other), "");

  // The answer to the creation carries the whole key, which the bind needs; the listed records are
  // used only for their prefix, label and ID.
  const std::string key = Call("POST", "/api/v1/security/api-keys", owner_, "{}").body["api_key"];
  ASSERT_EQ(key.size(), 56u);
  // Blanks around the key are trimmed before the lookup, and the trimmed key is what gets bound,
  // as the comparison with key below shows.
  const WorkspaceReply bound = Call("POST", "/kwoadmin/workspace", other, Json{{"api_key", "  " + key + " "}}.dump());
  ASSERT_EQ(bound.status, 200);
  EXPECT_EQ(bound.body, (Json{{"ok", true}, {"merchant_id", merchantID_}, {"masked_prefix", key.substr(0, 12) + "…"}}));
  EXPECT_EQ(front().dashboardWorkspaceKeyForSession(other), key);

  EXPECT_EQ(Call("POST", "/kwoadmin/workspace", other, R"({"api_key":"  "})").body, Err("api_key required"));
  // A null body counts as a request without a key, unlike the array in the test above, which is
  // bad JSON.
  EXPECT_EQ(Call("POST", "/kwoadmin/workspace", other, "null").body, Err("api_key required"));
  // The longer key shares its first 12 characters with a real one, so a lookup that stopped at the
  // prefix would wrongly accept it.
  const WorkspaceReply unknown = Call("POST", "/kwoadmin/workspace", other, Json{{"api_key", key + "x"}}.dump());
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, Err("invalid workspace api key"));
  // Revoking a key does not clear the sessions bound to it: the next line still reads it from the
  // owner's session. A revoked key is refused with the same words as an unknown one.
  ASSERT_TRUE(st().RevokeAPIKey(keys[0].ID));
  const std::string signupKey = front().dashboardWorkspaceKeyForSession(owner_);
  const WorkspaceReply revoked = Call("POST", "/kwoadmin/workspace", other, Json{{"api_key", signupKey}}.dump());
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.body, Err("invalid workspace api key"));
  EXPECT_EQ(front().dashboardWorkspaceKeyForSession(other), key);  // a refusal keeps the binding

  EXPECT_EQ(Call("DELETE", "/kwoadmin/workspace", other).body, Json({{"ok", true}}));
  EXPECT_EQ(front().dashboardWorkspaceKeyForSession(other), "");
  EXPECT_FALSE(front().dashboardWorkspaceKeyForSession(owner_).empty());  // other sessions keep theirs
}

// The merchant API takes, after the session and a key in the request, the workspace key bound to
// the console session: the binding outlives the session's mere expiry, but not a locked user, a
// session ended while live, a password changed since the sign-in or a logout.
TEST_F(WorkspaceRoutes, MerchantGuardFallsBackToTheSessionsWorkspaceKey) {
  // Sends only the cookie, so once the session is over a 200 can come only from the workspace key
  // bound to it.
  auto me = [&](const std::string& token) { return Call("GET", "/api/v1/me", token).status; };
  const std::chrono::hours past(13);  // the sessions' 12 hours have run out
  ASSERT_EQ(me(owner_), 200);
  ASSERT_FALSE(front().dashboardWorkspaceKeyForSession(owner_).empty());
  const std::string key = front().dashboardWorkspaceKeyForSession(owner_);

  // Sessions of the same merchant with that key bound, each ended its own way.
  struct Case {
    const char* name;
    // Ends the session in the case's own way; status is what /api/v1/me must answer afterwards.
    std::function<void(const std::string& token, const std::string& userID)> end;
    long status;
  };
  // The store finds a session by the hash of its token. Both the lookup and its result are tested,
  // since a lookup can succeed and still find nothing.
  auto userOf = [&](const std::string& token) {
    auto s = st().GetSessionByTokenHash(hashSecret(token));
    EXPECT_TRUE(s && *s);
    return s && *s ? (*s)->UserID : std::string();
  };
  // The clock is never set back: the three cases that advance it add up to 39 hours. Each case
  // signs in a new user at the current time, so its session is live when it starts.
  const Case cases[] = {
      {"ran out", [&](const std::string&, const std::string&) { clock_.Advance(past); }, 200},
      {"ran out, then its user was locked",
       [&](const std::string&, const std::string& user) {
         clock_.Advance(past);
         ASSERT_TRUE(st().UpdateUserState(user, "locked"));
       },
       401},
      {"its user locked while it was live",
       [&](const std::string&, const std::string& user) { ASSERT_TRUE(st().UpdateUserState(user, "locked")); }, 401},
      {"revoked while it was live",
       [&](const std::string&, const std::string& user) { ASSERT_TRUE(st().RevokeUserSessions(user, "")); }, 401},
      {"ran out, then the password changed",
       [&](const std::string&, const std::string& user) {
         clock_.Advance(past);
         ASSERT_TRUE(st().UpdateUserPassword(user, "11", "11"));
       },
       401},
      {"logged out", [&](const std::string& token, const std::string&) { Call("POST", "/kwoadmin/logout", token); },
       401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user each time, so locking or revoking one leaves the next case alone. The viewer role
    // is enough to bind a key, though not to export one.
    const std::string token = UserSession("viewer");
    ASSERT_EQ(Call("POST", "/kwoadmin/workspace", token, Json{{"api_key", key}}.dump()).status, 200);
    const std::string user = userOf(token);
    c.end(token, user);
    // Holds for the plain expiry too: the surviving binding opens the merchant API but not the
    // console.
    EXPECT_EQ(Call("GET", "/kwoadmin/workspace", token).status, 401);  // the console session is over
    EXPECT_EQ(me(token), c.status);
    if (c.status == 401) {
      EXPECT_EQ(Call("GET", "/api/v1/me", token).body, Err("unauthorized"));
    }
  }

  // The key's own checks still apply: a revoked key is refused as in a request.
  const std::string token = UserSession("viewer");
  ASSERT_EQ(Call("POST", "/kwoadmin/workspace", token, Json{{"api_key", key}}.dump()).status, 200);
  // With the session run out, the bound key is all that is left, so the change from 200 to 401
  // below is due to the revocation alone.
  clock_.Advance(past);
  EXPECT_EQ(me(token), 200);
  for (const store::APIKey& k : Keys()) ASSERT_TRUE(st().RevokeAPIKey(k.ID));
  EXPECT_EQ(me(token), 401);
}

TEST_F(WorkspaceRoutes, ExportThenImportOnAnotherSession) {
  AddWallet("till");
  AddWallet("reserve");
  // The label appears in the file name in lower case with a hyphen for the blank, "Spring Sale" as
  // "-spring-sale-", but unchanged in the label of the new key.
  const WorkspaceReply first = Export(owner_, kFilePassword, "Spring Sale");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body["ok"], true);
  EXPECT_EQ(first.body["merchant_id"], merchantID_);
  EXPECT_TRUE(std::string(first.body["filename"]).ends_with(".kwows.json"));
  EXPECT_NE(std::string(first.body["filename"]).find("-spring-sale-"), std::string::npos);
  const Json& file = first.body["workspace_export"];
  EXPECT_EQ(file["wallets"].size(), 2u);
  const WorkspaceReply second = Export(owner_, kFilePassword);
  ASSERT_EQ(second.status, 200);

  // Two exports: two more active keys, labelled so the settings list shows where they came from.
  const auto keys = Keys();
  // The sign-up's key is keys[0] and the exports follow in order, so keys[1] is the key inside the
  // first file, the one imported below.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[1].Label, "workspace-export: Spring Sale");
  EXPECT_EQ(keys[2].Label, "workspace-export");
  EXPECT_NE(keys[1].ID, keys[2].ID);  // their shown prefixes hold only four random digits, so may agree

  const std::string other = FormLogin("owner@shop.test");
  // The import binds the key carried in the file to the importing session, which the form login
  // left unbound.
  const WorkspaceReply imported = Import(other, file);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.body["wallet_count"], 2);
  EXPECT_EQ(imported.body["merchant_id"], merchantID_);
  EXPECT_EQ(imported.body["masked_prefix"], keys[1].Prefix + "…");
  const std::string bound = front().dashboardWorkspaceKeyForSession(other);
  EXPECT_TRUE(bound.starts_with(keys[1].Prefix));
  EXPECT_EQ(Keys().size(), 3u);  // an import creates nothing

  // The key of an export works on the merchant API: the settings give it its policy.
  const auto me = h_->Do("GET", "/api/v1/me", {{"Authorization", "Bearer " + bound}});
  EXPECT_EQ(me.status, 200) << me.body;

  // A wrong password and a damaged file share one answer, and it is a 400: the session itself is
  // in order.
  const WorkspaceReply wrong = Import(other, file, "file-pasS");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, Err("workspace file password incorrect or file corrupted"));
  // The file still opens with its password, but the key in it is checked against the store again
  // at each import, so revoking the key makes the file useless.
  ASSERT_TRUE(st().RevokeAPIKey(keys[1].ID));
  const WorkspaceReply gone = Import(other, file);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, Err("workspace api key in file is no longer valid"));
}

// An export creates a key, so the key count is compared after the refusals: one that came only
// after the key was made would leave an unwanted key active.
TEST_F(WorkspaceRoutes, ExportNeedsKeyPermissionAndFreshStepUp) {
  const size_t before = Keys().size();
  // Roles without the key permission; a "security" user manages keys and may export.
  for (const char* role : {"viewer", "operator", "finance"}) {
    SCOPED_TRACE(role);
    const WorkspaceReply r = Export(UserSession(role), kFilePassword);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, Err("insufficient permission"));
  }
  EXPECT_EQ(Keys().size(), before);

  // Sixteen minutes are far below the 12-hour session life, so the session still holds and only
  // its sign-in is too old. The body asks for a new sign-in instead of saying "dashboard not
  // authorized".
  clock_.Advance(minutes(16));
  const WorkspaceReply stale = Export(owner_, kFilePassword);
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.body, (Json{{"error", "step_up_required"}, {"reauth_required", true}}));
  EXPECT_EQ(Keys().size(), before);

  const std::string fresh = FormLogin("owner@shop.test");
  // Seven characters are refused here and eight pass below, which fixes the limit from both sides.
  // The new login comes first, since the stale session would be refused for its age.
  const WorkspaceReply shortPw = Export(fresh, "1234567");
  EXPECT_EQ(shortPw.status, 400);
  EXPECT_EQ(shortPw.body, Err("workspace file password must be at least 8 characters"));
  EXPECT_EQ(Keys().size(), before);  // a refused file leaves no key behind
  EXPECT_EQ(Export(fresh, "12345678").status, 200);
  EXPECT_EQ(Keys().size(), before + 1);
}

// The second sign-up gets a merchant of its own. Its key is valid, so the refusals are 403 and not
// the 401 of an unknown or revoked key.
TEST_F(WorkspaceRoutes, AnotherMerchantsKeyIsRefused) {
  const std::string stranger = SignUp("stranger@elsewhere.test");
  const std::string strangerKey = front().dashboardWorkspaceKeyForSession(stranger);
  ASSERT_FALSE(strangerKey.empty());
  // A form login starts unbound, so an empty binding after each refusal shows that the foreign key
  // was not stored.
  const std::string mine = FormLogin("owner@shop.test");

  const WorkspaceReply bind = Call("POST", "/kwoadmin/workspace", mine, Json{{"api_key", strangerKey}}.dump());
  EXPECT_EQ(bind.status, 403);
  EXPECT_EQ(bind.body, Err("workspace api key belongs to another merchant"));
  EXPECT_EQ(front().dashboardWorkspaceKeyForSession(mine), "");

  const WorkspaceReply exported = Export(stranger, kFilePassword);
  ASSERT_EQ(exported.status, 200);
  // The password is the right one and the key is active, so only the merchant comparison can
  // refuse this file.
  const WorkspaceReply imported = Import(mine, exported.body["workspace_export"]);
  EXPECT_EQ(imported.status, 403);
  EXPECT_EQ(imported.body, Err("workspace api key belongs to another merchant"));
  EXPECT_EQ(front().dashboardWorkspaceKeyForSession(mine), "");
}

}  // namespace
}  // namespace kwo::product::web
