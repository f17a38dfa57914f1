// The vault through a real `kwo client-scannerd` process with its own vault directory: the page's
// whole flow, then what is left on disk and in the companion's log.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "base/hex.h"
#include "companion/client_config.h"
#include "companion/vault_env.h"
#include "companion/vault_store.h"
#include "params/params.h"
#include "product/support/http_call.h"
#include "product/support/kwo_process.h"
#include "wallet/ringwallet.h"

namespace kwo::companion {
namespace {

using nlohmann::json;
using product::testing::FreeLoopbackPort;
using product::testing::HttpCall;
using product::testing::HttpReply;
using product::testing::KwoProcess;

// Stops at the scheme because the address printed after it changes with the port picked for each
// run.
constexpr const char* kReady = "KWO browser-local scanner/signer companion listening on http://";

// The constructor picks the port and starts the process at once, but requests have to wait until
// WaitReady has succeeded. The vault directory comes from the test, so the test can read the same
// files the process writes.
struct VaultCompanion : KwoProcess {
  explicit VaultCompanion(const std::string& vaultDir) : KwoProcess("client-scannerd", kReady) {
    addr = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    Start({"-listen", addr}, {{"KWO_COMPANION_VAULT_DIR", vaultDir}});
  }
  HttpReply post(const std::string& path, const json& body) const {
    return HttpCall("POST", "http://" + addr + path, {{"Content-Type", "application/json"}}, body.dump());
  }
  // Sends the body as it stands with no Content-Type header; the lock route is called this way
  // with nothing in it.
  HttpReply postRaw(const std::string& path, const std::string& body) const {
    return HttpCall("POST", "http://" + addr + path, {}, body);
  }
  std::string addr;
};

// Every run of three consecutive words of a mnemonic, as the page or a log would spell them.
std::vector<std::string> wordRuns(const std::string& mnemonic) {
  const auto w = mnemonicWords(mnemonic);
  std::vector<std::string> runs;
  // The bound is i + 2 < size() and not i < size() - 2, which would wrap round for fewer than two
  // words. A list of 24 words gives 22 runs.
  for (size_t i = 0; i + 2 < w.size(); ++i) runs.push_back(w[i] + " " + w[i + 1] + " " + w[i + 2]);
  return runs;
}

// One long session in which each step builds on the state before it: the import fills the vault
// the login opened, and the search for secrets at the end covers everything the earlier requests
// wrote.
TEST(VaultProcess, PageFlowLeavesNoSecretBehind) {
  testing::VaultEnv env;
  VaultCompanion c(env.dir());
  ASSERT_TRUE(c.WaitReady());
  const std::string email = "Flow@Example.org", password = "flow-pass-1";
  const params::ChainParams p = params::Active("mainnet");
  const std::string imported = wallet::GenerateRingWalletConfig(&p)->Mnemonic;

  // An empty password_confirm counts as not given, so it is not compared with the password.
  auto reg = c.post("/v1/vault/register", json{{"email", email}, {"password", password}, {"password_confirm", ""}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(reg.JSON()["addresses"], json::array());
  auto login = c.post("/v1/vault/login", json{{"email", email}, {"password", password}});
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(login.JSON()["wallet_count"], 0);
  EXPECT_EQ(login.JSON()["totp_enabled"], false);

  auto imp = c.post("/v1/vault/import-mnemonic", json{{"email", email}, {"password", password}, {"mnemonic", imported}});
  ASSERT_EQ(imp.status, 200) << imp.body;
  EXPECT_EQ(imp.JSON()["address_class"], "xolun-v3-mlkem");
  EXPECT_FALSE(imp.JSON().contains("email"));
  // The expected address is derived here from the same words, not taken from an earlier answer.
  EXPECT_EQ(imp.JSON()["address"], deriveClientConfig("mainnet", imported)->Address);

  // No email is sent here or to show-mnemonic; both act on the vault made active by the requests
  // above. The imported wallet came first, so this one is wallet-2.
  auto created = c.post("/v1/vault/create-wallet", json{{"password", password}, {"label", "savings"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string fresh = created.JSON()["mnemonic"];
  EXPECT_EQ(created.JSON()["mnemonic_words"].size(), 24u);
  EXPECT_EQ(created.JSON()["wallet_count"], 2);
  // The filter keeps the vault-named member and turns its value into the release identifier.
  EXPECT_EQ(created.JSON()["mnemonic_onetime_display_marker"], "kwoR1-solvane-halvern-xolun");

  auto shown = c.post("/v1/vault/show-mnemonic", json{{"password", password}, {"address", created.JSON()["address"]}});
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.JSON()["mnemonic"], fresh);
  EXPECT_EQ(shown.JSON()["wallet_id"], "wallet-2");
  EXPECT_EQ(shown.JSON()["label"], "savings");

  EXPECT_EQ(c.postRaw("/v1/vault/lock", "").status, 200);
  auto locked = c.post("/v1/wallet/scan-balance", json{{"outputs", json::array()}});
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.JSON(),
            (json{{"error", "vault password not unlocked in local companion memory; login again before balance scan"}}));
  ASSERT_EQ(c.post("/v1/vault/login", json{{"email", email}, {"password", password}}).status, 200);
  // Any status but 401 will do: the point is that login lifted the lock, not what an empty scan
  // answers.
  EXPECT_NE(c.post("/v1/wallet/scan-balance", json{{"outputs", json::array()}}).status, 401);

  // On disk: a private directory of private files, and no secret in them or in the log.
  EXPECT_EQ(testing::VaultEnv::mode(env.dir()), 0700u);
  const auto files = env.snapshot();
  EXPECT_EQ(files.size(), 2u);
  for (const auto& [name, bytes] : files) EXPECT_EQ(testing::VaultEnv::mode(env.file(name)), 0600u) << name;
  auto vault = parseVaultFile(files.at("flow_example.org.json"));
  ASSERT_TRUE(vault.has_value());
  // The key is worked out again from the password and the salt stored in the file, so the search
  // below looks for the real key of this vault.
  const Bytes key = deriveVaultKeyR1C19(password, *Base64Decode(vault->salt_b64));
  std::vector<std::string> secrets = {password, HexEncode(key), Base64Encode(key)};
  // Two mnemonics of 24 words add 22 runs each, which with the password and the two spellings of
  // the key makes 47 strings to look for.
  for (const auto& m : {imported, fresh})
    for (auto& r : wordRuns(m)) secrets.push_back(r);
  // Taken after the last request, so that the log covers the whole session.
  std::string log = c.Output();
  for (const auto& s : secrets) {
    EXPECT_EQ(log.find(s), std::string::npos) << "log holds a secret";
    for (const auto& [name, bytes] : files) EXPECT_EQ(bytes.find(s), std::string::npos) << name << " holds a secret";
  }
}

}  // namespace
}  // namespace kwo::companion
