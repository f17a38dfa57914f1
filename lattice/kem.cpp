// ML-KEM-768 and note-sealing entry points. None of them needs a set-up call.
#include <cstring>

#include "internal/note.h"
#include "internal/support.h"
#include "mlkem/mlkem.h"
#include "xolun_lattice.h"

using namespace kwo;
using namespace kwo::lattice;

// Puts ML-KEM-768 and note sealing behind a C interface that reports through XOLUN_ codes. The kem
// calls write into fixed-size arrays of the caller, while the note calls check explicit lengths
// and return XolunByteBuffers, which go back through xolun_free_byte_buffer. Randomness is drawn
// here with OsRandom and passed down, so EncapsInternal and SealNote receive their message bytes
// as an argument. The assertions tie the sizes promised in the public header to those the
// implementation reads and writes.
static_assert(XOLUN_ML_KEM_768_PUBLIC_KEY_BYTES == mlkem::kEncapsKeyBytes);
// A secret key is the 64-byte seed, not the expanded decapsulation key of 1152 + 1184 + 64 = 2400
// bytes, so it has to be expanded before use.
static_assert(XOLUN_ML_KEM_768_SECRET_KEY_BYTES == mlkem::kSeedBytes);
static_assert(XOLUN_ML_KEM_768_CIPHERTEXT_BYTES == mlkem::kCiphertextBytes);
static_assert(XOLUN_ML_KEM_768_SHARED_SECRET_BYTES == mlkem::kSharedSecretBytes);

extern "C" {

XOLUN_API uint32_t xolun_kem_generate_keypair(uint8_t public_key[1184], uint8_t secret_key[64]) {
  if (public_key == nullptr || secret_key == nullptr) return XOLUN_ERR_NULL_ARGUMENT;
  uint8_t seed[mlkem::kSeedBytes];
  // Neither output has been touched yet, so a failing random source leaves both arrays as they
  // were.
  if (!OsRandom(seed, sizeof seed)) return XOLUN_ERR_RANDOM_SOURCE;
  mlkem::KeyPairFromSeed(seed, public_key);
  std::memcpy(secret_key, seed, sizeof seed);
  SecureWipe(seed, sizeof seed);
  return XOLUN_OK;
}

XOLUN_API uint32_t xolun_kem_keypair_from_seed(const uint8_t seed[64], uint8_t public_key[1184],
                                               uint8_t secret_key[64]) {
  if (seed == nullptr || public_key == nullptr || secret_key == nullptr) return XOLUN_ERR_NULL_ARGUMENT;
  uint8_t copy[mlkem::kSeedBytes];  // the caller may pass the same array as seed and secret key
  std::memcpy(copy, seed, sizeof copy);
  mlkem::KeyPairFromSeed(copy, public_key);
  std::memcpy(secret_key, copy, sizeof copy);
  SecureWipe(copy, sizeof copy);
  return XOLUN_OK;
}

XOLUN_API uint32_t xolun_kem_encapsulate(const uint8_t public_key[1184], uint8_t ciphertext[1088],
                                         uint8_t shared_secret[32]) {
  if (public_key == nullptr || ciphertext == nullptr || shared_secret == nullptr) return XOLUN_ERR_NULL_ARGUMENT;
  // EncapsInternal does not check the key and would silently reduce a value of 3329 to 0, so keys
  // with a 12-bit value above 3328 must be refused here.
  if (!mlkem::EncapsKeyValid(public_key)) return XOLUN_ERR_BAD_PUBLIC_KEY;
  uint8_t m[mlkem::kMessageBytes];
  if (!OsRandom(m, sizeof m)) return XOLUN_ERR_RANDOM_SOURCE;
  mlkem::EncapsInternal(public_key, m, ciphertext, shared_secret);
  // The shared secret is the first half of SHA3-512(m || H(public key)), so anyone who learns m
  // can recompute it.
  SecureWipe(m, sizeof m);
  return XOLUN_OK;
}

// A ciphertext that does not match the key still returns XOLUN_OK: the secret is then derived from
// the seed's second half and the ciphertext, and the mismatch shows only when the two sides'
// secrets differ.
XOLUN_API uint32_t xolun_kem_decapsulate(const uint8_t secret_key[64], const uint8_t ciphertext[1088],
                                         uint8_t shared_secret[32]) {
  if (secret_key == nullptr || ciphertext == nullptr || shared_secret == nullptr) return XOLUN_ERR_NULL_ARGUMENT;
  mlkem::DecapsFromSeed(secret_key, ciphertext, shared_secret);
  return XOLUN_OK;
}

XOLUN_API uint32_t xolun_encrypt_note_ml_kem_768_aead_v1(const uint8_t* public_key, uint64_t public_key_len,
                                                         const uint8_t* note, uint64_t note_len,
                                                         const uint8_t* context, uint64_t context_len,
                                                         XolunByteBuffer* out_kem_ciphertext,
                                                         XolunByteBuffer* out_payload) try {
  if (out_kem_ciphertext == nullptr || out_payload == nullptr) return XOLUN_ERR_NULL_ARGUMENT;
  *out_kem_ciphertext = {};
  *out_payload = {};
  if (!InputOk(public_key, public_key_len) || !InputOk(note, note_len) || !InputOk(context, context_len)) {
    return XOLUN_ERR_NULL_ARGUMENT;
  }
  // The length must be settled first, because EncapsKeyValid takes a bare pointer and reads 1152
  // bytes whatever the caller passed.
  if (public_key_len != mlkem::kEncapsKeyBytes) return XOLUN_ERR_BAD_LENGTH;
  if (!mlkem::EncapsKeyValid(public_key)) return XOLUN_ERR_BAD_PUBLIC_KEY;
  uint8_t m[mlkem::kMessageBytes];
  if (!OsRandom(m, sizeof m)) return XOLUN_ERR_RANDOM_SOURCE;
  Bytes kem_ct, payload;
  uint32_t rc = SealNote(public_key, m, Input(note, note_len), Input(context, context_len), kem_ct, payload);
  // Wiped before rc is examined, so an error code from SealNote does not skip it.
  SecureWipe(m, sizeof m);
  if (rc != XOLUN_OK) return rc;
  // The caller gets both buffers or an error: if the second fill fails, the first is released too.
  if (!FillBuffer(out_kem_ciphertext, kem_ct) || !FillBuffer(out_payload, payload)) {
    ReleaseBuffer(out_kem_ciphertext);
    ReleaseBuffer(out_payload);
    return XOLUN_ERR_OUT_OF_MEMORY;
  }
  return XOLUN_OK;
} catch (...) {
  // An exception must not cross the C boundary, so it is turned into a return code.
  return CodeOfCurrentException();
}

XOLUN_API uint32_t xolun_decrypt_note_ml_kem_768_aead_v1(const uint8_t* secret_key, uint64_t secret_key_len,
                                                         const uint8_t* kem_ciphertext, uint64_t kem_ciphertext_len,
                                                         const uint8_t* payload, uint64_t payload_len,
                                                         const uint8_t* context, uint64_t context_len,
                                                         XolunByteBuffer* out_note) try {
  if (out_note == nullptr) return XOLUN_ERR_NULL_ARGUMENT;
  *out_note = {};
  if (!InputOk(secret_key, secret_key_len) || !InputOk(kem_ciphertext, kem_ciphertext_len) ||
      !InputOk(payload, payload_len) || !InputOk(context, context_len)) {
    return XOLUN_ERR_NULL_ARGUMENT;
  }
  // OpenNote gets these two as pointers without lengths, so exactly 64 and 1088 bytes must be
  // guaranteed here.
  if (secret_key_len != mlkem::kSeedBytes || kem_ciphertext_len != mlkem::kCiphertextBytes) {
    return XOLUN_ERR_BAD_LENGTH;
  }
  Bytes note;
  uint32_t rc = OpenNote(secret_key, kem_ciphertext, Input(payload, payload_len), Input(context, context_len), note);
  if (rc != XOLUN_OK) return rc;
  // The result is kept in a variable so that the plaintext copy is wiped whether or not the fill
  // succeeded.
  const bool filled = FillBuffer(out_note, note);
  SecureWipe(note);
  return filled ? XOLUN_OK : XOLUN_ERR_OUT_OF_MEMORY;
} catch (...) {
  return CodeOfCurrentException();
}

// The struct arrives by value, so the caller's own copy keeps its old pointer and must not be used
// or freed again.
XOLUN_API void xolun_free_byte_buffer(XolunByteBuffer buffer) { ReleaseBuffer(&buffer); }

}  // extern "C"
