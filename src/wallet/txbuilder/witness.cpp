/*
 * Makes a v3 note witness and turns it into bytes and back. Random bytes are split three ways, and
 * the first part is stretched into the spend secret with one SHA-256 per coefficient. The envelope
 * encoder frames the three parts behind a text marker, and the binding builder puts that envelope
 * between the recipient's key fields and the memo. The decoder searches such a larger buffer for
 * the marker and checks lengths before copying.
 */
#include "wallet/txbuilder/witness.h"

#include <algorithm>
#include <array>

#include "base/rand.h"
#include "hash/hash.h"
#include "wire/proto/proto.h"

namespace kwo::wallet::txbuilder {
namespace {

// Domain label of the small-polynomial expansion; used by nothing else.
constexpr std::string_view kSmallPolySeedLabel = "KWO_XOLUN_V3_SMALL_POLY_SEED_V1";
// Only the lengths are checked: changing a letter of the label would still compile, yet expand
// each seed into a different spend secret.
static_assert(kSmallPolySeedLabel.size() == 31);
static_assert(kXolunV3WitnessMarker.size() == 23);

constexpr uint64_t kSpendSecretPolyDomain = 1;

}  // namespace

Bytes encodeEncodedPolyFromSeed(ByteSpan seed, uint64_t domain) {
  // label || seed || u64 index, with only the index changing between coefficients.
  Bytes pre;
  // Reserving the full size, 31 + 33 + 8 = 72 bytes for a spend-secret seed with its suffix, keeps
  // the buffer from moving, so the wipe below covers the seed bytes written here.
  pre.reserve(kSmallPolySeedLabel.size() + seed.size() + 8);
  Append(pre, AsBytes(kSmallPolySeedLabel));
  Append(pre, seed);
  const size_t idxAt = pre.size();
  pre.resize(idxAt + 8);

  Bytes coeffs;
  coeffs.reserve(4 * kXolunSmallPolyCoeffs);
  for (uint64_t i = 0; i < kXolunSmallPolyCoeffs; ++i) {
    for (int k = 0; k < 8; ++k) pre[idxAt + k] = uint8_t(i >> (8 * k));
    const Hash32 d = hash::Sha256(pre);
    static constexpr uint32_t kCoeff[3] = {0, 1, kXolunMinusOne};
    // The first digest byte modulo 3 picks the value: 200 % 3 = 2 gives minus one, stored as
    // 167772160.
    PutU32LE(coeffs, kCoeff[d[0] % 3]);
  }
  SecureWipe(pre);

  Bytes out;
  out.reserve(kXolunEncodedPolyBytes);
  wire::protoAppendVarintField(out, 1, domain);
  wire::protoAppendBytesField(out, 2, coeffs);
  SecureWipe(coeffs);
  return out;
}

Bytes encodeEncodedPolyVec2FromSeed(ByteSpan seed) {
  Bytes out;
  out.reserve(kXolunSpendSecretBytes);
  Bytes polySeed(seed.begin(), seed.end());
  polySeed.push_back(0);
  for (uint8_t i = 0; i < 2; ++i) {
    polySeed.back() = i;
    Bytes poly = encodeEncodedPolyFromSeed(polySeed, kSpendSecretPolyDomain);
    wire::protoAppendBytesField(out, 1, poly);
    SecureWipe(poly);
  }
  SecureWipe(polySeed);
  return out;
}

Result<XolunV3Witness> NewXolunV3Witness() {
  std::array<uint8_t, 96> r{};
  RandomFill(r);
  XolunV3Witness w;
  w.SpendSecret = encodeEncodedPolyVec2FromSeed(ByteSpan(r.data(), 32));
  std::copy_n(r.begin() + 32, 32, w.SameWitnessSeed.begin());
  std::copy_n(r.begin() + 64, 32, w.MaskingSeed.begin());
  SecureWipe(r.data(), r.size());
  return w;
}

Bytes EncodeXolunV3WitnessEnvelope(const XolunV3Witness& w) {
  Bytes out;
  out.reserve(kXolunWitnessEnvelopeOverhead + w.SpendSecret.size());
  Append(out, AsBytes(kXolunV3WitnessMarker));
  PutU32LE(out, uint32_t(w.SpendSecret.size()));
  Append(out, w.SpendSecret);
  Append(out, w.SameWitnessSeed);
  Append(out, w.MaskingSeed);
  return out;
}

Result<DecodedWitnessEnvelope> DecodeXolunV3WitnessEnvelope(ByteSpan b) {
  DecodedWitnessEnvelope d;
  const ByteSpan marker = AsBytes(kXolunV3WitnessMarker);
  const auto it = std::search(b.begin(), b.end(), marker.begin(), marker.end());
  if (it == b.end()) return d;
  d.found = true;
  const size_t at = size_t(it - b.begin()) + marker.size();
  const size_t left = b.size() - at;
  // This comes first because left is unsigned: below 4, left - 4 would wrap and the next test
  // could pass. The shortest accepted remainder is 4 + 1 + 64 = 69 bytes.
  if (left < 4) return Fail(ErrBadXolunWitness);
  const uint64_t n = GetU32LE(b.data() + at);
  // n is at most 2^32 - 1, so n + 64 cannot wrap.
  if (n == 0 || left - 4 < n + 2 * kXolunWitnessSeedBytes) return Fail(ErrBadXolunWitness);
  const uint8_t* p = b.data() + at + 4;
  d.witness.SpendSecret.assign(p, p + n);
  std::copy_n(p + n, 32, d.witness.SameWitnessSeed.begin());
  std::copy_n(p + n + 32, 32, d.witness.MaskingSeed.begin());
  return d;
}

Bytes BuildXolunV3DestinationBinding(ByteSpan mlkemPublicKey, const XolunV3Witness& w, ByteSpan memo) {
  Bytes out;
  // The extra 16 bytes cover the protobuf framing, which takes 2 + 3 + 3 = 8 bytes with a
  // 1184-byte key.
  out.reserve(16 + mlkemPublicKey.size() + kXolunWitnessEnvelopeOverhead + w.SpendSecret.size() + memo.size());
  wire::protoAppendVarintField(out, 2, 2);
  wire::protoAppendBytesField(out, 10, mlkemPublicKey);
  wire::protoAppendVarintField(out, 11, kXolunBindingMLKEMParamSet);
  Append(out, EncodeXolunV3WitnessEnvelope(w));
  Append(out, memo);
  return out;
}

}  // namespace kwo::wallet::txbuilder
