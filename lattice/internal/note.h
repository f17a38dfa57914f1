// Note sealing with ML-KEM-768: the KEM shared secret keys HKDF-SHA256, whose output (bound to
// the context) is an AES-256-GCM key and nonce; the cipher authenticates the context and the
// KEM ciphertext as associated data. A fresh encapsulation per note makes every key and nonce
// single-use.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace kwo::lattice {

// Seals note under context to an encapsulation key that already passed the modulus check, with
// the encapsulation randomness m. On success kem_ct holds 1088 bytes and payload the ciphertext
// followed by the 16-byte tag. Returns an XOLUN_ code.
uint32_t SealNote(const uint8_t ek[1184], const uint8_t m[32], ByteSpan note, ByteSpan context, Bytes& kem_ct,
                  Bytes& payload);

// Opens a sealed note with the seed-form secret key (expanded once per key, see
// DecapsFromSeedCached); XOLUN_ERR_AUTH_FAILED (and an empty note)
// for any other key, context or changed byte.
uint32_t OpenNote(const uint8_t sk[64], const uint8_t kem_ct[1088], ByteSpan payload, ByteSpan context, Bytes& note);

}  // namespace kwo::lattice
