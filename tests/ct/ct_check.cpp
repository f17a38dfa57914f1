// Constant-time check of the secret-key operations. scripts/ct-check.sh runs this program under
// valgrind's memcheck with --error-exitcode=1: every secret input below is marked undefined, so
// memcheck reports each conditional jump and each memory address that depends on a secret, and
// the run fails. Values that are public by design are marked defined again, each with its
// reason: here for inputs and outputs, in the code itself (base/ct.h) for decisions it publishes.
//
// Covered: Dilithium2 key generation from a seed and signing (portable code and, when the CPU
// has it, the AVX2 code), ML-KEM-768 decapsulation of valid and of implicitly rejected
// ciphertexts (with and without the expanded-key cache), and note opening as the wallet's
// scanner does it (decryption through the lattice library, then decoding of the plaintext).
//
// Outside valgrind the markers do nothing and the program only checks its results.
#include <valgrind/memcheck.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "crypto/dilithium/dilithium.h"
#include "crypto/dilithium/poly.h"
#include "mlkem/mlkem.h"
#include "wallet/txbuilder/notes.h"
#include "wallet/txbuilder/witness.h"

namespace {

namespace dil = kwo::crypto::dilithium;
namespace mlkem = kwo::lattice::mlkem;
namespace ffi = kwo::crypto::backend::xolunffi;
namespace tb = kwo::wallet::txbuilder;
using kwo::Bytes;
using kwo::ByteSpan;

void MarkSecret(const void* p, size_t n) { (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void MarkPublic(const void* p, size_t n) { (void)VALGRIND_MAKE_MEM_DEFINED(p, n); }

int g_failures = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ct_check: FAILED: %s\n", what);
    ++g_failures;
  }
}

template <size_t N>
std::array<uint8_t, N> Pattern(uint8_t salt) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = uint8_t(salt * 131 + i * 29 + 7);
  return a;
}

// --- Dilithium2 -----------------------------------------------------------------------------

// Secret key layout: rho (32) || key (32) || tr (32) || s1 || s2 || t0. rho and tr are copies of
// public-key data (rho itself, and the hash of the public key); key, s1, s2 and t0 are secret.
constexpr size_t kSkRhoEnd = 32;
constexpr size_t kSkTr = 64;
constexpr size_t kSkTrEnd = 96;

void CheckDilithium(bool vector) {
  dil::internal::SetVectorCode(vector);
  for (uint8_t k = 0; k < 3; ++k) {
    std::array<uint8_t, dil::kSeedBytes> seed = Pattern<dil::kSeedBytes>(k);
    std::array<uint8_t, dil::kPublicKeyBytes> pk{};
    std::array<uint8_t, dil::kSecretKeyBytes> sk{};
    MarkSecret(seed.data(), seed.size());
    dil::KeyPairFromSeed(seed, pk, sk);
    // The public key is published.
    MarkPublic(pk.data(), pk.size());

    for (uint8_t m = 0; m < 6; ++m) {
      // Each signing starts from a key whose secret parts are marked afresh.
      MarkSecret(sk.data(), sk.size());
      MarkPublic(sk.data(), kSkRhoEnd);
      MarkPublic(sk.data() + kSkTr, kSkTrEnd - kSkTr);
      std::vector<uint8_t> msg(size_t(m) * 37 + 1);
      for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 13 + m);
      std::array<uint8_t, dil::kSignatureBytes> sig{};
      bool ok = dil::Sign(sig, msg, sk);
      // A produced signature is public, and so is whether signing succeeded.
      MarkPublic(sig.data(), sig.size());
      MarkPublic(&ok, sizeof ok);
      Expect(ok, "Dilithium2 signing failed");
      Expect(dil::Verify(sig, msg, pk), "Dilithium2 signature does not verify");
    }
  }
}

// --- ML-KEM-768 -----------------------------------------------------------------------------

using Seed = std::array<uint8_t, mlkem::kSeedBytes>;
using Ciphertext = std::array<uint8_t, mlkem::kCiphertextBytes>;
using SharedSecret = std::array<uint8_t, mlkem::kSharedSecretBytes>;

void CheckMlkem(bool vector) {
  mlkem::internal::SetVectorCode(vector);
  for (uint8_t k = 0; k < 2; ++k) {
    Seed seed = Pattern<mlkem::kSeedBytes>(uint8_t(10 + k));
    std::array<uint8_t, mlkem::kEncapsKeyBytes> ek{};
    mlkem::KeyPairFromSeed(seed.data(), ek.data());
    const auto m = Pattern<mlkem::kMessageBytes>(uint8_t(20 + k));
    Ciphertext ct{};
    SharedSecret expected{};
    mlkem::EncapsInternal(ek.data(), m.data(), ct.data(), expected.data());
    Ciphertext bad = ct;
    bad[k * 500 + 3] ^= 0x40;  // a ciphertext that no longer re-encrypts: implicit rejection

    // The expanded key: its encoded secret vector and z are secret, the rest is the public key.
    std::vector<uint8_t> dk(mlkem::kDecapsKeyBytes);
    std::array<uint8_t, mlkem::kEncapsKeyBytes> ek2{};
    mlkem::KeyGenInternal(seed.data(), seed.data() + 32, ek2.data(), dk.data());
    for (const Ciphertext* c : {&ct, &bad}) {
      MarkSecret(dk.data(), 1152);
      MarkSecret(dk.data() + mlkem::kDecapsKeyBytes - 32, 32);
      SharedSecret ss{};
      mlkem::DecapsInternal(dk.data(), c->data(), ss.data());
      MarkPublic(ss.data(), ss.size());
      const bool same = ss == expected;
      Expect(c == &ct ? same : !same, "ML-KEM-768 decapsulation with the expanded key gave the wrong result");
    }

    for (bool cached : {false, true}) {
      for (const Ciphertext* c : {&ct, &bad}) {
        MarkSecret(seed.data(), seed.size());
        SharedSecret ss{};
        if (cached) {
          mlkem::DecapsFromSeedCached(seed.data(), c->data(), ss.data());
        } else {
          mlkem::DecapsFromSeed(seed.data(), c->data(), ss.data());
        }
        // The shared secret is secret; it is made public here only to check it.
        MarkPublic(ss.data(), ss.size());
        const bool same = ss == expected;
        Expect(c == &ct ? same : !same, c == &ct ? "ML-KEM-768 decapsulation gave the wrong key"
                                                 : "ML-KEM-768 implicit rejection gave the real key");
      }
    }
  }
}

// --- note opening ---------------------------------------------------------------------------

// The plaintext's layout: tag (18) || asset id (32) || amount (8) || c (8) || raw commitment (c)
// || b (8) || binding (b). Its format parts are public: the tag is fixed, the raw commitment is
// carried in the clear in the same output, c and b follow from it and from the public ciphertext
// length, and the binding starts with the recipient's own public key (10 02, 52 A0 09, the key,
// 58 80 06), the envelope marker and the spend secret's length (fixed by construction). The
// asset id, amount, spend secret, seeds and memo stay secret.
void MarkNoteFormatPublic(const Bytes& plain) {
  MarkPublic(plain.data(), 18);
  MarkPublic(plain.data() + 58, 8);
  const uint64_t c = kwo::GetU64LE(plain.data() + 58);
  if (c + tb::kXolunNotePayloadFixedBytes > plain.size()) return;  // malformed: decoding refuses it
  MarkPublic(plain.data() + 66, c + 8);
  const size_t head = 3 + 3 + mlkem::kEncapsKeyBytes + 3 + tb::kXolunV3WitnessMarker.size() + 4;
  MarkPublic(plain.data() + 74 + c, std::min<size_t>(head, plain.size() - 74 - c));
}

void CheckNoteOpening() {
  const Seed seed = Pattern<mlkem::kSeedBytes>(40);
  const Seed other = Pattern<mlkem::kSeedBytes>(41);
  std::array<uint8_t, mlkem::kEncapsKeyBytes> ek{};
  mlkem::KeyPairFromSeed(seed.data(), ek.data());

  tb::XolunV3Witness w;
  const auto spendSeed = Pattern<32>(42);
  w.SpendSecret = tb::encodeEncodedPolyVec2FromSeed(spendSeed);
  w.SameWitnessSeed = Pattern<32>(43);
  w.MaskingSeed = Pattern<32>(44);
  const Bytes binding = tb::BuildXolunV3DestinationBinding(ek, w, {});
  const auto asset = Pattern<32>(45);
  Bytes raw(911);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 3 + 1);
  const uint64_t amount = 123456789;
  const Bytes plaintext = tb::buildCanonicalNotePayload(asset, amount, raw, binding);
  const auto context = Pattern<32>(46);
  const ffi::NoteCiphertexts sealed = ffi::EncryptNoteMLKEM768AEADV1(ek, plaintext, context);
  Expect(bool(sealed.status), "note sealing failed");
  if (!sealed.status) return;

  struct Case {
    const char* name;
    const Seed* key;
    size_t kemFlip;      // byte of the KEM ciphertext to change, or none
    size_t payloadFlip;  // byte of the payload to change, or none
    bool opens;
  };
  constexpr size_t kNone = SIZE_MAX;
  const Case cases[] = {
      {"own note", &seed, kNone, kNone, true},
      {"own note again (expanded key cached)", &seed, kNone, kNone, true},
      {"foreign key", &other, kNone, kNone, false},
      {"changed KEM ciphertext (implicit rejection)", &seed, 700, kNone, false},
      {"changed payload", &seed, kNone, 100, false},
  };
  for (const Case& tc : cases) {
    Seed sk = *tc.key;
    Bytes kem = sealed.kem_ciphertext, payload = sealed.payload;
    if (tc.kemFlip != kNone) kem[tc.kemFlip] ^= 1;
    if (tc.payloadFlip != kNone) payload[tc.payloadFlip] ^= 1;
    MarkSecret(sk.data(), sk.size());
    ffi::Output plain = ffi::DecryptNoteMLKEM768AEADV1(sk, kem, payload, context);
    const bool opened = bool(plain.status);
    if (opened != tc.opens) {
      std::fprintf(stderr, "ct_check: FAILED: note opening, %s: opened=%d\n", tc.name, int(opened));
      ++g_failures;
      continue;
    }
    if (!opened) continue;
    MarkNoteFormatPublic(plain.bytes);
    auto decoded = tb::DecodeXolunNotePayload(plain.bytes);
    kwo::SecureWipe(plain.bytes);
    Expect(decoded.has_value(), "opened note does not decode");
    if (!decoded) continue;
    // Made public only to check the result.
    MarkPublic(&decoded->Amount, sizeof decoded->Amount);
    MarkPublic(decoded->AssetID.data(), decoded->AssetID.size());
    MarkPublic(decoded->Witness.SpendSecret.data(), decoded->Witness.SpendSecret.size());
    MarkPublic(decoded->Witness.SameWitnessSeed.data(), 32);
    MarkPublic(decoded->Witness.MaskingSeed.data(), 32);
    Expect(decoded->Amount == amount && decoded->AssetID == asset && decoded->Witness == w,
           "opened note decodes to other contents");
  }
}

}  // namespace

int main() {
  const bool avx2 = dil::internal::VectorCodeAvailable();
  CheckDilithium(false);
  std::printf("ct_check: Dilithium2 key generation and signing, portable code\n");
  if (avx2) {
    CheckDilithium(true);
    std::printf("ct_check: Dilithium2 key generation and signing, AVX2 code\n");
  } else {
    std::printf("ct_check: Dilithium2 AVX2 code not available on this CPU, not checked\n");
  }
  CheckMlkem(false);
  std::printf("ct_check: ML-KEM-768 decapsulation, valid and implicitly rejected ciphertexts, portable code\n");
  if (mlkem::internal::VectorCodeAvailable()) {
    CheckMlkem(true);
    std::printf("ct_check: ML-KEM-768 decapsulation, valid and implicitly rejected ciphertexts, AVX2 code\n");
  } else {
    std::printf("ct_check: ML-KEM-768 AVX2 code not available on this CPU, not checked\n");
  }
  CheckNoteOpening();
  std::printf("ct_check: note opening and plaintext decoding\n");
  if (!RUNNING_ON_VALGRIND) std::printf("ct_check: not under valgrind: results checked, timing behaviour not\n");
  if (g_failures != 0) {
    std::printf("ct_check: %d failure(s)\n", g_failures);
    return 1;
  }
  std::printf("ct_check: ok\n");
  return 0;
}
