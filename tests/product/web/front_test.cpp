/*
 * Calls the front's sign-up, login, session and guard methods directly, with no server in between,
 * on a service with a real store file and a clock that tests move by hand. A typical test signs up
 * an owner, gets a session token for that user, and passes the token as a cookie to a guard, whose
 * verdict is read from the response it filled in. Where a result must last, the test also reads
 * the store. Service, front and clock are shared through the fixture; reopening the service
 * changes its settings but keeps the store file, so earlier data is still there.
 */
#include "product/web/front.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "product/store/ids.h"
#include "product/web/auth.h"
#include "request.h"
#include "support/tempdir.h"
#include "web_test_values.h"

namespace kwo::product::web {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::Req;
using testing::WithRequest;

// A service on a real store file with a hand-driven clock, and its front.
class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override { Open([](service::Config&) {}); }

  void Open(const std::function<void(service::Config&)>& tweak) {
    // The front works on the service it was built with, so it goes first, and the old service is
    // destroyed before a new one opens the same store file.
    front_.reset();
    svc_.reset();
    service::Config c;
    c.DBPath = dir_ / "merchantd.sqlite";
    c.WalletsRoot = dir_ / "wallets";
    c.PublicRegistration = true;
    c.DataEncryptionKey = std::string(64, 'b');
    c.clock = &clock_;
    tweak(c);
    auto s = service::NewService(c);
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
    front_ = std::make_unique<Front>(*svc_);
  }

  store::Store& st() { return svc_->Store(); }

  SignupResult SignUp(std::string email) {
    auto r = front_->signupOwner(PublicSignupRequest{std::move(email), std::string(kPassword), "", "Shop", ""});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : SignupResult{};
  }

  // Written straight to the store, so it has no owner and no key, which sign-up would have made.
  // The bootstrap and concurrency tests start from that.
  store::Merchant BareMerchant(std::string name) {
    store::Merchant m{store::newID("mrc"), std::move(name), "active", clock_.Now(), clock_.Now()};
    EXPECT_TRUE(st().CreateMerchant(m));
    return m;
  }

  // A session of user and the cookie header that presents it.
  std::string Login(const store::User& u) {
    std::string token;
    WithRequest(Req{.headers = {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"}}}, [&](http::Request& r) {
      auto s = front_->createUserSession(u, r);
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(s->token.size(), 48u);
      EXPECT_EQ(s->session.DeviceLabel, "Linux browser");
      EXPECT_EQ(s->session.IPAddress, "127.0.0.1");
      token = s->token;
    });
    return token;
  }

  // What a gate makes of a request carrying cookie: the status it wrote (0: passed) and the body.
  std::pair<int, std::string> Gate(const std::string& cookie,
                                   const std::function<bool(http::Response&, http::Request&)>& gate) {
    // -1 would show that the callback never ran, which differs from 0 and from any HTTP status.
    std::pair<int, std::string> out{-1, ""};
    WithRequest(Req{.headers = {{"Cookie", cookie}}}, [&](http::Request& r) {
      http::Response w;
      w.status = 0;
      const bool passed = gate(w, r);
      out = {passed ? 0 : w.status, w.body};
    });
    return out;
  }
  std::pair<int, std::string> AuthGate(const std::string& cookie) {
    return Gate(cookie, [&](http::Response& w, http::Request& r) { return front_->requireAuthUser(w, r).has_value(); });
  }

  // Members are destroyed in reverse order: front, service, clock, then the directory. The order
  // of these declarations keeps the clock and the store files in place while the service still
  // uses them.
  kwo::testing::TempDir dir_;
  ManualClock clock_{std::chrono::system_clock::time_point(seconds(1767323045))};
  std::unique_ptr<service::Service> svc_;
  std::unique_ptr<Front> front_;
};

const std::string kLoginRequired = "{\n  \"error\": \"login required\"\n}\n";

TEST_F(FrontTest, SessionCookieExpiryAndSliding) {
  const auto owner = SignUp("owner@shop.test").owner;
  const std::string tok = Login(owner);
  // Blanks around the token still find it; only the first cookie of the name counts.
  EXPECT_EQ(AuthGate("kwo_dashboard_session= " + tok + " ").first, 0);
  EXPECT_EQ(AuthGate("a=b; kwo_dashboard_session=" + tok + "; kwo_dashboard_session=junk").first, 0);
  EXPECT_EQ(AuthGate("kwo_dashboard_session=junk; kwo_dashboard_session=" + tok).first, 401);
  EXPECT_EQ(AuthGate("kwo_dashboard_session=  ").first, 401);
  EXPECT_EQ(AuthGate("").second, kLoginRequired);

  // Used every hour, the session outlives its 12-hour lifetime many times over.
  for (int i = 0; i < 30; ++i) {
    // With a fixed expiry the session would fail at i = 12, 13 hours after login; it lasts through
    // 30 hours because each accepted request moves the expiry on.
    clock_.Advance(hours(1));
    ASSERT_EQ(AuthGate("kwo_dashboard_session=" + tok).first, 0) << i;
  }
  // Not presented for the lifetime and one second: revoked when next presented, and stays refused.
  clock_.Advance(hours(12) + seconds(1));
  EXPECT_EQ(AuthGate("kwo_dashboard_session=" + tok), std::make_pair(401, kLoginRequired));
  auto rows = st().ListSessions(owner.ID);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // Ten hours and one second after the last use, the time is within the lifetime again. The
  // session is still refused, so the revocation was stored and not worked out from the clock.
  clock_.Set(clock_.Now() - hours(2));
  EXPECT_EQ(AuthGate("kwo_dashboard_session=" + tok).first, 401);
}

TEST_F(FrontTest, StepUpLockAndPermissionGates) {
  const auto owner = SignUp("owner@shop.test").owner;
  const std::string cookie = "kwo_dashboard_session=" + Login(owner);
  auto recent = [&](std::chrono::nanoseconds maxAge) {
    return Gate(cookie, [&](http::Response& w, http::Request& r) {
      return front_->requireRecentAuth(w, r, maxAge).has_value();
    });
  };
  clock_.Advance(seconds(900));
  // An age of zero asks for the default of 900 seconds. The limit is inclusive: 900 passes here,
  // 901 is refused below, and 901 passes again when the caller allows 901.
  EXPECT_EQ(recent(seconds(0)).first, 0);
  clock_.Advance(seconds(1));
  EXPECT_EQ(recent(seconds(0)), std::make_pair(401, std::string("{\n  \"error\": \"step_up_required\",\n"
                                                               "  \"reauth_required\": true\n}\n")));
  EXPECT_EQ(recent(seconds(901)).first, 0);
  // A re-authentication renews the step-up time.
  WithRequest(Req{.headers = {{"Cookie", cookie}}}, [&](http::Request& r) {
    auto ac = front_->sessionFromRequest(r);
    ASSERT_TRUE(ac && *ac);
    // The expiry is passed unchanged, so only the step-up time moves to now.
    ASSERT_TRUE(st().TouchSession((*ac)->Session.ID, (*ac)->Session.ExpiresAt, clock_.Now()));
  });
  // A negative age also means the default; taken literally, even a session renewed at this moment
  // would be too old.
  EXPECT_EQ(recent(seconds(-5)).first, 0);

  // Permissions: an admin lacks security.write, the owner has everything.
  auto perm = [&](const std::string& c, std::string_view p) {
    return Gate(c, [&](http::Response& w, http::Request& r) { return front_->requirePermission(w, r, p).has_value(); });
  };
  store::User admin = owner;
  admin.ID = store::newID("usr");
  admin.Email = "admin@shop.test";
  admin.Role = "admin";
  // The copy has the owner's ["*"] list, which would grant everything. Once it is emptied, the
  // role decides.
  admin.PermissionsJSON = "";
  // This user never logs in with a password, so the two credential strings can be dummies.
  ASSERT_TRUE(front_->createUniqueUser(admin, "h", "s"));
  const std::string adminCookie = "kwo_dashboard_session=" + Login(admin);
  EXPECT_EQ(perm(adminCookie, "security.write"),
            std::make_pair(403, std::string("{\n  \"error\": \"insufficient permission\"\n}\n")));
  EXPECT_EQ(perm(adminCookie, "user.manage").first, 0);
  EXPECT_EQ(perm(cookie, "security.write").first, 0);
  EXPECT_EQ(perm("", "wallet.read").first, 401);

  // Locking refuses the next request at once; the session row stays active.
  ASSERT_TRUE(st().UpdateUserState(owner.ID, "locked"));
  EXPECT_EQ(AuthGate(cookie).first, 401);
  auto rows = st().ListSessions(owner.ID);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(FrontTest, StoreFailureIsAServerError) {
  const auto owner = SignUp("owner@shop.test").owner;
  const std::string cookie = "kwo_dashboard_session=" + Login(owner);
  // With the store closed the session cannot be looked up. The answer must be 500 and not 401,
  // which would tell the client that its login is over.
  ASSERT_TRUE(svc_->Close());
  EXPECT_EQ(AuthGate(cookie).first, 500);
}

TEST(DeviceLabel, UserAgents) {
  struct Case {
    std::string ua, label;
  };
  // The Android row also contains "Linux", so the phone check has to come before the desktop one.
  // Unknown and empty agents share the fallback label.
  for (const Case& c : std::vector<Case>{
           {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)", "iPhone"},
           {"Mozilla/5.0 (Linux; Android 14)", "Android"},
           {"Mozilla/5.0 (Windows NT 10.0; Win64)", "Windows browser"},
           {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "Mac browser"},
           {"Mozilla/5.0 (X11; Linux x86_64)", "Linux browser"},
           {"curl/8.0", "Browser session"},
           {"", "Browser session"},
       })
    EXPECT_EQ(inferDeviceLabel(c.ua), c.label) << c.ua;
}

TEST(Helpers, MaskedKeyAndSaturation) {
  EXPECT_EQ(maskedWorkspaceKey("  "), "");
  // A key of exactly 12 characters stays whole; with 13, the first 12 are kept and an ellipsis
  // marks the cut. Blanks are trimmed before counting.
  EXPECT_EQ(maskedWorkspaceKey(" 123456789012 "), "123456789012");
  EXPECT_EQ(maskedWorkspaceKey("1234567890123"), "123456789012\u2026");
  const store::Time t{seconds(1767323045)};
  EXPECT_EQ(saturatingAdd(t, std::chrono::nanoseconds::max()), store::Time::max());
  EXPECT_EQ(saturatingAdd(t, seconds(5)), t + seconds(5));
}

TEST_F(FrontTest, SignupOwnerCases) {
  const auto first = SignUp(" Owner@Shop.Test ");
  EXPECT_EQ(first.owner.Email, "owner@shop.test");
  EXPECT_EQ(first.owner.Role, "owner");
  EXPECT_EQ(first.owner.PermissionsJSON, R"(["*"])");
  EXPECT_EQ(first.owner.DisplayName, "owner@shop.test");
  // The zero time means not yet verified. Owners made by bootstrapOwner have it set at once.
  EXPECT_EQ(first.owner.EmailVerifiedAt, store::Time{});
  EXPECT_EQ(first.registration.merchant.Name, "Shop");
  EXPECT_EQ(first.registration.apiKeyPlaintext.substr(0, 12), first.registration.apiKey.Prefix);
  // Without SMTP settings the token is stored and nothing is mailed.
  ASSERT_TRUE(first.token);
  // The store holds a hash of the token, so it is looked up by hashSecret of the plaintext and not
  // by the plaintext.
  auto used = st().ConsumeEmailToken("verify_email", hashSecret(first.token->Plaintext));
  ASSERT_TRUE(used && *used);
  EXPECT_EQ((*used)->UserID, first.owner.ID);
  auto policy = st().GetMerchantPolicy(first.registration.merchant.ID);
  ASSERT_TRUE(policy && *policy);

  auto merchantCount = [&] {
    auto ms = st().ListMerchants();
    return ms ? ms->size() : size_t(0);
  };
  const size_t before = merchantCount();
  struct Case {
    PublicSignupRequest req;
    std::string err;
  };
  // Locked before the refused sign-ups, to show that a locked user still keeps the address taken.
  ASSERT_TRUE(st().UpdateUserState(first.owner.ID, "locked"));
  // " ninechars " has 11 characters but 9 once trimmed, so the password is measured after
  // trimming. The second row differs from the stored address by its capitals.
  const std::vector<Case> refused = {
      {{"  ", std::string(kPassword), "", "", ""}, "email required"},
      {{"OWNER@shop.test", std::string(kPassword), "", "Other", ""}, "email already registered"},
      {{"new@shop.test", " ninechars ", "", "Other", ""}, "password must be at least 10 characters"},
  };
  for (const Case& c : refused) {
    auto r = front_->signupOwner(c.req);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // No refused sign-up leaves a merchant behind.
  EXPECT_EQ(merchantCount(), before);
  auto defaults = front_->signupOwner(PublicSignupRequest{"two@shop.test", std::string(kPassword), " Two ", " ", "w"});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->registration.merchant.Name, "KWO Main Merchant");
  EXPECT_EQ(defaults->owner.DisplayName, "Two");

  Open([](service::Config& c) { c.PublicRegistration = false; });
  auto off = front_->signupOwner(PublicSignupRequest{"x@shop.test", std::string(kPassword), "", "", ""});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "public registration disabled");
}

TEST_F(FrontTest, BootstrapOwner) {
  // Configured with blanks around it. Both the setting and the value from the request are trimmed,
  // so "console-pass" matches with or without a leading tab.
  Open([](service::Config& c) { c.DashboardPassword = " console-pass "; });
  const auto m = BareMerchant("Existing");
  store::APIKey k;
  k.ID = store::newID("key");
  k.MerchantID = m.ID;
  k.Label = "default";
  k.Plaintext = store::newAPIKey();
  k.Prefix = k.Plaintext.substr(0, 12);
  ASSERT_TRUE(st().CreateAPIKey(k));
  // A copy with an ID and plaintext of its own, stored and then revoked. Its row below is refused
  // for the revocation, not for being unknown to the store.
  store::APIKey revoked = k;
  revoked.ID = store::newID("key");
  revoked.Plaintext = store::newAPIKey();
  revoked.Prefix = revoked.Plaintext.substr(0, 12);
  ASSERT_TRUE(st().CreateAPIKey(revoked));
  ASSERT_TRUE(st().RevokeAPIKey(revoked.ID));

  struct Case {
    BootstrapOwnerRequest req;
    std::string err;
  };
  // Each row has a single fault: the first two pair a wrong or empty password with a live key, the
  // third the right password with the revoked key.
  const std::vector<Case> refused = {
      {{"wrong", k.Plaintext, "boss@shop.test", std::string(kPassword), ""}, "invalid bootstrap password"},
      {{"", k.Plaintext, "boss@shop.test", std::string(kPassword), ""}, "invalid bootstrap password"},
      {{"console-pass", revoked.Plaintext, "boss@shop.test", std::string(kPassword), ""},
       "valid workspace api key required"},
  };
  for (const Case& c : refused) {
    auto r = front_->bootstrapOwner(c.req);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  auto ok = front_->bootstrapOwner({"\tconsole-pass", " " + k.Plaintext, "Boss@Shop.test", std::string(kPassword), ""});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->merchant.ID, m.ID);
  EXPECT_EQ(ok->owner.EmailVerifiedAt, clock_.Now());
  auto again = front_->bootstrapOwner({"console-pass", k.Plaintext, "b2@shop.test", std::string(kPassword), ""});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "bootstrap already completed");

  Open([](service::Config&) {});  // no console password configured
  // An empty setting must not match an empty password. The password is also judged first, as this
  // merchant's bootstrap is already complete.
  auto none = front_->bootstrapOwner({"", k.Plaintext, "b3@shop.test", std::string(kPassword), ""});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid bootstrap password");
}

TEST_F(FrontTest, LoginSecondFactorReplayAndRecoveryCodes) {
  const auto signup = SignUp("owner@shop.test");
  const auto& m = signup.registration.merchant;
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  ASSERT_TRUE(st().UpdateUserTwoFA(signup.owner.ID, secret, true));
  const std::vector<std::string> codes = generateRecoveryCodes(2);
  std::vector<std::string> hashes;
  for (const auto& c : codes) hashes.push_back(hashRecoveryCode(c));
  ASSERT_TRUE(st().CreateRecoveryCodes(signup.owner.ID, hashes));
  // The code of the step that lies offsetSteps from the present one: -1 is the step before, 1 the
  // next. It follows the clock, so the same call gives the code of another step after an Advance.
  auto codeAt = [&](int64_t offsetSteps) {
    return *hotp(secret, uint64_t(totpStep(clock_.Now()) + offsetSteps));
  };
  auto login = [&](std::string_view email, std::string_view password, std::string_view otp) -> std::string {
    auto u = front_->authenticateUserLogin(m, email, password, otp);
    return u ? "ok" : u.error().message();
  };
  const std::string now0 = codeAt(0);
  // The code is right and the password wrong. This must not use up the code, or the later login
  // with the same now0 would fail.
  EXPECT_EQ(login("owner@shop.test", "wrong password!", now0), "invalid credentials");
  EXPECT_EQ(login("nobody@shop.test", kPassword, now0), "invalid credentials");
  EXPECT_EQ(login("owner@shop.test", kPassword, ""), "invalid 2FA code");
  EXPECT_EQ(login(" OWNER@shop.test ", kPassword, " " + now0 + " "), "ok");
  // The same code, or one of an earlier step, cannot pass again within its window.
  EXPECT_EQ(login("owner@shop.test", kPassword, now0), "invalid 2FA code");
  // The code of the step before was never used, but lies behind the last accepted one.
  EXPECT_EQ(login("owner@shop.test", kPassword, codeAt(-1)), "invalid 2FA code");
  clock_.Advance(seconds(30));
  EXPECT_EQ(login("owner@shop.test", kPassword, codeAt(0)), "ok");
  // A recovery code works once, with or without its hyphen.
  std::string bare = codes[0];
  // The hyphen sits at index 4. Both spellings have to give the same hash, so using the bare form
  // also spends codes[0] with its hyphen.
  bare.erase(4, 1);
  EXPECT_EQ(login("owner@shop.test", kPassword, bare), "ok");
  EXPECT_EQ(login("owner@shop.test", kPassword, codes[0]), "invalid 2FA code");
  EXPECT_EQ(login("owner@shop.test", kPassword, codes[1]), "ok");
  // A locked user is refused as if unknown.
  ASSERT_TRUE(st().UpdateUserState(signup.owner.ID, "locked"));
  // codeAt(0) is already spent, so a fresh code is used: the refusal then cannot come from the
  // second factor.
  EXPECT_EQ(login("owner@shop.test", kPassword, codeAt(1)), "invalid credentials");
}

TEST_F(FrontTest, OneOwnerPerAddressUnderConcurrency) {
  std::vector<store::Merchant> merchants;
  // Eight different merchants, so the shared address is the one thing the threads compete for.
  for (int i = 0; i < 8; ++i) merchants.push_back(BareMerchant("m" + std::to_string(i)));
  std::atomic<int> won{0}, taken{0};
  std::vector<std::thread> threads;
  for (const auto& m : merchants) {
    threads.emplace_back([&, m] {
      auto u = front_->createOwnerForMerchant(m, "same@shop.test", kPassword, "", false);
      // Any other error raises neither counter, and then 1 + 7 would no longer add up to the 8
      // threads.
      if (u)
        ++won;
      else if (u.error().message() == "email already registered")
        ++taken;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(taken.load(), 7);
  auto count = st().UserCount();
  ASSERT_TRUE(count);
  // One user in the store means that none of the seven losers left a row behind.
  EXPECT_EQ(*count, 1);
  auto found = front_->merchantByLoginEmail(" SAME@shop.test");
  ASSERT_TRUE(found && *found);
}

TEST_F(FrontTest, MerchantGuardAdminAndScannerTokens) {
  Open([](service::Config& c) {
    c.AdminToken = "admin-secret-token";
    c.ScannerToken = " scan-token ";
  });
  const auto signup = SignUp("owner@shop.test");
  const std::string key = signup.registration.apiKeyPlaintext;
  const std::string cookie = "kwo_dashboard_session=" + Login(signup.owner);
  auto guard = [&](Req q) {
    std::pair<int, std::string> out;
    WithRequest(q, [&](http::Request& r) {
      http::Response w;
      w.status = 0;
      auto got = front_->requireMerchant(w, r);
      out = {got ? 0 : w.status, got ? (got->apiKey ? "key" : "session") : w.body};
      if (got) {
        EXPECT_EQ(got->merchant.ID, signup.registration.merchant.ID);
      }
    });
    return out;
  };
  // A console session passes a scanner route without a scope, while the key from sign-up is
  // refused on the same path below, for lack of scanner.write.
  EXPECT_EQ(guard({.method = "POST", .target = "/api/v1/payment-intents/pi/scanner-output",
                   .headers = {{"Cookie", cookie}}}),
            std::make_pair(0, std::string("session")));
  EXPECT_EQ(guard({.method = "GET", .target = "/api/v1/transfers", .headers = {{"Authorization", "Bearer " + key}}}),
            std::make_pair(0, std::string("key")));
  EXPECT_EQ(guard({.method = "POST", .target = "/api/v1/payment-intents/pi/scanner-output",
                   .headers = {{"X-API-Key", key}}}),
            std::make_pair(401, std::string("{\n  \"error\": \"api key missing required scope: scanner.write\"\n}\n")));
  // A key with one character more keeps the known prefix, so the whole key has to be compared.
  EXPECT_EQ(guard({.method = "GET", .target = "/api/v1/transfers", .headers = {{"X-API-Key", key + "x"}}}),
            std::make_pair(401, std::string("{\n  \"error\": \"unauthorized\"\n}\n")));
  EXPECT_EQ(guard({.method = "GET", .target = "/api/v1/transfers"}).first, 401);

  struct Case {
    std::string header;
    int admin, scanner;
  };
  // The near misses keep the length with another last character, or add to the right token. Each
  // token opens its own guard and not the other.
  for (const Case& c : std::vector<Case>{{"Bearer admin-secret-token", 0, 401},
                                         {"Bearer admin-secret-tokeX", 401, 401},
                                         {"Bearer admin-secret-token-longer", 401, 401},
                                         {"Bearer scan-token", 401, 0},
                                         {"", 401, 401}}) {
    WithRequest(Req{.headers = {{"Authorization", c.header}}}, [&](http::Request& r) {
      http::Response w;
      EXPECT_EQ(front_->requireAdmin(w, r) ? 0 : w.status, c.admin) << c.header;
      http::Response s;
      EXPECT_EQ(front_->requireScanner(s, r) ? 0 : s.status, c.scanner) << c.header;
      if (c.scanner == 401) {
        EXPECT_EQ(s.body, "{\n  \"error\": \"unauthorized scanner\"\n}\n");
      }
    });
  }
  // With no token configured the guards refuse a bearer value with a message of its own, so a
  // missing setting does not look like a wrong token.
  Open([](service::Config&) {});
  WithRequest(Req{.headers = {{"Authorization", "Bearer x"}}}, [&](http::Request& r) {
    http::Response w, s;
    EXPECT_FALSE(front_->requireAdmin(w, r));
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "{\n  \"error\": \"admin token not configured\"\n}\n");
    EXPECT_FALSE(front_->requireScanner(s, r));
    EXPECT_EQ(s.body, "{\n  \"error\": \"scanner token not configured\"\n}\n");
  });
}

TEST_F(FrontTest, WorkspaceKeyBindingAndAudit) {
  const auto signup = SignUp("owner@shop.test");
  const std::string tok = Login(signup.owner);
  const std::string cookie = "kwo_dashboard_session= " + tok;
  WithRequest(Req{.headers = {{"Cookie", cookie}, {"User-Agent", "ua/1"}}}, [&](http::Request& r) {
    EXPECT_TRUE(front_->dashboardAuthorized(r));
    EXPECT_EQ(front_->currentDashboardSessionToken(r), tok);
    // Token and key are stored trimmed, so the lookup with the bare token finds "key-1". The next
    // call has a blank token and leaves this binding as it is.
    front_->setDashboardWorkspaceKey(" " + tok + " ", " key-1 ");
    front_->setDashboardWorkspaceKey("  ", "key-2");
    EXPECT_EQ(front_->dashboardWorkspaceKeyForSession(tok), "key-1");
    EXPECT_EQ(front_->dashboardWorkspaceKeyForSession(""), "");
    auto ac = front_->sessionFromRequest(r);
    ASSERT_TRUE(ac && *ac);
    const json::Value details = {{"why", "test"}};
    front_->auditFromRequest(r, &**ac, "security", "login", "ok", "user", signup.owner.ID, &details);
    // Without a session no entry appears under the merchant: the list at the end holds one row,
    // from the call above.
    front_->auditFromRequest(r, nullptr, "security", "login", "failed", "", "", nullptr);
    // Revoking the session also drops the workspace key bound to it.
    front_->revokeDashboardSession(r);
    EXPECT_EQ(front_->dashboardWorkspaceKeyForSession(tok), "");
  });
  // A token that matches no session is reported as empty, not handed back as the cookie gave it.
  WithRequest(Req{.headers = {{"Cookie", "kwo_dashboard_session=nope"}}}, [&](http::Request& r) {
    EXPECT_FALSE(front_->dashboardAuthorized(r));
    EXPECT_EQ(front_->currentDashboardSessionToken(r), "");
  });
  auto logs = st().ListAuditLogs(signup.registration.merchant.ID, 10);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].UserID, signup.owner.ID);
  EXPECT_EQ((*logs)[0].IPAddress, "127.0.0.1");
  EXPECT_EQ((*logs)[0].UserAgent, "ua/1");
  EXPECT_EQ((*logs)[0].DetailsJSON, R"({"why":"test"})");
}

}  // namespace
}  // namespace kwo::product::web
