// Vault files, key derivation, sealing, the wallet-list housekeeping and the unlocked-key cache,
// on real files in a private directory.
#include <gtest/gtest.h>

#include <chrono>

#include "base/base64.h"
#include "base/hex.h"
#include "base/timefmt.h"
#include "companion/labels.h"
#include "companion/server.h"
#include "companion/vault_store.h"
#include "companion/vault_env.h"

namespace kwo::companion {
namespace {

using testing::VaultEnv;

// Each row gives an address and its expected slug. The slug is trimmed and lower-cased first; then
// letters a to z, digits, ".", "-" and "_" stay, and any other character in the rows becomes a
// single "_". So "+" and "@" in the first row give "alice_pay_example.com". Input that is empty or
// blank falls back to "default". In the last row the literal is split because "\xFFb" would be
// read as one longer hex escape.
TEST(VaultSlug, CodePointsAndUnicodeLowerCase) {
  struct Case {
    std::string email, slug;
  } cases[] = {
      {"  Alice+Pay@Example.COM \t", "alice_pay_example.com"},
      {"", "default"},
      {"   ", "default"},
      {"a-b_c.9@x", "a-b_c.9_x"},
      {"\xE2\x84\xAAim@x", "kim_x"},    // KELVIN SIGN lower-cases to "k"
      {"\xC3\x84nna@x", "_nna_x"},      // a two-byte letter is one "_"
      {"\xF0\x9F\x98\x80@x", "__x"},    // a four-byte character is one "_"
      {"a\xFF" "b@x", "a_b_x"},         // an invalid byte counts as one character
  };
  for (const auto& c : cases) EXPECT_EQ(vaultEmailSlugR1C19(c.email), c.slug) << c.email;
  VaultEnv env;
  // Two spellings of one address must lead to one file, or a user who types a capital letter would
  // not find the vault again. The file name is the slug plus ".json".
  EXPECT_EQ(vaultPathR1C19(" Bob@X.org "), vaultPathR1C19("bob@x.org"));
  EXPECT_EQ(vaultPathR1C19("bob@x.org"), env.file("bob_x.org.json"));
}

// The steps walk down the fallbacks in order: the variable, then HOME, then a relative directory.
// They change the process environment, which the other tests in this binary share, so the closing
// lines put it back.
TEST(VaultDir, EnvironmentTakenLiterallyElseHome) {
  ::setenv("KWO_COMPANION_VAULT_DIR", "  ~/$HOME/v  ", 1);
  // Surrounding blanks are cut, but "~" and "$HOME" stay as plain characters, since no shell
  // expands them here.
  EXPECT_EQ(companionVaultDirR1C19(), "~/$HOME/v");
  ::setenv("KWO_COMPANION_VAULT_DIR", "  ", 1);
  const char* home = std::getenv("HOME");
  // The value is copied because the pointer from getenv may no longer be valid once setenv changes
  // the same variable.
  const std::string saved = home ? home : "";
  ::setenv("HOME", "/h", 1);
  // A variable holding just blanks counts as not set, so the path is built from HOME.
  EXPECT_EQ(companionVaultDirR1C19(), "/h/.kwo/companion-vault");
  ::unsetenv("HOME");
  // With neither variable the result is relative, so it depends on the working directory of the
  // process.
  EXPECT_EQ(companionVaultDirR1C19(), ".kwo-companion-vault");
  ::setenv("HOME", saved.c_str(), 1);
  ::unsetenv("KWO_COMPANION_VAULT_DIR");
}

TEST(VaultKey, KnownAnswerWithFixedSalt) {
  // Computed with an independent PBKDF2-HMAC-SHA256 at 210,000 iterations.
  Bytes salt(16);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = uint8_t(i);
  // The 64 hex digits are a 32-byte key. This pins the hash, the iteration count and the salt
  // handling together: if one of them changed, the verifiers already stored in vault files would
  // stop matching their passwords.
  EXPECT_EQ(HexEncode(deriveVaultKeyR1C19("correct horse battery", salt)),
            "770db2b558e8154abb8b8acab2fcd51a5957e86d5a125661ff8baeb5ece8c1eb");
  // The password is used as received: surrounding blanks change the key.
  EXPECT_NE(deriveVaultKeyR1C19(" correct horse battery", salt), deriveVaultKeyR1C19("correct horse battery", salt));
}

// Builds a vault record in memory the way a registration would leave it, without writing a file.
// The verifier comes from the key derived with the same salt that is stored beside it, so
// verifyVaultPasswordR1C19 can repeat the derivation from the record and the password. Callers
// that need the key itself pass keyOut.
clientVaultFileR1C19 registered(std::string_view email, std::string_view password, Bytes* keyOut = nullptr) {
  clientVaultFileR1C19 v;
  v.email = std::string(email);
  v.network = "mainnet";
  // Sixteen equal bytes instead of random ones, so the derived key is the same on every run.
  Bytes salt(16, 7);
  v.salt_b64 = Base64Encode(salt);
  Bytes key = deriveVaultKeyR1C19(password, salt);
  v.verifier_b64 = Base64Encode(vaultVerifierR1C19(key, email));
  v.created_at = "2026-12-14T08:00:00Z";
  v.version = "r1c19-wallet-vault-onboarding-v1";
  v.marker = "KWO_R1C19_WALLET_VAULT_ONBOARDING=1";
  if (keyOut) *keyOut = key;
  return v;
}

TEST(VaultPassword, VerifierRules) {
  Bytes key;
  clientVaultFileR1C19 v = registered("Ann@X.org", "password-1", &key);
  auto good = verifyVaultPasswordR1C19(v, "password-1");
  ASSERT_TRUE(good.has_value());
  // Success hands back the derived key, not just a yes, so a caller need not run the slow
  // derivation a second time.
  EXPECT_EQ(*good, key);
  // The verifier binds the normalised e-mail.
  EXPECT_EQ(vaultVerifierR1C19(key, " ann@x.ORG "), vaultVerifierR1C19(key, "Ann@X.org"));

  auto wrong = verifyVaultPasswordR1C19(v, "password-2");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "invalid vault password");

  // A verifier one byte short never matches, even when it is a prefix of the right one.
  clientVaultFileR1C19 shorter = v;
  // Cutting the last byte of the real verifier gives a value that agrees in every byte it has, so
  // a comparison bounded by the shorter length would accept it.
  Bytes ver = *Base64Decode(v.verifier_b64);
  ver.pop_back();
  shorter.verifier_b64 = Base64Encode(ver);
  EXPECT_TRUE(verifyVaultPasswordR1C19(shorter, "password-1").error().Is(ErrInvalidVaultPassword));

  clientVaultFileR1C19 badSalt = v;
  badSalt.salt_b64 = "***";
  // A salt that cannot be decoded is reported as a Base64 error and not as a wrong password, which
  // keeps a damaged file apart from a typing mistake.
  EXPECT_TRUE(verifyVaultPasswordR1C19(badSalt, "password-1").error().Is(ErrBase64));
}

// Sealing returns a pair, the nonce first and the ciphertext second, both in Base64. Opening needs
// the same key, the same nonce and the same label; the test changes one of them at a time.
TEST(VaultSeal, FreshNoncesAndBoundLabels) {
  Bytes key(32, 3);
  auto a = encryptMnemonicR1C19(key, "  alpha beta  ");
  auto b = encryptMnemonicR1C19(key, "alpha beta");
  ASSERT_TRUE(a && b);
  // Both calls seal the same text under the same key, because the blanks are trimmed first. The
  // results still differ, since a new nonce is drawn per call; repeating a nonce under one key
  // would break the protection.
  EXPECT_NE(a->first, b->first);
  EXPECT_NE(a->second, b->second);
  EXPECT_EQ(Base64Decode(a->first)->size(), 12u);
  // Blanks around the stored nonce are tolerated, and the phrase comes back in its trimmed form.
  EXPECT_EQ(*decryptMnemonicR1C19I(key, " " + a->first + " ", a->second), "alpha beta");
  // Another wallet's nonce, another key, or the TOTP label: authentication fails.
  EXPECT_TRUE(decryptMnemonicR1C19I(key, b->first, a->second).error().Is(ErrVaultOpen));
  EXPECT_TRUE(decryptMnemonicR1C19I(Bytes(32, 4), a->first, a->second).error().Is(ErrVaultOpen));
  EXPECT_TRUE(openVaultSecret(key, a->first, a->second, kVaultTOTPAD).error().Is(ErrVaultOpen));
  // Eight bytes decode well but are not the twelve a nonce needs. The length has its own error, so
  // it can be told from a failed authentication.
  EXPECT_TRUE(decryptMnemonicR1C19I(key, Base64Encode(Bytes(8)), a->second).error().Is(ErrVaultNonce));

  // The TOTP secret: sealed members first, the earlier plain member otherwise.
  clientVaultFileR1C19 v;
  v.totp_secret_b32 = "JBFHX9CSUMMI2IFV";
  EXPECT_EQ(*vaultTOTPSecret(v, key), "JBFHX9CSUMMI2IFV");
  auto sealed = sealVaultSecret(key, "ABCDEFGH", kVaultTOTPAD);
  v.totp_nonce_b64 = sealed->first;
  v.totp_secret_enc_b64 = sealed->second;
  // The plain member is still set to the older value here, so this result shows that the sealed
  // pair takes precedence.
  EXPECT_EQ(*vaultTOTPSecret(v, key), "ABCDEFGH");
}

// Fills the members these tests do not vary with one-letter placeholders. The layout test below
// relies on the "n" to recognise the wallet's nonce in the file text.
clientVaultWalletR1C19 wallet(std::string id, std::string label, std::string address) {
  return {.id = std::move(id), .label = std::move(label), .address = std::move(address), .nonce_b64 = "n",
          .mnemonic_enc_b64 = "m", .created_at = "t", .version = "v"};
}

TEST(VaultWallets, Housekeeping) {
  clientVaultFileR1C19 v;
  v.wallets = {wallet("", "", "kwoA"), wallet("x", "dup", "kwoA "), wallet("", "", "  "), wallet("", "mine", "kwoB")};
  auto ws = normalizeVaultWalletsR1C19I(v);
  // Four entries go in and two come out: "kwoA " equals "kwoA" once trimmed, so the first one wins
  // and the entry with id "x" is dropped, and the blank address goes too.
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].id, "wallet-1");
  EXPECT_EQ(ws[0].label, "錢包 1");
  // Missing ids are numbered by position among the kept wallets, so the fourth entry becomes
  // "wallet-2" and not "wallet-4".
  EXPECT_EQ(ws[1].id, "wallet-2");
  EXPECT_EQ(ws[1].label, "mine");
  // The call also writes to the record it is given: the single-wallet address now mirrors the
  // first kept wallet.
  EXPECT_EQ(v.address, "kwoA");
  EXPECT_EQ(vaultAddressesR1C19I(v), (std::vector<std::string>{"kwoA", "kwoB"}));

  // Only the single-wallet members: one promoted wallet.
  clientVaultFileR1C19 old;
  old.address = " kwoOld ";
  old.nonce_b64 = "N";
  old.mnemonic_enc_b64 = "M";
  old.created_at = "c";
  old.version = "r1c19-wallet-vault-onboarding-v1";
  ws = normalizeVaultWalletsR1C19I(old);
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0], (clientVaultWalletR1C19{.id = "wallet-archived", .label = "舊版錢包 1", .address = "kwoOld",
                                           .nonce_b64 = "N", .mnemonic_enc_b64 = "M", .created_at = "c",
                                           .version = "r1c19-wallet-vault-onboarding-v1"}));
  clientVaultFileR1C19 none;
  // With no wallets and no single-wallet members nothing is promoted, so an empty record does not
  // gain a blank wallet.
  EXPECT_TRUE(vaultAddressesR1C19I(none).empty());

  // Updating an address with an empty label relabels it with the count plus one.
  addOrUpdateVaultWalletR1C19I(v, "", " kwoB", "n2", "m2");
  // " kwoB" matches the stored address after trimming, so the entry is updated in place and keeps
  // its id.
  ASSERT_EQ(v.wallets.size(), 2u);
  // Two wallets plus one gives 3, although no wallet was added.
  EXPECT_EQ(v.wallets[1].label, "錢包 3");
  EXPECT_EQ(v.wallets[1].id, "wallet-2");
  EXPECT_EQ(v.wallets[1].version, "r1c19i-multi-wallet-vault-v1");
  // The single-wallet members follow the wallet that was just written, not the first in the list.
  EXPECT_EQ(v.address, "kwoB");
  EXPECT_EQ(v.nonce_b64, "n2");
  addOrUpdateVaultWalletR1C19I(v, " New ", "kwoC", "n3", "m3");
  ASSERT_EQ(v.wallets.size(), 3u);
  EXPECT_EQ(v.wallets[2].id, "wallet-3");
  EXPECT_EQ(v.wallets[2].label, "New");
}

TEST(VaultFile, LayoutModesAndReading) {
  VaultEnv env;
  clientVaultFileR1C19 v = registered("Ann@X.org", "password-1");
  v.wallets = {wallet("wallet-1", "", "kwoA")};
  ASSERT_TRUE(saveVaultR1C19(v).has_value());
  // The directory and the file are open to their owner alone, since the file holds the salt, the
  // verifier and the sealed secrets.
  EXPECT_EQ(VaultEnv::mode(env.dir()), 0700u);
  const std::string path = env.file("ann_x.org.json");
  EXPECT_EQ(VaultEnv::mode(path), 0600u);
  const std::string text = VaultEnv::read(path);
  EXPECT_NE(text.back(), '\n');
  // The first 24 bytes fix three things at once: the two-space indent, "email" as the first
  // member, and the address kept as the user wrote it, unlike the file name.
  EXPECT_EQ(text.substr(0, 24), "{\n  \"email\": \"Ann@X.org\"");
  // Member order, and empty members left out ("label" of the wallet, the single-wallet members).
  const auto at = [&](std::string_view m) { return text.find("\"" + std::string(m) + "\""); };
  EXPECT_LT(at("network"), at("salt_b64"));
  EXPECT_LT(at("salt_b64"), at("wallets"));
  EXPECT_LT(at("wallets"), at("verifier_b64"));
  EXPECT_LT(at("totp_enabled"), at("marker"));
  EXPECT_EQ(at("label"), std::string::npos);
  // The first "nonce_b64" in the text is the one inside the wallet, as its value "n" shows.
  EXPECT_EQ(at("nonce_b64"), text.find("\"nonce_b64\": \"n\""));
  EXPECT_EQ(at("totp_secret_b32"), std::string::npos);

  auto back = loadVaultR1C19(" ann@x.org");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);

  // Unknown members are ignored; the earlier TOTP member is read.
  std::string withExtra = text;
  // Position 1 is just after the opening brace. The inserted text ends in a comma, so the original
  // members follow it as valid JSON.
  withExtra.insert(1, "\n  \"future\": {\"a\": [1]},\n  \"totp_secret_b32\": \"JBSWY3DP\",");
  auto parsed = parseVaultFile(withExtra);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->totp_secret_b32, "JBSWY3DP");
  EXPECT_EQ(parsed->email, "Ann@X.org");

  auto missing = loadVaultR1C19("nobody@x.org");
  ASSERT_FALSE(missing.has_value());
  // The error names the file that was looked for, which tells a user which address or directory
  // was wrong.
  EXPECT_NE(missing.error().message().find(env.file("nobody_x.org.json")), std::string::npos);

  writeActiveVaultR1C19("  Ann@X.org \n");
  // The address is trimmed but its capitals stay; lower-casing belongs to the slug.
  EXPECT_EQ(VaultEnv::read(env.file("active-vault.txt")), "Ann@X.org");
  EXPECT_EQ(VaultEnv::mode(env.file("active-vault.txt")), 0600u);
  EXPECT_EQ(readActiveVaultEmail(), "Ann@X.org");
}

TEST(UnlockedKeys, IdleExpiryAndCopies) {
  // A clock moved by hand lets the idle limit be tested to the minute without waiting. Its
  // starting point is arbitrary.
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::hours(500000)));
  clientScannerServer s("mainnet", clock);
  const Bytes key(32, 9);
  s.rememberUnlockedVaultKeyR1C19I(" Ann@X.org", key);
  s.rememberUnlockedVaultKeyR1C19I("empty@x.org", Bytes{});
  // An empty key is not kept, so a lookup cannot answer with a key of no bytes.
  EXPECT_FALSE(s.unlockedVaultKeyR1C19I("empty@x.org").has_value());
  clock.Advance(std::chrono::minutes(19));
  auto got = s.unlockedVaultKeyR1C19I("ann@x.org");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, key);
  (*got)[0] ^= 1;  // a copy: the cache keeps its own
  clock.Advance(std::chrono::minutes(19));
  // This is 38 minutes after the key was stored, yet it is found: the lookup at minute 19
  // restarted the idle time. The value is also unchanged by the flipped bit above.
  EXPECT_EQ(s.unlockedVaultKeyR1C19I("ANN@x.org"), key);
  clock.Advance(std::chrono::minutes(20));
  // Exactly 20 minutes without use is already too long; the limit itself counts as expired.
  EXPECT_FALSE(s.unlockedVaultKeyR1C19I("ann@x.org").has_value());

  s.rememberUnlockedVaultKeyR1C19I("b@x.org", key);
  // Forgetting normalises the address as remembering does. Otherwise a logout under another
  // spelling would leave the key in memory.
  s.forgetUnlockedVaultKeyR1Z3(" B@X.ORG ");
  EXPECT_FALSE(s.unlockedVaultKeyR1C19I("b@x.org").has_value());
}

}  // namespace
}  // namespace kwo::companion
