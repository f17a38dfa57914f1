// Process-wide readiness checks of the lattice library: the once-guarded ML-KEM self-check and
// the native back-end self-test.
#pragma once

#include "base/error.h"
#include "xolunnative/backend_health.h"

namespace kwo::crypto::backend::xolunprod {

inline const ErrorId ErrXolunKEMSharedSecretMismatch{"xolun ML-KEM shared secret mismatch"};

// No error when the ML-KEM self-check (key pair, encapsulation, decapsulation, equal secrets)
// succeeded; it runs on the first call in the process and every call returns that first result.
Status RequireXolunMLKEM();

// Global initialisation, the production runtime mode and a ready v20 product target; runs on
// every call.
Result<xolunnative::BackendHealth> XolunNativeSelfTest();

// XolunNativeSelfTest without the record.
Status RequireXolunNativeBackend();

namespace internal {
// The ML-KEM self-check itself, unguarded (RequireXolunMLKEM runs it once).
Status RunXolunMLKEMCheck();
}  // namespace internal

}  // namespace kwo::crypto::backend::xolunprod
