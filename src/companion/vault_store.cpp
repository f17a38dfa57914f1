/*
 * Keeps one JSON vault file per e-mail and does the cryptography for it. A password and the file's
 * salt give a key through PBKDF2; an HMAC under that key is the stored verifier, and the same key
 * seals mnemonics with AES-256-GCM. Loading parses the file into a struct and saving writes the
 * whole struct back, so a change is a load, an edit and a save. Neither end takes vaultLock, so
 * the caller must hold it across all three. The wallet list is cleaned by
 * normalizeVaultWalletsR1C19I, which also brings a file's single top-level wallet into the list.
 */
#include "companion/vault_store.h"

#include <locale.h>
#include <wctype.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/json_read.h"
#include "base/rand.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "companion/labels.h"

namespace kwo::companion {
namespace {

// The Unicode lower-case mapping of one code point. The C.UTF-8 locale carries the full mapping
// (U+212A KELVIN SIGN to "k", for example); it is opened once and only read afterwards.
uint32_t lowerRune(uint32_t r) {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  // ASCII is mapped without the locale, so plain addresses are lowered the same way even where
  // C.UTF-8 cannot be opened; other characters then stay as they are.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (loc == locale_t(0)) return r;
  return uint32_t(towlower_l(wint_t(r), loc));
}

// Works by code point, not by byte, since a lower-case form may have another encoded length. Bytes
// that do not decode become U+FFFD, so the result is well formed for the later steps that decode
// it again.
std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    AppendRune(out, d.rune < 0 ? 0xFFFD : int32_t(lowerRune(uint32_t(d.rune))));
    i += d.len;
  }
  return out;
}

// Adds a slash just where one is needed: "a" and "a/" both give "a/x" for the name "x", and an
// empty directory gives the bare name.
std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string nowText() { return FormatRFC3339(SystemClock::Instance().UnixSeconds()); }

// With omitEmpty an empty text leaves no member at all. Reading such a file back gives the same
// empty text, because Reader leaves absent members alone.
void putText(json::Value& o, const char* name, const std::string& v, bool omitEmpty) {
  if (omitEmpty && v.empty()) return;
  o[name] = v;
}

// Members of a decoded object by name; a member of another type than declared is an error, an
// absent or null member leaves the destination as it is.
class Reader {
 public:
  // Keeps a reference to the object, so the parsed document has to outlive the Reader.
  explicit Reader(const json::Value& o) : o_(o) {}
  Status text(const char* name, std::string& dst) const {
    auto it = o_.find(name);
    if (it == o_.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(std::string("vault member \"") + name + "\" is not a string");
    dst = it->get<std::string>();
    return Ok();
  }
  Status boolean(const char* name, bool& dst) const {
    auto it = o_.find(name);
    if (it == o_.end() || it->is_null()) return Ok();
    if (!it->is_boolean()) return Fail(std::string("vault member \"") + name + "\" is not a boolean");
    dst = it->get<bool>();
    return Ok();
  }
  Status integer(const char* name, int64_t& dst) const {
    auto it = o_.find(name);
    if (it == o_.end() || it->is_null()) return Ok();
    if (!it->is_number_integer()) return Fail(std::string("vault member \"") + name + "\" is not an integer");
    // The JSON library counts unsigned numbers as integers, and a value such as
    // 9223372036854775808 would turn negative in int64_t, so it is refused before the conversion.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))
      return Fail(std::string("vault member \"") + name + "\" is out of range");
    dst = it->get<int64_t>();
    return Ok();
  }
  template <class R, class F>
  Status list(const char* name, std::vector<R>& dst, F each) const {
    auto it = o_.find(name);
    if (it == o_.end() || it->is_null()) return Ok();
    if (!it->is_array()) return Fail(std::string("vault member \"") + name + "\" is not a list");
    // Entries are collected apart and moved into dst at the end, so a bad entry leaves the
    // destination list unchanged.
    std::vector<R> out;
    for (const json::Value& e : *it) {
      R r;
      // A null entry becomes a default record with empty members instead of an error; for wallets,
      // the missing address later makes the cleaning drop it.
      if (!e.is_null()) {
        if (!e.is_object()) return Fail(std::string("vault member \"") + name + "\" holds a non-object");
        KWO_TRY(each(Reader(e), r));
      }
      out.push_back(std::move(r));
    }
    dst = std::move(out);
    return Ok();
  }

 private:
  const json::Value& o_;
};

// Stops at the first member of the wrong type. Absent members stay empty, and whether a wallet is
// usable is decided later, not here.
Status readWallet(const Reader& r, clientVaultWalletR1C19& w) {
  KWO_TRY(r.text("id", w.id));
  KWO_TRY(r.text("label", w.label));
  KWO_TRY(r.text("address", w.address));
  KWO_TRY(r.text("nonce_b64", w.nonce_b64));
  KWO_TRY(r.text("mnemonic_enc_b64", w.mnemonic_enc_b64));
  KWO_TRY(r.text("created_at", w.created_at));
  return r.text("version", w.version);
}

Status readAccount(const Reader& r, clientVaultMultiChainR1C2E& a) {
  KWO_TRY(r.text("id", a.id));
  KWO_TRY(r.text("label", a.label));
  KWO_TRY(r.text("chain", a.chain));
  KWO_TRY(r.text("address", a.address));
  KWO_TRY(r.text("derivation_path", a.derivation_path));
  KWO_TRY(r.text("public_key_hex", a.public_key_hex));
  KWO_TRY(r.text("nonce_b64", a.nonce_b64));
  KWO_TRY(r.text("mnemonic_enc_b64", a.mnemonic_enc_b64));
  KWO_TRY(r.integer("word_count", a.word_count));
  KWO_TRY(r.text("created_at", a.created_at));
  return r.text("version", a.version);
}

}  // namespace

// Used for the vault file and for the wallet lists in the route answers, so a member added here
// shows up in both.
json::Value walletJSON(const clientVaultWalletR1C19& w) {
  json::Value o = json::Value::object();
  o["id"] = w.id;
  putText(o, "label", w.label, true);
  o["address"] = w.address;
  o["nonce_b64"] = w.nonce_b64;
  o["mnemonic_enc_b64"] = w.mnemonic_enc_b64;
  o["created_at"] = w.created_at;
  o["version"] = w.version;
  return o;
}

json::Value multiChainJSON(const clientVaultMultiChainR1C2E& a) {
  json::Value o = json::Value::object();
  o["id"] = a.id;
  putText(o, "label", a.label, true);
  o["chain"] = a.chain;
  o["address"] = a.address;
  o["derivation_path"] = a.derivation_path;
  putText(o, "public_key_hex", a.public_key_hex, true);
  o["nonce_b64"] = a.nonce_b64;
  o["mnemonic_enc_b64"] = a.mnemonic_enc_b64;
  o["word_count"] = a.word_count;
  o["created_at"] = a.created_at;
  o["version"] = a.version;
  return o;
}

// Has to stay in step with parseVaultFile: a member written here but not read there would vanish
// at the next load and save. Empty lists and empty optional texts are left out, while the salt,
// verifier, dates, version and marker are written even when empty.
json::Value vaultJSON(const clientVaultFileR1C19& v) {
  json::Value o = json::Value::object();
  o["email"] = v.email;
  o["network"] = v.network;
  putText(o, "address", v.address, true);
  o["salt_b64"] = v.salt_b64;
  putText(o, "nonce_b64", v.nonce_b64, true);
  putText(o, "mnemonic_enc_b64", v.mnemonic_enc_b64, true);
  if (!v.wallets.empty()) {
    json::Value a = json::Value::array();
    for (const auto& w : v.wallets) a.push_back(walletJSON(w));
    o["wallets"] = std::move(a);
  }
  if (!v.multichain_accounts.empty()) {
    json::Value a = json::Value::array();
    for (const auto& m : v.multichain_accounts) a.push_back(multiChainJSON(m));
    o["multichain_accounts"] = std::move(a);
  }
  o["verifier_b64"] = v.verifier_b64;
  putText(o, "totp_secret_b32", v.totp_secret_b32, true);
  putText(o, "totp_nonce_b64", v.totp_nonce_b64, true);
  putText(o, "totp_secret_enc_b64", v.totp_secret_enc_b64, true);
  o["totp_enabled"] = v.totp_enabled;
  o["created_at"] = v.created_at;
  o["updated_at"] = v.updated_at;
  o["version"] = v.version;
  o["marker"] = v.marker;
  return o;
}

std::string vaultFileText(const clientVaultFileR1C19& v) { return json::MarshalIndent(vaultJSON(v), "", "  "); }

// Checks the type of each known member but not its contents, so bad base64 shows up later, when it
// is decoded. Unknown members are ignored and therefore lost when the vault is next saved.
Result<clientVaultFileR1C19> parseVaultFile(std::string_view text) {
  auto read = json::ReadBounded<json::Value>(text);
  if (!read) return Fail(read.error().message);
  const json::Value doc = std::move(*read);
  clientVaultFileR1C19 v;
  // A file holding just null reads as an empty vault, not as an error.
  if (doc.is_null()) return v;
  if (!doc.is_object()) return Fail("vault file is not a JSON object");
  const Reader r(doc);
  KWO_TRY(r.text("email", v.email));
  KWO_TRY(r.text("network", v.network));
  KWO_TRY(r.text("address", v.address));
  KWO_TRY(r.text("salt_b64", v.salt_b64));
  KWO_TRY(r.text("nonce_b64", v.nonce_b64));
  KWO_TRY(r.text("mnemonic_enc_b64", v.mnemonic_enc_b64));
  KWO_TRY(r.list("wallets", v.wallets, readWallet));
  KWO_TRY(r.list("multichain_accounts", v.multichain_accounts, readAccount));
  KWO_TRY(r.text("verifier_b64", v.verifier_b64));
  KWO_TRY(r.text("totp_secret_b32", v.totp_secret_b32));
  KWO_TRY(r.text("totp_nonce_b64", v.totp_nonce_b64));
  KWO_TRY(r.text("totp_secret_enc_b64", v.totp_secret_enc_b64));
  KWO_TRY(r.boolean("totp_enabled", v.totp_enabled));
  KWO_TRY(r.text("created_at", v.created_at));
  KWO_TRY(r.text("updated_at", v.updated_at));
  KWO_TRY(r.text("version", v.version));
  KWO_TRY(r.text("marker", v.marker));
  return v;
}

std::string normalizeVaultEmail(std::string_view email) { return lowerUnicode(TrimSpace(email)); }

// The environment variable wins unless it is blank, then comes the home directory. Without HOME
// the path is relative, so the vaults depend on the working directory of the process.
std::string companionVaultDirR1C19() {
  if (const char* env = std::getenv("KWO_COMPANION_VAULT_DIR")) {
    std::string_view dir = TrimSpace(env);
    if (!dir.empty()) return std::string(dir);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return ".kwo-companion-vault";
  return joinPath(joinPath(home, ".kwo"), "companion-vault");
}

std::string vaultEmailSlugR1C19(std::string_view email) {
  const std::string lower = normalizeVaultEmail(email);
  if (lower.empty()) return "default";
  std::string slug;
  for (size_t i = 0; i < lower.size();) {
    const DecodedRune d = DecodeRune(lower, i);
    const int32_t c = d.rune;
    const bool keep = c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    slug += keep ? char(c) : '_';
    // Advances by the decoded length, so a character of several bytes gives one underscore, not
    // one for each byte.
    i += d.len;
  }
  return slug;
}

std::string vaultPathR1C19(std::string_view email) {
  return joinPath(companionVaultDirR1C19(), vaultEmailSlugR1C19(email) + ".json");
}

std::string activeVaultPathR1C19() { return joinPath(companionVaultDirR1C19(), "active-vault.txt"); }

void writeActiveVaultR1C19(std::string_view email) {
  // The active e-mail is a convenience for later reads; failing to note it changes nothing else.
  (void)WriteFileAtomic(activeVaultPathR1C19(), TrimSpace(email), 0600);
}

// A missing or unreadable note gives an empty string, which callers take as "no active vault". The
// e-mail is not checked against an existing vault file here.
std::string readActiveVaultEmail() {
  std::ifstream in(activeVaultPathR1C19(), std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::string(TrimSpace(ss.str()));
}

Result<Bytes> randomBytesR1C19(size_t n) { return RandomBytes(n); }

// The result depends on the exact password bytes, the salt and the iteration count, so changing
// the count or the hash would lock out existing vaults. A library failure throws, because there is
// no usable key to return.
Bytes deriveVaultKeyR1C19(std::string_view password, ByteSpan salt) {
  Bytes key(kVaultKeyLen);
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()),
                        kVaultPBKDF2Iterations, EVP_sha256(), int(key.size()), key.data()) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return key;
}

// Proves knowledge of the key without storing it. The fixed label keeps this HMAC input apart from
// other uses of the key, and the normalized e-mail ties the verifier to its vault. The 32-byte
// buffer matches the SHA-256 output.
Bytes vaultVerifierR1C19(ByteSpan key, std::string_view email) {
  std::string msg(kVaultVerifierLabel);
  msg += normalizeVaultEmail(email);
  Bytes mac(32);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const uint8_t*>(msg.data()), msg.size(),
           mac.data(), &len) == nullptr)
    throw std::runtime_error("HMAC failed");
  return mac;
}

// Derives the key again, recomputes the verifier and returns the key if the two match. The caller
// then owns the key and has to wipe it; on each failure after the derivation it is wiped here.
Result<Bytes> verifyVaultPasswordR1C19(const clientVaultFileR1C19& v, std::string_view password) {
  const Bytes salt = KWO_TRY(Base64Decode(v.salt_b64));
  Bytes key = deriveVaultKeyR1C19(password, salt);
  auto stored = Base64Decode(v.verifier_b64);
  if (!stored) {
    SecureWipe(key);
    return Fail(stored.error());
  }
  const Bytes want = vaultVerifierR1C19(key, v.email);
  // Lengths are public; the bytes are compared in constant time.
  if (stored->size() != want.size() || CRYPTO_memcmp(stored->data(), want.data(), want.size()) != 0) {
    SecureWipe(key);
    return Fail(ErrInvalidVaultPassword);
  }
  return key;
}

// Encrypts with AES-256-GCM and returns the nonce and the ciphertext with its tag, both in base64.
// The extra data is authenticated but not stored, so opening needs the same ad again, and a secret
// sealed for one purpose does not open as another.
Result<std::pair<std::string, std::string>> sealVaultSecret(ByteSpan key, std::string_view plain,
                                                            std::string_view ad) {
  // EVP_EncryptInit_ex takes the key as a bare pointer and reads 32 bytes for this cipher, so a
  // shorter key would be read past its end.
  if (key.size() != kVaultKeyLen) return Fail("vault key must be 32 bytes");
  // A fresh random nonce for each sealing; GCM loses its protection when a nonce is used twice
  // with the same key.
  const Bytes nonce = KWO_TRY(randomBytesR1C19(kVaultNonceLen));
  // GCM output is as long as its input, plus 16 bytes for the tag: a text of 150 bytes gives 166.
  Bytes out(plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, total = 0;
  // The first update has no output buffer, which is how OpenSSL takes the extra data; it must come
  // before the plaintext. Its length is overwritten by the second update, so total starts from the
  // ciphertext alone.
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(ad.data()), int(ad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const uint8_t*>(plain.data()),
                              int(plain.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + total, &len) == 1;
  total += len;
  // The tag exists once the final call has run, and it goes directly behind the ciphertext, where
  // openVaultSecret expects it.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + total) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail("vault sealing failed");
  return std::make_pair(Base64Encode(nonce), Base64Encode(out));
}

// Reverses sealVaultSecret. A wrong key, another ad and changed bytes all end in the same
// ErrVaultOpen, because GCM reports just that the tag does not match.
Result<std::string> openVaultSecret(ByteSpan key, std::string_view nonceB64, std::string_view sealedB64,
                                    std::string_view ad) {
  const Bytes nonce = KWO_TRY(Base64Decode(TrimSpace(nonceB64)));
  const Bytes sealed = KWO_TRY(Base64Decode(TrimSpace(sealedB64)));
  if (key.size() != kVaultKeyLen) return Fail("vault key must be 32 bytes");
  // OpenSSL gets the nonce as a pointer without a length, so a short one from the file has to be
  // refused here.
  if (nonce.size() != kVaultNonceLen) return Fail(ErrVaultNonce);
  // Less than a tag's length cannot be a sealed text, and the subtraction below would wrap around.
  // Exactly 16 bytes is allowed and stands for an empty secret.
  if (sealed.size() < 16) return Fail(ErrVaultOpen);
  const size_t n = sealed.size() - 16;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The tag has to be set before the final call, which is the step that checks it. Until that
  // succeeds, the decrypted bytes are unverified and must not be used.
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(ad.data()), int(ad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(plain.data()), &len, sealed.data(), int(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(plain.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // The buffer may already hold decrypted bytes that failed the check, so it is wiped before the
    // error is returned.
    SecureWipe(plain.data(), plain.size());
    return Fail(ErrVaultOpen);
  }
  return plain;
}

// The text is trimmed before sealing, so spaces around the words do not become part of the secret.
Result<std::pair<std::string, std::string>> encryptMnemonicR1C19(ByteSpan key, std::string_view mnemonic) {
  return sealVaultSecret(key, TrimSpace(mnemonic), kVaultMnemonicAD);
}

Result<std::string> decryptMnemonicR1C19I(ByteSpan key, std::string_view nonceB64, std::string_view sealedB64) {
  return openVaultSecret(key, nonceB64, sealedB64, kVaultMnemonicAD);
}

// The sealed form is preferred, and a secret kept as plain text in the file is used if no sealed
// one exists. With neither, the result is an empty string and not an error.
Result<std::string> vaultTOTPSecret(const clientVaultFileR1C19& v, ByteSpan key) {
  if (!TrimSpace(v.totp_secret_enc_b64).empty())
    return openVaultSecret(key, v.totp_nonce_b64, v.totp_secret_enc_b64, kVaultTOTPAD);
  return std::string(TrimSpace(v.totp_secret_b32));
}

// The e-mail just selects the file; the one stored inside is returned as it stands. An empty
// e-mail reads the vault named "default".
Result<clientVaultFileR1C19> loadVaultR1C19(std::string_view email) {
  const std::string path = vaultPathR1C19(email);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  return parseVaultFile(ss.str());
}

// Writes the whole struct, so changes made to the file since the load are overwritten. The
// directory is created on first use with access for the owner alone, like the file, and the
// caller's updated_at changes too.
Status saveVaultR1C19(clientVaultFileR1C19& v) {
  KWO_TRY(MkdirAll(companionVaultDirR1C19(), 0700));
  v.updated_at = nowText();
  return WriteFileAtomic(vaultPathR1C19(v.email), vaultFileText(v), 0600);
}

// Cleans the wallet list in place and returns a copy. Entries without an address and repeated
// addresses are dropped, the first one winning, and missing ids and labels are filled in. Running
// it again changes nothing more, so callers may repeat it freely; the file changes when the caller
// saves.
std::vector<clientVaultWalletR1C19> normalizeVaultWalletsR1C19I(clientVaultFileR1C19& v) {
  std::vector<clientVaultWalletR1C19> kept;
  auto known = [&kept](std::string_view addr) {
    for (const auto& w : kept)
      if (w.address == addr) return true;
    return false;
  };
  for (const auto& w : v.wallets) {
    const std::string addr(TrimSpace(w.address));
    if (addr.empty() || known(addr)) continue;
    clientVaultWalletR1C19 c = w;
    c.address = addr;
    // Numbered by the entries kept so far, not by the position in the file: if the second of three
    // entries has no address, the third is given number 2 where its id or label is blank.
    const std::string n = std::to_string(kept.size() + 1);
    if (TrimSpace(c.id).empty()) c.id = "wallet-" + n;
    if (TrimSpace(c.label).empty()) c.label = "錢包 " + n;
    kept.push_back(std::move(c));
  }
  const std::string single(TrimSpace(v.address));
  // A file may hold one wallet in its top-level members instead of the list. It is added if its
  // address is not listed yet and both the nonce and the sealed text are there, since without them
  // its words could not be opened.
  if (!single.empty() && !known(single) && !TrimSpace(v.mnemonic_enc_b64).empty() &&
      !TrimSpace(v.nonce_b64).empty()) {
    // Placed in front, so this wallet becomes the default wherever a route falls back on the first
    // entry.
    kept.insert(kept.begin(), clientVaultWalletR1C19{.id = "wallet-archived",
                                                     .label = "舊版錢包 1",
                                                     .address = single,
                                                     .nonce_b64 = v.nonce_b64,
                                                     .mnemonic_enc_b64 = v.mnemonic_enc_b64,
                                                     .created_at = v.created_at,
                                                     .version = v.version});
  }
  if (!kept.empty() && single.empty()) v.address = kept.front().address;
  v.wallets = kept;
  return kept;
}

// Normalizes v as a side effect, so the addresses come in the same order as v.wallets afterwards.
std::vector<std::string> vaultAddressesR1C19I(clientVaultFileR1C19& v) {
  std::vector<std::string> out;
  for (const auto& w : normalizeVaultWalletsR1C19I(v)) {
    std::string a(TrimSpace(w.address));
    if (!a.empty()) out.push_back(std::move(a));
  }
  return out;
}

// Adds a wallet, or replaces the label and sealed text of the one with the same address, and makes
// it the vault's main wallet. Only the struct changes; the caller saves it.
void addOrUpdateVaultWalletR1C19I(clientVaultFileR1C19& v, std::string_view label, std::string_view address,
                                  std::string_view nonceB64, std::string_view sealedB64) {
  // Must come first: it moves a wallet held just in the top-level members into the list, and those
  // members are overwritten at the end of this function.
  const size_t m = normalizeVaultWalletsR1C19I(v).size();
  const std::string addr(TrimSpace(address));
  std::string lbl(TrimSpace(label));
  if (lbl.empty()) lbl = "錢包 " + std::to_string(m + 1);
  bool found = false;
  // An updated wallet keeps its id and creation date, so references to the id still hold. A blank
  // label is replaced by the numbered default, also on an update.
  for (auto& w : v.wallets) {
    if (w.address != addr) continue;
    w.label = lbl;
    w.nonce_b64 = std::string(nonceB64);
    w.mnemonic_enc_b64 = std::string(sealedB64);
    w.version = std::string(kWalletVersionMulti);
    found = true;
    break;
  }
  if (!found) {
    v.wallets.push_back(clientVaultWalletR1C19{.id = "wallet-" + std::to_string(m + 1),
                                               .label = lbl,
                                               .address = addr,
                                               .nonce_b64 = std::string(nonceB64),
                                               .mnemonic_enc_b64 = std::string(sealedB64),
                                               .created_at = nowText(),
                                               .version = std::string(kWalletVersionMulti)});
  }
  // The top-level members mirror the latest wallet. Its address is already in the list, so the
  // next cleaning does not add it a second time.
  v.address = addr;
  v.nonce_b64 = std::string(nonceB64);
  v.mnemonic_enc_b64 = std::string(sealedB64);
}

// One mutex for all vaults in this process, created on first use. It does not keep out another
// process working on the same directory.
Mutex& vaultLock() {
  static Mutex mu;
  return mu;
}

}  // namespace kwo::companion
