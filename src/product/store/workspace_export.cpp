/*
 * Seals a workspace's API key under a password, turns the resulting file to and from JSON, and
 * opens it again. Going out, buildWorkspaceExportFileAt marshals a plaintext document, derives a
 * key from the password and a fresh salt, encrypts the text and puts merchant and wallets beside
 * it in the clear. Coming back, ParseWorkspaceExportFile checks only the JSON shape;
 * decryptWorkspaceExportFile then checks the values, derives the same key and parses the opened
 * text. Both directions have to agree on the constants, the associated data and the trimming of
 * the password, or files stop opening. The functions share no mutable state.
 */
#include "product/store/workspace_export.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "product/store/labels.h"
#include "product/store/stored_json.h"
#include "product/store/values.h"

namespace kwo::product::store {
namespace {

// Opening compares this exactly, after trimming, so changing it makes files already written fail
// with ErrExportVersion.
constexpr std::string_view kVersion = "kwo-workspace-export-v1";
constexpr std::string_view kType = "workspace_export";
// Only a label in the file: the derivation itself is fixed in pbkdf2SHA256, so the two have to
// change together.
constexpr std::string_view kKDF = "PBKDF2-HMAC-SHA256";
constexpr std::string_view kCipher = "AES-256-GCM";
constexpr std::string_view kPlaintextSchema = "workspace_export_plaintext_v1";
constexpr std::string_view kNote =
    "This file only unlocks the workspace session. Live balances, pending, frozen, and preparation state still "
    "come from the server runtime.";
// Used for writing only; opening accepts a salt of any length but zero.
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
// The full GCM tag, stored straight after the ciphertext in the same buffer.
constexpr size_t kTagSize = 16;
// 32 bytes are the 256 bits that AES-256 takes as its key.
constexpr size_t kKeySize = 32;
constexpr size_t kMaxFilenameBase = 48;

// Lets the early returns of the seal and open paths release the cipher context without cleanup
// code of their own.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Reinterprets without copying, so the pointer lasts only as long as the string behind the view.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Gives "m1|" followed by the binding constant for merchant "m1". GCM authenticates this text
// without storing it, so opening has to rebuild the same bytes from the clear merchant id; a
// changed id there fails the tag check.
std::string associatedData(std::string_view merchantID) {
  return std::string(merchantID) + "|" + std::string(kWorkspaceExportBinding);
}

bool equalFoldASCII(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

// Keeps one object per wallet, in order, even when all its fields are empty and it becomes {}.
// readWallets turns the left-out keys back into empty strings, so the list survives a round trip.
json::Value walletsJSON(const std::vector<WorkspaceExportWallet>& ws) {
  json::Value arr = json::Value::array();
  for (const auto& w : ws) {
    json::Value o = json::Value::object();
    if (!w.ID.empty()) AppendMember(o, "id", w.ID);
    if (!w.Label.empty()) AppendMember(o, "label", w.Label);
    if (!w.Address.empty()) AppendMember(o, "address", w.Address);
    if (!w.Kind.empty()) AppendMember(o, "kind", w.Kind);
    arr.push_back(std::move(o));
  }
  return arr;
}

// Unlike a wallet's keys, both of these are written even when empty.
json::Value merchantJSON(const WorkspaceExportMerchant& m) {
  json::Value o = json::Value::object();
  AppendMember(o, "id", m.ID);
  AppendMember(o, "name", m.Name);
  return o;
}

// Readers of one member: absent (or null) leaves the field as it is; another type fails.
bool readText(const json::Value& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A failure can leave m half filled, with the id read and the name refused; the callers drop the
// whole result then.
bool readMerchant(const json::Value& o, WorkspaceExportMerchant& m) {
  auto it = o.find("merchant");
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  return readText(*it, "id", m.ID) && readText(*it, "name", m.Name);
}

// Appends to ws. An absent or null list is accepted, but a null inside the list fails, because
// each element has to be an object.
bool readWallets(const json::Value& o, std::vector<WorkspaceExportWallet>& ws) {
  auto it = o.find("wallets");
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    if (!e.is_object()) return false;
    WorkspaceExportWallet w;
    if (!readText(e, "id", w.ID) || !readText(e, "label", w.Label) || !readText(e, "address", w.Address) ||
        !readText(e, "kind", w.Kind)) {
      return false;
    }
    ws.push_back(std::move(w));
  }
  return true;
}

const ErrorId ErrExportDocument{"invalid workspace export document"};

// Checks shape, not content: a text without api_key passes here and is refused by
// decryptWorkspaceExportFile. Members it does not look up are ignored.
Result<workspaceExportPlaintext> parsePlaintext(std::string_view text) {
  json::Value o = json::ReadBoundedOrDiscarded<json::Value>(text);
  workspaceExportPlaintext p;
  if (o.is_discarded() || !o.is_object() || !readText(o, "version", p.Version) ||
      !readText(o, "exported_at", p.ExportedAt) || !readMerchant(o, p.Merchant) || !readWallets(o, p.Wallets) ||
      !readText(o, "api_key", p.APIKey) || !readText(o, "note", p.Note)) {
    return Fail(ErrExportPlaintext);
  }
  return p;
}

// localtime_r fills the local tm, so concurrent calls do not share a buffer. The stamp resolves to
// one second, so two calls within the same second give the same text.
std::string localStamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Strips separators from the ends only: "--a.b_" becomes "a.b", and a text made of nothing else
// becomes empty.
std::string trimFilenameEnds(std::string_view s) {
  auto edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
  while (!s.empty() && edge(s.front())) s.remove_prefix(1);
  while (!s.empty() && edge(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// The keys have to match those ParseWorkspaceExportFile looks up. The encryption object is written
// even when its fields are blank.
json::Value WorkspaceExportFileJSON(const WorkspaceExportFile& f) {
  json::Value o = json::Value::object();
  AppendMember(o, "version", f.Version);
  AppendMember(o, "type", f.Type);
  AppendMember(o, "exported_at", f.ExportedAt);
  if (!f.Label.empty()) AppendMember(o, "label", f.Label);
  AppendMember(o, "merchant", merchantJSON(f.Merchant));
  if (!f.Wallets.empty()) AppendMember(o, "wallets", walletsJSON(f.Wallets));
  json::Value e = json::Value::object();
  AppendMember(e, "kdf_algorithm", f.Encryption.KDFAlgorithm);
  AppendMember(e, "iterations", json::Value(f.Encryption.Iterations));
  AppendMember(e, "salt_b64", f.Encryption.SaltB64);
  AppendMember(e, "cipher_algorithm", f.Encryption.CipherAlgorithm);
  AppendMember(e, "nonce_b64", f.Encryption.NonceB64);
  AppendMember(e, "plaintext_schema", f.Encryption.PlaintextSchema);
  AppendMember(e, "password_required", json::Value(f.Encryption.PasswordRequired));
  AppendMember(o, "encryption", std::move(e));
  AppendMember(o, "ciphertext_b64", f.Ciphertext);
  return o;
}

// The result holds the API key readable; the builder uses it only as input to the cipher.
json::Value WorkspaceExportPlaintextJSON(const workspaceExportPlaintext& p) {
  json::Value o = json::Value::object();
  AppendMember(o, "version", p.Version);
  AppendMember(o, "exported_at", p.ExportedAt);
  AppendMember(o, "merchant", merchantJSON(p.Merchant));
  if (!p.Wallets.empty()) AppendMember(o, "wallets", walletsJSON(p.Wallets));
  AppendMember(o, "api_key", p.APIKey);
  if (!p.Note.empty()) AppendMember(o, "note", p.Note);
  return o;
}

// Version, type, algorithms and ranges are left to decryptWorkspaceExportFile. A document without
// an encryption object therefore parses, and is refused there because its KDF name is empty.
Result<WorkspaceExportFile> ParseWorkspaceExportFile(std::string_view text) {
  json::Value o = json::ReadBoundedOrDiscarded<json::Value>(text);
  WorkspaceExportFile f;
  if (o.is_discarded() || !o.is_object() || !readText(o, "version", f.Version) || !readText(o, "type", f.Type) ||
      !readText(o, "exported_at", f.ExportedAt) || !readText(o, "label", f.Label) || !readMerchant(o, f.Merchant) ||
      !readWallets(o, f.Wallets) || !readText(o, "ciphertext_b64", f.Ciphertext)) {
    return Fail(ErrExportDocument);
  }
  auto enc = o.find("encryption");
  if (enc != o.end() && !enc->is_null()) {
    if (!enc->is_object()) return Fail(ErrExportDocument);
    WorkspaceExportEncryptionInfo& e = f.Encryption;
    if (!readText(*enc, "kdf_algorithm", e.KDFAlgorithm) || !readText(*enc, "salt_b64", e.SaltB64) ||
        !readText(*enc, "cipher_algorithm", e.CipherAlgorithm) || !readText(*enc, "nonce_b64", e.NonceB64) ||
        !readText(*enc, "plaintext_schema", e.PlaintextSchema)) {
      return Fail(ErrExportDocument);
    }
    if (auto it = enc->find("iterations"); it != enc->end() && !it->is_null()) {
      // A quoted number or one with a fraction is refused rather than converted.
      if (!it->is_number_integer()) return Fail(ErrExportDocument);
      e.Iterations = it->get<int64_t>();
    }
    if (auto it = enc->find("password_required"); it != enc->end() && !it->is_null()) {
      if (!it->is_boolean()) return Fail(ErrExportDocument);
      // Carried for readers of the file; opening demands a password whatever this says.
      e.PasswordRequired = it->get<bool>();
    }
  }
  return f;
}

// Deterministic: the same password, salt, count and length give the same key, which is what lets a
// file be opened without storing the key. The time taken grows in step with the iterations.
Bytes pbkdf2SHA256(ByteSpan password, ByteSpan salt, int iterations, size_t keyLen) {
  Bytes out(keyLen);
  if (iterations < 1) iterations = 1;
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), int(password.size()), salt.data(),
                    int(salt.size()), iterations, EVP_sha256(), int(keyLen), out.data());
  return out;
}

// A failing generator returns an error instead of the zero-filled buffer; n of 0 gives an empty
// result without asking it.
Result<Bytes> randomBytes(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), int(n)) != 1) return Fail(Error("random source failure"));
  return out;
}

Result<WorkspaceExportFile> buildWorkspaceExportFile(std::string_view apiKey, const Merchant* merchant,
                                                     std::span<const WalletRecord> wallets,
                                                     std::string_view password, std::string_view label) {
  return buildWorkspaceExportFileAt(apiKey, merchant, wallets, password, label, kWorkspaceExportIterations);
}

// Checks its input before drawing random bytes or deriving a key. The caller keeps iterations
// within the range in the header: a file built with 5000 is refused on opening, where the minimum
// is 10000.
Result<WorkspaceExportFile> buildWorkspaceExportFileAt(std::string_view apiKey, const Merchant* merchant,
                                                       std::span<const WalletRecord> wallets,
                                                       std::string_view password, std::string_view label,
                                                       int64_t iterations) {
  if (merchant == nullptr) return Fail(ErrExportMerchantRequired);
  apiKey = TrimSpace(apiKey);
  if (apiKey.empty()) return Fail(ErrExportAPIKeyMissing);
  password = TrimSpace(password);
  // Counted in bytes after trimming, so " abc1234 " counts as 7 and is refused.
  if (password.size() < 8) return Fail(ErrExportPasswordShort);

  workspaceExportPlaintext p;
  p.Version = kVersion;
  p.ExportedAt = TimeText(std::chrono::system_clock::now());
  p.Merchant = {merchant->ID, merchant->Name};
  // Only these four fields of a wallet record enter the export.
  for (const WalletRecord& w : wallets) p.Wallets.push_back({w.ID, w.Label, w.Address, w.Kind});
  p.APIKey = apiKey;
  p.Note = kNote;
  const std::string plain = json::Marshal(WorkspaceExportPlaintextJSON(p));

  // Salt and nonce are drawn anew for each file, so two exports under one password get different
  // keys. GCM must not see the same key and nonce twice.
  const Bytes salt = KWO_TRY(randomBytes(kSaltSize));
  const Bytes nonce = KWO_TRY(randomBytes(kNonceSize));
  const Bytes key = pbkdf2SHA256(AsBytes(password), salt, int(iterations), kKeySize);
  const std::string aad = associatedData(merchant->ID);

  // GCM does not pad, so 300 bytes of JSON become 300 of ciphertext plus 16 of tag.
  Bytes sealed(plain.size() + kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed: choose the cipher, set the nonce length, then load key and nonce. The
  // associated data goes in with a null output before the plaintext, and the tag can be read only
  // after Final. Final writes no bytes for GCM, so the ciphertext ends at plain.size().
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), int(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, U(plain), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), sealed.data() + plain.size()) != 1) {
    return Fail(Error("seal workspace export: cipher failure"));
  }

  WorkspaceExportFile f;
  f.Version = kVersion;
  f.Type = kType;
  f.ExportedAt = p.ExportedAt;
  f.Label = TrimSpace(label);
  f.Merchant = p.Merchant;
  f.Wallets = p.Wallets;
  f.Encryption = {std::string(kKDF), iterations, Base64Encode(salt), std::string(kCipher),
                  Base64Encode(nonce), std::string(kPlaintextSchema), true};
  f.Ciphertext = Base64Encode(sealed);
  return f;
}

// Cheap checks come first and key derivation last. A wrong password and altered data both end in
// ErrExportOpen, since a failed tag does not tell them apart.
Result<workspaceExportPlaintext> decryptWorkspaceExportFile(const WorkspaceExportFile* file,
                                                            std::string_view password) {
  if (file == nullptr) return Fail(ErrExportPackageMissing);
  const std::string_view version = TrimSpace(file->Version);
  if (version != kVersion) return Fail(Error(ErrExportVersion, "unsupported workspace export version: " + std::string(version)));
  if (TrimSpace(file->Type) != kType) return Fail(ErrExportType);
  password = TrimSpace(password);
  if (password.empty()) return Fail(ErrExportPasswordRequired);
  const WorkspaceExportEncryptionInfo& e = file->Encryption;
  if (!equalFoldASCII(TrimSpace(e.KDFAlgorithm), kKDF)) return Fail(ErrExportKDF);
  if (!equalFoldASCII(TrimSpace(e.CipherAlgorithm), kCipher)) return Fail(ErrExportCipher);
  auto salt = Base64Decode(TrimSpace(e.SaltB64));
  if (!salt || salt->empty()) return Fail(ErrExportSalt);
  auto nonce = Base64Decode(TrimSpace(e.NonceB64));
  // The cipher reads exactly this many bytes from the buffer, so a shorter nonce would be read
  // past its end.
  if (!nonce || nonce->size() != kNonceSize) return Fail(ErrExportNonce);
  auto sealed = Base64Decode(TrimSpace(file->Ciphertext));
  if (!sealed || sealed->empty()) return Fail(ErrExportCiphertext);
  // Refused before any derivation: a file chooses its own cost.
  if (e.Iterations < kWorkspaceExportMinIterations || e.Iterations > kWorkspaceExportMaxIterations) {
    return Fail(ErrExportIterations);
  }

  // The range check also makes the cast lossless: the maximum of 10000000 fits in an int.
  const Bytes key = pbkdf2SHA256(AsBytes(password), *salt, int(e.Iterations), kKeySize);
  const std::string aad = associatedData(TrimSpace(file->Merchant.ID));
  // Without this the subtraction below would wrap: 10 bytes minus 16 is a huge size_t. Exactly 16
  // bytes means an empty ciphertext.
  if (sealed->size() < kTagSize) return Fail(ErrExportOpen);
  const size_t ctLen = sealed->size() - kTagSize;
  std::string plain(ctLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The expected tag has to be set before Final, which is the step that verifies it. Until Final
  // succeeds the bytes in plain are unauthenticated, so nothing reads them earlier.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), int(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, sealed->data(), int(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), sealed->data() + ctLen) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    return Fail(ErrExportOpen);
  }

  workspaceExportPlaintext p = KWO_TRY(parsePlaintext(plain));
  if (TrimSpace(p.APIKey).empty()) return Fail(ErrExportNoAPIKey);
  // Replaces id and name together with the clear copy, whose id took part in the tag check.
  if (TrimSpace(p.Merchant.ID).empty()) p.Merchant = file->Merchant;
  return p;
}

// Works byte by byte, so each byte of a non-ASCII letter is replaced: "Café / Bar" becomes
// "caf-bar". A hyphen already in the text is kept and ends the run, so "a - b" becomes "a---b".
std::string sanitizeWorkspaceFilename(std::string_view text) {
  const std::string lowered = ToLowerASCII(TrimSpace(text));
  std::string out;
  bool inRun = false;
  for (char c : lowered) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (safe) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {  // a space becomes "-" like any other run of unsafe characters
      out.push_back('-');
      inRun = true;
    }
  }
  out = trimFilenameEnds(out);
  // The cut can leave a separator at the end, hence the second trim, and the result may be shorter
  // than 48. Only ASCII is left by now, so no character is split.
  if (out.size() > kMaxFilenameBase) out = trimFilenameEnds(std::string_view(out).substr(0, kMaxFilenameBase));
  return out;
}

// Falls back from merchant name to id to "workspace", each time the sanitized text is empty; a
// null merchant is accepted. Name "Corner Shop" with label "Till 2" gives "corner-shop-till-2-"
// before the stamp. The length limit applies to name and label separately.
std::string suggestedWorkspaceExportFilename(const Merchant* merchant, std::string_view label) {
  std::string base;
  if (merchant != nullptr) {
    base = sanitizeWorkspaceFilename(merchant->Name);
    if (base.empty()) base = sanitizeWorkspaceFilename(merchant->ID);
  }
  if (base.empty()) base = "workspace";
  if (std::string l = sanitizeWorkspaceFilename(label); !l.empty()) base += "-" + l;
  return base + "-" + localStamp() + ".kwows.json";
}

}  // namespace kwo::product::store
