// ML-KEM-768 key operations of the lattice library, with fixed sizes, behind a once-guarded
// global initialisation of the library. Secret keys are the library's 64-byte seed form.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::stealth {

inline constexpr size_t xolunMLKEM768PK = 1184;
inline constexpr size_t xolunMLKEM768SK = 64;
inline constexpr size_t xolunMLKEM768CT = 1088;
inline constexpr size_t xolunMLKEM768SS = 32;

// A key pair, secret key first.
struct MLKEMKeyPair {
  Bytes secret_key;  // 64 bytes
  Bytes public_key;  // 1184 bytes
};

struct MLKEMEncapsulation {
  Bytes ciphertext;     // 1088 bytes
  Bytes shared_secret;  // 32 bytes
};

class MLKEMKEM {
 public:
  // A fresh key pair from the library's random source.
  Result<MLKEMKeyPair> KeyGen() const;
  Result<MLKEMEncapsulation> Encapsulate(ByteSpan pk) const;
  Result<Bytes> Decapsulate(ByteSpan sk, ByteSpan ct) const;
};

// The deterministic key pair of a 64-byte seed: the same seed always gives the same pair.
Result<MLKEMKeyPair> MLKEM768KeypairFromSeed(ByteSpan seed);

}  // namespace kwo::stealth
