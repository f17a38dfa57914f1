// The lattice library's note opening with a fixed recipient key, and its ML-KEM-768
// encapsulation-key check and decoding (directly, through encapsulation and through note sealing).
//
// Input: KEM ciphertext (1088 bytes) | context length (1 byte) | context | sealed payload. The
// first 1184 bytes double as an encapsulation key.
#include <cstring>

#include "fuzz.h"
#include "internal/note.h"
#include "mlkem/mlkem.h"
#include "xolun_lattice.h"

using namespace kwo;
using namespace kwo::lattice;

namespace {

// The recipient key of the seed corpus: seed bytes 0, 1, 2, ...
struct Key {
  uint8_t seed[mlkem::kSeedBytes];
  uint8_t ek[mlkem::kEncapsKeyBytes];
  Key() {
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = uint8_t(i);
    mlkem::KeyPairFromSeed(seed, ek);
  }
};
const Key& RecipientKey() {
  static const Key k;
  return k;
}

// Every 12-bit coefficient below q, read independently of the library.
bool CoefficientsBelowQ(const uint8_t* ek) {
  for (size_t i = 0; i < 3 * 384; i += 3) {
    const uint32_t a = ek[i] | (uint32_t(ek[i + 1] & 0x0f) << 8);
    const uint32_t b = (ek[i + 1] >> 4) | (uint32_t(ek[i + 2]) << 4);
    if (a >= 3329 || b >= 3329) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= mlkem::kEncapsKeyBytes) {
    const bool valid = mlkem::EncapsKeyValid(data);
    FUZZ_CHECK(valid == CoefficientsBelowQ(data));
    uint8_t m[mlkem::kMessageBytes] = {7};
    uint8_t ct[mlkem::kCiphertextBytes], ss[mlkem::kSharedSecretBytes];
    FUZZ_CHECK(mlkem::Encapsulate(data, m, ct, ss) == valid);
    XolunByteBuffer kem{}, payload{};
    const uint8_t note[] = {1, 2, 3};
    const uint32_t rc = xolun_encrypt_note_ml_kem_768_aead_v1(data, mlkem::kEncapsKeyBytes, note, sizeof note, nullptr,
                                                              0, &kem, &payload);
    FUZZ_CHECK(rc == (valid ? XOLUN_OK : XOLUN_ERR_BAD_PUBLIC_KEY));
    if (valid) FUZZ_CHECK(kem.len == mlkem::kCiphertextBytes && payload.len == sizeof note + 16);
    xolun_free_byte_buffer(kem);
    xolun_free_byte_buffer(payload);
    // The library's own key check agrees with the public one.
    uint8_t ct2[mlkem::kCiphertextBytes], ss2[mlkem::kSharedSecretBytes];
    FUZZ_CHECK((xolun_kem_encapsulate(data, ct2, ss2) == XOLUN_OK) == valid);
  }

  if (size < mlkem::kCiphertextBytes + 1) return 0;
  const uint8_t* kem_ct = data;
  const size_t context_len = data[mlkem::kCiphertextBytes];
  const size_t rest = size - mlkem::kCiphertextBytes - 1;
  if (context_len > rest) return 0;
  ByteSpan context(data + mlkem::kCiphertextBytes + 1, context_len);
  ByteSpan payload = fuzz::Input(data, size).subspan(mlkem::kCiphertextBytes + 1 + context_len);

  const Key& k = RecipientKey();
  Bytes note;
  const uint32_t rc = OpenNote(k.seed, kem_ct, payload, context, note);
  FUZZ_CHECK(rc == XOLUN_OK || rc == XOLUN_ERR_AUTH_FAILED);
  if (rc != XOLUN_OK) {
    FUZZ_CHECK(note.empty());
  } else {
    FUZZ_CHECK(note.size() + 16 == payload.size());
  }
  // The C entry point answers the same.
  XolunByteBuffer out{};
  const uint32_t crc = xolun_decrypt_note_ml_kem_768_aead_v1(
      k.seed, sizeof k.seed, kem_ct, mlkem::kCiphertextBytes, payload.empty() ? nullptr : payload.data(), payload.size(),
      context.empty() ? nullptr : context.data(), context.size(), &out);
  FUZZ_CHECK(crc == rc);
  if (rc == XOLUN_OK) FUZZ_CHECK(fuzz::SameBytes(ByteSpan(out.ptr, size_t(out.len)), note));
  xolun_free_byte_buffer(out);
  return 0;
}
