// The vault through a real `kwo client-scannerd` process with its own vault directory: the page's
// whole flow, then what is left on disk and in the companion's log.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "base/hex.h"
#include "companion/client_config.h"
#include "companion/support/companion_process.h"
#include "companion/vault_env.h"
#include "companion/vault_store.h"
#include "params/params.h"
#include "product/support/chain_capture.h"
#include "product/support/http_call.h"

namespace kwo::companion {
namespace {

using nlohmann::json;
using product::testing::HttpCall;
using product::testing::HttpReply;

// The vault directory does not exist before the first save, so its mode is the companion's own.
struct VaultCompanion : testing::CompanionProcess {
  explicit VaultCompanion(const std::string& vaultDir)
      : CompanionProcess({}, {{"KWO_COMPANION_VAULT_DIR", vaultDir}}) {}
  HttpReply post(const std::string& path, const json& body) const {
    return HttpCall("POST", URL(path), {{"Content-Type", "application/json"}}, body.dump());
  }
  HttpReply postRaw(const std::string& path, const std::string& body) const { return HttpCall("POST", URL(path), {}, body); }
};

// Every run of three consecutive words of a mnemonic, as the page or a log would spell them.
std::vector<std::string> wordRuns(const std::string& mnemonic) {
  const auto w = mnemonicWords(mnemonic);
  std::vector<std::string> runs;
  for (size_t i = 0; i + 2 < w.size(); ++i) runs.push_back(w[i] + " " + w[i + 1] + " " + w[i + 2]);
  return runs;
}

TEST(VaultProcess, PageFlowLeavesNoSecretBehind) {
  const auto& chain = product::testing::CaptureSharedChain();
  ASSERT_FALSE(chain.walletA.Mnemonic.empty());
  testing::VaultEnv env;
  VaultCompanion c(env.dir());
  ASSERT_TRUE(c.WaitReady());
  const std::string email = "Flow@Example.org", password = "flow-pass-1";
  // Wallet A of the shared chain, its words spread over a line break as a page may send them.
  std::string imported = chain.walletA.Mnemonic;
  imported[imported.find(' ')] = '\n';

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
  EXPECT_EQ(imp.JSON()["address"], chain.walletA.Address);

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
  EXPECT_NE(c.post("/v1/wallet/scan-balance", json{{"outputs", json::array()}}).status, 401);

  // On disk: a private directory of private files, and no secret in them or in the log.
  EXPECT_EQ(testing::VaultEnv::mode(env.dir()), 0700u);
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(env.dir())) {
    files[e.path().filename()] = testing::VaultEnv::read(e.path());
    EXPECT_EQ(testing::VaultEnv::mode(e.path()), 0600u) << e.path();
  }
  EXPECT_EQ(files.size(), 2u);
  auto vault = parseVaultFile(files.at("flow_example.org.json"));
  ASSERT_TRUE(vault.has_value());
  const Bytes key = deriveVaultKeyR1C19(password, *Base64Decode(vault->salt_b64));
  std::vector<std::string> secrets = {password, HexEncode(key), Base64Encode(key)};
  for (const auto& m : {imported, fresh})
    for (auto& r : wordRuns(m)) secrets.push_back(r);
  std::string log = c.Output();
  for (const auto& s : secrets) {
    EXPECT_EQ(log.find(s), std::string::npos) << "log holds a secret";
    for (const auto& [name, bytes] : files) EXPECT_EQ(bytes.find(s), std::string::npos) << name << " holds a secret";
  }
}

}  // namespace
}  // namespace kwo::companion
