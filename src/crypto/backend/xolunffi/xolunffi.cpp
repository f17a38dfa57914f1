/*
 * Forwards the operations to the lattice library through one process-wide table pointer, so
 * swapping that pointer redirects them together. An operation that returns bytes takes the table
 * once, makes the call, copies and releases the buffer through that same table, and then turns the
 * return code into a status, so bytes can arrive beside a failure. Operations without a result
 * buffer map the code straight to a status or hand back what the library reported. Nothing here
 * enforces an order of calls: initialisation and choice of mode are left to the caller.
 */
#include "crypto/backend/xolunffi/xolunffi.h"

#include <atomic>
#include <cstring>

#include "base/gofmt.h"

namespace kwo::crypto::backend::xolunffi {
namespace {

// The entries are matched to the members of Library by position alone. Neighbours such as
// xolun_init and xolun_load_crs have the same signature, so swapping them would still compile and
// call the wrong function.
constexpr Library kLinked = {
    xolun_global_init,
    xolun_set_runtime_mode,
    xolun_get_runtime_mode,
    xolun_init,
    xolun_load_crs,
    xolun_transfer_proof_gen,
    xolun_verify_transfer_tx,
    xolun_derive_membership_commitment_v19,
    xolun_validate_membership_commitment_v19,
    xolun_check_membership_opening_v19,
    xolun_encrypt_note_ml_kem_768_aead_v1,
    xolun_decrypt_note_ml_kem_768_aead_v1,
    xolun_self_test,
    xolun_native_build_info,
    xolun_kem_generate_keypair,
    xolun_kem_keypair_from_seed,
    xolun_kem_encapsulate,
    xolun_kem_decapsulate,
    xolun_free_byte_buffer,
    xolun_product_target_v19_rc1_status,
    xolun_product_target_v20_rc1_status,
    xolun_v20_hidden_mlwe_logup_obrin_available,
    xolun_v20_hidden_mlwe_logup_obrin_production_available,
    xolun_v20_nextgen_production_available,
    xolun_native_capabilities_manifest_v19,
    xolun_native_capabilities_manifest_v20,
};

// Never null, because SetLibraryForTesting stores the linked table in place of a null pointer. Its
// release store pairs with the acquire load in ActiveLibrary, so a thread that sees a new table
// also sees the entries written before it was installed.
std::atomic<const Library*> g_active{&kLinked};

// Pointer and length of an input: an empty byte string passes as NULL and 0.
const uint8_t* Ptr(ByteSpan b) { return b.empty() ? nullptr : b.data(); }
uint64_t Len(ByteSpan b) { return b.size(); }

// Copies a buffer the library filled and hands it back; a NULL or empty buffer gives empty
// bytes and is not released.
Bytes CopyAndFree(const Library& lib, const XolunByteBuffer& buf) {
  if (buf.ptr == nullptr || buf.len == 0) return {};
  // The copy has to be complete before the release, since buf.ptr belongs to the library and must
  // not be read afterwards.
  Bytes out(buf.ptr, buf.ptr + buf.len);
  lib.free_byte_buffer(buf);
  return out;
}

Status ErrFromRC(std::string_view op, uint32_t rc) {
  if (rc == XOLUN_OK) return Ok();
  return Fail(Errorf("xolun %s failed: rc=%d", op, rc));
}

}  // namespace

const Library& LinkedLibrary() { return kLinked; }
const Library& ActiveLibrary() { return *g_active.load(std::memory_order_acquire); }
void SetLibraryForTesting(const Library* lib) { g_active.store(lib ? lib : &kLinked, std::memory_order_release); }

Status GlobalInit() { return ErrFromRC("global_init", ActiveLibrary().global_init()); }

Status SetRuntimeMode(uint32_t mode) { return ErrFromRC("set_runtime_mode", ActiveLibrary().set_runtime_mode(mode)); }

uint32_t RuntimeMode() { return ActiveLibrary().get_runtime_mode(); }

namespace {
using BufferCall = uint32_t (*)(const uint8_t*, uint64_t, XolunByteBuffer*);

// fn must come from the same table as lib, because the buffer that fn fills is released through
// lib.
Output CallWithBuffer(const Library& lib, BufferCall fn, std::string_view op, ByteSpan in) {
  // Zeroed first, so a call that fails without touching the buffer leaves NULL and 0, which
  // CopyAndFree takes as empty.
  XolunByteBuffer buf{};
  const uint32_t rc = fn(Ptr(in), Len(in), &buf);
  Output out;
  // Done before rc is looked at, so that a failing call's buffer is copied and released as well.
  out.bytes = CopyAndFree(lib, buf);
  out.status = ErrFromRC(op, rc);
  return out;
}
}  // namespace

Output Init(ByteSpan configPB) {
  // The table is read once and kept for the whole operation. A second read could see a table
  // installed in between and release the buffer through the wrong library.
  const Library& lib = ActiveLibrary();
  return CallWithBuffer(lib, lib.init, "init", configPB);
}

Output LoadCRS(ByteSpan crsPB) {
  const Library& lib = ActiveLibrary();
  return CallWithBuffer(lib, lib.load_crs, "load_crs", crsPB);
}

Output TransferProofGen(ByteSpan requestPB) {
  const Library& lib = ActiveLibrary();
  return CallWithBuffer(lib, lib.transfer_proof_gen, "transfer_proof_gen", requestPB);
}

Output VerifyTransferTx(ByteSpan requestPB) {
  const Library& lib = ActiveLibrary();
  return CallWithBuffer(lib, lib.verify_transfer_tx, "verify_transfer_tx", requestPB);
}

Output DeriveMembershipCommitmentV19(ByteSpan sameWitnessSeedA, ByteSpan spendSecretPB) {
  const Library& lib = ActiveLibrary();
  XolunByteBuffer buf{};
  // Two inputs do not fit the BufferCall signature, so the steps of CallWithBuffer are repeated
  // here in the same order.
  const uint32_t rc = lib.derive_membership_commitment_v19(Ptr(sameWitnessSeedA), Len(sameWitnessSeedA),
                                                           Ptr(spendSecretPB), Len(spendSecretPB), &buf);
  Output out;
  out.bytes = CopyAndFree(lib, buf);
  out.status = ErrFromRC("derive_membership_commitment_v19", rc);
  return out;
}

Status ValidateMembershipCommitmentV19(ByteSpan commitmentPB) {
  return ErrFromRC("validate_membership_commitment_v19",
                   ActiveLibrary().validate_membership_commitment_v19(Ptr(commitmentPB), Len(commitmentPB)));
}

Status CheckMembershipOpeningV19(ByteSpan commitmentPB, ByteSpan sameWitnessSeedA, ByteSpan spendSecretPB,
                                 ByteSpan maskingSeed, ByteSpan assetID, uint64_t amount) {
  // Sizes are refused here, before the library reads any input.
  if (commitmentPB.size() != kPackedRawCommitmentBytes && commitmentPB.size() != kPlainRawCommitmentBytes) {
    // Wrapping the identity with %w keeps it recognisable to callers while the text adds the
    // sizes; a 900-byte commitment reports got=900 want=911 or 1819.
    return Fail(Errorf("%w: commitment got=%d want=%d or %d", Error(ErrBadMembershipOpeningInput), commitmentPB.size(),
                       kPackedRawCommitmentBytes, kPlainRawCommitmentBytes));
  }
  struct Fixed {
    std::string_view name;
    // A view of the caller's bytes, so the table below copies no seed.
    ByteSpan bytes;
    size_t want;
  };
  const Fixed fixed[] = {{"same-witness seed", sameWitnessSeedA, kWitnessSeedBytes},
                         {"masking seed", maskingSeed, kWitnessSeedBytes},
                         {"asset id", assetID, kAssetIDBytes}};
  // The first mismatch in table order ends the check: a 31-byte masking seed together with an
  // empty asset id reports only the masking seed, got=31 want=32.
  for (const Fixed& f : fixed) {
    if (f.bytes.size() != f.want) {
      return Fail(Errorf("%w: %s got=%d want=%d", Error(ErrBadMembershipOpeningInput), f.name, f.bytes.size(), f.want));
    }
  }
  // The spend secret has no fixed length here, so only emptiness is refused; any other length is
  // left for the library to judge, as is the amount.
  if (spendSecretPB.empty()) {
    return Fail(Errorf("%w: spend secret got=0 want=at least 1", Error(ErrBadMembershipOpeningInput)));
  }
  const uint32_t rc = ActiveLibrary().check_membership_opening_v19(
      Ptr(commitmentPB), Len(commitmentPB), Ptr(sameWitnessSeedA), Len(sameWitnessSeedA), Ptr(spendSecretPB),
      Len(spendSecretPB), Ptr(maskingSeed), Len(maskingSeed), Ptr(assetID), Len(assetID), amount);
  return ErrFromRC("check_membership_opening_v19", rc);
}

NoteCiphertexts EncryptNoteMLKEM768AEADV1(ByteSpan pk, ByteSpan canonicalNotePayload, ByteSpan encryptionContext) {
  const Library& lib = ActiveLibrary();
  XolunByteBuffer kem{}, payload{};
  const uint32_t rc = lib.encrypt_note_ml_kem_768_aead_v1(
      Ptr(pk), Len(pk), Ptr(canonicalNotePayload), Len(canonicalNotePayload), Ptr(encryptionContext),
      Len(encryptionContext), &kem, &payload);
  NoteCiphertexts out;
  // Each buffer is copied and released on its own, so one that was filled is still handed back
  // when the other stayed empty.
  out.kem_ciphertext = CopyAndFree(lib, kem);
  out.payload = CopyAndFree(lib, payload);
  out.status = ErrFromRC("encrypt_note_ml_kem_768_aead_v1", rc);
  return out;
}

Output DecryptNoteMLKEM768AEADV1(ByteSpan sk, ByteSpan mlKemCiphertext, ByteSpan ciphertextPayload,
                                 ByteSpan encryptionContext) {
  const Library& lib = ActiveLibrary();
  XolunByteBuffer buf{};
  const uint32_t rc = lib.decrypt_note_ml_kem_768_aead_v1(
      Ptr(sk), Len(sk), Ptr(mlKemCiphertext), Len(mlKemCiphertext), Ptr(ciphertextPayload), Len(ciphertextPayload),
      Ptr(encryptionContext), Len(encryptionContext), &buf);
  Output out;
  // The bytes are filled whatever rc says, so a caller has to check status before treating them as
  // the decrypted note.
  out.bytes = CopyAndFree(lib, buf);
  out.status = ErrFromRC("decrypt_note_ml_kem_768_aead_v1", rc);
  return out;
}

Output SelfTest() {
  const Library& lib = ActiveLibrary();
  XolunByteBuffer buf{};
  const uint32_t rc = lib.self_test(&buf);
  Output out;
  out.bytes = CopyAndFree(lib, buf);
  out.status = ErrFromRC("self_test", rc);
  return out;
}

std::string NativeBuildInfo() {
  const char* text = ActiveLibrary().native_build_info();
  // Constructing a std::string from a null pointer is undefined, hence the test. The text is
  // copied but, unlike a byte buffer, its pointer is not handed back to the library.
  return text == nullptr ? std::string() : std::string(text);
}

uint32_t ProductTargetV19RC1Status() { return ActiveLibrary().product_target_v19_rc1_status(); }
uint32_t ProductTargetV20RC1Status() { return ActiveLibrary().product_target_v20_rc1_status(); }

bool ProductTargetV19RC1Ready() {
  constexpr uint32_t kWant = XOLUN_TRANSFER_V19_STATUS_RELEASE_CANDIDATE_RC1 | XOLUN_TRANSFER_V19_STATUS_PURE_RC1;
  // Comparing with the whole mask demands both bits, where a test for non-zero would accept either
  // one. Other bits in the word are ignored.
  return (ProductTargetV19RC1Status() & kWant) == kWant;
}

bool ProductTargetV20RC1Ready() {
  constexpr uint32_t kWant = XOLUN_TRANSFER_V20_STATUS_PRODUCT_TARGET_RC1 | XOLUN_TRANSFER_V20_STATUS_V19_RC1_COMPAT |
                             XOLUN_TRANSFER_V20_STATUS_RESEARCH_FAIL_CLOSED | XOLUN_TRANSFER_V20_STATUS_REQUIRE_ML_KEM;
  // The four bits make the mask 0xA3; a word of 0x83 lacks bit 5 and gives false, while 0x1A3
  // gives true.
  return (ProductTargetV20RC1Status() & kWant) == kWant;
}

bool V20HiddenMLWELogUpObrinAvailable() { return ActiveLibrary().v20_hidden_mlwe_logup_obrin_available() != 0; }
bool V20HiddenMLWELogUpObrinProductionAvailable() {
  return ActiveLibrary().v20_hidden_mlwe_logup_obrin_production_available() != 0;
}
bool V20NextgenProductionAvailable() { return ActiveLibrary().v20_nextgen_production_available() != 0; }

}  // namespace kwo::crypto::backend::xolunffi
