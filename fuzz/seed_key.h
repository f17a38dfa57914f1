// The public key that signs the seed corpus's manifests (fuzz_make_seeds signs with the same seed),
// shared by the targets that verify them.
#pragma once

#include "base/bytes.h"
#include "crypto/signature.h"
#include "fuzz.h"

namespace kwo::fuzz {

inline const Bytes& TrustedSeedKey() {
  static const Bytes key = [] {
    auto kp = crypto::Dilithium2KeyGenDeterministic(Bytes(32, 0x5a));
    FUZZ_CHECK(kp.has_value());
    return kp->Pub;
  }();
  return key;
}

}  // namespace kwo::fuzz
