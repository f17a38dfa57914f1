// The multi-chain routes: import and create accounts, list them, export the vault file as a
// bundle and import such a bundle. The changing routes hold the vault lock from their load (the
// encrypted import: from its check of the file it would replace) to their save, and save as their
// last fallible step, so a failure leaves every file as it was. Passwords, mnemonics and keys are
// wiped when a request is done with them and are never logged.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "companion/answer.h"
#include "companion/client_config.h"
#include "companion/multichain_vault.h"
#include "companion/read_json.h"
#include "companion/server.h"
#include "params/params.h"
#include "wallet/ringwallet.h"

namespace kwo::companion {
namespace {

constexpr std::string_view kCreateVersion = "r1c2u-actionable-multichain-addressbook-v1";
constexpr std::string_view kCreateMarker = "KWO_R1C2U_WALLET_ACTIONABLE_MULTICHAIN_ADDRESSBOOK=1";

// The four routes that read a body share this shape, and each uses only the members it needs: the
// export reads e-mail and password, the encrypted import the password and the bundle. The
// destructor runs on every return path, so early error answers wipe the password, mnemonic and
// passphrase too.
struct MultiChainRequest {
  std::string email, password, label, chain, mnemonic, passphrase, vault_json_b64;
  void bindJSON(JSONFields& f) {
    f.Text("email", email);
    f.Text("password", password);
    f.Text("label", label);
    f.Text("chain", chain);
    f.Text("mnemonic", mnemonic);
    f.Text("passphrase", passphrase);
    f.Text("vault_json_b64", vault_json_b64);
  }
  ~MultiChainRequest() {
    for (std::string* s : {&password, &mnemonic, &passphrase}) SecureWipe(s->data(), s->size());
  }
};

// Wipes a key when the request is done with it, on every return path.
struct WipedKey {
  explicit WipedKey(Bytes& b) : b_(b) {}
  ~WipedKey() { SecureWipe(b_); }
  // A reference, not a copy, so the key must be declared before its guard: locals are destroyed in
  // reverse order, and the wipe then still finds live storage.
  Bytes& b_;
};

std::string nowText() { return FormatRFC3339(SystemClock::Instance().UnixSeconds()); }

// A blank e-mail selects the active vault. The result can still be empty, which the import and
// create routes answer with 400.
std::string emailOrActive(std::string_view email) {
  std::string e(TrimSpace(email));
  return e.empty() ? readActiveVaultEmail() : e;
}

// Unlike accountList, an empty input gives an empty array here and not null.
AnswerValue derivedList(const std::vector<clientMultiDerivedR1C2E>& ds) {
  json::Value a = json::Value::array();
  for (const auto& d : ds) a.push_back(d.ToJSON());
  return AnswerValue::Record(std::move(a));
}

// The stored accounts in order; null when the vault has none.
AnswerValue accountList(const clientVaultFileR1C19& v) {
  if (v.multichain_accounts.empty()) return AnswerValue::Record(json::Value());
  json::Value a = json::Value::array();
  for (const auto& acc : v.multichain_accounts) a.push_back(multiChainJSON(acc));
  return AnswerValue::Record(std::move(a));
}

AnswerValue textList(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const auto& s : items) a.push_back(s);
  return AnswerValue::Record(std::move(a));
}

// Takes the map by value so that it can add the "ok" member and move the whole into the answer.
http::Response ok(AnswerValue::Map m) {
  m["ok"] = Bool(true);
  return writeClientJSON(200, AnswerValue::Of(std::move(m)));
}

// lstat does not follow a symbolic link, so even a dangling link at the path counts as existing,
// and the encrypted import must then get past the old vault's password check before it saves.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  // An empty file sets the fail bit on ss, not on in, so it comes back as an empty string and not
  // as an error.
  ss << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

// Seals the words once and stores every derived address with that same nonce and ciphertext.
Status storeAccounts(clientVaultFileR1C19& v, ByteSpan key, std::string_view words, std::string_view label,
                     const std::vector<clientMultiDerivedR1C2E>& derived) {
  // Sealing is the one step here that can fail, and it comes before the loop, so a failure leaves
  // v without a partly added set. For "evm" and "tron" derived together, both accounts get the
  // same nonce and ciphertext.
  const auto sealed = KWO_TRY(encryptMnemonicR1C19(key, words));
  const std::string now = nowText();
  for (const auto& d : derived) addOrUpdateMultiChainR1C2E(v, label, d, sealed.first, sealed.second, now);
  return Ok();
}

}  // namespace

void addOrUpdateMultiChainR1C2E(clientVaultFileR1C19& v, std::string_view label, const clientMultiDerivedR1C2E& d,
                                std::string_view nonceB64, std::string_view sealedB64, std::string_view now) {
  std::string name(TrimSpace(label));
  // Only the bytes a to z are changed, whatever the locale: chain "evm" with a blank label gives
  // "EVM account".
  if (name.empty()) {
    for (char c : d.chain) name.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    name += " account";
  }
  for (auto& a : v.multichain_accounts) {
    // Both members must match. The "evm" and "hyperliquid" accounts of one mnemonic have the same
    // address, so comparing the address alone would fold them into one entry.
    if (a.chain != d.chain || a.address != d.address) continue;
    a.label = name;
    // Nonce and ciphertext are replaced together, because a ciphertext opens only with the nonce
    // it was sealed with.
    a.nonce_b64 = std::string(nonceB64);
    a.mnemonic_enc_b64 = std::string(sealedB64);
    a.derivation_path = d.derivation_path;
    a.public_key_hex = d.public_key_hex;
    a.word_count = d.word_count;
    a.version = std::string(kMultiChainVersion);
    return;
  }
  clientVaultMultiChainR1C2E a;
  // The count is taken before the append: the first account in an empty vault is "mc-1", and with
  // five stored the next is "mc-6".
  a.id = "mc-" + std::to_string(v.multichain_accounts.size() + 1);
  a.label = name;
  a.chain = d.chain;
  a.address = d.address;
  a.derivation_path = d.derivation_path;
  a.public_key_hex = d.public_key_hex;
  a.nonce_b64 = std::string(nonceB64);
  a.mnemonic_enc_b64 = std::string(sealedB64);
  a.word_count = d.word_count;
  a.created_at = std::string(now);
  a.version = std::string(kMultiChainVersion);
  v.multichain_accounts.push_back(std::move(a));
}

Result<clientVaultFileR1C19> decodeVaultBundleR1C2E(std::string_view vaultJSONB64) {
  Bytes raw = KWO_TRY(Base64Decode(TrimSpace(vaultJSONB64)));
  auto v = parseVaultFile(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // The wipe comes before the result is looked at, so the decoded bytes are cleared whether or not
  // the record parsed.
  SecureWipe(raw);
  if (!v) return Fail(v.error());
  // The e-mail decides which vault file the encrypted import checks and replaces, so a record
  // without one is refused here.
  if (TrimSpace(v->email).empty()) return Fail(ErrVaultEmailMissing);
  return v;
}

// Adds the accounts of a mnemonic the user supplies. The steps run from load to password check,
// word check, derivation, sealing and save, and the changes stay in the loaded record v until the
// save, so any earlier return drops them.
http::Response clientScannerServer::handleVaultMultiChainImportR1C2E(http::Request& req) {
  MultiChainRequest r;
  if (auto st = readClientJSON(req, r); !st) return writeClientErr(400, st.error().message());
  const std::string email = emailOrActive(r.email);
  // Only the blank test trims. The password itself is passed on as received, so blanks at its ends
  // are kept.
  if (email.empty() || TrimSpace(r.password).empty())
    return writeClientErr(400, "active vault email and password are required");

  // Without the lock, two requests could load the same record, and the later save would drop the
  // accounts added by the earlier one.
  MutexLock lock(vaultLock());
  auto v = loadVaultR1C19(email);
  if (!v) return writeClientErr(404, v.error().message());
  auto key = verifyVaultPasswordR1C19(*v, r.password);
  if (!key) return writeClientErr(401, key.error().message());
  WipedKey wipeKey(*key);
  const auto words = normalizeMnemonicWordsR1C2E(r.mnemonic);
  if (!words) return writeClientErr(400, words.error().message());
  const auto derived = deriveMultiChainR1C2E(net, r.chain, words->words, r.passphrase);
  if (!derived) return writeClientErr(400, derived.error().message());
  if (auto st = storeAccounts(*v, *key, words->words, r.label, *derived); !st)
    return writeClientErr(500, st.error().message());
  v->version = std::string(kMultiChainVersion);
  v->marker = std::string(kMultiChainMarker);
  if (auto st = saveVaultR1C19(*v); !st) return writeClientErr(500, st.error().message());
  // The key is remembered and the active vault switched only after the save, so a failed save
  // changes neither.
  rememberUnlockedVaultKeyR1C19I(v->email, *key);
  writeActiveVaultR1C19(v->email);
  // "imported" lists just the addresses of this request, while "multichain_accounts" lists what
  // the vault now holds, older entries included.
  return ok({{"email", Text(v->email)},
             {"imported", derivedList(*derived)},
             {"multichain_accounts", accountList(*v)},
             {"wallet_secret_storage", Text("local-companion-encrypted")},
             {"dashboard_server_receives_mnemonic", Bool(false)},
             {"marker", Text(std::string(kMultiChainMarker))}});
}

// Follows the same path as the import, but the words come from a freshly generated ring wallet and
// any mnemonic in the request is ignored. The plain words are returned to the caller in the
// answer.
http::Response clientScannerServer::handleVaultMultiChainCreateR1C2U(http::Request& req) {
  MultiChainRequest r;
  if (auto st = readClientJSON(req, r); !st) return writeClientErr(400, st.error().message());
  const std::string email = emailOrActive(r.email);
  if (email.empty() || TrimSpace(r.password).empty())
    return writeClientErr(
        400, "active vault email and password are required to create and encrypt the new multi-chain wallet locally");

  MutexLock lock(vaultLock());
  auto v = loadVaultR1C19(email);
  if (!v) return writeClientErr(404, v.error().message());
  auto key = verifyVaultPasswordR1C19(*v, r.password);
  if (!key) return writeClientErr(401, key.error().message());
  WipedKey wipeKey(*key);
  const params::ChainParams p = params::Active(net);
  auto cfg = wallet::GenerateRingWalletConfig(&p);
  if (!cfg) return writeClientErr(500, cfg.error().message());
  std::vector<std::string> words = mnemonicWords(cfg->Mnemonic);
  std::string joined = joinWords(words);
  // The words were copied into words and joined just above, so the generated config is no longer
  // needed. Wiping it any earlier would leave nothing to derive from.
  for (std::string* s : {&cfg->Mnemonic, &cfg->KWOPriv, &cfg->MLKEMPriv}) SecureWipe(s->data(), s->size());
  std::string chain = normalizeMultiChainNameR1C2E(r.chain);
  // The name was normalised first, so a chain of blanks or dashes also ends up as "all".
  if (chain.empty()) chain = "all";

  // From here on there is no early return: each outcome fills answer, so that control always
  // reaches the wipes of words and joined at the end.
  http::Response answer;
  if (auto derived = deriveMultiChainR1C2E(net, chain, joined, r.passphrase); !derived) {
    answer = writeClientErr(400, derived.error().message());
  } else if (auto st = storeAccounts(*v, *key, joined, r.label, *derived); !st) {
    answer = writeClientErr(500, st.error().message());
  } else {
    // The vault record gets the create route's version and marker, while the accounts inside it
    // still carry kMultiChainVersion from addOrUpdateMultiChainR1C2E.
    v->version = std::string(kCreateVersion);
    v->marker = std::string(kCreateMarker);
    if (auto saved = saveVaultR1C19(*v); !saved) {
      answer = writeClientErr(500, saved.error().message());
    } else {
      rememberUnlockedVaultKeyR1C19I(v->email, *key);
      writeActiveVaultR1C19(v->email);
      // This answer holds the new words twice, as one string and as a list. storeAccounts put only
      // their sealed form into the record.
      answer = ok({{"email", Text(v->email)},
                   {"chain", Text(chain)},
                   {"created", derivedList(*derived)},
                   {"multichain_accounts", accountList(*v)},
                   {"mnemonic", Text(joined)},
                   {"mnemonic_words", textList(words)},
                   {"mnemonic_display_once", Bool(true)},
                   {"local_encrypted", Bool(true)},
                   {"wallet_secret_storage", Text("local-companion-encrypted")},
                   {"dashboard_server_receives_mnemonic", Bool(false)},
                   {"secret_boundary",
                    Text("24 words are generated and encrypted by the local loopback Companion; the dashboard "
                         "server receives no mnemonic/private key")},
                   {"marker", Text(std::string(kCreateMarker))}});
    }
  }
  // These wipes must follow the building of the answer, which reads both variables; done earlier,
  // they would send overwritten words.
  for (auto& w : words) SecureWipe(w.data(), w.size());
  SecureWipe(joined.data(), joined.size());
  return answer;
}

// Asks for no password, since it lists the stored record without opening a sealed mnemonic. A
// vault with no accounts gives a null list and a count of 0.
http::Response clientScannerServer::handleVaultMultiChainAccountsR1C2E(http::Request&) {
  const std::string email = readActiveVaultEmail();
  if (email.empty()) return writeClientErr(404, "no active vault");
  auto v = loadVaultR1C19(email);
  if (!v) return writeClientErr(404, v.error().message());
  return ok({{"email", Text(v->email)},
             {"multichain_accounts", accountList(*v)},
             {"count", Number(uint64_t(v->multichain_accounts.size()))},
             {"marker", Text(std::string(kMultiChainMarker))}});
}

http::Response clientScannerServer::handleVaultEncryptedExportR1C2E(http::Request& req) {
  MultiChainRequest r;
  if (auto st = readClientJSON(req, r); !st) return writeClientErr(400, st.error().message());
  const std::string email = emailOrActive(r.email);
  auto v = loadVaultR1C19(email);
  if (!v) return writeClientErr(404, v.error().message());
  auto key = verifyVaultPasswordR1C19(*v, r.password);
  if (!key) return writeClientErr(401, key.error().message());
  // The key only proves that the password opens this vault. The export decrypts nothing, so the
  // key is dropped at once.
  SecureWipe(*key);
  // The file is read again instead of being written out from v, so the bundle carries its exact
  // bytes.
  const auto bytes = readFileBytes(vaultPathR1C19(email));
  if (!bytes) return writeClientErr(500, bytes.error().message());
  return writeClientJSON(
      200, AnswerValue::Of(AnswerValue::Map{
               {"schema", Text(std::string(kExportSchema))},
               {"exported_at", Text(nowText())},
               {"email_slug", Text(vaultEmailSlugR1C19(email))},
               {"contains_plain_private_keys", Bool(false)},
               {"secret_cipher", Text("AES-256-GCM per wallet mnemonic")},
               {"kdf", Text("PBKDF2-HMAC-SHA256 210000 iterations")},
               {"vault_json_b64", Text(Base64Encode(AsBytes(*bytes)))},
               {"marker", Text(std::string(kMultiChainMarker))},
           }));
}

// Installs a bundle as the vault of the e-mail it names. The password must open the bundle itself,
// and also the vault already stored under that e-mail, if there is one.
http::Response clientScannerServer::handleVaultEncryptedImportR1C2E(http::Request& req) {
  MultiChainRequest r;
  if (auto st = readClientJSON(req, r); !st) return writeClientErr(400, st.error().message());
  auto v = decodeVaultBundleR1C2E(r.vault_json_b64);
  if (!v) return writeClientErr(400, v.error().message());
  auto key = verifyVaultPasswordR1C19(*v, r.password);
  if (!key) return writeClientErr(401, key.error().message());
  WipedKey wipeKey(*key);
  const size_t walletCount = v->wallets.size();

  // Decoding and checking the bundle touch no stored vault, so the lock starts here. It must cover
  // both the existence check and the save, or a vault created in between would be overwritten
  // unchecked.
  MutexLock lock(vaultLock());
  // A bundle may carry any e-mail, so a vault already kept here under that e-mail is replaced only
  // for someone who can open it: its own verifier must accept the same password. A file that
  // cannot be read cannot vouch for the password either.
  if (const std::string path = vaultPathR1C19(v->email); fileExists(path)) {
    auto existing = loadVaultR1C19(v->email);
    // An unreadable vault and a wrong password give the same text, so the answer does not tell
    // them apart.
    if (!existing) return writeClientErr(401, ErrInvalidVaultPassword.text);
    auto existingKey = verifyVaultPasswordR1C19(*existing, r.password);
    if (!existingKey) return writeClientErr(401, ErrInvalidVaultPassword.text);
    // The old vault's key is needed only for the check. The record being saved is the bundle's,
    // and key is the one that opens it.
    SecureWipe(*existingKey);
  }
  v->version = std::string(kMultiChainVersion);
  v->marker = std::string(kMultiChainMarker);
  // Nothing is carried over from existing, so this replaces the old vault and does not merge the
  // two.
  if (auto st = saveVaultR1C19(*v); !st) return writeClientErr(500, st.error().message());
  rememberUnlockedVaultKeyR1C19I(v->email, *key);
  writeActiveVaultR1C19(v->email);
  return ok({{"email", Text(v->email)},
             {"wallet_count", Number(uint64_t(walletCount))},
             {"multichain_count", Number(uint64_t(v->multichain_accounts.size()))},
             {"marker", Text(std::string(kMultiChainMarker))}});
}

}  // namespace kwo::companion
