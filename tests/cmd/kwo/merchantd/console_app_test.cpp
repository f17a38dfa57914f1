// The console application of a running `kwo merchantd` in headless Chromium, with a stand-in
// wallet companion on 127.0.0.1:28999 (stub_companion.py): what the page loads, wallet creation
// that keeps the words in the browser, the local vault and its auto-lock, the security centre, the
// 2FA-gated encrypted backup, and a payment request whose QR code is drawn in the page. Runs in a
// network namespace of its own, so the browser reaches nothing but loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "base/base64.h"
#include "base/strings.h"
#include "product/store/store.h"
#include "product/support/fake_node.h"
#include "product/support/front_harness.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "product/support/page_driver.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

namespace kwo::product::testing {
namespace {

using ::kwo::testing::Sha256Hex;
using Json = nlohmann::json;

const std::string kMnemonic =
    "absorb abstract acoustic adjust admit adult advice aerobic affair afford agent airport alcohol alien "
    "almost alpha already amateur amazing ambush amount analyst anchor ancient";
const std::string kVaultPassword = "vault pass 1";
const std::string kPassword = "correct horse battery";

// Lower-case hex SHA-256 of the bytes of s.
// AES-256-GCM under PBKDF2-SHA-256 of the password (the tag trails the ciphertext); empty on failure.
std::string Decrypt(const std::string& password, const std::string& saltB64, int rounds, const std::string& nonceB64,
                    const std::string& ctB64, const std::string& aad) {
  const auto salt = Base64Decode(saltB64), nonce = Base64Decode(nonceB64), ct = Base64Decode(ctB64);
  if (!salt || !nonce || !ct || ct->size() < 16) return "";
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt->data(), int(salt->size()), rounds, EVP_sha256(),
                        32, key) != 1)
    return "";
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const size_t n = ct->size() - 16;
  std::string out(n, '\0');
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce->size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key, nonce->data()) == 1;
  if (ok && !aad.empty())
    ok = EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size())) == 1;
  ok = ok && EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len, ct->data(), int(n)) == 1 &&
       EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(ct->data() + n)) == 1 &&
       EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  return ok ? out : "";
}

// The stand-in companion on the page's first companion origin, logging every request.
class StubCompanion {
 public:
  StubCompanion(const kwo::testing::TempDir& dir, const std::vector<std::string>& addresses) {
    const std::string canned = dir / "companion.json";
    std::ofstream(canned) << Json{{"addresses", addresses},
                                  {"mnemonic", kMnemonic},
                                  {"health", {{"ok", true}, {"release", "test"}}}}
                                 .dump();
    p_ = std::make_unique<kwo::testing::ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{::kwo::testing::SourceDir() + "/tests/cmd/kwo/merchantd/stub_companion.py",
                                                     "127.0.0.1", "28999", canned});
    ready_ = p_->WaitReady();
  }
  bool ready() const { return ready_; }
  // Stops it and gives the requests it saw.
  std::vector<Json> Requests() {
    p_->Kill();
    std::vector<Json> out;
    std::istringstream in(p_->ReadAll());
    for (std::string line; std::getline(in, line);)
      if (auto j = Json::parse(line, nullptr, false); j.is_object()) out.push_back(j);
    return out;
  }

 private:
  std::unique_ptr<kwo::testing::ChildProcess> p_;
  bool ready_ = false;
};

// Steps that click a button and record the JSON its answer box then shows.
void ClickAndRead(Json& steps, const std::string& button, const std::string& answer) {
  steps.push_back({{"eval", "(() => { document.getElementById('" + answer + "').textContent = ''; document.getElementById('" +
                                button + "').click(); return true; })()"}});
  steps.push_back({{"wait", "(() => { const t = document.getElementById('" + answer +
                                "').textContent; return t && t !== '\u2026' && !t.startsWith('asking') && t; })()"}});
}

// A 6-digit code of the secret for the time step `offset` steps from now, computed in the browser
// by the test (the page has no such code).
std::string Totp(const std::string& secretExpr, int offset) {
  return "(async () => { const secret = " + secretExpr +
         "; const A = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'; let bits = '';"
         " for (const c of secret.replace(/=+$/, '').toUpperCase()) bits += A.indexOf(c).toString(2).padStart(5, '0');"
         " const key = new Uint8Array(Math.floor(bits.length / 8));"
         " for (let i = 0; i < key.length; i++) key[i] = parseInt(bits.slice(i * 8, i * 8 + 8), 2);"
         " const msg = new Uint8Array(8); new DataView(msg.buffer).setUint32(4, Math.floor(Date.now() / 30000) + " +
         std::to_string(offset) +
         ");"
         " const k = await crypto.subtle.importKey('raw', key, {name: 'HMAC', hash: 'SHA-1'}, false, ['sign']);"
         " const h = new Uint8Array(await crypto.subtle.sign('HMAC', k, msg)); const o = h[19] & 15;"
         " const v = (((h[o] & 127) << 24) | (h[o + 1] << 16) | (h[o + 2] << 8) | h[o + 3]) % 1000000;"
         " return String(v).padStart(6, '0'); })()";
}

Json SignIn(const std::string& site, bool signUp) {
  const std::string form = signUp ? "signup-form" : "signin-form";
  return Json::array({
      {{"goto", site + "/kwoadmin"}},
      {{"click", "(() => { const f = document.getElementById('" + form + "'); f.email.value = 'owner@shop.test';"
                 " f.password.value = '" + kPassword + "'; f.querySelector('button').click(); return true; })()"},
       {"load", true}},
      {{"goto", site + "/kwoadmin"}},
      {{"wait", "(() => { const w = document.getElementById('workspace-state'); return w && w.textContent !== '-' &&"
                " w.textContent; })()"}},
  });
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ConsoleApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the browser runs only inside the test's own network namespace (root)";
    if (ChromiumBinary().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  }
};

TEST_F(ConsoleApp, WalletVaultSecurityCentreAndBackup) {
  kwo::testing::TempDir dir;
  const std::string addrWallet = TestRingAddress(21), addrTill = TestRingAddress(22);
  StubCompanion companion(dir, {addrWallet, addrTill});
  ASSERT_TRUE(companion.ready());
  MerchantdProcess p(Launch({"-public-register", "-db", dir / "m.sqlite"}));
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  const std::string site = p.URL("");
  const std::string downloads = dir / "downloads";
  std::filesystem::create_directories(downloads);

  Json steps = SignIn(site, true);
  const size_t me = steps.size();
  steps.push_back({{"eval", "fetch('/api/v1/me').then(r => r.json())"}});
  // A wallet, then a receiving address; the words are shown once.
  for (const auto& [label, kind] : {std::pair{kEvilLabel, "non_custodial"}, std::pair{std::string("till"), "payment_intent"}}) {
    steps.push_back({{"eval", "(() => { document.querySelector('[data-tab=backup]').click();"
                              " const f = document.getElementById('create-form'); f.label.value = " + Json(label).dump() +
                              "; f.kind.value = '" + kind + "'; f.password.value = f.password2.value = '" + kVaultPassword +
                              "'; f.querySelector('button').click(); return true; })()"}});
    steps.push_back({{"wait", "!document.getElementById('words-once').hidden && document.getElementById('words-grid').textContent"}});
    steps.push_back({{"eval", "document.getElementById('words-done').click(); true"}});
  }
  steps.push_back({{"wait", "document.querySelectorAll('.wallet-card').length === 2"}});
  const size_t shown = steps.size();
  steps.push_back({{"eval", "[[...document.querySelectorAll('.wallet-label')].map(e => e.textContent), document.images.length,"
                            " document.getElementById('vault-state').textContent]"}});
  // The wallet's read authorisation, answered in the page from the words it keeps: the service
  // checks it against the values the page sent when it registered the wallet.
  const std::string card = "[...document.querySelectorAll('.wallet-card')].find(c => c.querySelector('.wallet-label').textContent === " +
                           Json(kEvilLabel).dump() + ")";
  steps.push_back({{"eval", "(() => { [..." + card + ".querySelectorAll('button')].find(b => b.textContent === 'Authorise reads')"
                            ".click(); return true; })()"}});
  // The answer as the wait saw it: a repaint of the wallet list between two steps would show an
  // empty card again.
  const size_t authorised = steps.size();
  steps.push_back({{"wait", card + ".querySelector('pre').textContent"}});
  // Every event repaints the list; the card keeps the answer its user has not read yet.
  steps.push_back({{"eval", "(() => { window.paintedCard = " + card + "; document.getElementById('refresh-button').click();"
                            " return true; })()"}});
  const size_t repainted = steps.size();
  steps.push_back({{"wait", "(() => { const c = " + card + "; return c && c !== window.paintedCard && [c.querySelector('pre').textContent]; })()"}});
  // Restoring from 23 words is refused in the page.
  const size_t restore = steps.size() + 1;
  steps.push_back({{"eval", "(() => { const f = document.getElementById('restore-form'); f.mnemonic.value = " +
                                Json(kMnemonic.substr(0, kMnemonic.rfind(' '))).dump() + "; f.password.value = f.password2.value = '" +
                                kVaultPassword + "'; f.querySelector('button').click(); return true; })()"}});
  steps.push_back({{"wait", "document.getElementById('restore-answer').textContent"}});
  // Backup without 2FA: the step-up refuses.
  steps.push_back({{"eval", "document.getElementById('backup-otp').value = '123456'; true"}});
  ClickAndRead(steps, "backup-button", "backup-answer");
  const size_t backupRefused = steps.size() - 1;
  // The security centre: each button shows its route's answer.
  const std::vector<std::string> buttons = {"sec-profile", "sec-sessions",      "sec-users",   "sec-audit",
                                            "sec-events",  "sec-beneficiaries", "sec-api-keys", "sec-policy-get",
                                            "sec-api-key-create", "sec-2fa-setup"};
  std::vector<size_t> centre;
  for (const std::string& b : buttons) {
    ClickAndRead(steps, b, "security-answer");
    centre.push_back(steps.size() - 1);
    if (b == "sec-api-key-create")
      steps.push_back({{"eval", "window.testKey = JSON.parse(document.getElementById('security-answer').textContent).api_key; true"}});
  }
  // 2FA confirmed with a code of the set-up secret.
  steps.push_back({{"eval", "(async () => { window.testSecret = JSON.parse(document.getElementById('security-answer').textContent).secret;"
                            " document.getElementById('sec-2fa-code').value = await " + Totp("window.testSecret", 0) +
                            "; return true; })()"}});
  ClickAndRead(steps, "sec-2fa-confirm", "security-answer");
  const size_t confirmed = steps.size() - 1;
  // The export: step-up with the next code, then the vault password for the file.
  steps.push_back({{"downloads", downloads}});
  steps.push_back({{"eval", "(async () => { document.getElementById('backup-answer').textContent = '';"
                            " document.getElementById('backup-otp').value = await " + Totp("window.testSecret", 1) +
                            "; document.getElementById('backup-button').click(); return true; })()"}});
  steps.push_back({{"wait", "document.getElementById('unlock-dialog').className === 'on'"}});
  steps.push_back({{"eval", "document.getElementById('unlock-password').value = '" + kVaultPassword +
                            "'; document.querySelector('#unlock-form button[type=submit]').click(); true"}});
  steps.push_back({{"wait", "document.getElementById('backup-answer').textContent"}});
  const size_t backupDone = steps.size() - 1;
  steps.push_back({{"file", downloads}});
  // On a computer without the vault, the downloaded file restores it with its password.
  steps.push_back({{"eval", "(() => { for (const k of Object.keys(localStorage)) if (k.startsWith('kwo_wallet_vault_v1_'))"
                            " localStorage.removeItem(k); return true; })()"}});
  steps.push_back({{"eval", "new Promise(ok => setTimeout(ok, 500)).then(() => true)"}});  // the download is closed
  steps.push_back({{"upload", "#backup-file"}, {"files", Json::array({downloads})}});
  steps.push_back({{"eval", "document.getElementById('backup-import').click(); true"}});
  steps.push_back({{"wait", "document.getElementById('unlock-dialog').className === 'on'"}});
  steps.push_back({{"eval", "document.getElementById('unlock-password').value = '" + kVaultPassword +
                            "'; document.querySelector('#unlock-form button[type=submit]').click(); true"}});
  steps.push_back({{"wait", "document.getElementById('backup-import-answer').textContent"}});
  const size_t restored = steps.size() - 1;
  const size_t wallets = steps.size();
  steps.push_back({{"eval", "fetch('/api/v1/wallets').then(r => r.json())"}});
  const size_t storage = steps.size();
  steps.push_back({{"eval", "[Object.assign({}, localStorage), Object.assign({}, sessionStorage)]"}});
  // Workspace access: the page binds a newly registered workspace at once (refused: it belongs to
  // another merchant) and a pasted key of this merchant; the pasted key is cleared from the field,
  // neither key reaches storage, and the page keeps working.
  steps.push_back({{"eval", "document.getElementById('ws-name').value = 'Second shop'; true"}});
  ClickAndRead(steps, "ws-register", "ws-answer");
  const size_t registered = steps.size() - 1;
  steps.push_back({{"eval", "document.getElementById('ws-key').value = window.testKey; true"}});
  ClickAndRead(steps, "ws-bind", "ws-answer");
  const size_t bound = steps.size();
  steps.push_back({{"eval", "[document.getElementById('ws-key').value, JSON.stringify([Object.assign({}, localStorage),"
                            " Object.assign({}, sessionStorage)])]"}});
  // Auto-lock after 5 idle minutes: activity at minute 4 keeps the vault open past minute 5; six
  // idle minutes lock it, and a transfer preview then asks for the password again. Virtual time
  // stays on once started, so this comes last.
  const size_t lock = steps.size();
  steps.push_back({{"eval", "(() => { const s = document.getElementById('lock-minutes'); s.value = '5';"
                            " s.dispatchEvent(new Event('change')); return document.getElementById('vault-state').textContent; })()"}});
  steps.push_back({{"advance", 240000}});
  steps.push_back({{"eval", "window.dispatchEvent(new MouseEvent('mousemove')); document.getElementById('vault-state').textContent"}});
  steps.push_back({{"advance", 240000}});
  steps.push_back({{"eval", "document.getElementById('vault-state').textContent"}});
  steps.push_back({{"advance", 360000}});
  steps.push_back({{"eval", "document.getElementById('vault-state').textContent"}});
  steps.push_back({{"eval", "(() => { document.querySelector('[data-tab=transfer]').click();"
                            " document.getElementById('send-to').value = " + Json(addrTill).dump() +
                            "; document.getElementById('send-amount').value = '1';"
                            " document.getElementById('preview-button').click(); return true; })()"}});
  steps.push_back({{"advance", 1000}});
  steps.push_back({{"eval", "document.getElementById('unlock-dialog').className"}});

  const PageRun run = RunPage(steps);
  const std::vector<Json> companionLog = companion.Requests();
  ASSERT_TRUE(run.ok) << run.error << "\n" << run.results.dump() << "\n" << p.Output();
  const Json& r = run.results;
  const std::string merchantID = r[me].value("merchant_id", r[me].value("id", ""));

  // The labels stay text; nothing opened a dialog.
  // Both wallets, in either order: two made within one second list in either order.
  std::vector<std::string> labels = r[shown][0].get<std::vector<std::string>>();
  std::sort(labels.begin(), labels.end());
  std::vector<std::string> wantLabels{kEvilLabel, "till"};
  std::sort(wantLabels.begin(), wantLabels.end());
  EXPECT_EQ(labels, wantLabels) << r[shown][0];
  EXPECT_EQ(r[shown][1], 0);
  EXPECT_EQ(r[shown][2], "unlocked (2)");
  EXPECT_EQ(run.dialogs, Json::array());
  EXPECT_NE(r[restore].get<std::string>().find("exactly 24 words"), std::string::npos) << r[restore];

  // The backup refused without 2FA, then the centre's answers.
  EXPECT_TRUE(Json::parse(r[backupRefused].get<std::string>()).contains("error")) << r[backupRefused];
  for (size_t i = 0; i < buttons.size(); ++i) {
    const Json a = Json::parse(r[centre[i]].get<std::string>(), nullptr, false);
    EXPECT_TRUE(a.is_array() || (a.is_object() && !a.contains("error"))) << buttons[i] << ": " << r[centre[i]];
  }
  EXPECT_EQ(Json::parse(r[centre[0]].get<std::string>())["user"]["email"], "owner@shop.test");
  const std::string apiKey = Json::parse(r[centre[8]].get<std::string>()).value("api_key", "");
  EXPECT_FALSE(apiKey.empty()) << r[centre[8]];
  EXPECT_EQ(Json::parse(r[confirmed].get<std::string>())["enabled"], true) << r[confirmed];
  EXPECT_EQ(Json::parse(r[backupDone].get<std::string>())["ok"], true) << r[backupDone];

  // What the service was sent: the wallets as client addresses, never a word.
  std::set<std::string> origins;
  std::set<std::string> paths;
  Json posted = Json::array();
  for (const Json& q : run.requests) {
    const std::string url = q["url"];
    if (url.starts_with("blob:" + site + "/")) continue;  // the backup file handed to the download
    if (url.starts_with(site + "/")) {
      paths.insert(url.substr(site.size(), url.find('?') == std::string::npos ? std::string::npos : url.find('?') - site.size()));
      if (q["method"] == "POST" && url == site + "/api/v1/wallets") posted.push_back(Json::parse(q["body"].get<std::string>()));
      std::istringstream words(kMnemonic);
      for (std::string w; words >> w;) EXPECT_EQ(q["body"].get<std::string>().find(w), std::string::npos) << w << " in " << q;
      origins.insert(site);
      continue;
    }
    origins.insert(url.substr(0, url.find('/', url.find("//") + 2)));
  }
  for (const std::string& o : origins)
    EXPECT_TRUE(o == site || o == "http://127.0.0.1:28999" || o == "http://localhost:28999") << o;
  for (const char* path : {"/api/v1/me", "/api/v1/wallets", "/api/v1/payment-intents", "/api/v1/transfers",
                           "/api/v1/events", "/api/v1/runtime", "/healthz", "/api/v1/stream"})
    EXPECT_TRUE(paths.contains(path)) << path;
  ASSERT_EQ(posted.size(), 2u);
  const std::string authKey = Sha256Hex("kwo-wallet-auth-key-v1" + std::string(1, '\0') + kMnemonic + std::string(1, '\0') + addrWallet);
  EXPECT_EQ(posted[0], (Json{{"label", kEvilLabel}, {"kind", "non_custodial"}, {"mode", "client_address"}, {"address", addrWallet},
                             {"wallet_auth_verifier", Sha256Hex("kwo-wallet-auth-verifier-v1" + std::string(1, '\0') + authKey)},
                             {"wallet_auth_pub", Sha256Hex("kwo-wallet-auth-pub-v1" + std::string(1, '\0') + authKey)}}));
  const Json auth = Json::parse(r[authorised].get<std::string>(), nullptr, false);
  EXPECT_EQ(auth.value("ok", false), true) << r[authorised];
  EXPECT_TRUE(auth.value("wallet_auth_token", "").starts_with("wauth_")) << r[authorised];
  EXPECT_EQ(r[repainted][0], r[authorised]);
  EXPECT_EQ(posted[1]["kind"], "payment_intent");
  bool created = false;
  for (const Json& q : companionLog) created = created || (q["path"] == "/create-wallet" && q["origin"] == site);
  EXPECT_TRUE(created);

  // Local storage: a version-1 vault per wallet that opens to the words with the vault password;
  // no stored value holds a word or the API key.
  std::string walletID;
  for (const Json& w : r[wallets])
    if (w["kind"] == "non_custodial") walletID = w["id"];
  ASSERT_FALSE(walletID.empty()) << r[wallets];
  const Json vault = Json::parse(r[storage][0].value("kwo_wallet_vault_v1_" + walletID, "null"));
  ASSERT_TRUE(vault.is_object()) << r[storage];
  EXPECT_EQ(vault["version"], 1);
  EXPECT_EQ(Decrypt(kVaultPassword, vault["salt"], 250000, vault["nonce"], vault["ciphertext"], ""), kMnemonic);
  EXPECT_EQ(Decrypt("wrong password", vault["salt"], 250000, vault["nonce"], vault["ciphertext"], ""), "");
  for (const Json& area : r[storage])
    for (const auto& [k, v] : area.items()) {
      std::istringstream words(kMnemonic);
      for (std::string w; words >> w;) EXPECT_EQ(v.get<std::string>().find(w), std::string::npos) << k;
      EXPECT_EQ(v.get<std::string>().find(apiKey), std::string::npos) << k;
    }

  // The downloaded backup opens with its own KDF, nonce and associated data.
  std::filesystem::path file;
  for (const auto& e : std::filesystem::directory_iterator(downloads)) file = e.path();
  const Json backup = Json::parse(ReadFile(file), nullptr, false);
  ASSERT_TRUE(backup.is_object()) << file;
  for (const char* m : {"version", "type", "wallet_id", "label", "address", "network", "created_at", "note", "kdf",
                        "cipher", "warning", "marker"})
    EXPECT_TRUE(backup.contains(m)) << m;
  EXPECT_EQ(backup["version"], 1);
  EXPECT_EQ(backup["network"], "mainnet");
  EXPECT_EQ(backup["kdf"]["iterations"], 250000);
  EXPECT_EQ(Base64Decode(backup["kdf"]["salt"].get<std::string>())->size(), 16u);
  EXPECT_EQ(Base64Decode(backup["cipher"]["nonce"].get<std::string>())->size(), 12u);
  const std::string aad = backup["cipher"]["associated_data"];
  EXPECT_TRUE(aad.ends_with("|mainnet|" + walletID + "|" + addrWallet)) << aad;
  const Json plain = Json::parse(Decrypt(kVaultPassword, backup["kdf"]["salt"], 250000, backup["cipher"]["nonce"],
                                         backup["cipher"]["ciphertext"], aad),
                                 nullptr, false);
  ASSERT_TRUE(plain.is_object());
  EXPECT_EQ(plain["mnemonic"], kMnemonic);
  EXPECT_EQ(plain["wallet_id"], walletID);

  EXPECT_EQ(Json::parse(r[restored].get<std::string>())["wallet_id"], walletID) << r[restored];
  // The binding answer is shown as JSON: a newly registered workspace is another merchant, whose
  // key this session may not bind; a key of the session's own merchant binds.
  const Json reg = Json::parse(r[registered].get<std::string>());
  EXPECT_EQ(reg["bound"].value("status", 0), 403) << reg;
  EXPECT_EQ(reg["bound"].value("error", ""), "workspace api key belongs to another merchant") << reg;
  const Json bind = Json::parse(r[bound - 1].get<std::string>());
  EXPECT_EQ(bind.value("ok", false), true) << bind;
  EXPECT_EQ(bind.value("merchant_id", ""), merchantID) << bind;
  EXPECT_EQ(r[bound][0], "");
  EXPECT_EQ(r[bound][1].get<std::string>().find("kwolive_"), std::string::npos) << r[bound][1];

  // Auto-lock: open at minutes 4 and 8 (activity at 4), locked at 14, and a preview asks again.
  EXPECT_EQ(r[lock], "unlocked (2)");
  EXPECT_EQ(r[lock + 2], "unlocked (2)");
  EXPECT_EQ(r[lock + 4], "unlocked (2)");
  EXPECT_EQ(r[lock + 6], "locked");
  EXPECT_EQ(r[lock + 9], "on");
  EXPECT_EQ(merchantID.empty(), false) << r[me];
  EXPECT_EQ(p.Terminate(), 0);
}

// The banner's runtime word follows the node: "ok" while the node answers, "node unreachable"
// when none does (the service itself answers the runtime route either way).
TEST_F(ConsoleApp, RuntimeBannerShowsWhetherTheNodeAnswers) {
  FakeNode node;
  node.Script("getblockcount", {FakeNodeReply::Result(64)});
  struct Case {
    std::string rpc;
    std::string shown;
  } cases[] = {{node.URL(), "ok"}, {"http://127.0.0.1:1/", "node unreachable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rpc);
    kwo::testing::TempDir dir;
    MerchantdProcess p(Launch({"-public-register", "-db", dir / "m.sqlite", "-rpc", c.rpc}));
    ASSERT_TRUE(p.WaitListening()) << p.Output();
    Json steps = SignIn(p.URL(""), true);
    steps.push_back({{"wait", "(() => { const t = document.getElementById('runtime-state').textContent;"
                              " return t !== '-' && t; })()"}});
    const PageRun run = RunPage(steps);
    ASSERT_TRUE(run.ok) << run.error << "\n" << run.results.dump() << "\n" << p.Output();
    EXPECT_EQ(run.results.back(), c.shown);
    EXPECT_EQ(p.Terminate(), 0);
  }
}

// A payment request takes its address from the merchant's pool; the page shows the address and a
// QR code it drew itself, which a QR reader decodes back to the address.
TEST_F(ConsoleApp, PaymentRequestQRCodeDrawnInThePage) {
  if (::access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg is not installed (scripts/install-deps.sh)";
  kwo::testing::TempDir dir;
  const std::string db = dir / "m.sqlite";
  MerchantdProcess p(Launch({"-public-register", "-db", db}));
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  const HttpReply signup = HttpCall("POST", p.URL("/kwoadmin/signup"), {{"Content-Type", "application/json"}},
                                    Json{{"email", "owner@shop.test"}, {"password", kPassword}}.dump());
  ASSERT_EQ(signup.status, 201) << signup.body;
  const std::string merchantID = signup.JSON()["merchant"]["id"];
  const std::string address = TestRingAddress(31);
  {
    auto st = store::Store::Open(db);
    ASSERT_TRUE(st) << st.error().message();
    store::WalletRecord w;
    w.ID = "wal_till";
    w.MerchantID = merchantID;
    w.Label = "till";
    w.Kind = "payment_intent";
    w.State = "active";
    w.Address = TestRingAddress(32);
    ASSERT_TRUE((*st)->CreateWallet(w));
    const store::PoolAddress row{address, 1};
    ASSERT_EQ((*st)->AddAddressPoolRows(merchantID, "wal_till", std::span(&row, 1)).value_or(0), 1);
  }
  const std::string png = dir / "qr.png";
  Json steps = SignIn(p.URL(""), false);
  steps.push_back({{"eval", "(() => { document.querySelector('[data-tab=receive]').click();"
                            " document.getElementById('receive-amount').value = '12.5';"
                            " document.getElementById('receive-ref').value = 'order-7';"
                            " document.getElementById('receive-button').click(); return true; })()"}});
  steps.push_back({{"wait", "document.getElementById('receive-address').textContent"}});
  steps.push_back({{"screenshot", png}, {"of", "document.getElementById('receive-qr-svg')"}, {"scale", 4}});
  steps.push_back({{"eval", "[document.getElementById('receive-answer').textContent, document.images.length]"}});
  const PageRun run = RunPage(steps);
  ASSERT_TRUE(run.ok) << run.error << "\n" << run.results.dump() << "\n" << p.Output();
  const Json& r = run.results;
  EXPECT_EQ(r[r.size() - 3], address);
  const Json answer = Json::parse(r.back()[0].get<std::string>());
  EXPECT_EQ(answer.dump().find("error"), std::string::npos) << answer;
  EXPECT_EQ(r.back()[1], 0);  // no image element: nothing is fetched to draw the code
  for (const Json& q : run.requests)
    EXPECT_TRUE(q["url"].get<std::string>().starts_with(p.URL("/")) ||
                q["url"].get<std::string>().starts_with("http://127.0.0.1:28999/") ||
                q["url"].get<std::string>().starts_with("http://localhost:28999/"))
        << q;

  kwo::testing::ChildProcess zbar("/usr/bin/zbarimg", {"--raw", "-q", png});
  std::string decoded = zbar.ReadAll();
  zbar.Wait();
  EXPECT_EQ(ToLowerASCII(TrimSpace(decoded)), address);
  EXPECT_EQ(p.Terminate(), 0);
}

}  // namespace
}  // namespace kwo::product::testing
