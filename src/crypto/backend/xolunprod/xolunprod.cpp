/*
 * Checks that the lattice library is usable, by two independent routes. One sends a throwaway key
 * pair through the KEM and keeps its outcome for the process; the other sets up the library and
 * reads its status afresh, stopping at the first failure.
 */
#include "crypto/backend/xolunprod/xolunprod.h"

#include "base/bytes.h"
#include "base/gofmt.h"
#include "base/once.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "stealth/stealth.h"

namespace kwo::crypto::backend::xolunprod {

namespace internal {

Status RunXolunMLKEMCheck() {
  const stealth::MLKEMKEM kem;
  auto kp = kem.KeyGen();
  if (!kp) return Fail(Errorf("xolun ML-KEM keygen unavailable: %w", kp.error()));
  auto enc = kem.Encapsulate(kp->public_key);
  if (!enc) {
    SecureWipe(kp->secret_key);
    return Fail(Errorf("xolun ML-KEM encapsulate failed: %w", enc.error()));
  }
  auto ss = kem.Decapsulate(kp->secret_key, enc->ciphertext);
  // Wiped before the result is examined, so the failure return below leaves no key behind.
  SecureWipe(kp->secret_key);
  if (!ss) return Fail(Errorf("xolun ML-KEM decapsulate failed: %w", ss.error()));
  // ML-KEM decapsulation answers a wrong ciphertext with a pseudorandom secret, not an error, so
  // this comparison is needed, and it must precede the wipes.
  const bool equal = *ss == enc->shared_secret;
  SecureWipe(*ss);
  SecureWipe(enc->shared_secret);
  if (!equal) return Fail(ErrXolunKEMSharedSecretMismatch);
  return Ok();
}

}  // namespace internal

Status RequireXolunMLKEM() {
  static OnceStatus guard;
  return guard.Get(internal::RunXolunMLKEMCheck);
}

Result<xolunnative::BackendHealth> XolunNativeSelfTest() {
  KWO_TRY(xolunffi::GlobalInit());
  KWO_TRY(xolunffi::SetRuntimeMode(xolunffi::RuntimeModePQProd));
  if (!xolunffi::ProductTargetV20RC1Ready()) {
    return Fail("xolun v20 product-target runtime unavailable or not fail-closed");
  }
  xolunnative::BackendHealth h;
  h.LinkOK = true;
  h.ABIOK = true;
  h.XolunOK = true;
  h.Version = xolunffi::NativeBuildInfo();
  return h;
}

Status RequireXolunNativeBackend() {
  KWO_TRY(XolunNativeSelfTest());
  return Ok();
}

}  // namespace kwo::crypto::backend::xolunprod
