/*
 * Turns the operator's key text into a 32-byte key, then uses it to seal and open 2FA secrets with
 * AES-256-GCM. A sealed value is the seal prefix followed by unpadded URL-safe Base64 of nonce,
 * ciphertext and tag. Opening splits it by those same fixed sizes, so both directions must change
 * together. The prefix alone tells sealed values from plain ones, which lets both kinds stand side
 * by side in storage.
 */
#include "product/store/sealed_secret.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "base/base64.h"
#include "base/hex.h"
#include "base/rand.h"
#include "base/strings.h"
#include "product/store/labels.h"

namespace kwo::product::store {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

const ErrorId ErrGCM{"cipher: message authentication failed"};

// Frees the cipher context on every return path, including the early failures.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

// The order of the attempts decides the key. 64 hex digits are also valid Base64 characters, but
// they would decode to 48 bytes, fail the size check and end up hashed. Reordering the steps would
// therefore yield a different key, and values sealed earlier would no longer open.
Result<DataKey> normalizeDataEncryptionKey(std::string_view secret) {
  secret = TrimSpace(secret);
  if (secret.empty()) return Fail(ErrDataKeyEmpty);
  DataKey key{};
  if (secret.size() == 64 && AllHex(secret)) {
    auto raw = HexDecode(secret);
    if (raw && raw->size() == key.size()) {
      std::copy(raw->begin(), raw->end(), key.begin());
      return key;
    }
  }
  if (auto raw = Base64Decode(secret); raw && raw->size() == key.size()) {
    std::copy(raw->begin(), raw->end(), key.begin());
    return key;
  }
  // Reached by text that is neither form: 31 bytes fail, 32 or more are hashed. SHA-256 yields
  // exactly the 32 bytes that key holds.
  if (secret.size() >= key.size()) {
    SHA256(U(secret), secret.size(), key.data());
    return key;
  }
  return Fail(ErrDataKeyTooShort);
}

Result<std::string> sealTwoFASecret(const std::optional<DataKey>& key, std::string_view secret) {
  secret = TrimSpace(secret);
  if (secret.empty()) return std::string();
  // Tested before the key, so a sealed value passes through even when no key is configured, and
  // sealing twice does not nest.
  if (secret.starts_with(kTwoFASealPrefix)) return std::string(secret);
  if (!key) return Fail(ErrDataKeyRequired);

  // nonce | ciphertext | tag; GCM's ciphertext is as long as the plaintext.
  Bytes out(kNonceSize + secret.size() + kTagSize);
  // The nonce must be new for each seal: repeating one under the same key breaks GCM's secrecy and
  // its authentication.
  RandomFill(std::span<uint8_t>(out.data(), kNonceSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: cipher, nonce length, key and nonce, label, plaintext, final, tag. The
  // update with a null output feeds the label as authenticated data, which is not stored. The tag
  // can only be read after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(kTwoFASealLabel), int(kTwoFASealLabel.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, U(secret), int(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize),
                          out.data() + kNonceSize + secret.size()) != 1) {
    return Fail(Error("seal 2FA secret: cipher failure"));
  }
  // For a 20-byte secret, out is 12 + 20 + 16 = 48 bytes, which gives 64 Base64 characters after
  // the prefix.
  return std::string(kTwoFASealPrefix) + Base64Encode(out, Base64Alphabet::URLUnpadded);
}

Result<std::string> openTwoFASecret(const std::optional<DataKey>& key, std::string_view stored) {
  stored = TrimSpace(stored);
  if (stored.empty()) return std::string();
  if (!stored.starts_with(kTwoFASealPrefix)) return std::string(stored);
  if (!key) return Fail(ErrDataKeyMissingForOpen);
  auto raw = Base64Decode(stored.substr(kTwoFASealPrefix.size()), Base64Alphabet::URLUnpadded);
  if (!raw) return Fail(Wrap("decode encrypted 2FA secret", raw.error()));
  // Fewer than 12 bytes cannot hold a nonce and get their own error. From 12 to 27 bytes the tag
  // is incomplete, which is reported like a failed authentication. At 28 the ciphertext is empty.
  if (raw->size() < kNonceSize) return Fail(ErrSealedSecretTooShort);
  if (raw->size() < kNonceSize + kTagSize) return Fail(Wrap("open encrypted 2FA secret", Error(ErrGCM)));

  const uint8_t* nonce = raw->data();
  const uint8_t* ct = raw->data() + kNonceSize;
  const size_t ctLen = raw->size() - kNonceSize - kTagSize;
  uint8_t* tag = raw->data() + kNonceSize + ctLen;
  std::string plain(ctLen, '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Until the final call has checked the tag, plain holds unauthenticated bytes, so it is returned
  // only after the whole chain succeeds. A wrong key, a different label or a changed byte all end
  // in the same error.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(kTwoFASealLabel), int(kTwoFASealLabel.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), p, &len, ct, int(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), p + len, &len) != 1) {
    return Fail(Wrap("open encrypted 2FA secret", Error(ErrGCM)));
  }
  return plain;
}

}  // namespace kwo::product::store
