// The vault routes: register, login, lock, import and create a wallet, show a mnemonic, the
// wallet list views and the balance scan, plus the transfer hydration the quote and build routes
// use. Every changing route holds the vault lock from its load to its save and saves as its last
// fallible step, so a failure leaves the file as it was. Keys, passwords and mnemonics are wiped
// when a request is done with them and are never logged.
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/hex.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "companion/answer.h"
#include "companion/client_config.h"
#include "companion/feed_scan.h"
#include "companion/local_chain.h"
#include "companion/read_json.h"
#include "companion/scan_request.h"
#include "companion/server.h"
#include "companion/vault_store.h"
#include "params/params.h"

namespace kwo::companion {
namespace {

constexpr std::string_view kOnboardingMarker = "KWO_R1C19_WALLET_VAULT_ONBOARDING=1";
constexpr std::string_view kMultiVaultMarker = "KWO_R1C19I_NEW_WALLET_MULTI_VAULT=1";
constexpr std::string_view kNotUnlockedScan =
    "vault password not unlocked in local companion memory; login again before balance scan";

// One request shape serves the register, login, lock, import, create and show routes; a member the
// page leaves out stays empty, and each route decides which empty members it accepts. The balance
// scan and the transfer hydration use their own request types.
struct VaultRequest {
  std::string email, password, password_confirm, mnemonic, label, address, wallet_id;
  void bindJSON(JSONFields& f) {
    f.Text("email", email);
    f.Text("password", password);
    f.Text("password_confirm", password_confirm);
    f.Text("mnemonic", mnemonic);
    f.Text("label", label);
    f.Text("address", address);
    f.Text("wallet_id", wallet_id);
  }
  // The three secret members are wiped here, so a route may return early at any point without
  // clearing them itself.
  ~VaultRequest() {
    SecureWipe(password.data(), password.size());
    SecureWipe(password_confirm.data(), password_confirm.size());
    SecureWipe(mnemonic.data(), mnemonic.size());
  }
};

// Wipes a secret when the request is done with it, on every return path.
struct Wiped {
  // Holds a reference, not a copy, so the guard must be declared after the buffer it wipes: locals
  // are destroyed in reverse order, and the wipe then runs while the buffer still exists.
  explicit Wiped(Bytes& b) : b_(b) {}
  ~Wiped() { SecureWipe(b_); }
  Bytes& b_;
};
// The same guard for text. It wipes what the string holds at scope end, so code that assigns a new
// value to a guarded string has to wipe the old value first, because the assignment may move to
// another buffer.
struct WipedText {
  explicit WipedText(std::string& s) : s_(s) {}
  ~WipedText() { SecureWipe(s_.data(), s_.size()); }
  std::string& s_;
};

// One owned output as the balance scan lists it, the amount both in base units and as coins.
json::Value receivedEntry(const OwnedOutput& o) {
  json::Value e = json::Value::object();
  e["gidx"] = o.GIDX;
  e["height"] = o.Height;
  e["txid"] = HexEncode(o.TxID);
  e["vout"] = o.Vout;
  e["amount_raw"] = o.Amount;
  e["amount"] = coinsText(o.Amount);
  e["is_change"] = o.IsChange;
  e["xolun_v3"] = o.XolunV3;
  e["memo"] = o.Memo;
  return e;
}

// A blank or all-space e-mail means the active vault. The result is still empty when no active
// vault is noted, so callers that need a vault check for that.
std::string emailOrActive(std::string_view email) {
  std::string e(TrimSpace(email));
  return e.empty() ? readActiveVaultEmail() : e;
}

// The items are copied into the JSON value, so a caller may wipe its own strings once this
// returns, but not before. An empty list gives an empty array, not a missing member.
AnswerValue textList(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const auto& s : items) a.push_back(s);
  return AnswerValue::Record(std::move(a));
}

// Entries have the same members as in the vault file, the nonce and the sealed mnemonic included,
// because both go through walletJSON.
AnswerValue walletList(const std::vector<clientVaultWalletR1C19>& ws) {
  json::Value a = json::Value::array();
  for (const auto& w : ws) a.push_back(walletJSON(w));
  return AnswerValue::Record(std::move(a));
}

// "addresses", "wallets" and "wallet_count" of the cleaned list.
void putWalletList(AnswerValue::Map& m, clientVaultFileR1C19& v) {
  // Cleaning the list rewrites v.wallets in place and may fill an empty v.address with the first
  // wallet's address. Callers that also report v.address or test v.wallets therefore do so after
  // this call.
  const auto wallets = normalizeVaultWalletsR1C19I(v);
  m["addresses"] = textList(vaultAddressesR1C19I(v));
  m["wallets"] = walletList(wallets);
  m["wallet_count"] = Number(uint64_t(wallets.size()));
}

// lstat does not follow a symbolic link, so a link at the vault's path counts as an existing vault
// even when its target is gone.
bool vaultFileExists(std::string_view email) {
  struct stat st {};
  return ::lstat(vaultPathR1C19(email).c_str(), &st) == 0;
}

// Sets "ok" to true over whatever the map held, so a route that may answer "ok": false with status
// 200 has to call writeClientJSON itself.
http::Response ok(AnswerValue::Map m) {
  m["ok"] = Bool(true);
  return writeClientJSON(200, AnswerValue::Of(std::move(m)));
}

}  // namespace

// One coin is 100000000 base units. Integer division and remainder keep the text exact, and the
// remainder is padded on the left to eight digits: 100000005 gives 1 and "5", which becomes
// "1.00000005", and 0 gives "0.00000000".
std::string coinsText(uint64_t raw) {
  std::string frac = std::to_string(raw % 100000000);
  return std::to_string(raw / 100000000) + "." + std::string(8 - frac.size(), '0') + frac;
}

// Creates an empty vault: a fresh salt, a key derived from the password, and a verifier that lets
// later requests check the password without storing it. The input checks come before the lock, so
// a malformed request neither waits for it nor pays for the key derivation.
http::Response clientScannerServer::handleVaultRegisterR1C19(http::Request& req) {
  VaultRequest r;
  if (auto st = readClientJSON(req, r); !st) return writeClientErr(400, st.error().message());
  const std::string email(TrimSpace(r.email));
  // The e-mail is trimmed but the password is taken exactly as sent, spaces included, because the
  // key is derived from those same bytes at each later login.
  if (email.empty() || r.password.size() < 8)
    return writeClientErr(400, "email and password with at least 8 characters are required");
  // The confirmation is optional: an empty one is not compared, so a caller without a second
  // password field can leave it out.
  if (!r.password_confirm.empty() && r.password_confirm != r.password)
    return writeClientErr(400, "password confirmation mismatch");

  // The lock covers the existence check and the save together; otherwise two registrations for the
  // same e-mail could both find no file, and the later save would replace the first vault.
  MutexLock lock(vaultLock());
  // A second registration would replace the verifier and strand every sealed mnemonic.
  if (vaultFileExists(email)) return writeClientErr(409, "vault already exists for this email");
  auto salt = randomBytesR1C19(kVaultSaltLen);
  if (!salt) return writeClientErr(500, salt.error().message());
  Bytes key = deriveVaultKeyR1C19(r.password, *salt);
  Wiped wipeKey(key);
  const std::string now = FormatRFC3339(SystemClock::Instance().UnixSeconds());
  clientVaultFileR1C19 v;
  v.email = email;
  v.network = net;
  v.salt_b64 = Base64Encode(*salt);
  // The verifier covers the normalized e-mail as well as the key, so a vault file whose e-mail is
  // changed to another address no longer accepts its own password.
  v.verifier_b64 = Base64Encode(vaultVerifierR1C19(key, email));
  // saveVaultR1C19 stamps updated_at again just before writing, so it may end up slightly later
  // than created_at.
  v.created_at = v.updated_at = now;
  v.version = "r1c19-wallet-vault-onboarding-v1";
  v.marker = std::string(kOnboardingMarker);
  if (auto st = saveVaultR1C19(v); !st) return writeClientErr(500, st.error().message());
  // The key is cached and the vault made active after the save has succeeded, so a failed
  // registration leaves no unlocked key for a vault that is not on disk.
  rememberUnlockedVaultKeyR1C19I(v.email, key);
  writeActiveVaultR1C19(v.email);
  return ok({{"email", Text(v.email)},
             {"network", Text(v.network)},
             {"addresses", textList({})},
             {"wallet_count", Number(0)},
             {"marker", Text(std::string(kOnboardingMarker))},
             {"secret_boundary", Text("KWO_R1C19_DASHBOARD_NO_SEED_CUSTODY=1")}});
}

// Checks the password against the stored verifier, then caches the derived key so that later
// balance scans and transfers need no password. The wallet list is cleaned in memory and not
// written back, which is why no vault lock is taken.
http::Response clientScannerServer::handleVaultLoginR1C19(http::Request& req) {
  VaultRequest r;
  if (auto st = readClientJSON(req, r); !st) return writeClientErr(400, st.error().message());
  auto v = loadVaultR1C19(r.email);
  // A vault file that exists but cannot be read or parsed answers 404 as well, with the loader's
  // message telling the cases apart.
  if (!v) return writeClientErr(404, v.error().message());
  auto key = verifyVaultPasswordR1C19(*v, r.password);
  // This answer also covers a salt or verifier that is not valid base64, since
  // verifyVaultPasswordR1C19 decodes both before it can compare.
  if (!key) return writeClientErr(401, key.error().message());
  Wiped wipeKey(*key);
  AnswerValue::Map m;
  // Has to run before the address is copied below: for a vault without a main address, the
  // cleaning is what fills it in.
  putWalletList(m, *v);
  rememberUnlockedVaultKeyR1C19I(v->email, *key);
  writeActiveVaultR1C19(v->email);
  m["email"] = Text(v->email);
  m["address"] = Text(v->address);
  m["totp_enabled"] = Bool(v->totp_enabled);
  m["marker"] = Text(std::string(kOnboardingMarker));
  m["r1c19i_new_wallet_multi_vault_marker"] = Text(std::string(kMultiVaultMarker));
  return ok(std::move(m));
}

http::Response clientScannerServer::handleVaultLockR1Z3(http::Request& req) {
  VaultRequest r;
  // The page locks with whatever it has, an empty body included.
  (void)readClientJSON(req, r);
  // A body without an e-mail locks the active vault. With no active vault either, there is nothing
  // to forget and the answer is still a success.
  const std::string email = emailOrActive(r.email);
  // Forgetting a key that is not cached does nothing, so locking twice gives the same answer. The
  // vault file and the active-vault note are left alone.
  if (!email.empty()) forgetUnlockedVaultKeyR1Z3(email);
  return ok({{"email", Text(email)},
             {"vault_password_unlocked", Bool(false)},
             {"note", Text("local Companion memory password key cleared; browser Vault login state is unchanged")},
             {"r1z3_wallet_lite_vault_reunlock_marker",
              Text("KWO_CURRENT_RELEASE_WALLET_LITE_VAULT_REUNLOCK_R1Z3=1")}});
}

// Seals a mnemonic the user already has into an existing vault. The words are split and joined
// again, and that one joined text is both what the address is derived from and what is sealed, so
// the stored address and the stored words belong together.
http::Response clientScannerServer::handleVaultImportMnemonicR1C19(http::Request& req) {
  VaultRequest r;
  if (auto st = readClientJSON(req, r); !st) return writeClientErr(400, st.error().message());
  std::vector<std::string> words = mnemonicWords(r.mnemonic);
  // The count is checked before the lock is taken and before the costly password check. The
  // message gives the number of words found, never the words.
  if (words.size() != 24)
    return writeClientErr(400, "expected 24 mnemonic words, got " + std::to_string(words.size()));
  std::string joined = joinWords(words);
  WipedText wipeJoined(joined);
  // The joined text replaces the separate words from here on, and its own guard wipes it.
  for (auto& w : words) SecureWipe(w.data(), w.size());

  // Held from the load to the end of the request. Two imports running side by side would otherwise
  // each save the list they loaded, and the later save would drop the other's wallet.
  MutexLock lock(vaultLock());
  auto v = loadVaultR1C19(r.email);
  if (!v) return writeClientErr(404, v.error().message());
  // The password must match before anything is sealed; a mnemonic sealed under a key from a
  // mistyped password could not be opened with the vault's real one.
  auto key = verifyVaultPasswordR1C19(*v, r.password);
  if (!key) return writeClientErr(401, key.error().message());
  Wiped wipeKey(*key);
  // The address comes from the words and the companion's own network. An address posted with the
  // request is not used here.
  auto cfg = deriveClientConfig(net, joined);
  if (!cfg) return writeClientErr(400, cfg.error().message());
  WipedText wipeCfg(cfg->Mnemonic);
  auto sealed = encryptMnemonicR1C19(*key, joined);
  if (!sealed) return writeClientErr(500, sealed.error().message());
  // Importing the same words again does not add a second entry: the derived address is already in
  // the list, so that wallet gets the new label and the new sealed text.
  addOrUpdateVaultWalletR1C19I(*v, r.label, cfg->Address, sealed->first, sealed->second);
  if (auto st = saveVaultR1C19(*v); !st) return writeClientErr(500, st.error().message());
  // The cache is filled after the save. This takes the key cache's lock while the vault lock is
  // held, so code holding the cache's lock must not ask for the vault lock, or the two could
  // deadlock.
  rememberUnlockedVaultKeyR1C19I(v->email, *key);
  writeActiveVaultR1C19(v->email);
  AnswerValue::Map m;
  putWalletList(m, *v);
  m["address"] = Text(cfg->Address);
  m["address_class"] = Text("xolun-v3-mlkem");
  m["local_encrypted"] = Bool(true);
  m["marker"] = Text(std::string(kOnboardingMarker));
  m["r1c19i_new_wallet_multi_vault_marker"] = Text(std::string(kMultiVaultMarker));
  return ok(std::move(m));
}

// Generates a wallet, seals its words into the vault and returns them for display. It follows the
// import route from the load onwards, but the words come from the generator instead of the page.
http::Response clientScannerServer::handleVaultCreateWalletR1C19I(http::Request& req) {
  VaultRequest r;
  if (auto st = readClientJSON(req, r); !st) return writeClientErr(400, st.error().message());
  const std::string email = emailOrActive(r.email);
  // An all-space password is refused, but trimming is used just for this test; the check against
  // the verifier gets the password as sent.
  if (email.empty() || TrimSpace(r.password).empty())
    return writeClientErr(400, "active vault email and password are required to encrypt the new 24-word wallet locally");

  MutexLock lock(vaultLock());
  auto v = loadVaultR1C19(email);
  if (!v) return writeClientErr(404, v.error().message());
  auto key = verifyVaultPasswordR1C19(*v, r.password);
  if (!key) return writeClientErr(401, key.error().message());
  Wiped wipeKey(*key);
  const params::ChainParams p = params::Active(net);
  auto cfg = wallet::GenerateRingWalletConfig(&p);
  if (!cfg) return writeClientErr(500, cfg.error().message());
  WipedText wipeCfg(cfg->Mnemonic);
  std::vector<std::string> words = mnemonicWords(cfg->Mnemonic);
  // The text is rebuilt from the split words, so what is sealed, what is displayed as one line and
  // what is listed word by word have the same words in the same order.
  std::string joined = joinWords(words);
  WipedText wipeJoined(joined);
  auto sealed = encryptMnemonicR1C19(*key, joined);
  if (!sealed) return writeClientErr(500, sealed.error().message());
  addOrUpdateVaultWalletR1C19I(*v, r.label, cfg->Address, sealed->first, sealed->second);
  // A failed save returns before the words are put into the answer, so the user is not shown a
  // mnemonic for a wallet the vault does not hold.
  if (auto st = saveVaultR1C19(*v); !st) return writeClientErr(500, st.error().message());
  rememberUnlockedVaultKeyR1C19I(v->email, *key);
  writeActiveVaultR1C19(v->email);
  AnswerValue::Map m;
  putWalletList(m, *v);
  m["email"] = Text(v->email);
  m["address"] = Text(cfg->Address);
  m["mnemonic"] = Text(joined);
  m["mnemonic_words"] = textList(words);
  // Must stay after textList, which copies the words; wiping first would send blanked words to the
  // page.
  for (auto& w : words) SecureWipe(w.data(), w.size());
  m["mnemonic_display_once"] = Bool(true);
  m["local_encrypted"] = Bool(true);
  m["secret_boundary"] =
      Text("24 words generated and encrypted by local loopback companion; dashboard server receives no "
           "mnemonic/private key");
  m["marker"] = Text(std::string(kMultiVaultMarker));
  m["mnemonic_onetime_display_marker"] = Text("KWO_R1C19I_MNEMONIC_ONETIME_DISPLAY=1");
  return ok(std::move(m));
}

// Reveals one wallet's words. The password is checked on each request, even while the vault's key
// is cached, so an unlocked session alone does not show a mnemonic. The vault file is not changed,
// so no vault lock is taken.
http::Response clientScannerServer::handleVaultShowMnemonicR1C19K(http::Request& req) {
  VaultRequest r;
  if (auto st = readClientJSON(req, r); !st) return writeClientErr(400, st.error().message());
  const std::string email = emailOrActive(r.email);
  if (email.empty() || TrimSpace(r.password).empty())
    return writeClientErr(400, "active vault email and password are required to show a 24-word mnemonic locally");
  auto v = loadVaultR1C19(email);
  if (!v) return writeClientErr(404, v.error().message());
  auto key = verifyVaultPasswordR1C19(*v, r.password);
  if (!key) return writeClientErr(401, key.error().message());
  Wiped wipeKey(*key);
  // The cleaned list is needed before matching: it gives entries without an id their "wallet-N" id
  // and turns the single wallet of a one-wallet file into a list entry that can be chosen.
  const auto wallets = normalizeVaultWalletsR1C19I(*v);
  if (wallets.empty()) return writeClientErr(404, "no encrypted wallet mnemonic in active vault");

  const std::string_view wantAddr = TrimSpace(r.address), wantID = TrimSpace(r.wallet_id);
  // Points into the wallets vector above, which is const and lives to the end of the request, so
  // the pointer stays valid.
  const clientVaultWalletR1C19* chosen = nullptr;
  for (const auto& w : wallets) {
    // Either the address or the id is enough, and the first entry that matches wins. The
    // comparison is exact, and an empty criterion matches nothing, so an entry with an empty field
    // is not picked by accident.
    if ((!wantAddr.empty() && TrimSpace(w.address) == wantAddr) || (!wantID.empty() && TrimSpace(w.id) == wantID)) {
      chosen = &w;
      break;
    }
  }
  // A request that names a wallet gets that wallet or nothing; revealing another wallet's words
  // in its place would show secrets the user did not ask for.
  if (chosen == nullptr && (!wantAddr.empty() || !wantID.empty()))
    return writeClientErr(404, "requested wallet is not in active local vault");
  // Reached with no match just when the request named no wallet; the list is not empty, so there
  // is a first entry to fall back on.
  if (chosen == nullptr) chosen = &wallets.front();

  auto mnemonic = decryptMnemonicR1C19I(*key, chosen->nonce_b64, chosen->mnemonic_enc_b64);
  if (!mnemonic) return writeClientErr(401, mnemonic.error().message());
  WipedText wipeMnemonic(*mnemonic);
  // Showing a mnemonic also unlocks the vault, as a login does, since the password has just been
  // verified.
  rememberUnlockedVaultKeyR1C19I(v->email, *key);
  writeActiveVaultR1C19(v->email);
  std::vector<std::string> words = mnemonicWords(*mnemonic);
  AnswerValue::Map m{
      {"email", Text(v->email)},
      {"wallet_id", Text(chosen->id)},
      {"label", Text(chosen->label)},
      {"address", Text(chosen->address)},
      {"mnemonic", Text(*mnemonic)},
      {"mnemonic_words", textList(words)},
      {"mnemonic_display_once", Bool(true)},
      {"local_only", Bool(true)},
      {"dashboard_server_receives_mnemonic", Bool(false)},
      {"marker", Text("KWO_R1C19K_SHOW_MNEMONIC_WITH_PASSWORD=1")},
      {"secret_boundary",
       Text("24 words are decrypted and displayed only by the local loopback companion after password "
            "verification; dashboard receives no mnemonic/private key")},
  };
  // The answer already holds its own copies of the words, so the local ones can go.
  for (auto& w : words) SecureWipe(w.data(), w.size());
  return ok(std::move(m));
}

// Describes the active vault from its file alone. No password or unlocked key is needed, because
// nothing is decrypted.
http::Response clientScannerServer::handleVaultWalletAddressR1C19(http::Request&) {
  const std::string email = readActiveVaultEmail();
  if (email.empty()) return writeClientErr(404, "no active vault");
  auto v = loadVaultR1C19(email);
  if (!v) return writeClientErr(404, v.error().message());
  AnswerValue::Map m;
  putWalletList(m, *v);
  // A vault that has neither a wallet nor an address answers "ok": false with status 200, so the
  // page can tell a new vault from a missing one, which answers 404. This is why ok() is not used.
  m["ok"] = Bool(!v->wallets.empty() || !v->address.empty());
  m["email"] = Text(v->email);
  m["address"] = Text(v->address);
  m["network"] = Text(v->network);
  m["marker"] = Text(std::string(kOnboardingMarker));
  m["r1c19i_new_wallet_multi_vault_marker"] = Text(std::string(kMultiVaultMarker));
  return writeClientJSON(200, AnswerValue::Of(std::move(m)));
}

// Answers with fixed zero amounts and the wallet list's size; real sums need the output feed and
// come from the scan route. It succeeds without an active vault too.
http::Response clientScannerServer::handleVaultWalletBalanceR1C19(http::Request&) {
  AnswerValue::Map m;
  m["addresses"] = textList({});
  m["wallet_count"] = Number(0);
  if (const std::string email = readActiveVaultEmail(); !email.empty()) {
    // A vault that cannot be loaded is not an error here: the empty list and zero count set above
    // simply stay.
    if (auto v = loadVaultR1C19(email)) {
      const auto wallets = normalizeVaultWalletsR1C19I(*v);
      m["addresses"] = textList(vaultAddressesR1C19I(*v));
      m["wallet_count"] = Number(uint64_t(wallets.size()));
    }
  }
  m["available"] = Text("0.00000000");
  m["pending"] = Text("0.00000000");
  m["available_raw"] = Number(0);
  m["pending_raw"] = Number(0);
  m["source"] =
      Text("local companion vault ready; use /v1/wallet/scan-balance with public encrypted output feed for "
           "decrypted balance");
  m["marker"] = Text(std::string(kOnboardingMarker));
  m["r1c19i_wallet_balance_scan_marker"] = Text("KWO_R1C19I_WALLET_BALANCE_SCAN=1");
  m["r1c19j_login_balance_without_companion_marker"] = Text("KWO_R1C19J_LOGIN_BALANCE_WITHOUT_COMPANION=1");
  m["r1c19j_balance_state_classifier_marker"] = Text("KWO_R1C19J_BALANCE_STATE_CLASSIFIER=1");
  return ok(std::move(m));
}

// Returns the wallet list and a note on where the records come from; no history is computed or
// read here.
http::Response clientScannerServer::handleVaultWalletHistoryR1C19I(http::Request&) {
  const std::string email = readActiveVaultEmail();
  if (email.empty()) return writeClientErr(404, "no active vault");
  auto v = loadVaultR1C19(email);
  if (!v) return writeClientErr(404, v.error().message());
  AnswerValue::Map m;
  putWalletList(m, *v);
  m["email"] = Text(v->email);
  m["note"] =
      Text("wallet-specific receive/spend history is computed locally from encrypted output feeds; public chain "
           "records are loaded by the dashboard from /api/v1/gyl-chain/summary");
  m["marker"] = Text("KWO_R1C19I_CHAIN_RECORDS_QUERY=1");
  return ok(std::move(m));
}

// Decrypts the posted outputs with one wallet of the active vault and sums what it owns. The vault
// key comes from the cache, so a login, or another route that verifies the password, has to come
// first. Control runs from the vault to the key, the chosen wallet, its mnemonic, the scan, and
// then the split into counted and excluded outputs.
http::Response clientScannerServer::handleVaultWalletScanBalanceR1C19I(http::Request& req) {
  clientScanRequest r;
  if (auto st = readClientJSON(req, r); !st) return writeClientErr(400, st.error().message());
  WipedText wipePosted(r.mnemonic);
  const std::string email = readActiveVaultEmail();
  if (email.empty()) return writeClientErr(404, "no active vault");
  auto v = loadVaultR1C19(email);
  if (!v) return writeClientErr(404, v.error().message());
  const auto wallets = normalizeVaultWalletsR1C19I(*v);
  if (wallets.empty()) return writeClientErr(404, "no wallet address in active vault");
  // Returns a copy and renews the key's idle time, so a page that keeps scanning keeps the vault
  // unlocked. The copy is wiped by the guard below.
  auto key = unlockedVaultKeyR1C19I(v->email);
  if (!key) return writeClientErr(401, std::string(kNotUnlockedScan));
  Wiped wipeKey(*key);
  const clientVaultWalletR1C19* chosen = &wallets.front();
  // Without an address the first wallet is scanned. With one, the fallback is cleared first, so an
  // unknown address is refused instead of being answered with another wallet's balance.
  if (const std::string_view want = TrimSpace(r.address); !want.empty()) {
    chosen = nullptr;
    for (const auto& w : wallets)
      if (TrimSpace(w.address) == want) {
        chosen = &w;
        break;
      }
    if (chosen == nullptr) return writeClientErr(400, "requested address is not in active local vault");
  }
  auto mnemonic = decryptMnemonicR1C19I(*key, chosen->nonce_b64, chosen->mnemonic_enc_b64);
  if (!mnemonic) return writeClientErr(401, mnemonic.error().message());
  WipedText wipeMnemonic(*mnemonic);
  // The posted mnemonic is wiped before it is replaced, because the assignment below may leave the
  // old buffer behind, where the guard would no longer reach it.
  SecureWipe(r.mnemonic.data(), r.mnemonic.size());
  // Network, address and mnemonic are all overwritten from the companion and the vault, so posted
  // values for them cannot steer the scan.
  r.network = net;
  r.address = chosen->address;
  r.mnemonic = *mnemonic;
  auto scan = scanClientOutputs(r);
  if (!scan) return writeClientErr(400, scan.error().message());
  wallet::RingWalletConfig& derived = scan->wallet;
  // The scan result carries the derived private keys next to the words, and each needs its own
  // guard.
  WipedText wipeWords(derived.Mnemonic), wipeKEM(derived.MLKEMPriv), wipeSpend(derived.KWOPriv);

  // Outputs the page knows to be spent (confirmed or still pending) are set apart before any sum,
  // so a spent input never counts towards what the wallet can send.
  const std::set<uint64_t> excluded(r.excluded_gidxs.begin(), r.excluded_gidxs.end());
  std::vector<OwnedOutput> owned, excludedOwned;
  // The outputs are moved out, so scan->owned must not be read after this loop. With owned outputs
  // 7, 9 and 12 and 9 excluded, 7 and 12 go to owned and 9 to excludedOwned.
  for (OwnedOutput& o : scan->owned) (excluded.contains(o.GIDX) ? excludedOwned : owned).push_back(std::move(o));
  const clientBalanceSplit split = clientSplitBalance(owned);
  // Each entry says whether it counts towards "available", so a page that scans the feed window
  // by window can keep its outputs and sum them again when its spent set changes.
  std::set<uint64_t> spendable;
  for (const OwnedOutput& o : split.spendable) spendable.insert(o.GIDX);
  // Excluded outputs are classified too, without entering the sums: one may be listed with
  // proof_spendable true, which tells the page it would count again if it left the excluded set.
  for (const OwnedOutput& o : clientProofSpendableOutputs(excludedOwned)) spendable.insert(o.GIDX);
  const auto entry = [&spendable](const OwnedOutput& o) {
    json::Value e = receivedEntry(o);
    e["proof_spendable"] = spendable.contains(o.GIDX);
    return e;
  };
  json::Value received = json::Value::array(), excludedOutputs = json::Value::array();
  for (const OwnedOutput& o : owned) received.push_back(entry(o));
  for (const OwnedOutput& o : excludedOwned) excludedOutputs.push_back(entry(o));
  json::Value excludedIDs = json::Value::array();
  // Echoes the posted set with duplicates removed, including indexes that are not among this
  // wallet's outputs.
  for (uint64_t g : clientSortedExcludedGIDXs(&excluded)) excludedIDs.push_back(g);

  // Amounts and output counts cover the outputs left after exclusion, while encrypted_outputs_seen
  // counts all outputs posted. "pending" is fixed at zero in this answer.
  AnswerValue::Map m{
      {"ok", Bool(true)},
      {"email", Text(v->email)},
      {"address", Text(chosen->address)},
      {"available", Text(coinsText(split.transferable))},
      {"pending", Text("0.00000000")},
      {"available_raw", Number(split.transferable)},
      {"pending_raw", Number(0)},
      {"total_decrypted_balance", Number(split.totalDecrypted)},
      {"total_decrypted", Text(coinsText(split.totalDecrypted))},
      {"owned_outputs", Number(owned.size())},
      {"spendable_outputs", Number(split.spendable.size())},
      {"encrypted_outputs_seen", Number(r.outputs.size())},
      {"tip_height", Number(r.tip_height)},
      {"total_outs", Number(r.total_outs)},
      {"recent_received", AnswerValue::Record(std::move(received))},
      {"source", Text("local companion decrypted public encrypted output feed")},
      {"excluded_gidxs", AnswerValue::Record(std::move(excludedIDs))},
      {"excluded_outputs", AnswerValue::Record(std::move(excludedOutputs))},
      {"r1z4_wallet_lite_spent_exclusion_marker", Text("KWO_CURRENT_RELEASE_WALLET_LITE_SPENT_EXCLUSION_R1Z4=1")},
      {"marker", Text("KWO_R1C19I_WALLET_BALANCE_SCAN=1")},
      {"r1c19j_login_balance_without_companion_marker", Text("KWO_R1C19J_LOGIN_BALANCE_WITHOUT_COMPANION=1")},
      {"r1c19j_balance_state_classifier_marker", Text("KWO_R1C19J_BALANCE_STATE_CLASSIFIER=1")},
      {"r1c19k_balance_scan_archived_fallback_marker", Text("KWO_R1C19K_BALANCE_SCAN_ARCHIVED_FALLBACK=1")},
  };
  return writeClientJSON(200, AnswerValue::Of(std::move(m)));
}

// Fills a transfer request with the words and address of a vault wallet. Returns false when the
// request already brings 24 words and is left untouched, true when the vault supplied them, and an
// error otherwise. On an error the mnemonic is unchanged, but an empty address may already have
// been filled from from_address.
Result<bool> clientScannerServer::hydrateTransferMnemonicFromActiveVaultR1Z1(clientTransferRequest& req) {
  if (mnemonicWords(req.mnemonic).size() == 24) return false;
  if (TrimSpace(req.address).empty()) req.address = std::string(TrimSpace(req.from_address));
  // from_address has priority over address. With from_address "A" and address "B" the wallet
  // looked for is "A", and on success both members end up as that wallet's address.
  std::string wantAddr(TrimSpace(req.from_address));
  if (wantAddr.empty()) wantAddr = std::string(TrimSpace(req.address));
  const std::string wantID(TrimSpace(req.wallet_id));

  const std::string email = readActiveVaultEmail();
  if (email.empty()) return Fail("active vault required for vault_session transfer preview/build; login locally first");
  auto v = KWO_TRY(loadVaultR1C19(email));
  auto key = unlockedVaultKeyR1C19I(v.email);
  if (!key)
    return Fail(
        "vault password not unlocked in local companion memory; enter Vault password in /wallet before Confirm + "
        "Send; marker=KWO_CURRENT_RELEASE_WALLET_LITE_VAULT_REUNLOCK_R1Z3=1");
  Wiped wipeKey(*key);
  const auto wallets = normalizeVaultWalletsR1C19I(v);
  if (wallets.empty()) return Fail("no encrypted wallet mnemonic in active vault");

  const clientVaultWalletR1C19* chosen = nullptr;
  if (!wantAddr.empty())
    for (const auto& w : wallets)
      if (EqualFoldASCII(TrimSpace(w.address), wantAddr)) {
        chosen = &w;
        break;
      }
  if (chosen == nullptr && !wantID.empty())
    for (const auto& w : wallets)
      if (EqualFoldASCII(TrimSpace(w.id), wantID)) {
        chosen = &w;
        break;
      }
  if (chosen == nullptr && !wantAddr.empty()) return Fail("requested transfer source address is not in active local vault");
  if (chosen == nullptr) chosen = &wallets.front();

  std::string mnemonic = KWO_TRY(decryptMnemonicR1C19I(*key, chosen->nonce_b64, chosen->mnemonic_enc_b64));
  WipedText wipeMnemonic(mnemonic);
  std::vector<std::string> words = mnemonicWords(mnemonic);
  // Checked before the request's mnemonic is touched, so vault contents with another word count
  // never reach the builder.
  if (words.size() != 24) return Fail("active vault mnemonic is not 24 words");
  // Wiped before the assignment below, which may switch to another buffer and leave the old text
  // in memory.
  SecureWipe(req.mnemonic.data(), req.mnemonic.size());
  req.network = net;
  req.mnemonic = joinWords(words);
  for (auto& w : words) SecureWipe(w.data(), w.size());
  // Both address members are set from the chosen wallet, so the address in the request belongs to
  // the words now in it.
  req.address = std::string(TrimSpace(chosen->address));
  req.from_address = req.address;
  // An empty id, or one in the vault's own "wallet-" form, is replaced by the chosen wallet's id;
  // an id of another form, such as "main", is kept as the caller sent it.
  if (wantID.empty() || wantID.starts_with("wallet-")) req.wallet_id = std::string(TrimSpace(chosen->id));
  return true;
}

}  // namespace kwo::companion
