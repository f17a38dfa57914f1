// CRYSTALS-Dilithium version 3.1, parameter set Dilithium2, with deterministic signing.
// Keys and signatures use the scheme's standard packed forms:
//   public key 1312 bytes: rho || t1
//   secret key 2528 bytes: rho || key || tr || s1 || s2 || t0
//   signature  2420 bytes: c~ || z || hint
// Signing uses no randomness and runs in constant time with respect to the secret key; none of
// the three operations allocates on the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kwo::crypto::dilithium {

inline constexpr size_t kSeedBytes = 32;
inline constexpr size_t kPublicKeyBytes = 1312;
inline constexpr size_t kSecretKeyBytes = 2528;
inline constexpr size_t kSignatureBytes = 2420;

// The key pair determined by a 32-byte seed: the same seed always gives the same pair.
void KeyPairFromSeed(std::span<const uint8_t, kSeedBytes> seed, std::span<uint8_t, kPublicKeyBytes> pk,
                     std::span<uint8_t, kSecretKeyBytes> sk);

// Signs msg. Returns false (and zeroes sig) only for a secret key this scheme cannot have made:
// a packed s1/s2 coefficient out of range, or a key for which no signature is found within
// a bound that an honest key exceeds with probability far below 2^-200.
bool Sign(std::span<uint8_t, kSignatureBytes> sig, std::span<const uint8_t> msg,
          std::span<const uint8_t, kSecretKeyBytes> sk);

// True when sig is a valid signature of msg under pk. Any signature length other than 2420
// bytes is invalid.
bool Verify(std::span<const uint8_t> sig, std::span<const uint8_t> msg, std::span<const uint8_t, kPublicKeyBytes> pk);

// Recomputes the public key from a packed secret key. Returns false for a key whose s1/s2
// coefficients are out of range.
bool PublicKeyFromSecretKey(std::span<const uint8_t, kSecretKeyBytes> sk, std::span<uint8_t, kPublicKeyBytes> pk);

}  // namespace kwo::crypto::dilithium
