// The note witness of a v3 output (a spend secret and two seeds drawn by the sender), the
// deterministic expansion of a seed into the spend secret, the witness envelope in which a
// witness travels, and the destination binding that ties an output to its recipient's ML-KEM-768
// key and carries the envelope.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::wallet::txbuilder {

inline const ErrorId ErrBadXolunWitness{"bad xolun v3 witness envelope"};

// Coefficients of a small polynomial: 0, 1 and minus one modulo the lattice modulus.
inline constexpr uint32_t kXolunLatticeModulus = 167772161;
inline constexpr uint32_t kXolunMinusOne = kXolunLatticeModulus - 1;
inline constexpr size_t kXolunSmallPolyCoeffs = 256;
// 08 01 12 80 08 and 1024 coefficient bytes.
inline constexpr size_t kXolunEncodedPolyBytes = 1029;
// Two encoded polynomials, each as field 1 (0A 85 08 and 1029 bytes).
inline constexpr size_t kXolunSpendSecretBytes = 2064;
inline constexpr size_t kXolunWitnessSeedBytes = 32;

inline constexpr std::string_view kXolunV3WitnessMarker = "KWO_XOLUN_V3_WITNESS_V1";
// Marker, the u32 length, and the two seeds around the spend secret.
inline constexpr size_t kXolunWitnessEnvelopeOverhead = kXolunV3WitnessMarker.size() + 4 + 2 * kXolunWitnessSeedBytes;

// The ML-KEM parameter set named in a destination binding.
inline constexpr uint64_t kXolunBindingMLKEMParamSet = 768;

// Secret: whoever holds it can spend the output.
struct XolunV3Witness {
  Bytes SpendSecret;       // 2064 bytes from the seed expansion (an envelope may carry any length from 1)
  Hash32 SameWitnessSeed{};  // with the spend secret, yields the output's raw commitment
  Hash32 MaskingSeed{};      // handed to the library beside the same-witness seed when spending

  friend bool operator==(const XolunV3Witness&, const XolunV3Witness&) = default;
};

// A fresh witness from 96 bytes of the OS CSPRNG: the spend secret expanded from the first 32,
// the same-witness seed and the masking seed from the next two 32-byte blocks. The random source
// aborts the process rather than fail, so the result is always a witness.
Result<XolunV3Witness> NewXolunV3Witness();

// The protobuf message {1: domain, 2: 256 little-endian u32 coefficients}, each coefficient 0, 1
// or kXolunMinusOne as chosen by a domain-separated SHA-256 of seed and index. Deterministic.
Bytes encodeEncodedPolyFromSeed(ByteSpan seed, uint64_t domain);
// The spend secret: the polynomials of seed||0x00 and seed||0x01 (domain 1), each as field 1.
Bytes encodeEncodedPolyVec2FromSeed(ByteSpan seed);

// marker || u32 n || spend secret (n bytes) || same-witness seed || masking seed.
Bytes EncodeXolunV3WitnessEnvelope(const XolunV3Witness& w);

struct DecodedWitnessEnvelope {
  XolunV3Witness witness;
  bool found = false;  // the marker occurs in the input
};

// Finds the first marker anywhere in b (earlier bytes are skipped, later ones such as a memo are
// ignored). No marker: found = false and no error. A marker followed by a truncated or empty
// spend secret, or missing seeds: ErrBadXolunWitness.
Result<DecodedWitnessEnvelope> DecodeXolunV3WitnessEnvelope(ByteSpan b);

// {2: 2} {10: public key} {11: 768}, then the envelope and the memo appended raw. The key length
// is not checked here; callers check it.
Bytes BuildXolunV3DestinationBinding(ByteSpan mlkemPublicKey, const XolunV3Witness& w, ByteSpan memo);

}  // namespace kwo::wallet::txbuilder
