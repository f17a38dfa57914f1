// The vault through a real `kwo client-scannerd` process with its own vault directory: the page's
// whole flow, then what is left on disk and in the companion's log.
#include <gtest/gtest.h>

#include <cstdio>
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

using Json = nlohmann::json;
using product::testing::HttpCall;
using product::testing::HttpReply;

// The vault directory does not exist before the first save, so its mode is the companion's own.
struct VaultCompanion : testing::CompanionProcess {
  explicit VaultCompanion(const std::string& vaultDir)
      : CompanionProcess({}, {{"KWO_COMPANION_VAULT_DIR", vaultDir}}) {}
  HttpReply post(const std::string& path, const Json& body) const {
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

  auto reg = c.post("/v1/vault/register", Json{{"email", email}, {"password", password}, {"password_confirm", ""}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(reg.JSON()["addresses"], Json::array());
  auto login = c.post("/v1/vault/login", Json{{"email", email}, {"password", password}});
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(login.JSON()["wallet_count"], 0);
  EXPECT_EQ(login.JSON()["totp_enabled"], false);

  auto imp = c.post("/v1/vault/import-mnemonic", Json{{"email", email}, {"password", password}, {"mnemonic", imported}});
  ASSERT_EQ(imp.status, 200) << imp.body;
  EXPECT_EQ(imp.JSON()["address_class"], "xolun-v3-mlkem");
  EXPECT_FALSE(imp.JSON().contains("email"));
  EXPECT_EQ(imp.JSON()["address"], chain.walletA.Address);

  auto created = c.post("/v1/vault/create-wallet", Json{{"password", password}, {"label", "savings"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string fresh = created.JSON()["mnemonic"];
  EXPECT_EQ(created.JSON()["mnemonic_words"].size(), 24u);
  EXPECT_EQ(created.JSON()["wallet_count"], 2);
  // The filter keeps the vault-named member and turns its value into the release identifier.
  EXPECT_EQ(created.JSON()["mnemonic_onetime_display_marker"], "kwoR1-solvane-halvern-xolun");

  auto shown = c.post("/v1/vault/show-mnemonic", Json{{"password", password}, {"address", created.JSON()["address"]}});
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.JSON()["mnemonic"], fresh);
  EXPECT_EQ(shown.JSON()["wallet_id"], "wallet-2");
  EXPECT_EQ(shown.JSON()["label"], "savings");

  EXPECT_EQ(c.postRaw("/v1/vault/lock", "").status, 200);
  auto locked = c.post("/v1/wallet/scan-balance", Json{{"outputs", Json::array()}});
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.JSON(),
            (Json{{"error", "vault password not unlocked in local companion memory; login again before balance scan"}}));
  ASSERT_EQ(c.post("/v1/vault/login", Json{{"email", email}, {"password", password}}).status, 200);

  // The reference: the stateless scan of the same feed with A's own words.
  const Json feed{{"outputs", chain.records}, {"total_outs", chain.records.size()}, {"tip_height", chain.tipHeight()}};
  Json plain = feed;
  plain["mnemonic"] = chain.walletA.Mnemonic;
  auto ref = c.post("/scan-outputs", plain);
  ASSERT_EQ(ref.status, 200) << ref.body;
  const Json spendable = ref.JSON()["proof_spendable_outputs_detail"];
  ASSERT_GE(spendable.size(), 3u);
  // Two of A's outputs as spent, named out of order and one twice.
  const uint64_t lo = spendable.front()["gidx"], hi = spendable.back()["gidx"];
  Json body = feed;
  body["excluded_gidxs"] = Json::array({hi, lo, hi});
  auto bal = c.post("/v1/wallet/scan-balance", body);
  ASSERT_EQ(bal.status, 200) << bal.body;
  const Json b = bal.JSON();
  EXPECT_EQ(b["address"], chain.walletA.Address);
  EXPECT_EQ(b["excluded_gidxs"], Json::array({lo, hi}));
  ASSERT_EQ(b["excluded_outputs"].size(), 2u);
  EXPECT_EQ(b["excluded_outputs"][0]["gidx"], lo);
  EXPECT_EQ(b["excluded_outputs"][1]["gidx"], hi);
  uint64_t available = 0, total = ref.JSON()["total_decrypted_balance"];
  for (const auto& o : spendable)
    if (o["gidx"] != lo && o["gidx"] != hi) available += o["amount"].get<uint64_t>();
  total -= spendable.front()["amount"].get<uint64_t>() + spendable.back()["amount"].get<uint64_t>();
  EXPECT_EQ(b["available_raw"], available);
  EXPECT_EQ(b["total_decrypted_balance"], total);
  EXPECT_EQ(b["owned_outputs"], ref.JSON()["owned_outputs"].get<uint64_t>() - 2);
  EXPECT_EQ(b["spendable_outputs"], spendable.size() - 2);
  EXPECT_EQ(b["encrypted_outputs_seen"], chain.records.size());
  char coins[32];
  std::snprintf(coins, sizeof coins, "%llu.%08llu", static_cast<unsigned long long>(available / 100000000),
                static_cast<unsigned long long>(available % 100000000));
  EXPECT_EQ(b["available"], coins);
  uint64_t listed = 0, listedSpendable = 0;
  for (const auto& o : b["recent_received"]) {
    EXPECT_NE(o["gidx"], lo);
    EXPECT_NE(o["gidx"], hi);
    listed += o["amount_raw"].get<uint64_t>();
    if (o["proof_spendable"] == true) listedSpendable += o["amount_raw"].get<uint64_t>();
  }
  EXPECT_EQ(listed, total);
  // The entries marked spendable add up to the available figure, so windows can be summed again.
  EXPECT_EQ(listedSpendable, available);
  for (const auto& o : b["excluded_outputs"]) EXPECT_EQ(o["proof_spendable"], true);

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

// A quote without words is filled from the unlocked vault; once the vault is locked it is refused
// with the hydration's own text and the session marker, unless the request brings its 24 words.
TEST(VaultProcess, QuoteThroughTheVaultSession) {
  const auto& chain = product::testing::CaptureSharedChain();
  ASSERT_EQ(chain.records.size(), 64u);
  testing::VaultEnv env;
  VaultCompanion c(env.dir());
  ASSERT_TRUE(c.WaitReady());
  const std::string email = "quote@example.org", password = "quote-pass-1";
  ASSERT_EQ(c.post("/v1/vault/register", Json{{"email", email}, {"password", password}}).status, 200);
  ASSERT_EQ(c.post("/v1/vault/login", Json{{"email", email}, {"password", password}}).status, 200);
  ASSERT_EQ(c.post("/v1/vault/import-mnemonic",
                   Json{{"email", email}, {"password", password}, {"mnemonic", chain.walletA.Mnemonic}})
                .status,
            200);

  const Json quote{{"outputs", chain.records},     {"total_outs", chain.records.size()},
                   {"tip_height", chain.tipHeight()}, {"to_address", chain.walletB.Address},
                   {"amount", 1'234'567'890},        {"excluded_gidxs", Json::array({5, 3, 5})}};
  auto hydrated = c.post("/quote-transfer", quote);
  ASSERT_EQ(hydrated.status, 200) << hydrated.body;
  const Json h = hydrated.JSON();
  EXPECT_EQ(h["vault_session_mnemonic_hydrated"], true);
  EXPECT_EQ(h["can_send"], true);
  EXPECT_FALSE(h.contains("policy_vweight_error")) << h["policy_vweight_error"];
  EXPECT_EQ(h["decrypted_outputs"], 64);
  EXPECT_EQ(h["spendable_outputs"], 64);
  EXPECT_EQ(h["canonical_ring_outputs"], 64);
  EXPECT_EQ(h["estimated_fee"], 1536533);
  EXPECT_EQ(h["need"], 1'234'567'890 + 1536533);
  EXPECT_EQ(h["effective_excluded_gidxs"], Json::array({3, 5}));
  EXPECT_EQ(h["have"], h["total_decrypted_balance"]);  // exclusions do not reduce the quote's balance
  EXPECT_EQ(h["selection_hint"],
            "fee = max(shape 6144, relay_floor 1536533); shape = base 4096 + inputs 1\u00d71024 + outputs 2\u00d7512 + "
            "memo 0\u00d78");

  // The stateless quote with the wallet's own words answers the same figures.
  Json plain = quote;
  plain["mnemonic"] = chain.walletA.Mnemonic;
  auto own = c.post("/quote-transfer", plain);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.JSON()["vault_session_mnemonic_hydrated"], false);
  EXPECT_EQ(own.JSON()["have"], h["have"]);

  EXPECT_EQ(c.postRaw("/v1/vault/lock", "").status, 200);
  auto locked = c.post("/quote-transfer", quote);
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.JSON(),
            (Json{{"error", "vault password not unlocked in local companion memory; enter Vault password in /wallet "
                            "before Confirm + Send; marker=KWO_CURRENT_RELEASE_WALLET_LITE_VAULT_REUNLOCK_R1Z3=1; "
                            "marker=KWO_CURRENT_RELEASE_COMPANION_VAULT_SESSION_TRANSFER_R1Z1=1"}}));
  EXPECT_EQ(c.post("/quote-transfer", plain).status, 200);

  // A scan refusal answers 400 with its text: A's words under B's address.
  Json mismatch = plain;
  mismatch["address"] = chain.walletB.Address;
  auto refused = c.post("/quote-transfer", mismatch);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.JSON()["error"],
            "mnemonic/address mismatch: derived address does not match wallet address");
  // With "address" blank, "from_address" names the wallet.
  Json fromOther = plain;
  fromOther["address"] = " ";
  fromOther["from_address"] = chain.walletB.Address;
  EXPECT_EQ(c.post("/quote-transfer", fromOther).status, 400);
  EXPECT_EQ(c.postRaw("/quote-transfer", "{").status, 400);
}

}  // namespace
}  // namespace kwo::companion
