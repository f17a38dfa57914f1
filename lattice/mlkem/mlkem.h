// ML-KEM-768 (FIPS 203: k=3, eta1=eta2=2, du=10, dv=4) for the lattice library.
//
// The library keeps secret keys in their 64-byte seed form d || z; the expanded 2400-byte
// decapsulation key exists only for the published test vectors. Everything here is a pure
// function of its arguments; randomness is the caller's business (the C interface draws it from
// the OS). Secret-dependent work (decryption, re-encryption compare, implicit rejection) runs
// in constant time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kwo::lattice::mlkem {

inline constexpr size_t kSeedBytes = 64;  // d || z
inline constexpr size_t kEncapsKeyBytes = 1184;
inline constexpr size_t kDecapsKeyBytes = 2400;  // expanded form: dk_pke || ek || H(ek) || z
inline constexpr size_t kCiphertextBytes = 1088;
inline constexpr size_t kSharedSecretBytes = 32;
inline constexpr size_t kMessageBytes = 32;  // the encapsulation randomness m

// ML-KEM.KeyGen_internal(d, z). dk (2400 bytes) may be null when only ek is wanted.
void KeyGenInternal(const uint8_t d[32], const uint8_t z[32], uint8_t ek[kEncapsKeyBytes], uint8_t* dk);

// The same from the 64-byte seed d || z.
inline void KeyPairFromSeed(const uint8_t seed[kSeedBytes], uint8_t ek[kEncapsKeyBytes]) {
  KeyGenInternal(seed, seed + 32, ek, nullptr);
}

// The encapsulation-key modulus check: every 12-bit coefficient of ek is below q, i.e.
// ByteEncode12(ByteDecode12(ek)) == ek.
bool EncapsKeyValid(const uint8_t ek[kEncapsKeyBytes]);

// ML-KEM.Encaps_internal(ek, m). Runs no input check.
void EncapsInternal(const uint8_t ek[kEncapsKeyBytes], const uint8_t m[kMessageBytes],
                    uint8_t ct[kCiphertextBytes], uint8_t ss[kSharedSecretBytes]);

// Encapsulation with given randomness and the input check: false (outputs untouched) when ek
// fails the modulus check.
bool Encapsulate(const uint8_t ek[kEncapsKeyBytes], const uint8_t m[kMessageBytes], uint8_t ct[kCiphertextBytes],
                 uint8_t ss[kSharedSecretBytes]);

// ML-KEM.Decaps_internal with the expanded key (test vectors only; the key is trusted as is).
void DecapsInternal(const uint8_t dk[kDecapsKeyBytes], const uint8_t ct[kCiphertextBytes],
                    uint8_t ss[kSharedSecretBytes]);

// Decapsulation with the seed-form key: re-expands the key and runs Decaps_internal, with
// implicit rejection (a ciphertext that does not re-encrypt yields J(z || ct)).
void DecapsFromSeed(const uint8_t seed[kSeedBytes], const uint8_t ct[kCiphertextBytes],
                    uint8_t ss[kSharedSecretBytes]);

// The same result as DecapsFromSeed, with the expanded key taken from a small process-wide cache
// keyed by a hash of the seed, so a key that opens many ciphertexts (a wallet scanning outputs)
// is expanded once. Thread-safe. For long-term keys: an expanded key stays in memory until newer
// keys push it out, so ephemeral keys go through DecapsFromSeed instead.
void DecapsFromSeedCached(const uint8_t seed[kSeedBytes], const uint8_t ct[kCiphertextBytes],
                          uint8_t ss[kSharedSecretBytes]);

namespace internal {
// The AVX2 code (vector transform and products, four-way Keccak for the matrix and the noise) is
// used when the CPU has AVX2 and gives the same bytes as the portable code; tests and benchmarks
// switch it off to run the portable code. The four-way Keccak switch is shared with Dilithium.
bool VectorCodeAvailable();
bool VectorCodeEnabled();
void SetVectorCode(bool enabled);  // ignored (stays off) when not available
}  // namespace internal

}  // namespace kwo::lattice::mlkem
