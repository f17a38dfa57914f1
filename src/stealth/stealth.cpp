/*
 * Creates ML-KEM-768 key pairs, at random or from a seed, and uses them to encapsulate and
 * decapsulate a shared secret. Each operation first passes the process-wide initialisation, then
 * checks its input lengths, because the library receives bare pointers without sizes. Outputs are
 * allocated at their fixed sizes before the call, and a code other than XOLUN_OK becomes an error
 * carrying that code.
 */
#include "stealth/stealth.h"

#include "base/gofmt.h"
#include "base/once.h"
#include "crypto/backend/xolunffi/xolunffi.h"

namespace kwo::stealth {
namespace {

namespace ffi = crypto::backend::xolunffi;

// The library's global initialisation, once per process; its first result is kept for good.
Status ensureXolunMLKEM() {
  // A failed first attempt is not retried: each later operation returns that error before it
  // touches a key.
  static OnceStatus guard;
  return guard.Get([]() -> Status {
    const uint32_t rc = ffi::ActiveLibrary().global_init();
    if (rc != XOLUN_OK) return Fail(Errorf("xolun global init failed: rc=%d", rc));
    return Ok();
  });
}

}  // namespace

Result<MLKEMKeyPair> MLKEMKEM::KeyGen() const {
  KWO_TRY(ensureXolunMLKEM());
  // Secret key first, as the struct declares it, while the library call below takes the public key
  // first.
  MLKEMKeyPair kp{Bytes(xolunMLKEM768SK), Bytes(xolunMLKEM768PK)};
  const uint32_t rc = ffi::ActiveLibrary().kem_generate_keypair(kp.public_key.data(), kp.secret_key.data());
  if (rc != XOLUN_OK) {
    SecureWipe(kp.secret_key);
    return Fail(Errorf("xolun ML-KEM-768 keypair failed: rc=%d", rc));
  }
  return kp;
}

Result<MLKEMKeyPair> MLKEM768KeypairFromSeed(ByteSpan seed) {
  KWO_TRY(ensureXolunMLKEM());
  // The seed is as long as the secret key, 64 bytes; a 32-byte one is refused before its pointer
  // is passed on.
  if (seed.size() != xolunMLKEM768SK) return Fail(Errorf("xolun ML-KEM-768 seed must be %d bytes", xolunMLKEM768SK));
  MLKEMKeyPair kp{Bytes(xolunMLKEM768SK), Bytes(xolunMLKEM768PK)};
  const uint32_t rc =
      ffi::ActiveLibrary().kem_keypair_from_seed(seed.data(), kp.public_key.data(), kp.secret_key.data());
  if (rc != XOLUN_OK) {
    SecureWipe(kp.secret_key);
    return Fail(Errorf("xolun ML-KEM-768 deterministic keypair failed: rc=%d", rc));
  }
  return kp;
}

Result<MLKEMEncapsulation> MLKEMKEM::Encapsulate(ByteSpan pk) const {
  KWO_TRY(ensureXolunMLKEM());
  if (pk.size() != xolunMLKEM768PK) {
    return Fail(Errorf("xolun ML-KEM-768 invalid public key size: got=%d want=%d", pk.size(), xolunMLKEM768PK));
  }
  MLKEMEncapsulation enc{Bytes(xolunMLKEM768CT), Bytes(xolunMLKEM768SS)};
  const uint32_t rc = ffi::ActiveLibrary().kem_encapsulate(pk.data(), enc.ciphertext.data(), enc.shared_secret.data());
  if (rc != XOLUN_OK) {
    // Only the secret is wiped; the ciphertext is meant to be sent openly.
    SecureWipe(enc.shared_secret);
    return Fail(Errorf("xolun ML-KEM-768 encaps failed: rc=%d", rc));
  }
  return enc;
}

Result<Bytes> MLKEMKEM::Decapsulate(ByteSpan sk, ByteSpan ct) const {
  KWO_TRY(ensureXolunMLKEM());
  if (sk.size() != xolunMLKEM768SK) {
    return Fail(Errorf("xolun ML-KEM-768 invalid private key size: got=%d want=%d", sk.size(), xolunMLKEM768SK));
  }
  if (ct.size() != xolunMLKEM768CT) {
    return Fail(Errorf("xolun ML-KEM-768 invalid ciphertext size: got=%d want=%d", ct.size(), xolunMLKEM768CT));
  }
  Bytes ss(xolunMLKEM768SS);
  // ML-KEM rejects implicitly: an altered ciphertext of the right length normally yields a
  // different secret, not an error, so success does not prove that both sides agree.
  const uint32_t rc = ffi::ActiveLibrary().kem_decapsulate(sk.data(), ct.data(), ss.data());
  if (rc != XOLUN_OK) {
    SecureWipe(ss);
    return Fail(Errorf("xolun ML-KEM-768 decaps failed: rc=%d", rc));
  }
  return ss;
}

}  // namespace kwo::stealth
