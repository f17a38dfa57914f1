// Multi-chain accounts, the vault export and the encrypted import through real `kwo
// client-scannerd` processes on loopback. Every refused request is checked to leave the vault
// directory byte for byte as it was.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/base64.h"
#include "companion/support/companion_process.h"
#include "companion/vault_env.h"
#include "companion/vault_store.h"
#include "params/params.h"
#include "product/support/http_call.h"
#include "wallet/ringwallet.h"

namespace kwo::companion {
namespace {

using Json = nlohmann::json;
using product::testing::HttpCall;
using product::testing::HttpReply;

// A widely published BIP-39 test phrase. Its derived addresses are fixed, so the tests can compare
// them with constants.
constexpr const char* kAbandonAbout =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// The capitals matter: replies return the address as it was typed, while the file is found through
// its slug.
constexpr const char* kEmail = "Multi@Example.org";
constexpr const char* kPassword = "multi-pass-1";

// One real server process bound to one vault directory. The test reads that same directory through
// its VaultEnv, and two such pairs stand for two computers that share nothing but the exported
// bundle.
struct Machine : testing::CompanionProcess {
  explicit Machine(const std::string& vaultDir) : CompanionProcess({}, {{"KWO_COMPANION_VAULT_DIR", vaultDir}}) {}
  HttpReply post(const std::string& path, const Json& body) const { return postRaw(path, body.dump()); }
  HttpReply postRaw(const std::string& path, const std::string& body) const {
    return HttpCall("POST", URL(path), {{"Content-Type", "application/json"}}, body);
  }
  HttpReply get(const std::string& path) const { return HttpCall("GET", URL(path)); }
  // Leaves the new vault active, so later requests may omit the e-mail. A failed ASSERT here ends
  // this helper but not the calling test.
  void registerVault(const std::string& email, const std::string& password) const {
    auto r = post("/v1/vault/register", Json{{"email", email}, {"password", password}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

std::string ringMnemonic() {
  const params::ChainParams p = params::Active("mainnet");
  return wallet::GenerateRingWalletConfig(&p)->Mnemonic;
}

// Returns the stored text byte for byte, so callers can search it for leaked words or parse it as
// a record.
std::string vaultFile(const testing::VaultEnv& env, const std::string& email) {
  return testing::VaultEnv::read(env.file(vaultEmailSlugR1C19(email) + ".json"));
}

TEST(MultiChainRoutes, ImportListsAndRefreshesAccounts) {
  testing::VaultEnv env;
  Machine c(env.dir());
  // The server starts as a separate process, so no request may be sent before it reports ready.
  ASSERT_TRUE(c.WaitReady());
  EXPECT_EQ(c.get("/v1/vault/multichain/accounts").JSON()["error"], "no active vault");
  c.registerVault(kEmail, kPassword);

  auto none = c.get("/v1/vault/multichain/accounts");
  ASSERT_EQ(none.status, 200) << none.body;
  // A vault without accounts answers null here, not an empty array; a client has to accept both
  // forms.
  EXPECT_TRUE(none.JSON()["multichain_accounts"].is_null());
  EXPECT_EQ(none.JSON()["count"], 0);

  // "all" stands for five chains in a fixed order, numbered mc-1 to mc-5. The empty label makes
  // each account take its chain's name in capitals plus " account".
  auto imp = c.post("/v1/vault/multichain/import",
                    Json{{"password", kPassword}, {"chain", "all"}, {"mnemonic", kAbandonAbout}, {"label", ""}});
  ASSERT_EQ(imp.status, 200) << imp.body;
  const Json accounts = imp.JSON()["multichain_accounts"];
  // The sizes are asserted because the loop below indexes both arrays up to 4.
  ASSERT_EQ(accounts.size(), 5u);
  ASSERT_EQ(imp.JSON()["imported"].size(), 5u);
  const char* chains[] = {"evm", "hyperliquid", "tron", "btc", "solana"};
  const char* labels[] = {"EVM account", "HYPERLIQUID account", "TRON account", "BTC account", "SOLANA account"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(accounts[i]["id"], "mc-" + std::to_string(i + 1));
    EXPECT_EQ(accounts[i]["chain"], chains[i]);
    EXPECT_EQ(accounts[i]["label"], labels[i]);
    EXPECT_EQ(accounts[i]["word_count"], 12);
    EXPECT_EQ(accounts[i]["nonce_b64"], accounts[0]["nonce_b64"]) << "one sealing per request";
    EXPECT_EQ(accounts[i]["mnemonic_enc_b64"], accounts[0]["mnemonic_enc_b64"]);
    EXPECT_EQ(accounts[i]["address"], imp.JSON()["imported"][i]["address"]);
  }
  // Indexes 0, 3 and 4 are evm, btc and solana in the order of chains[]. These constants pin the
  // derivation: a changed path or address form would show here even if the rest of the answer
  // stayed consistent.
  EXPECT_EQ(accounts[0]["address"], "0x9858EfFD232B4033E47d90003D41EC34EcaEda94");
  EXPECT_EQ(accounts[3]["address"], "bc1p5cyxnuxmeuwuvkwfem96lqzszd02n6xdcjrs20cac6yqjjwudpxqkedrcr");
  EXPECT_EQ(accounts[4]["address"], "HAgk14JpMQLgt6rVgv7cBQFJWFto5Dqxi472uT3DKpqk");
  const std::string stored = vaultFile(env, kEmail);
  EXPECT_EQ(stored.find("abandon"), std::string::npos) << "the words are stored sealed only";
  EXPECT_NE(stored.find("\"version\": \"r1c2e-multichain-vault-export-v1\""), std::string::npos);

  // The same words for "evm" again refresh mc-1 in place; capitals and blanks change nothing.
  std::string shouted = "  ABANDON  " + std::string(kAbandonAbout).substr(8);
  // " Ethereum " is trimmed, lowered and taken as "evm". The phrase is normalised before
  // derivation, so it yields the same address and therefore matches the account already stored.
  auto again = c.post("/v1/vault/multichain/import", Json{{"email", kEmail}, {"password", kPassword}, {"chain", " Ethereum "},
                                                          {"mnemonic", shouted}, {"label", " savings "}});
  ASSERT_EQ(again.status, 200) << again.body;
  const Json after = again.JSON()["multichain_accounts"];
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0]["id"], "mc-1");
  EXPECT_EQ(after[0]["created_at"], accounts[0]["created_at"]);
  EXPECT_EQ(after[0]["label"], "savings");
  // The refreshed account is sealed anew and gets its own nonce, while its id and creation time
  // stay. The other four keep the sealing they shared, which the comparison of mc-2 below
  // confirms.
  EXPECT_NE(after[0]["nonce_b64"], accounts[0]["nonce_b64"]);
  EXPECT_EQ(after[1], accounts[1]);

  // Another passphrase is another account.
  auto other = c.post("/v1/vault/multichain/import",
                      Json{{"password", kPassword}, {"chain", "evm"}, {"mnemonic", kAbandonAbout}, {"passphrase", "TREZOR"}});
  ASSERT_EQ(other.status, 200) << other.body;
  // A passphrase changes the seed and so the address. No stored account matches, and a sixth is
  // appended after the five.
  EXPECT_EQ(other.JSON()["multichain_accounts"][5]["id"], "mc-6");
  EXPECT_EQ(other.JSON()["multichain_accounts"][5]["address"], "0x9c32F71D4DB8Fb9e1A58B0a80dF79935e7256FA6");

  auto listed = c.get("/v1/vault/multichain/accounts");
  EXPECT_EQ(listed.JSON()["count"], 6);
  EXPECT_EQ(listed.JSON()["multichain_accounts"], other.JSON()["multichain_accounts"]);
}

TEST(MultiChainRoutes, RefusedImportsChangeNoFile) {
  testing::VaultEnv env;
  Machine c(env.dir());
  ASSERT_TRUE(c.WaitReady());
  c.registerVault(kEmail, kPassword);
  const std::string thirteen = std::string(kAbandonAbout) + " about";
  // The chain name is lowered and loses its hyphen before the lookup, hence "dogecoin" in the
  // error for "Doge-Coin". A blank password counts as missing and gives 400, unlike a wrong one
  // with 401. For "kwo" twelve words are too few although other chains take them. An empty error
  // text means that just the status is checked.
  struct Case {
    Json body;
    long status;
    std::string error;
  } cases[] = {
      {{{"password", kPassword}, {"chain", "all"}, {"mnemonic", thirteen}}, 400,
       "expected a 12-word or 24-word mnemonic, got 13 words"},
      {{{"password", kPassword}, {"chain", "Doge-Coin"}, {"mnemonic", kAbandonAbout}}, 400, "unsupported chain \"dogecoin\""},
      {{{"password", kPassword}, {"chain", ""}, {"mnemonic", kAbandonAbout}}, 400, "unsupported chain \"\""},
      {{{"password", kPassword}, {"chain", "kwo"}, {"mnemonic", kAbandonAbout}}, 400, "wallet mnemonic requires 24 words"},
      {{{"password", "wrong-pass"}, {"chain", "evm"}, {"mnemonic", kAbandonAbout}}, 401, "invalid vault password"},
      {{{"password", "  "}, {"chain", "evm"}, {"mnemonic", kAbandonAbout}}, 400,
       "active vault email and password are required"},
      {{{"email", "nobody@example.org"}, {"password", kPassword}, {"chain", "evm"}, {"mnemonic", kAbandonAbout}}, 404, ""},
  };
  const auto before = env.snapshot();
  for (const auto& k : cases) {
    auto r = c.post("/v1/vault/multichain/import", k.body);
    EXPECT_EQ(r.status, k.status) << k.body.dump() << " " << r.body;
    if (!k.error.empty()) {
      EXPECT_EQ(r.JSON()["error"], k.error) << k.body.dump();
    }
    // Compared inside the loop, so that a failure names the request that wrote.
    EXPECT_EQ(env.snapshot(), before) << k.body.dump();
  }
  auto badCreate = c.post("/v1/vault/multichain/create", Json{{"password", kPassword}, {"chain", "doge"}});
  EXPECT_EQ(badCreate.status, 400);
  EXPECT_EQ(badCreate.JSON()["error"], "unsupported chain \"doge\"");
  EXPECT_EQ(env.snapshot(), before);
}

TEST(MultiChainRoutes, CreateShowsTwentyFourWordsOnceAndStoresFiveAccounts) {
  testing::VaultEnv env;
  Machine c(env.dir());
  ASSERT_TRUE(c.WaitReady());
  c.registerVault(kEmail, kPassword);
  auto r = c.post("/v1/vault/multichain/create", Json{{"password", kPassword}, {"label", "fresh"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.JSON();
  // The request named no chain, and creation then takes "all". An import with an empty chain name
  // is refused instead.
  EXPECT_EQ(j["chain"], "all");
  EXPECT_EQ(j["mnemonic_words"].size(), 24u);
  EXPECT_EQ(j["mnemonic_display_once"], true);
  ASSERT_EQ(j["multichain_accounts"].size(), 5u);
  for (const auto& a : j["multichain_accounts"]) {
    EXPECT_EQ(a["word_count"], 24);
    EXPECT_EQ(a["label"], "fresh");
    EXPECT_EQ(a["nonce_b64"], j["multichain_accounts"][0]["nonce_b64"]);
  }
  // The new words are accounts only, never a ring wallet, and are stored sealed.
  const auto v = parseVaultFile(vaultFile(env, kEmail));
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->wallets.empty());
  EXPECT_EQ(v->version, "r1c2u-actionable-multichain-addressbook-v1");
  // The search below takes the words up to the first blank at index 10 or later, which is at least
  // two words. A single short one could occur in the file by chance: "act" is already part of
  // "actionable" in the version text.
  const std::string words = j["mnemonic"];
  EXPECT_EQ(vaultFile(env, kEmail).find(words.substr(0, words.find(' ', 10))), std::string::npos);

  // The words made here number 24, which meets the length rule that refuses a twelve-word import
  // for "kwo".
  auto kwo = c.post("/v1/vault/multichain/create", Json{{"password", kPassword}, {"chain", "xolun"}});
  ASSERT_EQ(kwo.status, 200) << kwo.body;
  EXPECT_EQ(kwo.JSON()["created"][0]["derivation_path"], "KWO native recovery");
  EXPECT_EQ(kwo.JSON()["multichain_accounts"][5]["id"], "mc-6");
}

// The export answer together with the vault file read straight after it, so the tests can check
// the bundle against the bytes on disk.
struct ExportedVault {
  Json bundle;
  std::string fileBytes;
};

// A vault on machine A with a ring wallet, five accounts and TOTP members, exported.
ExportedVault exportFrom(const testing::VaultEnv& env, const Machine& a) {
  a.registerVault(kEmail, kPassword);
  EXPECT_EQ(a.post("/v1/vault/import-mnemonic", Json{{"password", kPassword}, {"email", kEmail}, {"mnemonic", ringMnemonic()}})
                .status,
            200);
  EXPECT_EQ(a.post("/v1/vault/multichain/import", Json{{"password", kPassword}, {"chain", "all"}, {"mnemonic", kAbandonAbout}})
                .status,
            200);
  // The enrolment route is another's; its members are set in the file as it would leave them.
  auto v = parseVaultFile(vaultFile(env, kEmail));
  // EXPECT is used because this function returns a value. If parsing failed, the lines below would
  // still dereference the record.
  EXPECT_TRUE(v.has_value());
  v->totp_enabled = true;
  v->totp_nonce_b64 = "AAECAwQFBgcICQoL";
  v->totp_secret_enc_b64 = "c2GymKIfSRVllSEnk8RcihB7";
  // The test process saves this record itself, bypassing machine A, and the call names no
  // directory. Both callers create their second VaultEnv after this function has returned; keep
  // that order.
  EXPECT_TRUE(saveVaultR1C19(*v).has_value());
  auto r = a.post("/v1/vault/export", Json{{"password", kPassword}});
  EXPECT_EQ(r.status, 200) << r.body;
  return {r.JSON(), vaultFile(env, kEmail)};
}

TEST(MultiChainRoutes, ExportThenEncryptedImportRestoresTheVaultElsewhere) {
  testing::VaultEnv envA;
  Machine a(envA.dir());
  ASSERT_TRUE(a.WaitReady());
  const ExportedVault ex = exportFrom(envA, a);
  // The answer filter turns the release-named "schema" text into the release identifier; the
  // import never reads it.
  EXPECT_EQ(ex.bundle["kdf"], "PBKDF2-HMAC-SHA256 210000 iterations");
  EXPECT_EQ(ex.bundle["email_slug"], vaultEmailSlugR1C19(kEmail));
  EXPECT_EQ(ex.bundle["contains_plain_private_keys"], false);
  // The bytes are compared, not the parsed JSON, so even a change of spacing or member order in
  // the export would be noticed.
  const auto exportedBytes = Base64Decode(ex.bundle["vault_json_b64"].get<std::string>());
  ASSERT_TRUE(exportedBytes.has_value());
  EXPECT_EQ(std::string(exportedBytes->begin(), exportedBytes->end()), ex.fileBytes) << "the file exactly as stored";
  EXPECT_EQ(a.post("/v1/vault/export", Json{{"password", "wrong-pass"}}).status, 401);

  testing::VaultEnv envB;
  Machine b(envB.dir());
  ASSERT_TRUE(b.WaitReady());
  // Machine B holds no vault yet, so the password can be checked against the bundle's own record
  // alone. The refusal must leave the directory empty.
  auto wrong = b.post("/v1/vault/import-encrypted", Json{{"password", "wrong-pass"}, {"vault_json_b64", ex.bundle["vault_json_b64"]}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.JSON()["error"], "invalid vault password");
  EXPECT_TRUE(envB.snapshot().empty());

  // The whole export answer is sent back with the password added, so its further members must not
  // disturb the import. Blanks and line breaks around the base64 text are accepted.
  Json body = ex.bundle;
  body["password"] = kPassword;
  body["vault_json_b64"] = "\n " + body["vault_json_b64"].get<std::string>() + " \n";
  auto imp = b.post("/v1/vault/import-encrypted", body);
  ASSERT_EQ(imp.status, 200) << imp.body;
  EXPECT_EQ(imp.JSON()["email"], kEmail);
  EXPECT_EQ(imp.JSON()["wallet_count"], 1);
  EXPECT_EQ(imp.JSON()["multichain_count"], 5);

  auto original = parseVaultFile(ex.fileBytes);
  auto restored = parseVaultFile(vaultFile(envB, kEmail));
  ASSERT_TRUE(original.has_value() && restored.has_value());
  // Equal wallets and accounts, sealed texts included, show that the import carries them over as
  // they are. They still open on machine B because the salt and the password are the same.
  EXPECT_EQ(restored->wallets, original->wallets);
  EXPECT_EQ(restored->multichain_accounts, original->multichain_accounts);
  EXPECT_TRUE(restored->totp_enabled);
  EXPECT_EQ(restored->totp_nonce_b64, original->totp_nonce_b64);
  EXPECT_EQ(restored->totp_secret_enc_b64, original->totp_secret_enc_b64);
  EXPECT_EQ(restored->version, "r1c2e-multichain-vault-export-v1");
  EXPECT_EQ(restored->marker, "KWO_R1C2E_MULTICHAIN_VAULT_EXPORT=1");
  // Unlocked and active on the new machine.
  auto listed = b.get("/v1/vault/multichain/accounts");
  EXPECT_EQ(listed.JSON()["count"], 5);
  auto login = b.post("/v1/vault/login", Json{{"email", kEmail}, {"password", kPassword}});
  EXPECT_EQ(login.JSON()["totp_enabled"], true);
}

TEST(MultiChainRoutes, BadBundlesAreRefusedWithoutWriting) {
  testing::VaultEnv env;
  Machine b(env.dir());
  ASSERT_TRUE(b.WaitReady());
  // Gives the directory some content, so an unchanged snapshot also shows that an existing vault
  // survives bad bundles.
  b.registerVault("other@example.org", kPassword);
  const auto before = env.snapshot();
  const std::string noEmail = R"({"salt_b64":"AAAA","verifier_b64":"AAAA","wallets":[]})";
  // The cases fail at successive stages: base64 decoding, JSON parsing, the demand for an object,
  // and the demand for an e-mail. "[1,2]" is valid JSON and gets as far as the third.
  struct Case {
    std::string b64;
    std::string error;  // empty: the decoder's own text
  } cases[] = {
      {"not base64!", ""},
      {Base64Encode(AsBytes(std::string_view("this is no record"))), ""},
      {Base64Encode(AsBytes(std::string_view("[1,2]"))), "vault file is not a JSON object"},
      {Base64Encode(AsBytes(std::string_view(noEmail))), "vault email missing"},
      {"", ""},
  };
  for (const auto& k : cases) {
    auto r = b.post("/v1/vault/import-encrypted", Json{{"password", kPassword}, {"vault_json_b64", k.b64}});
    EXPECT_EQ(r.status, 400) << k.b64 << " " << r.body;
    if (!k.error.empty()) {
      EXPECT_EQ(r.JSON()["error"], k.error) << k.b64;
    }
    EXPECT_EQ(env.snapshot(), before) << k.b64;
  }
}

// A bundle names its own e-mail; it must not replace a vault of that e-mail kept here unless the
// request's password also opens that vault.
TEST(MultiChainRoutes, EncryptedImportReplacesAnExistingVaultOnlyForItsOwnPassword) {
  testing::VaultEnv envA;
  Machine a(envA.dir());
  ASSERT_TRUE(a.WaitReady());
  const ExportedVault ex = exportFrom(envA, a);
  // One request serves both machines below, so the different answers come solely from the vault
  // each already holds.
  const Json body{{"password", kPassword}, {"vault_json_b64", ex.bundle["vault_json_b64"]}};

  testing::VaultEnv envB;
  Machine b(envB.dir());
  ASSERT_TRUE(b.WaitReady());
  // The request's password opens the bundle but not this vault of the same e-mail, so the import
  // is refused with 401 and the local file stays.
  b.registerVault(kEmail, "someone-else-1");
  const auto before = envB.snapshot();
  auto refused = b.post("/v1/vault/import-encrypted", body);
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(refused.JSON()["error"], "invalid vault password");
  EXPECT_EQ(envB.snapshot(), before);

  testing::VaultEnv envC;
  Machine c(envC.dir());
  ASSERT_TRUE(c.WaitReady());
  c.registerVault(kEmail, kPassword);  // same password, its own salt
  auto replaced = c.post("/v1/vault/import-encrypted", body);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  auto restored = parseVaultFile(vaultFile(envC, kEmail));
  auto original = parseVaultFile(ex.fileBytes);
  ASSERT_TRUE(restored.has_value() && original.has_value());
  // The vault registered on machine C had a salt of its own. Finding the bundle's salt in its
  // place shows that the record was replaced as a whole; sealed texts kept under a different salt
  // could not be opened with the password.
  EXPECT_EQ(restored->salt_b64, original->salt_b64);
  EXPECT_EQ(restored->multichain_accounts, original->multichain_accounts);
}

}  // namespace
}  // namespace kwo::companion
