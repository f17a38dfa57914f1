// Typed bindings of the lattice library: one operation per library function. Byte strings go in
// as pointer and length (empty as NULL, 0); every result buffer is copied into bytes the caller
// owns and handed back to the library; a non-zero return code becomes
// "xolun <operation> failed: rc=<code>". Nothing else in the system calls the library.
//
// The operations call the library through a table of function pointers, normally the linked
// library's own; tests install a table of their own to drive the failure branches.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "xolun_lattice.h"

namespace kwo::crypto::backend::xolunffi {

// Runtime modes; only RuntimeModePQProd is ever set.
inline constexpr uint32_t RuntimeModeDevMock = 1;
inline constexpr uint32_t RuntimeModeDevStark = 2;
inline constexpr uint32_t RuntimeModeDevStarkStrict = 3;
inline constexpr uint32_t RuntimeModeNativeExplicit = 4;
inline constexpr uint32_t RuntimeModePQProd = 100;

// The status bits are the XOLUN_TRANSFER_V19_STATUS_* and XOLUN_TRANSFER_V20_STATUS_* macros of
// xolun_lattice.h.

// The library's functions, in the order of its interface.
struct Library {
  uint32_t (*global_init)();
  uint32_t (*set_runtime_mode)(uint32_t mode);
  uint32_t (*get_runtime_mode)();
  uint32_t (*init)(const uint8_t* config, uint64_t len, XolunByteBuffer* out);
  uint32_t (*load_crs)(const uint8_t* config, uint64_t len, XolunByteBuffer* out);
  uint32_t (*transfer_proof_gen)(const uint8_t* request, uint64_t len, XolunByteBuffer* out);
  uint32_t (*verify_transfer_tx)(const uint8_t* request, uint64_t len, XolunByteBuffer* out);
  uint32_t (*derive_membership_commitment_v19)(const uint8_t* seed, uint64_t seed_len, const uint8_t* spend_secret,
                                               uint64_t spend_secret_len, XolunByteBuffer* out);
  uint32_t (*validate_membership_commitment_v19)(const uint8_t* commitment, uint64_t len);
  uint32_t (*check_membership_opening_v19)(const uint8_t* commitment, uint64_t commitment_len, const uint8_t* seed,
                                           uint64_t seed_len, const uint8_t* spend_secret, uint64_t spend_secret_len,
                                           const uint8_t* masking_seed, uint64_t masking_seed_len,
                                           const uint8_t* asset_id, uint64_t asset_id_len, uint64_t amount);
  uint32_t (*encrypt_note_ml_kem_768_aead_v1)(const uint8_t* pk, uint64_t pk_len, const uint8_t* note,
                                              uint64_t note_len, const uint8_t* context, uint64_t context_len,
                                              XolunByteBuffer* out_kem_ciphertext, XolunByteBuffer* out_payload);
  uint32_t (*decrypt_note_ml_kem_768_aead_v1)(const uint8_t* sk, uint64_t sk_len, const uint8_t* kem_ciphertext,
                                              uint64_t kem_ciphertext_len, const uint8_t* payload,
                                              uint64_t payload_len, const uint8_t* context, uint64_t context_len,
                                              XolunByteBuffer* out_note);
  uint32_t (*self_test)(XolunByteBuffer* out);
  const char* (*native_build_info)();
  uint32_t (*kem_generate_keypair)(uint8_t* pk, uint8_t* sk);
  uint32_t (*kem_keypair_from_seed)(const uint8_t* seed, uint8_t* pk, uint8_t* sk);
  uint32_t (*kem_encapsulate)(const uint8_t* pk, uint8_t* ct, uint8_t* ss);
  uint32_t (*kem_decapsulate)(const uint8_t* sk, const uint8_t* ct, uint8_t* ss);
  void (*free_byte_buffer)(XolunByteBuffer buffer);
  uint32_t (*product_target_v19_rc1_status)();
  uint32_t (*product_target_v20_rc1_status)();
  uint32_t (*v20_hidden_mlwe_logup_obrin_available)();
  uint32_t (*v20_hidden_mlwe_logup_obrin_production_available)();
  uint32_t (*v20_nextgen_production_available)();
  // Imported so that a library without them fails to load; never called.
  const char* (*native_capabilities_manifest_v19)();
  const char* (*native_capabilities_manifest_v20)();
};

// The linked library's table.
const Library& LinkedLibrary();
// The table the operations call now.
const Library& ActiveLibrary();
// Installs lib as the table every operation calls (nullptr restores the linked library). For
// tests; the table must outlive its use.
void SetLibraryForTesting(const Library* lib);

// A size that CheckMembershipOpeningV19 refuses before it calls the library.
inline const ErrorId ErrBadMembershipOpeningInput{"xolun check_membership_opening_v19: invalid input size"};
// Sizes of its inputs: a raw commitment is one packed polynomial (911 bytes) or the plain form
// (1819 bytes), and the library judges which it takes; seeds and the asset id are 32 bytes.
inline constexpr size_t kPackedRawCommitmentBytes = 911;
inline constexpr size_t kPlainRawCommitmentBytes = 1819;
inline constexpr size_t kWitnessSeedBytes = 32;
inline constexpr size_t kAssetIDBytes = 32;

// Bytes an operation got back, also on failure (a failing library may leave a status message).
struct Output {
  Bytes bytes;
  Status status;
};

// The two ciphertexts of a sealed note, KEM ciphertext first.
struct NoteCiphertexts {
  Bytes kem_ciphertext;
  Bytes payload;
  Status status;
};

Status GlobalInit();
Status SetRuntimeMode(uint32_t mode);
uint32_t RuntimeMode();
Output Init(ByteSpan configPB);
Output LoadCRS(ByteSpan crsPB);
Output TransferProofGen(ByteSpan requestPB);
Output VerifyTransferTx(ByteSpan requestPB);
Output DeriveMembershipCommitmentV19(ByteSpan sameWitnessSeedA, ByteSpan spendSecretPB);
Status ValidateMembershipCommitmentV19(ByteSpan commitmentPB);
// Success when the note witness (same-witness seed, spend secret, masking seed) and the amount of
// the asset open the raw commitment, by the test the library's verifier applies to a spent ring
// member. Sizes are checked first: a commitment of neither raw size, a seed, masking seed or asset
// id of another length than 32, or an empty spend secret gives ErrBadMembershipOpeningInput
// ("...: <input> got=<n> want=<m>") and the library is not called; a refusal of the library gives
// "xolun check_membership_opening_v19 failed: rc=<code>" (XOLUN_ERR_NOT_OPENED when it does not open).
Status CheckMembershipOpeningV19(ByteSpan commitmentPB, ByteSpan sameWitnessSeedA, ByteSpan spendSecretPB,
                                 ByteSpan maskingSeed, ByteSpan assetID, uint64_t amount);
NoteCiphertexts EncryptNoteMLKEM768AEADV1(ByteSpan pk, ByteSpan canonicalNotePayload, ByteSpan encryptionContext);
Output DecryptNoteMLKEM768AEADV1(ByteSpan sk, ByteSpan mlKemCiphertext, ByteSpan ciphertextPayload,
                                 ByteSpan encryptionContext);
Output SelfTest();
// The library's build text; empty when it gives none.
std::string NativeBuildInfo();

// Status words, read afresh from the library on every call.
uint32_t ProductTargetV19RC1Status();
uint32_t ProductTargetV20RC1Status();
// Bits 22 and 23 of the v19 word.
bool ProductTargetV19RC1Ready();
// Bits 0, 1, 5 and 7 of the v20 word.
bool ProductTargetV20RC1Ready();
bool V20HiddenMLWELogUpObrinAvailable();
bool V20HiddenMLWELogUpObrinProductionAvailable();
bool V20NextgenProductionAvailable();

}  // namespace kwo::crypto::backend::xolunffi
