/*
 * Encrypts a note to an ML-KEM key and opens it again. Both directions turn the KEM shared secret
 * and the context into an AES-256-GCM key and nonce through DeriveKeyNonce, and both authenticate
 * the context and KEM ciphertext through AddAad. The two sides therefore have to agree on labels,
 * order and context, or the tag check fails. Shared secrets and derived keys are wiped after use.
 */
#include "internal/note.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstring>
#include <memory>

#include "base/ct.h"
#include "internal/support.h"
#include "mlkem/mlkem.h"
#include "xolun_lattice.h"

namespace kwo::lattice {
namespace {

constexpr std::string_view kSaltLabel = "xolun-note-ml-kem-768-aead-v1/salt";
constexpr std::string_view kInfoLabel = "xolun-note-ml-kem-768-aead-v1/aes-256-gcm key+nonce";
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Fetched once; OpenSSL's fetched algorithms are safe to share between threads.
EVP_KDF* Hkdf() {
  // The static is initialised once, even with several threads calling. A failed fetch is kept as
  // null too, so users of the pointer test it.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}
EVP_CIPHER* Aes256Gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// key || nonce = HKDF-SHA256(ikm = shared secret, salt = label, info = label || SHA-256(context)).
bool DeriveKeyNonce(const uint8_t ss[32], ByteSpan context, uint8_t out[kKeyBytes + kNonceBytes]) {
  // Hashing the context gives info a fixed size whatever the context's length.
  uint8_t info[kInfoLabel.size() + 32];
  std::memcpy(info, kInfoLabel.data(), kInfoLabel.size());
  unsigned int n = 0;
  if (EVP_Digest(context.data(), context.size(), info + kInfoLabel.size(), &n, EVP_sha256(), nullptr) != 1) return false;
  EVP_KDF* kdf = Hkdf();
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  if (kctx == nullptr) return false;
  // These entries hold pointers, not copies, so ss and info must stay alive until the derive call.
  // A length of 0 for the digest name means it is measured as a C string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ss), 32),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSaltLabel.data()), kSaltLabel.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(kctx, out, kKeyBytes + kNonceBytes, params) == 1;
  EVP_KDF_CTX_free(kctx);
  return ok;
}

// Associated data: the context's length (u64 little-endian), the context, the KEM ciphertext.
bool AddAad(EVP_CIPHER_CTX* c, ByteSpan context, const uint8_t* kem_ct, bool encrypt) {
  // A null output pointer tells the cipher that the input is associated data, not text. Empty
  // input is skipped and counts as success.
  auto update = [&](const uint8_t* p, size_t len) {
    int outl = 0;
    if (len == 0) return true;
    return (encrypt ? EVP_EncryptUpdate(c, nullptr, &outl, p, int(len))
                    : EVP_DecryptUpdate(c, nullptr, &outl, p, int(len))) == 1;
  };
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(uint64_t(context.size()) >> (8 * i));
  return update(len, sizeof len) && update(context.data(), context.size()) &&
         update(kem_ct, mlkem::kCiphertextBytes);
}

}  // namespace

// The result is fixed by the inputs: the same ek, m and context give the same key and nonce, so m
// must be fresh for each note.
uint32_t SealNote(const uint8_t ek[1184], const uint8_t m[32], ByteSpan note, ByteSpan context, Bytes& kem_ct,
                  Bytes& payload) {
  kem_ct.assign(mlkem::kCiphertextBytes, 0);
  uint8_t ss[32];
  mlkem::EncapsInternal(ek, m, kem_ct.data(), ss);
  uint8_t kn[kKeyBytes + kNonceBytes];
  const bool derived = DeriveKeyNonce(ss, context, kn);
  SecureWipe(ss, sizeof ss);
  if (!derived) return XOLUN_ERR_CRYPTO_BACKEND;

  uint32_t rc = XOLUN_ERR_CRYPTO_BACKEND;
  CipherCtx c(EVP_CIPHER_CTX_new());
  // The payload is the ciphertext followed by the tag, so a 100-byte note gives 116 bytes.
  payload.assign(note.size() + kTagBytes, 0);
  int outl = 0, finl = 0;
  // The order matters: key and nonce, then associated data, then text, and the tag can be fetched
  // only after the final step. Any failure leaves rc at the backend error.
  if (c && Aes256Gcm() != nullptr && EVP_EncryptInit_ex2(c.get(), Aes256Gcm(), kn, kn + kKeyBytes, nullptr) == 1 &&
      AddAad(c.get(), context, kem_ct.data(), true) &&
      (note.empty() || EVP_EncryptUpdate(c.get(), payload.data(), &outl, note.data(), int(note.size())) == 1) &&
      EVP_EncryptFinal_ex(c.get(), payload.data() + outl, &finl) == 1 && size_t(outl + finl) == note.size() &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), payload.data() + note.size()) == 1) {
    rc = XOLUN_OK;
  }
  SecureWipe(kn, sizeof kn);
  if (rc != XOLUN_OK) {
    kem_ct.clear();
    payload.clear();
  }
  return rc;
}

uint32_t OpenNote(const uint8_t sk[64], const uint8_t kem_ct[1088], ByteSpan payload, ByteSpan context, Bytes& note) {
  // Cleared first, so every failure leaves the caller with an empty note.
  note.clear();
  if (payload.size() < kTagBytes) return XOLUN_ERR_AUTH_FAILED;
  uint8_t ss[32];
  // A foreign or altered KEM ciphertext decapsulates to an unrelated secret (implicit
  // rejection), and the tag check below then fails.
  mlkem::DecapsFromSeedCached(sk, kem_ct, ss);
  uint8_t kn[kKeyBytes + kNonceBytes];
  const bool derived = DeriveKeyNonce(ss, context, kn);
  SecureWipe(ss, sizeof ss);
  if (!derived) return XOLUN_ERR_CRYPTO_BACKEND;

  const size_t body = payload.size() - kTagBytes;
  uint32_t rc = XOLUN_ERR_CRYPTO_BACKEND;
  CipherCtx c(EVP_CIPHER_CTX_new());
  Bytes plain(body);
  int outl = 0, finl = 0;
  uint8_t tag[kTagBytes];
  std::memcpy(tag, payload.data() + body, kTagBytes);
  // The expected tag must be set before the final step, which compares it. Failures up to that
  // point count as backend errors, and only the final step reports AUTH_FAILED.
  if (c && Aes256Gcm() != nullptr && EVP_DecryptInit_ex2(c.get(), Aes256Gcm(), kn, kn + kKeyBytes, nullptr) == 1 &&
      AddAad(c.get(), context, kem_ct, false) &&
      (body == 0 || EVP_DecryptUpdate(c.get(), plain.data(), &outl, payload.data(), int(body)) == 1) &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag) == 1) {
    rc = EVP_DecryptFinal_ex(c.get(), plain.data() + outl, &finl) == 1 && size_t(outl + finl) == body
             ? XOLUN_OK
             : XOLUN_ERR_AUTH_FAILED;
  }
  // Whether the note opens under this key is the answer every caller acts on (a scanner keeps
  // the output or passes over it), so the verdict is public; the tag itself was compared in
  // constant time by the cipher.
  ct::Public(&rc, sizeof rc);
  SecureWipe(kn, sizeof kn);
  if (rc == XOLUN_OK) {
    note = std::move(plain);
  } else {
    // The decrypt step writes plaintext before the tag has been checked, so on failure it is wiped
    // and never reaches the caller.
    SecureWipe(plain);
  }
  return rc;
}

}  // namespace kwo::lattice
