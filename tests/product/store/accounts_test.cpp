// Console account records on a real merchant database: users with their sealed 2FA secrets,
// sessions, recovery codes, single-use e-mail tokens, beneficiaries and the capped log lists.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "product/store/accounts.h"
#include "product/store/ids.h"
#include "product/store/store.h"
#include "product/support/schema_list.h"
#include "product/support/store_fixture.h"
#include "sqlite/sqlite.h"
#include "support/tempdir.h"

namespace kwo::product::store {
namespace {

using std::chrono::seconds;

// Runs the store's account operations against a real database file and checks both what they
// return and what they leave in the tables. Tests seed rows through the store, or through raw SQL
// when they need a value or an older table shape that those calls do not give. Time comes from the
// fixture's clock_, which moves only when a test advances it, so expiry and ordering can be
// checked to the exact second. The last test works without the fixture, on a file it prepares
// itself.
class AccountRecords : public product::testing::StoreFixture {
 protected:
  Time now() const { return clock_.Now(); }

  // The 2FA flag and the verification time stay at their defaults, which the flags test relies on.
  // Password hash, salt and 2FA secret are not part of the record; CreateUser takes them as
  // separate arguments.
  User user(const std::string& id, const std::string& merchant, const std::string& email) {
    User u;
    u.ID = id;
    u.MerchantID = merchant;
    u.Email = email;
    u.DisplayName = "Owner";
    u.Role = "owner";
    u.State = "active";
    u.CreatedAt = u.UpdatedAt = now();
    return u;
  }

  // Owner and merchant are fixed, yet the tests using this create no usr_1 row, so creating and
  // consuming a token must work without one. The token's hash goes to CreateEmailToken separately.
  EmailToken token(const std::string& id, const std::string& kind, Time expires) {
    EmailToken t;
    t.ID = id;
    t.UserID = "usr_1";
    t.MerchantID = "mrc_1";
    t.Kind = kind;
    t.Email = "owner@example.com";
    t.State = "active";
    t.ExpiresAt = expires;
    t.CreatedAt = now();
    return t;
  }

  // Reads the column past the store, because consuming a token to learn its state could change
  // that state.
  std::string tokenState(sqlite::Sql query) { return product::testing::QueryText(path(), query).value(); }
};

TEST_F(AccountRecords, EmailIsStoredAndFoundTrimmedAndLowerCasedAndUniquePerMerchant) {
  ASSERT_TRUE(store().CreateUser(user("usr_1", "mrc_1", " Owner@Example.COM "), "h", "s", ""));
  auto got = store().GetUserByEmail("mrc_1", " Owner@Example.COM ");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->user.Email, "owner@example.com");
  EXPECT_EQ((*got)->passwordHash, "h");
  EXPECT_EQ((*got)->passwordSalt, "s");
  auto any = store().FindUserByEmailAnyMerchant("OWNER@example.com  ");
  ASSERT_TRUE(any.has_value() && any->has_value());
  EXPECT_EQ((*any)->user.ID, "usr_1");

  // The new id rules out a primary key clash, so the refusal comes from the address, which matches
  // the normalised form of usr_1's. The same address under mrc_2 is accepted, and the final count
  // of 2 shows that the refused insert left no row.
  auto dup = store().CreateUser(user("usr_2", "mrc_1", "owner@example.com"), "h", "s", "");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(Is(dup.error(), sqlite::ErrUniqueConstraint));
  EXPECT_TRUE(store().CreateUser(user("usr_3", "mrc_2", "owner@example.com"), "h", "s", ""));
  EXPECT_EQ(store().UserCount().value(), 2);
}

TEST_F(AccountRecords, FlagsReadExactlyOneAsTrueAndUnsetTimesAreWritten) {
  ASSERT_TRUE(store().CreateUser(user("usr_1", "mrc_1", "a@example.com"), "h", "s", ""));
  auto got = store().GetUser("usr_1").value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->twoFASecret, "");
  EXPECT_FALSE(got->user.TwoFAEnabled);
  // An unset time appears in the JSON as the year 1 value instead of being dropped, while empty
  // permissions are left out. The password hash must not appear at all.
  const json::Value j = UserJSON(got->user);
  EXPECT_EQ(j["email_verified_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("permissions_json"));
  EXPECT_FALSE(j.contains("password_hash"));

  // 2 is non-zero but not one, so a reader that tested for non-zero would wrongly report 2FA as
  // on.
  ASSERT_TRUE(product::testing::RunRawSQL(path(), {"UPDATE users SET twofa_enabled = 2 WHERE id = 'usr_1'"}));
  EXPECT_FALSE(store().GetUser("usr_1").value()->user.TwoFAEnabled);
  // No encryption key is set in this test; an empty secret is accepted without one, so only the
  // flag changes.
  ASSERT_TRUE(store().UpdateUserTwoFA("usr_1", "", true));
  EXPECT_TRUE(store().GetUser("usr_1").value()->user.TwoFAEnabled);
}

TEST_F(AccountRecords, SecretThatCannotBeOpenedFailsTheReadsAndLeavesTheRow) {
  // The key has to be in place before CreateUser, since a non-empty secret cannot be stored
  // without one.
  ASSERT_TRUE(store().SetDataEncryptionKey(std::string(64, 'a')));
  ASSERT_TRUE(store().CreateUser(user("usr_1", "mrc_1", "a@example.com"), "h", "s", "JBFHX9CSUMMI2IFV"));
  EXPECT_EQ(store().GetUser("usr_1").value()->twoFASecret, "JBFHX9CSUMMI2IFV");
  // Fetched by raw SQL to see the sealed form; GetUser would return the opened secret.
  const std::string stored =
      product::testing::QueryText(path(), "SELECT twofa_secret FROM users WHERE id = 'usr_1'").value();
  EXPECT_NE(stored, "JBFHX9CSUMMI2IFV");

  // An empty text removes the key. ListUsers must then fail as a whole instead of skipping the
  // user or returning a blank secret, which would look like an account without 2FA.
  ASSERT_TRUE(store().SetDataEncryptionKey(""));
  EXPECT_FALSE(store().GetUser("usr_1").has_value());
  EXPECT_FALSE(store().GetUserByEmail("mrc_1", "a@example.com").has_value());
  EXPECT_FALSE(store().ListUsers("mrc_1").has_value());
  // The failed reads must not blank or rewrite the column: the same sealed text has to be there
  // afterwards.
  EXPECT_EQ(product::testing::QueryText(path(), "SELECT twofa_secret FROM users WHERE id = 'usr_1'").value(), stored);
}

TEST_F(AccountRecords, LogListsCapTheirLimit) {
  // 520 rows are more than the largest accepted limit of 500, so a list that ignored its limit
  // would return too many and fail.
  for (int i = 0; i < 520; ++i) {
    AuditLog a;
    a.ID = newID("audit");
    a.MerchantID = "mrc_1";
    a.Category = "security";
    a.Action = "rotate";
    a.Status = "ok";
    // Distinct times, one second apart, make the newest entry known: the one with i = 519.
    a.CreatedAt = now() + seconds(i);
    ASSERT_TRUE(store().AppendAuditLog(a));
  }
  // One recursive statement inserts events 1 to 520, giving both lists the same number of rows to
  // cap.
  ASSERT_TRUE(product::testing::RunRawSQL(
      path(), {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 520) "
               "INSERT INTO security_events(id, merchant_id, severity, type, message, state, created_at, updated_at) "
               "SELECT 'sev' || i, 'mrc_1', 'high', 'login', 'm', 'open', i, i FROM n"}));
  struct Case {
    int64_t limit;
    size_t want;
  };
  // A limit outside 1 to 500 falls back to 100 instead of being clamped: 501 gives 100 rows, not
  // 500, while 500 itself is honoured.
  for (const Case& c : {Case{0, 100}, Case{-5, 100}, Case{501, 100}, Case{500, 500}, Case{7, 7}}) {
    EXPECT_EQ(store().ListAuditLogs("mrc_1", c.limit).value().size(), c.want) << c.limit;
    EXPECT_EQ(store().ListSecurityEvents("mrc_1", c.limit).value().size(), c.want) << c.limit;
  }
  // With a limit of 1 the single row is the latest, so the list is cut after sorting newest first.
  EXPECT_EQ(store().ListAuditLogs("mrc_1", 1).value()[0].CreatedAt, now() + seconds(519));
}

TEST_F(AccountRecords, EmailTokensAreSingleUseAndExpire) {
  ASSERT_TRUE(store().CreateEmailToken(token("tok_1", "verify_email", now() + seconds(60)), "hash1"));
  // The right hash with the wrong kind finds nothing and must not use up the token, which the
  // matching kind consumes further down.
  EXPECT_FALSE(store().ConsumeEmailToken("password_reset", "hash1").value().has_value());
  EXPECT_EQ(tokenState("SELECT state FROM email_tokens WHERE id = 'tok_1'"), "active");

  clock_.Advance(seconds(60));  // still good during the second the expiry names
  auto used = store().ConsumeEmailToken("verify_email", "hash1").value();
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(used->State, "used");
  EXPECT_EQ(used->UsedAt, now());
  EXPECT_FALSE(store().ConsumeEmailToken("verify_email", "hash1").value().has_value());

  // The clock already stands 60 seconds past the start, and the expiry counts from there.
  // Advancing 11 seconds puts it one second beyond the 10 allowed, and the refused attempt itself
  // marks the row expired.
  ASSERT_TRUE(store().CreateEmailToken(token("tok_2", "password_reset", now() + seconds(10)), "hash2"));
  clock_.Advance(seconds(11));
  EXPECT_FALSE(store().ConsumeEmailToken("password_reset", "hash2").value().has_value());
  EXPECT_EQ(tokenState("SELECT state FROM email_tokens WHERE id = 'tok_2'"), "expired");
  // The trigger records each updated token row. It is installed after the change to expired, so
  // the count of 0 shows that trying an already expired token again writes nothing.
  ASSERT_TRUE(product::testing::RunRawSQL(
      path(), {"CREATE TABLE token_writes(n INTEGER)",
               "CREATE TRIGGER count_writes AFTER UPDATE ON email_tokens BEGIN INSERT INTO token_writes VALUES(1); END"}));
  EXPECT_FALSE(store().ConsumeEmailToken("password_reset", "hash2").value().has_value());
  EXPECT_EQ(product::testing::QueryInt(path(), "SELECT COUNT(*) FROM token_writes").value(), 0);
}

TEST_F(AccountRecords, TwoThreadsConsumingOneTokenOrCodeOnlyOneWins) {
  // Each round uses a fresh token and code, giving the race twenty chances to show. If checking
  // and marking were separate steps, both threads could pass the check and a counter would reach
  // 2.
  for (int round = 0; round < 20; ++round) {
    const std::string id = "tok_" + std::to_string(round), hash = "h" + std::to_string(round);
    ASSERT_TRUE(store().CreateEmailToken(token(id, "verify_email", now() + seconds(60)), hash));
    ASSERT_TRUE(store().CreateRecoveryCodes("usr_" + std::to_string(round), std::vector<std::string>{"code"}));
    std::atomic<int> tokens{0}, codes{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; ++t) {
      // Capturing by reference holds because both threads are joined before the round's locals go
      // out of scope.
      ts.emplace_back([&] {
        if (store().ConsumeEmailToken("verify_email", hash).value().has_value()) ++tokens;
        if (store().ConsumeRecoveryCode("usr_" + std::to_string(round), "code").value()) ++codes;
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(tokens.load(), 1);
    EXPECT_EQ(codes.load(), 1);
  }
}

TEST_F(AccountRecords, RecoveryCodesAndTOTPStepsWorkOnce) {
  ASSERT_TRUE(store().CreateUser(user("usr_1", "mrc_1", "a@example.com"), "h", "s", ""));
  ASSERT_TRUE(store().CreateRecoveryCodes("usr_1", std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(store().ConsumeRecoveryCode("usr_1", "c1").value());
  EXPECT_FALSE(store().ConsumeRecoveryCode("usr_1", "c1").value());
  // c2 is still unused but belongs to usr_1, so another user cannot spend it.
  EXPECT_FALSE(store().ConsumeRecoveryCode("usr_2", "c2").value());
  EXPECT_EQ(product::testing::QueryInt(path(), "SELECT used_at FROM recovery_codes WHERE code_hash = 'c1'").value(),
            kStartUnix);
  // Creating codes replaces the user's whole set: an empty list removes both the used c1 and the
  // unused c2.
  ASSERT_TRUE(store().CreateRecoveryCodes("usr_1", std::vector<std::string>{}));
  EXPECT_EQ(product::testing::QueryInt(path(), "SELECT COUNT(*) FROM recovery_codes").value(), 0);

  struct Case {
    int64_t step;
    bool want;
  };
  // The cases run in order against one stored step, and only a higher step is accepted. After 100,
  // a repeat of 100 and the older 99 are refused, then 101 passes.
  for (const Case& c : {Case{100, true}, Case{100, false}, Case{99, false}, Case{101, true}}) {
    EXPECT_EQ(store().AcceptTOTPStep("usr_1", c.step).value(), c.want) << c.step;
  }
}

TEST_F(AccountRecords, RevokeUserSessionsKeepsOnlyANamedSession) {
  auto addSessions = [&](const std::string& user) {
    for (const char* s : {"a", "b", "c"}) {
      // For usr_1 the ids are usr_1a to usr_1c and the token hashes th_usr_1a to th_usr_1c, which
      // the lookups below spell out.
      UserSession sess{user + s, user, "mrc_1", "active", "", "", "", now(), now(), now() + seconds(600), {}};
      ASSERT_TRUE(store().CreateSession(sess, "th_" + user + s));
    }
  };
  addSessions("usr_1");
  // A blank name counts as no session to keep, so all three are revoked; they disappear from the
  // list and from lookup by token hash.
  ASSERT_TRUE(store().RevokeUserSessions("usr_1", "   "));
  EXPECT_TRUE(store().ListSessions("usr_1").value().empty());
  EXPECT_FALSE(store().GetSessionByTokenHash("th_usr_1a").value().has_value());

  addSessions("usr_2");
  ASSERT_TRUE(store().RevokeUserSessions("usr_2", "usr_2b"));
  auto left = store().ListSessions("usr_2").value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, "usr_2b");
  EXPECT_TRUE(store().GetSessionByTokenHash("th_usr_2b").value().has_value());
}

TEST_F(AccountRecords, ActivationPromotesOnlyDuePendingBeneficiaries) {
  struct Row {
    const char* id;
    const char* state;
    int64_t activationOffset;  // 0: none scheduled
    const char* want;
  };
  // Only ben_due meets both conditions, pending and past its time. Each other row fails one of
  // them, and ben_revoked shows that a due time does not revive a revoked entry.
  const Row rows[] = {{"ben_due", "pending", -5, "active"},
                      {"ben_zero", "pending", 0, "pending"},
                      {"ben_later", "pending", 50, "pending"},
                      {"ben_revoked", "revoked", -5, "revoked"}};
  for (const Row& r : rows) {
    Beneficiary b;
    b.ID = r.id;
    b.MerchantID = "mrc_1";
    b.Address = std::string("addr_") + r.id;
    b.Label = "l";
    b.State = r.state;
    // Offset 0 becomes the unset time, not now(). Compared as an ordinary time it would lie far in
    // the past and look due, so activation must treat it separately.
    b.ActivationAt = r.activationOffset == 0 ? Time{} : now() + seconds(r.activationOffset);
    b.CreatedAt = b.UpdatedAt = now();
    ASSERT_TRUE(store().CreateBeneficiary(b));
  }
  ASSERT_TRUE(store().ActivateReadyBeneficiaries("mrc_1", now()));
  for (const Row& r : rows) {
    auto b = store().GetBeneficiaryByAddress("mrc_1", std::string("addr_") + r.id).value();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->State, r.want) << r.id;
  }
}

TEST_F(AccountRecords, PolicyUpsertKeepsCreationTime) {
  MerchantPolicy p;
  p.MerchantID = "mrc_1";
  p.CreatedAt = p.UpdatedAt = now();
  ASSERT_TRUE(store().UpsertMerchantPolicy(p));
  p.RequireBeneficiaryAllowlist = true;
  p.BrandName = "Shop";
  // Both times move forward by 100 seconds, but the update may take only UpdatedAt; the stored
  // CreatedAt stays that of the first insert.
  p.CreatedAt = p.UpdatedAt = now() + seconds(100);
  ASSERT_TRUE(store().UpsertMerchantPolicy(p));
  auto got = store().GetMerchantPolicy("mrc_1").value();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->RequireBeneficiaryAllowlist);
  EXPECT_EQ(got->BrandName, "Shop");
  EXPECT_EQ(got->CreatedAt, now());
  EXPECT_EQ(got->UpdatedAt, now() + seconds(100));
}

// Uses no fixture because the file must have its old shape before a Store first opens it.
TEST(AccountSchema, TOTPStepColumnIsAddedOnceToAnOldFile) {
  kwo::testing::TempDir dir;
  const std::string path = dir / "merchantd.sqlite";
  // This users table lacks twofa_last_step, the column that opening the store has to add.
  ASSERT_TRUE(product::testing::RunRawSQL(
      path, {"CREATE TABLE users (id TEXT PRIMARY KEY, merchant_id TEXT NOT NULL, email TEXT NOT NULL, "
             "display_name TEXT NOT NULL, password_hash TEXT NOT NULL, password_salt TEXT NOT NULL, "
             "role TEXT NOT NULL, permissions_json TEXT NOT NULL DEFAULT '', state TEXT NOT NULL, "
             "email_verified_at INTEGER NOT NULL DEFAULT 0, twofa_secret TEXT NOT NULL DEFAULT '', "
             "twofa_enabled INTEGER NOT NULL DEFAULT 0, last_login_at INTEGER NOT NULL DEFAULT 0, "
             "password_changed_at INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
             "updated_at INTEGER NOT NULL)"}));
  // The first pass adds the column and the second opens a file that already has it. SQLite refuses
  // to add a column twice, so an unconditional ALTER TABLE would fail the second open.
  for (int i = 0; i < 2; ++i) {
    auto s = Store::Open(path);
    ASSERT_TRUE(s.has_value()) << s.error().message();
  }
  EXPECT_EQ(product::testing::QueryInt(path, "SELECT COUNT(*) FROM pragma_table_info('users') "
                                             "WHERE name = 'twofa_last_step'")
                .value(),
            1);
}

}  // namespace
}  // namespace kwo::product::store
