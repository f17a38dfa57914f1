/*
 * C interface of the lattice library libxolun_lattice_phase2_ci.so.
 *
 * Conventions:
 *  - Every function returns a 32-bit code, XOLUN_OK (0) on success, unless its comment says
 *    otherwise. Every non-zero code is a failure; callers need not tell them apart.
 *  - Byte inputs are a pointer and a length; an empty input is NULL and 0.
 *  - Result buffers are XolunByteBuffer values that the library fills with memory it allocated,
 *    on failure too (functions answering protobuf messages then leave {1: status, 2: message}).
 *    The caller copies the bytes and hands the buffer back, by value, to xolun_free_byte_buffer,
 *    unless its pointer is NULL or its length 0. The caller passes each buffer zeroed.
 *  - KEM functions take caller-owned arrays of the sizes named below and no lengths.
 *  - Any function may be called from any thread; the library's set-up state (initialisation,
 *    loaded CRS parameters, runtime mode) sits behind one lock and everything else is pure.
 *  - Key derivation, note encryption and decryption need no set-up call.
 */
#ifndef XOLUN_LATTICE_H
#define XOLUN_LATTICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XOLUN_API __attribute__((visibility("default")))

typedef struct XolunByteBuffer {
  uint8_t* ptr;
  uint64_t len;
} XolunByteBuffer;

/* Return codes. */
#define XOLUN_OK 0u
#define XOLUN_ERR_NULL_ARGUMENT 2u    /* a required pointer was NULL */
#define XOLUN_ERR_BAD_LENGTH 3u       /* an input has a length the function does not take */
#define XOLUN_ERR_BAD_MESSAGE 4u      /* a protobuf input does not parse or lacks a field */
#define XOLUN_ERR_BAD_PUBLIC_KEY 5u   /* an ML-KEM public key fails the modulus check */
#define XOLUN_ERR_AUTH_FAILED 6u      /* a note does not open under this key and context */
#define XOLUN_ERR_RANDOM_SOURCE 7u    /* the operating system's random source failed */
#define XOLUN_ERR_OUT_OF_MEMORY 8u
#define XOLUN_ERR_CRYPTO_BACKEND 9u   /* the symmetric cipher library failed */
#define XOLUN_ERR_UNSUPPORTED 10u     /* a parameter set, version or operation this build lacks */
#define XOLUN_ERR_BAD_RUNTIME_MODE 11u
#define XOLUN_ERR_SELF_TEST 12u
#define XOLUN_ERR_INTERNAL 13u        /* an unexpected failure inside the library */
#define XOLUN_ERR_NOT_INITIALIZED 14u /* proofs need xolun_init and xolun_load_crs first */
#define XOLUN_ERR_NOT_OPENED 15u      /* a note witness or amount does not open the commitment */

/* Status field values of the protobuf answers: 1 is success; 2 is a transfer refused for a
 * reason given in the message (the call itself returns XOLUN_OK). */
#define XOLUN_STATUS_OK 1u
#define XOLUN_STATUS_REFUSED 2u

/* Runtime modes. Production callers set XOLUN_RUNTIME_MODE_PQPROD only. */
#define XOLUN_RUNTIME_MODE_DEV_MOCK 1u
#define XOLUN_RUNTIME_MODE_DEV_STARK 2u
#define XOLUN_RUNTIME_MODE_DEV_STARK_STRICT 3u
#define XOLUN_RUNTIME_MODE_NATIVE_EXPLICIT 4u
#define XOLUN_RUNTIME_MODE_PQPROD 100u

/* Bits of xolun_product_target_v19_rc1_status. */
#define XOLUN_TRANSFER_V19_STATUS_RELEASE_CANDIDATE_RC1 (1u << 22)
#define XOLUN_TRANSFER_V19_STATUS_PURE_RC1 (1u << 23)
/* Bits of xolun_product_target_v20_rc1_status. */
#define XOLUN_TRANSFER_V20_STATUS_PRODUCT_TARGET_RC1 (1u << 0)
#define XOLUN_TRANSFER_V20_STATUS_V19_RC1_COMPAT (1u << 1)
#define XOLUN_TRANSFER_V20_STATUS_RESEARCH_FAIL_CLOSED (1u << 5)
#define XOLUN_TRANSFER_V20_STATUS_REQUIRE_ML_KEM (1u << 7)

/* ML-KEM-768 sizes. The secret key is the 64-byte seed d || z. */
#define XOLUN_ML_KEM_768_PUBLIC_KEY_BYTES 1184u
#define XOLUN_ML_KEM_768_SECRET_KEY_BYTES 64u
#define XOLUN_ML_KEM_768_CIPHERTEXT_BYTES 1088u
#define XOLUN_ML_KEM_768_SHARED_SECRET_BYTES 32u

/* Set-up. Both may be called any number of times; each successful call returns 0. */
XOLUN_API uint32_t xolun_global_init(void);
XOLUN_API uint32_t xolun_set_runtime_mode(uint32_t mode);
/* Returns the last mode set, 0 before any. */
XOLUN_API uint32_t xolun_get_runtime_mode(void);

/* Configuration messages: the init configuration and a CRS configuration (a CRS id with its
 * two seeds). Every loaded CRS stays known; loading one never forgets another. */
XOLUN_API uint32_t xolun_init(const uint8_t* config, uint64_t config_len, XolunByteBuffer* out);
XOLUN_API uint32_t xolun_load_crs(const uint8_t* config, uint64_t config_len, XolunByteBuffer* out);

/* Transfer proofs: the answer is {1: status, 2: message, 10: artifact} and
 * {1: status, 2: message, 3: valid} respectively. A transfer the library refuses (a witness that
 * does not open the spent member, unbalanced amounts, a tampered artifact, a foreign key) is
 * answered XOLUN_OK with status XOLUN_STATUS_REFUSED and the reason; a request that does not read
 * gets a non-zero code, and so does a call before xolun_init and xolun_load_crs
 * (XOLUN_ERR_NOT_INITIALIZED). Verification does not depend on which CRS was loaded last: the CRS
 * id an artifact names is bound data. Proof generation requires that the request's CRS was loaded.
 *
 * This build's proofs are NOT zero-knowledge: they reveal amounts and the real ring member, and an
 * output created by a coinbase mint binds no amount, so its spender's stated amount is taken as
 * given. */
XOLUN_API uint32_t xolun_transfer_proof_gen(const uint8_t* request, uint64_t request_len, XolunByteBuffer* out);
XOLUN_API uint32_t xolun_verify_transfer_tx(const uint8_t* request, uint64_t request_len, XolunByteBuffer* out);

/* Membership commitments of a note witness (32-byte same-witness seed, spend-secret message):
 * 911 bytes, deterministic, amount-unbound. */
XOLUN_API uint32_t xolun_derive_membership_commitment_v19(const uint8_t* same_witness_seed, uint64_t seed_len,
                                                          const uint8_t* spend_secret, uint64_t spend_secret_len,
                                                          XolunByteBuffer* out);
/* 0 for exactly what derivation or proof generation emits. */
XOLUN_API uint32_t xolun_validate_membership_commitment_v19(const uint8_t* commitment, uint64_t commitment_len);
/* Whether a note witness (32-byte same-witness seed, spend-secret message, 32-byte masking seed)
 * and an amount of a 32-byte asset open a membership commitment, by the very test the transfer
 * verifier applies to the ring member a transfer spends: the witness's owner key is the one the
 * commitment names and, for an amount-bound commitment (every transfer-created output), the amount
 * with the witness's blind gives the commitment's amount tag. An amount-unbound commitment (what
 * derivation emits, and every coinbase-created output) binds no amount, so it opens with any
 * amount, as the verifier takes a spender's stated amount for it. Wallets ask this before they
 * count an output as theirs, so a sender cannot have them credit an amount or a witness the output
 * does not carry. Needs no set-up call.
 * XOLUN_OK when it opens; XOLUN_ERR_NOT_OPENED when the witness or the amount does not;
 * XOLUN_ERR_BAD_LENGTH for a commitment other than 911 bytes, a seed, masking seed or asset id other
 * than 32 bytes, or a spend secret that is empty or longer than 65536 bytes; XOLUN_ERR_BAD_MESSAGE
 * for 911 bytes that xolun_validate_membership_commitment_v19 refuses. */
XOLUN_API uint32_t xolun_check_membership_opening_v19(const uint8_t* commitment, uint64_t commitment_len,
                                                      const uint8_t* same_witness_seed, uint64_t seed_len,
                                                      const uint8_t* spend_secret, uint64_t spend_secret_len,
                                                      const uint8_t* masking_seed, uint64_t masking_seed_len,
                                                      const uint8_t* asset_id, uint64_t asset_id_len, uint64_t amount);

/* Note encryption: an ML-KEM-768 encapsulation to the recipient's 1184-byte public key, a key
 * derived from the shared secret and the context, and an authenticated cipher over the note with
 * the context and the KEM ciphertext as associated data. out_kem_ciphertext receives exactly 1088
 * bytes, out_payload the sealed note. */
XOLUN_API uint32_t xolun_encrypt_note_ml_kem_768_aead_v1(const uint8_t* public_key, uint64_t public_key_len,
                                                         const uint8_t* note, uint64_t note_len,
                                                         const uint8_t* context, uint64_t context_len,
                                                         XolunByteBuffer* out_kem_ciphertext,
                                                         XolunByteBuffer* out_payload);
/* Opens a sealed note with the 64-byte secret key; a note sealed to another key, under another
 * context or altered in any byte fails with XOLUN_ERR_AUTH_FAILED and an empty out_note. */
XOLUN_API uint32_t xolun_decrypt_note_ml_kem_768_aead_v1(const uint8_t* secret_key, uint64_t secret_key_len,
                                                         const uint8_t* kem_ciphertext, uint64_t kem_ciphertext_len,
                                                         const uint8_t* payload, uint64_t payload_len,
                                                         const uint8_t* context, uint64_t context_len,
                                                         XolunByteBuffer* out_note);

/* Known-answer and round-trip checks of the library; out receives {1: status, 2: report}. */
XOLUN_API uint32_t xolun_self_test(XolunByteBuffer* out);
/* A static zero-terminated text describing this build; never freed. */
XOLUN_API const char* xolun_native_build_info(void);

/* ML-KEM-768. */
XOLUN_API uint32_t xolun_kem_generate_keypair(uint8_t public_key[1184], uint8_t secret_key[64]);
XOLUN_API uint32_t xolun_kem_keypair_from_seed(const uint8_t seed[64], uint8_t public_key[1184],
                                               uint8_t secret_key[64]);
XOLUN_API uint32_t xolun_kem_encapsulate(const uint8_t public_key[1184], uint8_t ciphertext[1088],
                                         uint8_t shared_secret[32]);
XOLUN_API uint32_t xolun_kem_decapsulate(const uint8_t secret_key[64], const uint8_t ciphertext[1088],
                                         uint8_t shared_secret[32]);

/* Releases a buffer the library filled. NULL or empty buffers are ignored. */
XOLUN_API void xolun_free_byte_buffer(XolunByteBuffer buffer);

/* Status and capability words (no arguments). */
XOLUN_API uint32_t xolun_product_target_v19_rc1_status(void);
XOLUN_API uint32_t xolun_product_target_v20_rc1_status(void);
XOLUN_API uint32_t xolun_v20_hidden_mlwe_logup_obrin_available(void);
XOLUN_API uint32_t xolun_v20_hidden_mlwe_logup_obrin_production_available(void);
XOLUN_API uint32_t xolun_v20_nextgen_production_available(void);

/* Capability manifests: static zero-terminated texts. Linked against, never needed at run time. */
XOLUN_API const char* xolun_native_capabilities_manifest_v19(void);
XOLUN_API const char* xolun_native_capabilities_manifest_v20(void);

#ifdef __cplusplus
}
#endif

#endif /* XOLUN_LATTICE_H */
