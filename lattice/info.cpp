// Build text, status and capability words, and the self-test.
#include <cstring>
#include <string>

#include "base/hex.h"
#include "crypto/sha3/sha3.h"
#include "crypto/dilithium/dilithium.h"
#include "internal/artifact.h"
#include "internal/commitment.h"
#include "internal/note.h"
#include "internal/support.h"
#include "internal/verdict.h"
#include "mlkem/mlkem.h"
#include "xolun_lattice.h"

namespace kwo::lattice {
namespace {

// Answers a caller's questions about the library from fixed strings and flag words, and proves on
// request that its cryptography works. The self-test runs one chain of checks on a single fixed
// seed: ML-KEM known answers, then note sealing, then commitments, openings and owner signatures.
// Later checks reuse the key and values that earlier ones confirmed, so their order matters. The
// first failure ends the chain, and the C entry point turns it into an answer buffer and a return
// code. The functions share only read-only constants.
constexpr const char kBuildInfo[] =
    "kwo-lattice-standin 0.2: the KWO project's own stand-in for libxolun_lattice_phase2_ci, for running and "
    "testing the system, not for value; ML-KEM-768 (FIPS 203, seed-form secret keys); notes sealed with "
    "ML-KEM-768, HKDF-SHA256 and AES-256-GCM; 911-byte membership commitments; transfer proofs signed with "
    "Dilithium2 by the owner of the spent commitment, sound for what they check but NOT zero-knowledge: they "
    "reveal amounts and the real ring member; coinbase-created outputs are amount-unbound, so the spender of "
    "one states its amount unchecked; xolun_check_membership_opening_v19 tells a wallet whether a note's witness "
    "and amount open an output's commitment, by the verifier's own test (status 15 when they do not)";

// The numbers 19 and 64 are written out here and must stay equal to kParameterSet and kRingSize.
constexpr const char kManifestV19[] =
    "{\"library\":\"kwo-lattice-standin\",\"target\":\"v19-rc1\",\"parameter_set\":19,\"ring_size\":64,"
    "\"ml_kem\":\"ML-KEM-768\",\"note_aead\":\"ml_kem_768_aead_v1\",\"zero_knowledge\":false}";
// The three true entries match flags in xolun_product_target_v20_rc1_status; change both together.
constexpr const char kManifestV20[] =
    "{\"library\":\"kwo-lattice-standin\",\"target\":\"v20-rc1\",\"v19_compat\":true,\"require_ml_kem\":true,"
    "\"research_fail_closed\":true,\"zero_knowledge\":false}";

// Known answer: the first published full-chain vector (key from d || z, encapsulation with m).
struct KnownAnswer {
  const char* seed;       // d || z
  const char* m;
  // Digests stand for the long values (1184 and 1088 bytes). They are compared as text, so their
  // digits must be in the case HexEncode writes.
  const char* ek_sha3;    // SHA3-256 of ek
  const char* ct_sha3;    // SHA3-256 of the ciphertext
  const char* ss;
};
constexpr KnownAnswer kKat = {
    "7c9935a0b07694aa0c6d10e4db6b1add2fd81a25ccb148032dcd739936737f2d"
    "8626ed79d451140800e03b59b956f8210e556067407d13dc90fa9e8b872bfb8f",
    "147c03f7a5bebba406c8fae1874d7f13c80efe79a3a9a874cc09fe76f6997615",
    "f57262661358cde8d3ebf990e5fd1d5b896c992ccfaadb5256b68bbf5943b132",
    "6e777e2cf8054659136a971d9e70252f301226930c19c470ee0688163a63c15b",
    "e7184a0975ee3470878d2d159ec83129c8aec253d4ee17b4810311d198cd0368",
};

// Runs every check; refused with the first failure's description.
Verdict RunSelfTest() {
  // Dereferencing without a check relies on the constants being well-formed hex. The 128 digits
  // give 64 bytes: d in the first 32, z in the last 32.
  const Bytes seed = *HexDecode(kKat.seed);
  const Bytes m = *HexDecode(kKat.m);
  uint8_t ek[mlkem::kEncapsKeyBytes];
  mlkem::KeyPairFromSeed(seed.data(), ek);
  if (HexEncode(crypto::sha3::Sha3_256(ByteSpan(ek))) != kKat.ek_sha3) return "ml-kem-768 key generation known answer";
  uint8_t ct[mlkem::kCiphertextBytes], ss[32], ss2[32];
  // With m fixed, encapsulation is repeatable, so both the ciphertext and the secret can be
  // compared with constants.
  if (!mlkem::Encapsulate(ek, m.data(), ct, ss)) return "ml-kem-768 encapsulation refused a valid key";
  if (HexEncode(crypto::sha3::Sha3_256(ByteSpan(ct))) != kKat.ct_sha3 || HexEncode(ByteSpan(ss)) != kKat.ss) {
    return "ml-kem-768 encapsulation known answer";
  }
  // ss already matched the known answer, so agreeing with it is enough for the decapsulated
  // secret.
  mlkem::DecapsFromSeed(seed.data(), ct, ss2);
  if (std::memcmp(ss, ss2, 32) != 0) return "ml-kem-768 decapsulation known answer";
  // Implicit rejection: a changed ciphertext yields J(z || c).
  ct[100] ^= 0x01;
  // Decapsulation reports no error for a changed ciphertext; it yields a different secret, which
  // is recomputed below.
  mlkem::DecapsFromSeed(seed.data(), ct, ss2);
  uint8_t expect[32];
  crypto::sha3::Shake256 j;
  // Offset 32 skips d and leaves z. The ciphertext absorbed next must be the changed one, since
  // that is what was decapsulated.
  j.Absorb(seed.data() + 32, 32);
  j.Absorb(ct, sizeof ct);
  j.Squeeze(expect, sizeof expect);
  if (std::memcmp(ss2, expect, 32) != 0) return "ml-kem-768 implicit rejection";
  // A key with a coefficient of q must be refused.
  uint8_t bad[mlkem::kEncapsKeyBytes];
  // The change goes into a copy because ek must stay valid for the note sealing below.
  std::memcpy(bad, ek, sizeof bad);
  bad[0] = 0x01;
  // Coefficients are packed in 12 bits: the low nibble of byte 1 holds the top bits of the first,
  // so 0x01 + (0xD << 8) = 0xD01. The high nibble belongs to the second coefficient and is kept.
  // The largest valid value is 3328.
  bad[1] = uint8_t((bad[1] & 0xF0) | 0x0D);  // first coefficient 0xD01 = 3329
  if (mlkem::EncapsKeyValid(bad)) return "ml-kem-768 encapsulation key modulus check";
  // Note round trip, and refusal under another context.
  const Bytes note = ToBytes("xolun self-test note");
  const Bytes ctx = ToBytes("xolun self-test context");
  Bytes kem_ct, payload, opened;
  if (SealNote(ek, m.data(), note, ctx, kem_ct, payload) != XOLUN_OK) return "note encryption";
  if (OpenNote(seed.data(), kem_ct.data(), payload, ctx, opened) != XOLUN_OK || opened != note) {
    return "note decryption";
  }
  // Key, ciphertext and payload are unchanged, so only the context can cause the refusal.
  if (OpenNote(seed.data(), kem_ct.data(), payload, ToBytes("another context"), opened) == XOLUN_OK) {
    return "note context binding";
  }
  // Commitments: derivation is deterministic and reads back; the owner key signs for it.
  const Bytes secret(64, 0x5A);
  // The witness holds views, so seed and secret must outlive it. The seed's first 32 bytes serve
  // as seed_a and the other 32 as the masking seed below.
  const NoteWitness w{ByteSpan(seed).first(kSeedABytes), secret};
  const Bytes c = DeriveCommitment(w);
  auto view = ReadCommitment(c);
  OwnerKey owner;
  DeriveOwnerKey(w, owner);
  if (c.size() != kContainerBytes || c != DeriveCommitment(w) || !view || view->bound || view->own != owner.own) {
    return "membership commitment derivation";
  }
  const Hash32 blind = AmountBlind(w, ByteSpan(seed).subspan(kSeedABytes));
  const Hash32 tag = AmountTag(NativeAssetId(), 1, blind);
  // The view keeps its hashes by value, so it remains usable after the temporary commitment is
  // gone.
  auto bound = ReadCommitment(BuildCommitment(w, owner.own, &tag));
  if (!bound || !bound->bound || bound->tag != tag || bound->own != owner.own) return "amount-bound commitment";
  // The tag was made for amount 1, so 1 opens and 2 gives kWrongAmount. The unbound commitment
  // accepts the same 2.
  if (OpenMember(*bound, owner.own, NativeAssetId(), 1, blind) != MemberOpening::kOpens ||
      OpenMember(*bound, owner.own, NativeAssetId(), 2, blind) != MemberOpening::kWrongAmount ||
      OpenMember(*view, owner.own, NativeAssetId(), 2, blind) != MemberOpening::kOpens) {
    return "membership commitment opening";
  }
  std::array<uint8_t, kOwnerSignatureBytes> sig{};
  // Sign must run first because it fills sig. The blind is a different message of the same length,
  // so the signature over the tag must not verify for it.
  if (!crypto::dilithium::Sign(sig, tag, owner.sk) || !crypto::dilithium::Verify(sig, tag, owner.pk) ||
      crypto::dilithium::Verify(sig, blind, owner.pk)) {
    return "owner key signature";
  }
  return Verdict::Valid();
}

}  // namespace
}  // namespace kwo::lattice

using namespace kwo;
using namespace kwo::lattice;

extern "C" {

// The pointer refers to static storage; callers must not free it.
XOLUN_API const char* xolun_native_build_info(void) { return kBuildInfo; }
XOLUN_API const char* xolun_native_capabilities_manifest_v19(void) { return kManifestV19; }
XOLUN_API const char* xolun_native_capabilities_manifest_v20(void) { return kManifestV20; }

XOLUN_API uint32_t xolun_product_target_v19_rc1_status(void) {
  return XOLUN_TRANSFER_V19_STATUS_RELEASE_CANDIDATE_RC1 | XOLUN_TRANSFER_V19_STATUS_PURE_RC1;
}
XOLUN_API uint32_t xolun_product_target_v20_rc1_status(void) {
  return XOLUN_TRANSFER_V20_STATUS_PRODUCT_TARGET_RC1 | XOLUN_TRANSFER_V20_STATUS_V19_RC1_COMPAT |
         XOLUN_TRANSFER_V20_STATUS_RESEARCH_FAIL_CLOSED | XOLUN_TRANSFER_V20_STATUS_REQUIRE_ML_KEM;
}
XOLUN_API uint32_t xolun_v20_hidden_mlwe_logup_obrin_available(void) { return 1; }
// Research back-ends stay closed for production use.
XOLUN_API uint32_t xolun_v20_hidden_mlwe_logup_obrin_production_available(void) { return 0; }
XOLUN_API uint32_t xolun_v20_nextgen_production_available(void) { return 0; }

// The reset releases nothing, so the caller must first release a buffer that still holds memory.
// The handler covers the whole body, so an allocation failure during a check returns its own code,
// not XOLUN_ERR_SELF_TEST.
XOLUN_API uint32_t xolun_self_test(XolunByteBuffer* out) try {
  if (out == nullptr) return XOLUN_ERR_NULL_ARGUMENT;
  *out = {};
  const Verdict checked = RunSelfTest();
  if (!checked.valid()) return Answer(out, XOLUN_ERR_SELF_TEST, "xolun self-test failed: " + checked.reason());
  return Answer(out, XOLUN_OK,
                "xolun self-test ok: ml-kem-768 known answers, implicit rejection, key check, note sealing, "
                "membership commitments and their openings, owner-key signatures; stand-in build: proofs are not "
                "zero-knowledge, they reveal amounts and the real ring member");
} catch (...) {
  return CodeOfCurrentException();
}

}  // extern "C"
