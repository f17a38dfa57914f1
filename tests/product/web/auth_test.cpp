/*
 * Checks the building blocks of sign-in: password hashes, one-time codes, recovery codes, stored
 * secrets, role permissions and the shared regular expressions. Hashes and codes are compared with
 * fixed values where a standard gives them, and by form and difference where they are random. Much
 * of it pins how blanks and letter case are treated, because a stored hash matches later only if
 * both sides are normalised alike.
 */
#include "product/web/auth.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/vectors.h"

namespace kwo::product::web {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point At(int64_t unix) { return system_clock::time_point(seconds(unix)); }

TEST(PasswordHash, TrimmingLengthAndDeterminism) {
  const std::string salt = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string password;
    bool ok;
  };
  // Length counts after trimming: " ninechars " has 11 characters but only 9 remain, so it is
  // refused, while "tenletters" just reaches 10.
  for (const Case& c : std::vector<Case>{{" ninechars ", false}, {"\tninechars\n", false}, {"tenletters", true},
                                         {"  tenletters  ", true}}) {
    auto h = derivePasswordHash(c.password, salt);
    EXPECT_EQ(bool(h), c.ok) << "'" << c.password << "'";
    if (!h) {
      EXPECT_EQ(h.error().message(), "password must be at least 10 characters");
    }
  }
  auto a = derivePasswordHash("tenletters", salt);
  auto b = derivePasswordHash("  tenletters  ", salt);
  ASSERT_TRUE(a && b);
  // Trimming also comes before hashing, so a password typed with stray blanks still gives the
  // stored hash.
  EXPECT_EQ(a->hashHex, b->hashHex);
  EXPECT_EQ(a->saltHex, salt);
  // PBKDF2-HMAC-SHA256, 260000 rounds, 32 bytes (computed independently with Python's hashlib).
  EXPECT_EQ(a->hashHex, "7ea70987082024b574cd0a5c03bc84736cfbf8158993869f88298fe64639dee9");
}

TEST(PasswordHash, FreshSaltsAndVerification) {
  // An empty salt asks for a random one of 16 bytes, 32 hex digits, so equal passwords get
  // different hashes.
  auto a = derivePasswordHash("correct horse battery", "");
  auto b = derivePasswordHash("correct horse battery", "");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->saltHex.size(), 32u);
  EXPECT_NE(a->saltHex, b->saltHex);
  EXPECT_NE(a->hashHex, b->hashHex);
  EXPECT_TRUE(verifyPassword(" correct horse battery\t", a->hashHex, a->saltHex));
  // Blanks around the stored hash are ignored as well.
  EXPECT_TRUE(verifyPassword("correct horse battery", " " + a->hashHex + " ", a->saltHex));
  EXPECT_FALSE(verifyPassword("correct horse batterY", a->hashHex, a->saltHex));
  // A hash one digit short and a salt that is not hex both give a plain false, not an error the
  // caller must handle.
  EXPECT_FALSE(verifyPassword("correct horse battery", a->hashHex.substr(1), a->saltHex));
  EXPECT_FALSE(verifyPassword("correct horse battery", a->hashHex, "not hex"));
  // Deriving with a salt that is not hex fails, whereas an empty one is filled in.
  EXPECT_FALSE(derivePasswordHash("correct horse battery", "zz"));
}

TEST(TOTP, RFC6238SHA1Vectors) {
  auto doc = kwo::testing::LoadVectors("totp_rfc6238_sha1.json");
  const std::string seed = doc.value("seed_ascii", "");
  // The vectors give the seed as ASCII, but hotp and validateTOTP take it in base32.
  const std::string secret = base32Encode({reinterpret_cast<const uint8_t*>(seed.data()), seed.size()});
  EXPECT_EQ(secret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  // Without this an empty list would skip the loop and the test would pass having checked nothing.
  ASSERT_FALSE(doc["cases"].empty());
  for (const auto& c : doc["cases"]) {
    const int64_t unix = c["unix"].get<int64_t>();
    const std::string want = c["totp8"].get<std::string>().substr(2);  // six digits: the same number mod 10^6
    // The counter is the number of whole 30-second steps since the epoch: time 59 gives counter 1.
    auto code = hotp(secret, uint64_t(unix / 30));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, want) << unix;
    // The clock's nanosecond count ends in 2262; the last row is checked through hotp only.
    if (unix < 9000000000) {
      EXPECT_TRUE(validateTOTP(secret, want, At(unix))) << unix;
    }
  }
}

TEST(TOTP, WindowBlanksAndCase) {
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  const int64_t now = 1767323045;
  // This time lies 5 seconds into its step (58910768 * 30 = 1767323040), so no case sits on a step
  // boundary.
  const uint64_t t = uint64_t(now / 30);
  struct Case {
    int64_t stepOffset;
    std::string pad;
    std::string secretForm;
    bool ok;
  };
  const std::string lower = "jbswy3dpehpk3pxpjbswy3dpehpk3pxp";
  // A code is accepted one step either side of the current one and refused at two. Blanks around
  // the code or the secret and a lower-case secret make no difference.
  for (const Case& c : std::vector<Case>{{-1, "", secret, true},
                                         {0, "", secret, true},
                                         {1, "", secret, true},
                                         {-2, "", secret, false},
                                         {2, "", secret, false},
                                         {0, " ", secret, true},
                                         {0, "", lower, true},
                                         {0, "", " " + lower + " ", true}}) {
    // A negative offset wraps as unsigned, and the sum wraps back: t + uint64_t(-1) is t - 1.
    auto code = hotp(secret, t + uint64_t(c.stepOffset));
    ASSERT_TRUE(code);
    EXPECT_EQ(validateTOTP(c.secretForm, c.pad + *code + c.pad, At(now)), c.ok) << c.stepOffset << " " << c.secretForm;
  }
  // Blank codes, a blank secret and one that is not base32 are refused with false.
  EXPECT_FALSE(validateTOTP(secret, "", At(now)));
  EXPECT_FALSE(validateTOTP(secret, "   ", At(now)));
  EXPECT_FALSE(validateTOTP("", "", At(now)));
  EXPECT_FALSE(validateTOTP("not base32!", "123456", At(now)));
  EXPECT_FALSE(hotp("not base32!", 1));
  auto fresh = generateTOTPSecret();
  ASSERT_TRUE(fresh);
  // 20 random bytes are 160 bits, which at 5 bits a character make 32 characters with no padding.
  EXPECT_EQ(fresh->size(), 32u);
  auto decoded = base32Decode(*fresh);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 20u);
}

TEST(RecoveryCodes, FormOrderAndStoredHash) {
  const std::regex form("[0-9]{4}-[0-9]{4}");
  // Zero and negative counts fall back to 8 codes.
  for (int asked : {0, -3, 8, 3}) {
    auto codes = generateRecoveryCodes(asked);
    EXPECT_EQ(codes.size(), size_t(asked > 0 ? asked : 8));
    // The codes come back sorted.
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
    for (const auto& c : codes) EXPECT_TRUE(std::regex_match(c, form)) << c;
  }
  // The dash and outer blanks go before hashing, so a customer may type the code either way; what
  // is stored is hashSecret of the bare digits.
  EXPECT_EQ(hashRecoveryCode("0123-4567"), hashRecoveryCode(" 01234567 "));
  EXPECT_EQ(hashRecoveryCode("0123-4567"), hashSecret("01234567"));
  EXPECT_NE(hashRecoveryCode("0123-4567"), hashRecoveryCode("0123-4568"));
  // Both halves range over all of 0000..9999: over many draws every leading digit shows up.
  std::set<char> firsts;
  // Positions 0 and 5 start the two halves, with the dash at 4. 400 codes give 800 leading digits,
  // so with even draws the chance of one digit never showing up is negligible.
  for (int i = 0; i < 400; ++i) {
    const auto c = cryptoRecoveryCode();
    firsts.insert(c[0]);
    firsts.insert(c[5]);
  }
  EXPECT_EQ(firsts.size(), 10u);
}

TEST(Secrets, HashSecretAndEmail) {
  // The line end and the blank are trimmed first: the value is the SHA-256 of "abc".
  EXPECT_EQ(hashSecret(" abc\n"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_EQ(normalizeEmail("  Alice@Example.COM "), "alice@example.com");
}

TEST(Permissions, RolesOwnEntriesAndPatterns) {
  auto user = [](std::string role, std::string perms = "") {
    store::User u;
    u.Role = std::move(role);
    u.PermissionsJSON = std::move(perms);
    return u;
  };
  // No user means no permission, and the null pointer is not followed.
  EXPECT_FALSE(hasPermission(nullptr, "wallet.read"));
  const std::vector<std::string> all = {"wallet.read",       "wallet.write",      "transfer.read", "transfer.quote",
                                        "transfer.approve",  "transfer.write",    "intent.write",  "webhook.read",
                                        "webhook.write",     "beneficiary.write", "security.read", "security.write",
                                        "user.manage",       "apikey.manage",     "audit.read"};
  struct Case {
    std::string role;
    size_t count;
  };
  // Counts how many of the 15 names above each role holds. A change to a role's grants shows up
  // here even if the single checks below miss it, and an unknown role holds none.
  for (const Case& c : std::vector<Case>{
           {"owner", 15}, {"admin", 14}, {"operator", 10}, {"finance", 7}, {"security", 6}, {"viewer", 2}, {"ghost", 0}}) {
    const auto u = user(c.role);
    size_t granted = 0;
    for (const auto& p : all) granted += hasPermission(&u, p) ? 1 : 0;
    EXPECT_EQ(granted, c.count) << c.role;
  }
  const auto viewer = user("viewer");
  EXPECT_TRUE(hasPermission(&viewer, "wallet.read"));
  EXPECT_TRUE(hasPermission(&viewer, "audit.read"));
  const auto admin = user("admin");
  EXPECT_FALSE(hasPermission(&admin, "security.write"));
  const auto security = user("security");
  EXPECT_TRUE(hasPermission(&security, "security.write"));
  // The user's own entries add to the role: viewer holds just wallet.read and audit.read of the
  // names above, so transfer.approve can only come from the pattern "transfer.*". The pattern does
  // not reach webhook.read.
  const auto extended = user("viewer", R"(["transfer.*"])");
  EXPECT_TRUE(hasPermission(&extended, "transfer.approve"));
  EXPECT_FALSE(hasPermission(&extended, "webhook.read"));
  // No implied permissions: writing transfers does not grant reading them.
  const auto writer = user("", R"(["transfer.write"])");
  EXPECT_FALSE(hasPermission(&writer, "transfer.read"));
  // Anything but an array of strings gives an empty list. One wrong element spoils the whole list,
  // so "ok" is not kept from the last one.
  for (std::string raw : {"", "  ", "not json", R"({"a":1})", R"(["ok", 3])"})
    EXPECT_TRUE(decodePermissions(raw).empty()) << raw;
  EXPECT_EQ(decodePermissions(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
}

TEST(Patterns, CompiledOnceAndMatching) {
  auto p = compiledPatterns();
  ASSERT_TRUE(p);
  // Both calls must yield the same pointer, which shows that the expressions are not compiled
  // again.
  EXPECT_EQ(*p, *compiledPatterns());
  std::smatch m;
  // A named string, because the match holds iterators into it and it must outlive m. The two
  // blanks before "have" must not stop the match.
  const std::string s = "insufficient funds need=120  have=7";
  ASSERT_TRUE(std::regex_search(s, m, (*p)->needHave));
  EXPECT_EQ(m[1], "120");
  // The blank and the slash are each replaced by a dash, so the result can no longer name a
  // subdirectory.
  EXPECT_EQ(std::regex_replace(std::string("a b/c"), (*p)->workspaceFileSafe, "-"), "a-b-c");
}

}  // namespace
}  // namespace kwo::product::web
